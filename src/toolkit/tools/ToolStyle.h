#pragma once

#include <QColor>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

class QPainter;

namespace tavorin::toolkit {

// How annotations look: the colours per state, the text box's colours and font size, the line
// width. One toolkit-wide default, replaced by the program at start-up. UI thread only.
struct ToolStyle {
    QColor color{255, 255, 0};
    QColor colorHighlighted{0, 255, 0};
    QColor colorLocked{255, 255, 0};
    QColor colorSelected{0, 220, 0};
    QColor textBoxColor{255, 255, 0};
    QColor textBoxColorHighlighted{0, 255, 0};
    QColor textBoxColorLocked{255, 255, 0};
    QColor textBoxColorSelected{0, 220, 0};
    int textBoxFontSize = 14; // pixels
    double lineWidth = 1;     // canvas pixels
};

// The default style as keys and CSS-like values ("rgb(26,57,255)", "14px", "2").
QVariantMap defaultToolStyle();
// Replaces the default style; keys it does not name keep their values, values it cannot read
// are ignored.
void setDefaultToolStyle(const QVariantMap &style);
const ToolStyle &toolStyle();

// Text-box lines at the style's font size: their size in canvas pixels, and drawn from `topLeft`
// on a translucent dark backing. Glyphs are looked up once per character and kept, so that a
// redraw does no text shaping (annotations are redrawn on every frame while scrolling); a line
// with a character the font lacks, or one that needs shaping (Arabic, Hebrew, combining marks), is
// drawn the ordinary way.
QSizeF labelSize(const QStringList &lines, int pixelSize);
void drawLabel(QPainter &painter, QPointF topLeft, const QStringList &lines, int pixelSize, const QColor &color);

// "rgb(r, g, b)", "rgba(r, g, b, a)" (a from 0 to 1), "#rrggbb" or a colour name.
std::optional<QColor> parseCssColor(const QString &text);

} // namespace tavorin::toolkit
