/*
 * Keeps colour maps by name in one registry shared by the whole process and samples a map into 256
 * colours. A lookup tries the registered maps first and then the built-in grey ramp, so a map
 * registered as "Grayscale" takes the ramp's place. The registry has no lock of its own.
 */
#include "toolkit/rendering/ColorMaps.h"

#include <QHash>

#include <algorithm>
#include <cmath>

namespace tavorin::toolkit {

namespace {

struct Registry {
    QHash<QString, ColorMap> maps;
    QStringList order;
};

Registry &registry() {
    static Registry r;
    return r;
}

const ColorMap &builtInGrayscale() {
    static const ColorMap map{QStringLiteral("Grayscale"), {{0, 0, 0, 0}, {1, 1, 1, 1}}, std::nullopt};
    return map;
}

} // namespace

void ColorMaps::registerColorMap(const ColorMap &map) {
    Registry &r = registry();
    // Registering a known name again replaces its map but keeps its place in the order; without
    // this check the name would be listed twice.
    if (!r.maps.contains(map.name))
        r.order << map.name;
    r.maps.insert(map.name, map);
}

std::optional<ColorMap> ColorMaps::find(const QString &name) {
    const Registry &r = registry();
    if (const auto found = r.maps.constFind(name); found != r.maps.constEnd())
        return *found;
    if (name == builtInGrayscale().name)
        return builtInGrayscale();
    return std::nullopt;
}

QStringList ColorMaps::registeredNames() { return registry().order; }

std::array<QRgb, 256> colorTable(const ColorMap &map) {
    std::array<QRgb, 256> table{};
    auto points = map.rgbPoints;
    // The segment walk below needs ascending x. Points with equal x keep their given order, which
    // allows a sharp colour step.
    std::stable_sort(points.begin(), points.end(), [](const auto &a, const auto &b) { return a[0] < b[0]; });
    if (points.isEmpty())
        return table;
    const double low = points.first()[0], high = points.last()[0];
    const auto channel = [](double v) { return int(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
    qsizetype segment = 0;
    for (int i = 0; i < 256; ++i) {
        // With points from -1000 to 1000, entry 51 samples x = -1000 + 2000 * 51 / 255 = -600.
        const double x = high > low ? low + (high - low) * i / 255.0 : low;
        while (segment + 1 < points.size() - 1 && x > points[segment + 1][0])
            ++segment;
        const auto &a = points[segment];
        const auto &b = points[std::min(segment + 1, points.size() - 1)];
        const double t = b[0] > a[0] ? std::clamp((x - a[0]) / (b[0] - a[0]), 0.0, 1.0) : 0.0;
        table[size_t(i)] = qRgb(channel(a[1] + (b[1] - a[1]) * t), channel(a[2] + (b[2] - a[2]) * t),
                                channel(a[3] + (b[3] - a[3]) * t));
    }
    return table;
}

} // namespace tavorin::toolkit
