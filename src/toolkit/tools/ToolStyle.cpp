/*
 * Holds the one toolkit-wide annotation style, converts it to and from a map of CSS-like strings,
 * and measures and draws text labels. Measuring and drawing share a glyph cache per pixel size:
 * each line is laid out character by character from cached glyph indexes and advances, and falls
 * back to ordinary text drawing when that cannot work. Both functions take the same route for the
 * same line, so the backing rectangle fits the text put on it. The style and the caches are
 * unlocked statics, which is why everything here belongs to the UI thread.
 */
#include "toolkit/tools/ToolStyle.h"

#include <QFont>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QHash>
#include <QPainter>
#include <QRawFont>
#include <QRegularExpression>

#include <map>

namespace tavorin::toolkit {

namespace {

ToolStyle &style() {
    static ToolStyle s;
    return s;
}

QString cssColor(const QColor &c) {
    return c.alpha() == 255 ? QStringLiteral("rgb(%1,%2,%3)").arg(c.red()).arg(c.green()).arg(c.blue())
                            : QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

// The colour keys and where they live.
const std::pair<const char *, QColor ToolStyle::*> kColors[] = {
    {"color", &ToolStyle::color},
    {"colorHighlighted", &ToolStyle::colorHighlighted},
    {"colorLocked", &ToolStyle::colorLocked},
    {"colorSelected", &ToolStyle::colorSelected},
    {"textBoxColor", &ToolStyle::textBoxColor},
    {"textBoxColorHighlighted", &ToolStyle::textBoxColorHighlighted},
    {"textBoxColorLocked", &ToolStyle::textBoxColorLocked},
    {"textBoxColorSelected", &ToolStyle::textBoxColorSelected},
};

// Whether a character's glyph is drawn the same wherever it stands: not in a script whose letters
// join or reorder (Arabic, Hebrew, the Indic scripts) nor a right-to-left or combining mark, nor
// half of a pair.
bool standsAlone(QChar c) {
    if (c.isSurrogate() || c.isMark())
        return false;
    // Right-to-left letters, Arabic digits and the explicit direction controls can change the
    // order of their neighbours, so placing glyphs left to right would be wrong for them.
    switch (c.direction()) {
    case QChar::DirR:
    case QChar::DirAL:
    case QChar::DirAN:
    case QChar::DirRLE:
    case QChar::DirRLO:
    case QChar::DirRLI:
    case QChar::DirLRE:
    case QChar::DirLRO:
    case QChar::DirLRI:
    case QChar::DirFSI:
    case QChar::DirPDF:
    case QChar::DirPDI:
        return false;
    default:
        break;
    }
    // A list of accepted scripts: one not named here goes the slower shaped way instead of risking
    // wrong output. Digits, spaces and common punctuation count as Script_Common.
    switch (c.script()) {
    case QChar::Script_Common:
    case QChar::Script_Latin:
    case QChar::Script_Greek:
    case QChar::Script_Cyrillic:
        return true;
    default:
        return false;
    }
}

// The glyphs of one font size, by character. UI thread only.
class LabelFont {
public:
    explicit LabelFont(int pixelSize) {
        m_font.setPixelSize(pixelSize);
        m_raw = QRawFont::fromFont(m_font);
        const QFontMetricsF metrics(m_font);
        m_ascent = metrics.ascent();
        m_lineHeight = metrics.height();
    }
    const QFont &font() const { return m_font; }
    double ascent() const { return m_ascent; }
    double lineHeight() const { return m_lineHeight; }

    // Appends the line's glyphs at `origin` (its baseline start) and gives its width; none when
    // a character is missing from the font (fallback fonts need shaping) or needs shaping itself.
    std::optional<double> append(const QString &line, QPointF origin, QList<quint32> &indexes, QList<QPointF> &positions) {
        if (!m_raw.isValid())
            return std::nullopt;
        // Earlier lines may already be in the lists; this mark lets a failure part-way through
        // take back only this line's glyphs.
        const qsizetype start = indexes.size();
        double x = 0;
        for (const QChar c : line) {
            auto found = m_glyphs.constFind(c.unicode());
            if (found == m_glyphs.constEnd()) {
                const QList<quint32> ids = m_raw.glyphIndexesForString(QString(c));
                // Glyph index 0 means the font has no such character, which is tolerated for
                // whitespace as there is nothing to see. A rejected character is not cached, so it
                // is tested again each time, while anything found in the cache has already passed.
                if (!standsAlone(c) || ids.size() != 1 || (ids[0] == 0 && !c.isSpace())) {
                    indexes.resize(start);
                    positions.resize(start);
                    return std::nullopt;
                }
                found = m_glyphs.insert(c.unicode(), Glyph{ids[0], m_raw.advancesForGlyphIndexes(ids).value(0).x()});
            }
            indexes << found->index;
            // x is the sum of the advances so far: with advances 8, 5 and 8 the glyphs stand at 0,
            // 5 + 3 = 8 and 13, and the returned width is 21. No kerning is applied.
            positions << origin + QPointF(x, 0);
            x += found->advance;
        }
        return x;
    }
    const QRawFont &raw() const { return m_raw; }

private:
    struct Glyph {
        quint32 index = 0;
        double advance = 0;
    };
    QFont m_font;
    QRawFont m_raw;
    QHash<char16_t, Glyph> m_glyphs;
    double m_ascent = 0, m_lineHeight = 0;
};

LabelFont &labelFont(int pixelSize) {
    // Entries are never removed and sit behind pointers, so a returned reference stays valid when
    // other sizes are added.
    static std::map<int, std::unique_ptr<LabelFont>> fonts;
    std::unique_ptr<LabelFont> &font = fonts[pixelSize];
    if (!font)
        font = std::make_unique<LabelFont>(pixelSize);
    return *font;
}

// Space in canvas pixels between the text and each edge of its backing; labelSize counts it twice
// per dimension.
constexpr double kPadding = 4;

} // namespace

QSizeF labelSize(const QStringList &lines, int pixelSize) {
    LabelFont &font = labelFont(pixelSize);
    QList<quint32> indexes;
    QList<QPointF> positions;
    double width = 0;
    for (const QString &line : lines) {
        const std::optional<double> w = font.append(line, {}, indexes, positions);
        // A line that cannot use cached glyphs is measured by the font metrics, in keeping with
        // how drawLabel draws it.
        width = std::max(width, w ? *w : QFontMetricsF(font.font()).horizontalAdvance(line));
        indexes.clear();
        positions.clear();
    }
    // With a line height of 17, two lines give 2 * 17 + 2 * 4 = 42 pixels; an empty list still
    // gives 8 by 8.
    return {width + 2 * kPadding, lines.size() * font.lineHeight() + 2 * kPadding};
}

void drawLabel(QPainter &painter, QPointF topLeft, const QStringList &lines, int pixelSize, const QColor &color) {
    LabelFont &font = labelFont(pixelSize);
    // A translucent dark backing keeps the text readable on bright tissue; the lines go out as
    // one glyph run.
    const QSizeF size = labelSize(lines, pixelSize);
    painter.fillRect(QRectF(topLeft, size), QColor(0, 0, 0, 160));
    QList<quint32> indexes;
    QList<QPointF> positions;
    QStringList unshaped;
    QList<QPointF> unshapedAt;
    // Relative to topLeft, because drawGlyphRun adds that offset itself; drawText does not, so
    // fallback positions get it added when they are stored.
    QPointF baseline(kPadding, kPadding + font.ascent());
    for (const QString &line : lines) {
        if (!font.append(line, baseline, indexes, positions)) {
            unshaped << line;
            unshapedAt << topLeft + baseline;
        }
        // Advances for fallback lines too, so that each line keeps its own row whichever way it is
        // drawn.
        baseline.ry() += font.lineHeight();
    }
    // The pen colours both the glyph run and the fallback text. It is left set on the painter, as
    // is the font when a fallback line is drawn.
    painter.setPen(color);
    if (!indexes.isEmpty()) {
        QGlyphRun run;
        run.setRawFont(font.raw());
        run.setGlyphIndexes(indexes);
        run.setPositions(positions);
        painter.drawGlyphRun(topLeft, run);
    }
    if (!unshaped.isEmpty()) {
        painter.setFont(font.font());
        for (qsizetype i = 0; i < unshaped.size(); ++i)
            painter.drawText(unshapedAt[i], unshaped[i]);
    }
}

std::optional<QColor> parseCssColor(const QString &text) {
    static const QRegularExpression rgb(
        QStringLiteral(R"(^\s*rgba?\(\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*(?:,\s*([0-9.]+)\s*)?\)\s*$)"));
    const QRegularExpressionMatch m = rgb.match(text);
    if (m.hasMatch()) {
        // Out-of-range channels are clamped, not rejected: "rgb(300, 0, 0)" gives a red of 255. A
        // minus sign fails the pattern altogether.
        const auto channel = [&](int i) { return std::clamp(m.captured(i).toInt(), 0, 255); };
        QColor c(channel(1), channel(2), channel(3));
        // The fourth number is optional with either prefix; without it the colour stays opaque.
        if (m.capturedLength(4) > 0)
            c.setAlphaF(std::clamp(m.captured(4).toFloat(), 0.0f, 1.0f));
        return c;
    }
    const QColor named = QColor::fromString(text.trimmed());
    return named.isValid() ? std::optional<QColor>(named) : std::nullopt;
}

QVariantMap defaultToolStyle() {
    QVariantMap map;
    // Reading and writing the style walk the same table, so a colour added there is covered by
    // both.
    for (const auto &[key, member] : kColors)
        map.insert(QLatin1String(key), cssColor(style().*member));
    map.insert(QStringLiteral("textBoxFontSize"), QStringLiteral("%1px").arg(style().textBoxFontSize));
    map.insert(QStringLiteral("lineWidth"), QString::number(style().lineWidth));
    return map;
}

void setDefaultToolStyle(const QVariantMap &values) {
    ToolStyle &s = style();
    for (const auto &[key, member] : kColors)
        if (values.contains(QLatin1String(key)))
            if (const std::optional<QColor> c = parseCssColor(values.value(QLatin1String(key)).toString()))
                s.*member = *c;
    bool ok = false;
    QString font = values.value(QStringLiteral("textBoxFontSize")).toString();
    font.remove(QStringLiteral("px"));
    // The whole remaining text must be an integer: "14px" gives 14, while "14.5px" or a missing
    // key fails the conversion and keeps the present size. Requiring a positive size also keeps
    // zero away from setPixelSize.
    if (const int size = font.trimmed().toInt(&ok); ok && size > 0)
        s.textBoxFontSize = size;
    if (const double width = values.value(QStringLiteral("lineWidth")).toString().toDouble(&ok); ok && width > 0)
        s.lineWidth = width;
}

// A reference to the live style, so a caller that holds on to it sees later changes.
const ToolStyle &toolStyle() { return style(); }

} // namespace tavorin::toolkit
