#pragma once

#include "toolkit/tools/Tool.h"

namespace tavorin::toolkit {

// A drag turns a 3D viewport's camera about its focal point, as if the pointer rolled a ball under
// the picture: across the screen about viewUp, up and down about the screen's right,
// `degreesPerPixel` (0.5) degrees a pixel. Planes (an MPR view) do not turn.
class TrackballRotateTool : public Tool {
public:
    TrackballRotateTool() : Tool(QStringLiteral("TrackballRotate")) {}

    void mouseDrag(ToolEvent &e) override;
    Qt::CursorShape cursor() const override { return Qt::ClosedHandCursor; }
};

} // namespace tavorin::toolkit
