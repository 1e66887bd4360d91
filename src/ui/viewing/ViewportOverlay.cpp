/*
 * Places a viewport's overlay texts so that none overlap, and paints them. layoutViewportOverlay
 * sets the letters first and adds their boxes to the obstacles, then places both line blocks in
 * rounds, dropping lines by priority until nothing is blocked. A Block keeps a reference to the
 * caller's lines and marks which are still kept, so the input itself is not changed. The finished
 * layout can be flattened with placedTexts, and each text painted with drawHaloText.
 */
#include "ui/viewing/ViewportOverlay.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>

namespace tavorin {

namespace {

constexpr int kBlockMargin = 10;
constexpr int kTopLetterY = 6;
constexpr int kLeftLetterX = 8;

// Texts keep one pixel apart: the halo around each is drawn there.
bool clash(const QRect &a, const QRect &b) {
    // Both boxes grow by a pixel, so two free pixels are needed between them: a box covering x 0
    // to 9 clashes with one starting at 11, but not with one starting at 12.
    return !a.isEmpty() && !b.isEmpty() && a.adjusted(-1, -1, 1, 1).intersects(b.adjusted(-1, -1, 1, 1));
}

// Whether a text leaves the viewport or meets any of `others`.
bool blocked(const QRect &rect, QSize size, const QList<QRect> &others) {
    // A text without width is never blocked. As a block line it stays kept and still takes up its
    // row.
    if (rect.isEmpty())
        return false;
    if (!QRect(QPoint(0, 0), size).contains(rect))
        return true;
    return std::any_of(others.cbegin(), others.cend(), [&](const QRect &o) { return clash(rect, o); });
}

// A block of lines anchored at its corner: the kept lines close up towards it.
struct Block {
    // Must be declared before `kept`, whose size is taken from it.
    const QList<OverlayLine> &lines;
    bool fromTop;
    QList<bool> kept = QList<bool>(lines.size(), true);
    QList<PlacedText> placed;
    QList<qsizetype> placedLine; // the line of each placed text

    // Starts afresh from the kept lines, so it has to run again after each drop before
    // firstBlocked is asked.
    void place(const QFontMetrics &metrics, QSize size) {
        placed.clear();
        placedLine.clear();
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (!kept[i])
                continue;
            placed << PlacedText{lines[i].text, QRect(kBlockMargin, 0, metrics.horizontalAdvance(lines[i].text), metrics.height())};
            placedLine << i;
        }
        const int step = metrics.lineSpacing();
        const int first = fromTop ? kBlockMargin : size.height() - kBlockMargin - int(placed.size() - 1) * step - metrics.height();
        for (qsizetype i = 0; i < placed.size(); ++i)
            placed[i].rect.moveTop(first + int(i) * step);
    }
    // The blocked line nearest the anchor, if any.
    std::optional<qsizetype> firstBlocked(QSize size, const QList<QRect> &others) const {
        // From the top the first hit stands; from the bottom later hits replace it, as the last
        // line is nearest the anchor. The result indexes `lines`, not `placed`.
        std::optional<qsizetype> found;
        for (qsizetype i = 0; i < placed.size(); ++i)
            if (blocked(placed[i].rect, size, others) && (!found || !fromTop))
                found = placedLine[i];
        return found;
    }
    // The lowest priority among kept lines from the anchor to `line`: only those move it.
    int lowestUpTo(qsizetype line) const {
        // With priorities 3, 1, 2 from the top and the last line blocked, this gives 1: the middle
        // line goes and the last one moves up into its place.
        int lowest = lines[line].priority;
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (kept[i] && (fromTop ? i <= line : i >= line))
                lowest = std::min(lowest, lines[i].priority);
        return lowest;
    }
    std::optional<int> lowestKept() const {
        std::optional<int> lowest;
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (kept[i] && (!lowest || lines[i].priority < *lowest))
                lowest = lines[i].priority;
        return lowest;
    }
    // Goes through the whole block, so lines of this priority beyond the blocked one leave too.
    void drop(int priority) {
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (lines[i].priority == priority)
                kept[i] = false;
    }
};

QList<QRect> rectsOf(const QList<PlacedText> &texts) {
    QList<QRect> out;
    for (const PlacedText &t : texts)
        out << t.rect;
    return out;
}

} // namespace

ViewportOverlayLayout layoutViewportOverlay(const ViewportOverlayInput &input) {
    ViewportOverlayLayout layout;
    const QSize size = input.size;
    // A copy, which the letters join as they are placed.
    QList<QRect> fixed = input.obstacles;

    const QFontMetrics letters(input.letterFont);
    const auto letter = [&](const QString &text, QPoint at) -> std::optional<PlacedText> {
        if (text.isEmpty())
            return std::nullopt;
        const PlacedText placed{text, QRect(at, QSize(letters.horizontalAdvance(text), letters.height()))};
        // A letter that does not fit is left out, not moved, and then takes no room from the
        // blocks.
        if (blocked(placed.rect, size, fixed))
            return std::nullopt;
        fixed << placed.rect;
        return placed;
    };
    // The top letter is placed before the left one, so where the two would meet it is the left one
    // that is missing.
    layout.top = letter(input.topLetter, QPoint((size.width() - letters.horizontalAdvance(input.topLetter)) / 2, kTopLetterY));
    layout.left = letter(input.leftLetter, QPoint(kLeftLetterX, (size.height() - letters.height()) / 2));

    const QFontMetrics metrics(input.lineFont);
    Block top{input.topLeft, true};
    Block bottom{input.bottomLeft, false};
    // Each round drops at least one kept line, so this ends.
    for (;;) {
        top.place(metrics, size);
        bottom.place(metrics, size);
        const std::optional<qsizetype> topClash = top.firstBlocked(size, fixed);
        const std::optional<qsizetype> bottomClash = bottom.firstBlocked(size, fixed);
        if (topClash)
            top.drop(top.lowestUpTo(*topClash));
        if (bottomClash)
            bottom.drop(bottom.lowestUpTo(*bottomClash));
        if (topClash || bottomClash)
            continue;
        // Reached only when each block is clear of the letters, obstacles and edges by itself, so
        // a hit here means that the blocks meet.
        if (!top.firstBlocked(size, rectsOf(bottom.placed)))
            break;
        // The two blocks meet (no left letter between them): the less wanted lines of both go.
        const int lowest = std::min(*top.lowestKept(), *bottom.lowestKept());
        // A hit needs a placed line in both blocks, so both had a lowest priority to compare. If
        // the top's is 2 and the bottom's 1, only the bottom loses lines in this round.
        top.drop(lowest);
        bottom.drop(lowest);
    }
    layout.topLeft = top.placed;
    layout.bottomLeft = bottom.placed;
    return layout;
}

void drawHaloText(QPainter &painter, const PlacedText &text, const QColor &color, const QColor &halo) {
    constexpr int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine;
    painter.setPen(halo);
    // Eight shifted copies make the halo. The text itself is drawn last, or they would cover its
    // edges.
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
            if (dx || dy)
                painter.drawText(text.rect.translated(dx, dy), flags, text.text);
    painter.setPen(color);
    painter.drawText(text.rect, flags, text.text);
}

QList<PlacedText> placedTexts(const ViewportOverlayLayout &layout) {
    QList<PlacedText> out = layout.topLeft + layout.bottomLeft;
    for (const std::optional<PlacedText> &letter : {layout.top, layout.left})
        if (letter)
            out << *letter;
    return out;
}

} // namespace tavorin
