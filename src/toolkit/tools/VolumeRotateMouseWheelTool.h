#pragma once

#include "toolkit/tools/Tool.h"

namespace tavorin::toolkit {

// Each wheel step turns the camera by configuration "rotateIncrementDegrees" (10) about the
// patient axis "direction" (default the long axis, 0 0 1) through the focal point: a projection
// seen from the side goes round the patient.
class VolumeRotateMouseWheelTool : public Tool {
public:
    VolumeRotateMouseWheelTool() : Tool(QStringLiteral("VolumeRotateMouseWheel")) {}

    void wheel(ToolEvent &e) override;
};

} // namespace tavorin::toolkit
