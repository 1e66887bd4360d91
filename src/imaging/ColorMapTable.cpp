/*
 * Builds the colour-map table once, on first use, and serves it for listing, for name lookup and
 * for registration with the toolkit. Each entry holds its curve as a flat list of x, red, green
 * and blue values. Short curves are written out directly, while the others are expanded by
 * lookupTable() from nine 8-bit samples to 256 points. registerColorMaps() cuts the flat list into
 * groups of four for the toolkit, so a curve's length must be a multiple of four.
 */
#include "imaging/ColorMapTable.h"

#include "toolkit/rendering/ColorMaps.h"

#include <cmath>

namespace tavorin {

namespace {

// A 256-entry 8-bit map through nine sample points (i = 0, 32, ..., 224, 255): linear between
// neighbouring samples, each step rounded to 8 bits.
QList<double> lookupTable(const std::array<std::array<int, 3>, 9> &samples) {
    // The last step is 31 wide, not 32, so that the ninth sample falls on index 255.
    static const int at[9] = {0, 32, 64, 96, 128, 160, 192, 224, 255};
    QList<double> points;
    points.reserve(256 * 4);
    for (int i = 0; i < 256; ++i) {
        int k = 0;
        // Stopping at 7 keeps k + 1 within the nine samples. An index equal to a sample position
        // ends the segment before it: i = 32 gives k = 0 and t = 1, which is exactly the second
        // sample.
        while (k < 7 && i > at[k + 1])
            ++k;
        const double t = double(i - at[k]) / double(at[k + 1] - at[k]);
        points << i / 255.0;
        // For hot_iron at i = 16, k is 0 and t is 0.5, so blue is 4 + 123 * 0.5 = 65.5, rounded to
        // 66 and stored as 66 / 255, about 0.259.
        for (int c = 0; c < 3; ++c)
            points << std::round(samples[size_t(k)][size_t(c)] + (samples[size_t(k + 1)][size_t(c)] - samples[size_t(k)][size_t(c)]) * t) / 255.0;
    }
    return points;
}

ColorMapEntry entry(const QString &name, const QString &description, QList<double> points,
                    std::optional<std::array<double, 3>> nan = std::nullopt) {
    // The values follow the member order of ColorMapEntry, and the key fills both Name and name.
    return {QStringLiteral("RGB"), name, name, nan, std::move(points), description};
}

} // namespace

const QList<ColorMapEntry> &colorMapTable() {
    static const QList<ColorMapEntry> table = [] {
        const std::array<double, 3> red{1, 0, 0};
        QList<ColorMapEntry> t;
        t << entry("Grayscale", "Grayscale", {0, 0, 0, 0, 1, 1, 1, 1}, red);
        t << entry("X Ray", "X Ray", {0, 1, 1, 1, 1, 0, 0, 0}, red);
        // Seven points written out, with x running from -1 to 1 where the other maps run from 0 to
        // 1.
        t << entry("hsv", "HSV",
                   {-1, 1, 0, 0, -0.666666, 1, 0, 1, -0.333333, 0, 0, 1, 0, 0, 1, 1, 0.33333, 0, 1, 0, 0.66666, 1, 1, 0, 1, 1, 0, 0});
        t << entry("hot_iron", "Hot Iron",
                   lookupTable({{{1, 1, 4}, {1, 1, 127}, {1, 1, 254}, {123, 1, 131}, {250, 1, 4}, {254, 123, 1},
                                 {254, 250, 1}, {254, 254, 125}, {254, 254, 245}}}));
        t << entry("red_hot", "Red Hot",
                   lookupTable({{{0, 0, 0}, {78, 0, 0}, {181, 0, 0}, {255, 29, 0}, {255, 133, 0}, {255, 236, 0},
                                 {255, 255, 84}, {255, 255, 187}, {255, 255, 255}}}));
        t << entry("s_pet", "S PET",
                   lookupTable({{{4, 1, 4}, {67, 1, 131}, {1, 5, 246}, {1, 148, 118}, {180, 242, 1}, {254, 209, 1},
                                 {254, 146, 1}, {254, 82, 1}, {254, 4, 1}}}));
        t << entry("perfusion", "Perfusion",
                   lookupTable({{{0, 0, 0}, {2, 56, 164}, {2, 60, 212}, {2, 24, 120}, {2, 2, 30}, {70, 0, 0},
                                 {154, 86, 0}, {236, 172, 0}, {254, 254, 190}}}));
        // Key and label differ by more than case and underscore here: looking up "rainbow" matches
        // the label and gives "rainbow_2".
        t << entry("rainbow_2", "Rainbow",
                   lookupTable({{{0, 0, 0}, {87, 0, 145}, {0, 16, 255}, {0, 182, 255}, {0, 255, 157}, {8, 255, 0},
                                 {178, 255, 0}, {255, 165, 0}, {255, 0, 0}}}));
        t << entry("suv", "SUV",
                   lookupTable({{{255, 255, 255}, {188, 188, 188}, {110, 0, 145}, {64, 85, 166}, {0, 204, 255},
                                 {102, 255, 102}, {255, 242, 0}, {242, 166, 64}, {255, 0, 0}}}));
        t << entry("ge_256", "GE 256",
                   lookupTable({{{1, 2, 2}, {1, 17, 33}, {1, 33, 64}, {64, 17, 96}, {127, 3, 127}, {191, 51, 64},
                                 {254, 98, 4}, {254, 178, 131}, {254, 252, 250}}}));
        t << entry("ge", "GE",
                   lookupTable({{{2, 2, 2}, {2, 37, 36}, {2, 103, 98}, {41, 92, 163}, {102, 30, 225}, {165, 44, 184},
                                 {226, 118, 58}, {253, 192, 104}, {253, 253, 253}}}));
        t << entry("siemens", "Siemens",
                   lookupTable({{{2, 1, 32}, {6, 1, 173}, {96, 1, 153}, {243, 2, 14}, {245, 59, 11}, {248, 115, 8},
                                 {250, 172, 5}, {248, 254, 9}, {254, 254, 245}}}));
        return t;
    }();
    return table;
}

std::optional<QString> colorMapKey(const QString &text) {
    // The whole text must match, so "ge" finds the entry "ge" and not "GE 256". The key comes back
    // as the table spells it: "x ray" gives "X Ray".
    for (const ColorMapEntry &e : colorMapTable())
        if (e.Name.compare(text, Qt::CaseInsensitive) == 0 || e.description.compare(text, Qt::CaseInsensitive) == 0)
            return e.Name;
    return std::nullopt;
}

void registerColorMaps() {
    for (const ColorMapEntry &e : colorMapTable()) {
        toolkit::ColorMap map;
        map.name = e.Name;
        map.nanColor = e.NanColor;
        // Grayscale's eight numbers give two points, at i = 0 and i = 4. The bound would leave out
        // an incomplete last group rather than read past the end.
        for (qsizetype i = 0; i + 3 < e.RGBPoints.size(); i += 4)
            map.rgbPoints << std::array<double, 4>{e.RGBPoints[i], e.RGBPoints[i + 1], e.RGBPoints[i + 2], e.RGBPoints[i + 3]};
        toolkit::ColorMaps::registerColorMap(map);
    }
}

} // namespace tavorin
