#pragma once

#include <QString>

#include <any>
#include <functional>
#include <optional>

namespace tavorin::toolkit {

// Module names the toolkit and the application ask for.
namespace modules {
inline const QString imagePlane = QStringLiteral("imagePlaneModule");
inline const QString voiLut = QStringLiteral("voiLutModule");
inline const QString modalityLut = QStringLiteral("modalityLutModule");
inline const QString scaling = QStringLiteral("scalingModule");
inline const QString generalSeries = QStringLiteral("generalSeriesModule");
inline const QString imagePixel = QStringLiteral("imagePixelModule");
inline const QString patient = QStringLiteral("patientModule");
} // namespace modules

// A metadata provider: given a module name and an image id, the module's value struct (see
// Image.h), or an empty std::any for no answer, which lets the next provider answer.
using MetadataProvider = std::function<std::any(const QString &module, const QString &imageId)>;

// The registry of metadata providers, asked from the highest priority down. UI thread only.
class Metadata {
public:
    static void addProvider(MetadataProvider provider, int priority);
    static void removeAllProviders();

    static std::any get(const QString &module, const QString &imageId);

    // The module as T, or none when no provider answers (or answers with another type).
    template <typename T>
    static std::optional<T> get(const QString &module, const QString &imageId) {
        const std::any value = get(module, imageId);
        if (const T *typed = std::any_cast<T>(&value))
            return *typed;
        return std::nullopt;
    }
};

} // namespace tavorin::toolkit
