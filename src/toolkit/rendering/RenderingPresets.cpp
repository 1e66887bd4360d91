/*
 * Reads volume-rendering presets from an XML resource and turns their text fields into numbers.
 * The list is read once and stays text; presetFunctions parses a preset on each call, so a
 * malformed entry still appears in the list and is refused only when its numbers are asked for.
 */
#include "toolkit/rendering/RenderingPresets.h"

#include <QFile>
#include <QStringList>
#include <QXmlStreamReader>

#include <cmath>

namespace tavorin::toolkit {

namespace {

QList<RenderingPreset> readPresets() {
    QList<RenderingPreset> presets;
    QFile file(QStringLiteral(":/tavorin/presets/volume-rendering-presets.xml"));
    if (!file.open(QIODevice::ReadOnly))
        return presets;
    QXmlStreamReader xml(&file);
    // An XML error ends the loop, and the presets read before it are kept.
    while (!xml.atEnd() && !xml.hasError()) {
        if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != QLatin1String("VolumeProperty"))
            continue;
        const QXmlStreamAttributes a = xml.attributes();
        const auto text = [&](const char *key) { return a.value(QLatin1String(key)).toString(); };
        // Filled by position, so this order must match the fields of RenderingPreset. A missing
        // attribute gives an empty string, which presetFunctions refuses for a numeric field.
        presets.append({text("name"), text("colorTransfer"), text("scalarOpacity"), text("gradientOpacity"), text("ambient"),
                        text("diffuse"), text("specular"), text("specularPower"), text("shade"), text("interpolation")});
    }
    return presets;
}

// "count n1 n2 ...": the numbers, when the count matches them and is a multiple of `group`.
std::optional<std::vector<double>> countedNumbers(const QString &field, int group) {
    const QStringList words = field.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return std::nullopt;
    bool ok = false;
    const int count = words.front().toInt(&ok);
    // With group 2, "4 0 0 100 1" passes; "4 0 0 100" fails because only three numbers follow, and
    // "3 0 0 100" because 3 is not a multiple of 2.
    if (!ok || count <= 0 || count % group != 0 || count != words.size() - 1)
        return std::nullopt;
    std::vector<double> numbers;
    numbers.reserve(std::size_t(count));
    for (qsizetype n = 1; n < words.size(); ++n) {
        const double v = words[n].toDouble(&ok);
        if (!ok || !std::isfinite(v))
            return std::nullopt;
        numbers.push_back(v);
    }
    return numbers;
}

std::optional<double> number(const QString &text) {
    bool ok = false;
    const double v = text.trimmed().toDouble(&ok);
    return ok && std::isfinite(v) ? std::optional(v) : std::nullopt;
}

} // namespace

const QList<RenderingPreset> &renderingPresets() {
    // Initialised by the first call; the language makes concurrent first calls wait for it.
    static const QList<RenderingPreset> presets = readPresets();
    return presets;
}

std::optional<RenderingPreset> findRenderingPreset(const QString &name) {
    for (const RenderingPreset &p : renderingPresets())
        if (p.name == name)
            return p;
    return std::nullopt;
}

std::optional<PresetFunctions> presetFunctions(const RenderingPreset &preset) {
    const auto colours = countedNumbers(preset.colorTransfer, 4);
    const auto opacities = countedNumbers(preset.scalarOpacity, 2);
    // Further gradient numbers are not used.
    const auto gradient = countedNumbers(preset.gradientOpacity, 1);
    const auto ambient = number(preset.ambient), diffuse = number(preset.diffuse), specular = number(preset.specular),
               power = number(preset.specularPower);
    // Gradient numbers are read with group 1, so the four needed are checked here.
    if (!colours || !opacities || !gradient || gradient->size() < 4 || !ambient || !diffuse || !specular || !power)
        return std::nullopt;
    PresetFunctions f;
    // The group check in countedNumbers keeps n + 3 in range: a count of 8 gives two points.
    for (std::size_t n = 0; n < colours->size(); n += 4)
        f.colours.push_back({(*colours)[n], (*colours)[n + 1], (*colours)[n + 2], (*colours)[n + 3]});
    for (std::size_t n = 0; n < opacities->size(); n += 2)
        f.opacities.push_back({(*opacities)[n], (*opacities)[n + 1]});
    f.gradientLow = {(*gradient)[0], (*gradient)[1]};
    f.gradientHigh = {(*gradient)[2], (*gradient)[3]};
    f.ambient = *ambient;
    f.diffuse = *diffuse;
    f.specular = *specular;
    f.specularPower = *power;
    // Unlike the numbers, text other than "1" does not refuse the preset; it turns the flag off.
    f.shade = preset.shade.trimmed() == QLatin1String("1");
    f.linear = preset.interpolation.trimmed() == QLatin1String("1");
    return f;
}

} // namespace tavorin::toolkit
