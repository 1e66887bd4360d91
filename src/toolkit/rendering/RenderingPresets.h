#pragma once

#include <QList>
#include <QString>

#include <optional>
#include <vector>

namespace tavorin::toolkit {

// One volume-rendering preset: a complete set of transfer functions and lighting. The fields are
// text as the preset data holds them: a count, then that many numbers.
struct RenderingPreset {
    QString name;
    QString colorTransfer;   // count, then groups of value, red, green, blue (0..1)
    QString scalarOpacity;   // count, then pairs of value, opacity
    QString gradientOpacity; // count, then minimum gradient, its opacity, maximum gradient, its opacity
    QString ambient;
    QString diffuse;
    QString specular;
    QString specularPower;
    QString shade;         // "1": shading on
    QString interpolation; // "1": linear interpolation
    bool operator==(const RenderingPreset &) const = default;
};

// The built-in presets, in the order they are offered; read once from the data shipped with the
// toolkit. Any thread after the first call has returned.
const QList<RenderingPreset> &renderingPresets();
// The built-in preset of that name; none for a name not in the list.
std::optional<RenderingPreset> findRenderingPreset(const QString &name);

// A preset's numbers, read for rendering. Values are modality values (HU for CT).
struct PresetFunctions {
    struct Colour {
        double value, red, green, blue;
    };
    struct Opacity {
        double value, opacity;
    };
    std::vector<Colour> colours;
    std::vector<Opacity> opacities;
    // Gradient magnitude to opacity: two points.
    Opacity gradientLow{0, 1}, gradientHigh{255, 1};
    double ambient = 0.1, diffuse = 0.9, specular = 0.2, specularPower = 10;
    bool shade = true;
    bool linear = true;
};

// The numbers of a preset; none when a field is malformed (a count that does not match what
// follows, or too few points), so that a broken entry is never drawn half-read.
std::optional<PresetFunctions> presetFunctions(const RenderingPreset &preset);

} // namespace tavorin::toolkit
