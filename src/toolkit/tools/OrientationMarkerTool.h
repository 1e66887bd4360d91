#pragma once

#include "toolkit/tools/Tool.h"

namespace tavorin::toolkit {

// The patient's directions in a corner of a 3D viewport (configuration "orientationWidget" ->
// "viewportCorner": TOP_LEFT, TOP_RIGHT, BOTTOM_LEFT or BOTTOM_RIGHT): a cube whose faces carry
// L, R, P, A, S and I (patient x, y, z grow toward L, P and S), turning with the camera.
class OrientationMarkerTool : public Tool {
public:
    OrientationMarkerTool() : Tool(QStringLiteral("OrientationMarker")) {}

    void drawVolumeOverlay(QPainter &painter, VolumeViewport &viewport) override;
};

} // namespace tavorin::toolkit
