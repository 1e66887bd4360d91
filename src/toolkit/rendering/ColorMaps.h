#pragma once

#include <QList>
#include <QRgb>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

namespace tavorin::toolkit {

// A colour map: groups of (x, r, g, b) with components 0..1; its x span is stretched over the
// viewport's value range when applied.
struct ColorMap {
    QString name;
    QList<std::array<double, 4>> rgbPoints;
    std::optional<std::array<double, 3>> nanColor;
};

// The colour-map registry: registered maps by name, then the toolkit's built-in ones
// ("Grayscale"). UI thread only; lookups may be copied to other threads.
class ColorMaps {
public:
    static void registerColorMap(const ColorMap &map);
    static std::optional<ColorMap> find(const QString &name);
    static QStringList registeredNames();
};

// The map sampled at 256 evenly spaced points of its x span, linearly interpolated.
std::array<QRgb, 256> colorTable(const ColorMap &map);

} // namespace tavorin::toolkit
