#pragma once

#include <QColor>
#include <QFont>
#include <QList>
#include <QRect>
#include <QString>

#include <optional>

class QPainter;

namespace tavorin {

// One line of an overlay block. When a viewport is too small, lines of lower priority give way
// first, lines of equal priority together; a block whose last lines do not fit goes away.
struct OverlayLine {
    QString text;
    int priority = 0;
};

// A text of the overlay and the box it is drawn in.
struct PlacedText {
    QString text;
    QRect rect;
};

// What a viewport's overlay is laid out from.
struct ViewportOverlayInput {
    QSize size;
    QFont lineFont;   // the blocks
    QFont letterFont; // the orientation letters
    QList<OverlayLine> topLeft, bottomLeft;
    QString topLetter, leftLetter; // empty: none
    QList<QRect> obstacles;        // widgets drawn over the viewport, such as the colour-map button
};

struct ViewportOverlayLayout {
    QList<PlacedText> topLeft;    // from the top, 10 px in from the top and the left
    QList<PlacedText> bottomLeft; // from the top, its last line 10 px up from the bottom
    std::optional<PlacedText> top;  // centred, 6 px down
    std::optional<PlacedText> left; // centred vertically, 8 px in
};

// The letters first, then the blocks: where texts would overlap each other, an obstacle or
// run off the viewport, block lines give way by priority (the remaining ones close up at their
// corner). Nothing gives way where everything fits.
ViewportOverlayLayout layoutViewportOverlay(const ViewportOverlayInput &input);

// The text with a one-pixel halo of `halo` around it, so that it reads on any image.
void drawHaloText(QPainter &painter, const PlacedText &text, const QColor &color, const QColor &halo);

// Every text of the layout in drawing order.
QList<PlacedText> placedTexts(const ViewportOverlayLayout &layout);

} // namespace tavorin
