#pragma once

#include <QList>
#include <QString>

#include <array>
#include <optional>

namespace tavorin {

// One entry of the application's colour-map table.
struct ColorMapEntry {
    QString ColorSpace;                          // "RGB"
    QString Name;                                // registry key
    QString name;                                // the same text
    std::optional<std::array<double, 3>> NanColor;
    QList<double> RGBPoints;                     // x, r, g, b, x, r, g, b, ...
    QString description;                         // the label in the colour-map list
};

// The twelve entries, in the order they are registered and listed.
const QList<ColorMapEntry> &colorMapTable();

// The registry key of the entry named `text`: its key, or the label the viewer lists, compared
// without regard to case ("Hot Iron", "hot iron" and "hot_iron" all give "hot_iron").
std::optional<QString> colorMapKey(const QString &text);

// Registers every entry with the toolkit under its Name, in table order; ImagingEngineService::init
// calls it, as it configures the toolkit.
void registerColorMaps();

} // namespace tavorin
