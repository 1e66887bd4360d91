#pragma once

#include "store/DicomTagRecord.h"
#include "toolkit/rendering/StackViewport.h"

#include <QMetaType>
#include <QString>

#include <array>
#include <optional>

namespace tavorin {

// What a stack viewport remembers about one series.
struct ViewportStatusEntry {
    std::optional<QString> currentImageId;
    std::optional<toolkit::Camera> camera;
    std::optional<toolkit::StackProperties> properties;
};

struct CurrentImageInfo {
    // None where the view shows no acquired image (a reconstructed plane).
    std::optional<DicomTagRecord> instance;
    int imageCount = 0;
    int imageNumber = 0; // 1-based
    bool operator==(const CurrentImageInfo &o) const {
        const bool sameInstance = instance.has_value() == o.instance.has_value() &&
                                  (!instance || instance->SOPInstanceUID == o.instance->SOPInstanceUID);
        return sameInstance && imageCount == o.imageCount && imageNumber == o.imageNumber;
    }
};

// Whole numbers in modality units; 64 bits because 32-bit images span more than an int.
struct WindowLevelInfo {
    qint64 windowWidth = 0;
    qint64 windowCenter = 0;
    bool operator==(const WindowLevelInfo &) const = default;
};

struct OrientationMarkers {
    QString top, left, right, bottom;
    bool operator==(const OrientationMarkers &) const = default;
};

// The letters of a direction in patient coordinates: R/L, A/P, F/H by sign, the dominant axis
// first, at most three (the toolkit's rule).
QString orientationString(std::array<double, 3> direction);
// R<->L, A<->P, H<->F, letter by letter.
QString invertOrientationString(const QString &text);
// The markers of a stack image with these direction cosines seen through the camera: flips
// first, then the rotation (90, -90/270, 180).
OrientationMarkers stackOrientationMarkers(const std::array<double, 3> &rowCosines,
                                           const std::array<double, 3> &columnCosines, const toolkit::Camera &camera);
// The markers of a volume viewport's camera: rows run along viewUp x viewPlaneNormal, columns
// along -viewUp (rotation and flips are in the vectors already).
OrientationMarkers volumeOrientationMarkers(const std::array<double, 3> &viewUp, const std::array<double, 3> &viewPlaneNormal);
// The zoom read-out: a ratio of screen pixels per image pixel x 100, halves up.
int zoomPercent(double zoom);
// The window read-out of a VOI range (lower, upper), halves up; none when either bound is not a
// finite number. Values beyond what 64 bits hold stop at the limit.
std::optional<WindowLevelInfo> windowLevelOf(double lower, double upper);

} // namespace tavorin

Q_DECLARE_METATYPE(tavorin::CurrentImageInfo)
Q_DECLARE_METATYPE(tavorin::WindowLevelInfo)
Q_DECLARE_METATYPE(tavorin::OrientationMarkers)
