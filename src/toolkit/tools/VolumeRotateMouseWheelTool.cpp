/*
 * Turns wheel steps into a rotation of a volume viewport's camera about a fixed patient axis.
 */
#include "toolkit/tools/VolumeRotateMouseWheelTool.h"

#include "toolkit/rendering/VolumeViewport.h"

#include <cmath>

namespace tavorin::toolkit {

void VolumeRotateMouseWheelTool::wheel(ToolEvent &e) {
    VolumeViewport *v = e.volumeViewport;
    if (!v || e.wheelSteps == 0)
        return;
    const double degrees = configuration.value(QStringLiteral("rotateIncrementDegrees"), 10).toDouble();
    Vec3 axis{0, 0, 1};
    const QVariantList direction = configuration.value(QStringLiteral("direction")).toList();
    if (direction.size() == 3)
        axis = {direction[0].toDouble(), direction[1].toDouble(), direction[2].toDouble()};
    // A zero axis has no direction and could not be normalised below.
    if (length(axis) < 1e-9 || !std::isfinite(degrees))
        return;
    axis = scale(axis, 1 / length(axis));
    const double angle = e.wheelSteps * degrees * M_PI / 180;
    VolumeCamera c = v->camera();
    // Both vectors turn by the same angle, so they keep their angle to each other; the focal point
    // stays put.
    c.viewPlaneNormal = rotated(c.viewPlaneNormal, axis, angle);
    c.viewUp = rotated(c.viewUp, axis, angle);
    v->setCamera(c);
}

} // namespace tavorin::toolkit
