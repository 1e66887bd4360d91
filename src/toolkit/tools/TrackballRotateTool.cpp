/*
 * Turns a 3D viewport's camera as the pointer is dragged and ignores other viewports.
 */
#include "toolkit/tools/TrackballRotateTool.h"

#include "toolkit/rendering/ThreeDViewport.h"

#include <cmath>

namespace tavorin::toolkit {

void TrackballRotateTool::mouseDrag(ToolEvent &e) {
    auto *v = dynamic_cast<ThreeDViewport *>(e.volumeViewport);
    if (!v)
        return;
    const double perPixel = configuration.value(QStringLiteral("degreesPerPixel"), 0.5).toDouble();
    const QPointF d = e.position - e.last;
    if (!std::isfinite(perPixel) || d.isNull())
        return;
    // At 0.5 degrees a pixel, 10 pixels right and 4 down give rotateBy(-5, 2).
    v->rotateBy(-d.x() * perPixel, d.y() * perPixel);
}

} // namespace tavorin::toolkit
