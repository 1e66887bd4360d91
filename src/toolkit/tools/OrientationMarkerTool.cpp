/*
 * Places the orientation cube in the configured corner of a 3D viewport that has volumes; on other
 * viewports it draws nothing.
 */
#include "toolkit/tools/OrientationMarkerTool.h"

#include "toolkit/rendering/ThreeDViewport.h"

#include <algorithm>

namespace tavorin::toolkit {

void OrientationMarkerTool::drawVolumeOverlay(QPainter &painter, VolumeViewport &viewport) {
    auto *v = dynamic_cast<ThreeDViewport *>(&viewport);
    if (!v || v->volumes().empty())
        return;
    // A sixth of the shorter side within limits: 600 gives 100, 1200 gives 110.
    const int side = std::clamp(std::min(v->size().width(), v->size().height()) / 6, 40, 110);
    const QString corner =
        configuration.value(QStringLiteral("orientationWidget")).toMap().value(QStringLiteral("viewportCorner")).toString();
    const int margin = 12;
    // A missing corner name fails both tests and gives the top left.
    const double x = corner.endsWith(QLatin1String("RIGHT")) ? v->size().width() - margin - side : margin;
    const double y = corner.startsWith(QLatin1String("BOTTOM")) ? v->size().height() - margin - side : margin;
    drawOrientationCube(painter, v->camera(), QRectF(x, y, side, side));
}

} // namespace tavorin::toolkit
