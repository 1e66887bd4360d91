#pragma once

#include "toolkit/rendering/VolumeViewport.h"
#include "toolkit/tools/Tool.h"

#include <QColor>
#include <QLineF>

#include <optional>

namespace tavorin::toolkit {

// The planes of a group's volume viewports meet at the crosshairs' centre; each other view's
// plane shows as a line through it. The centre is computed from the cameras, so a scroll in any
// view moves it; nothing about it is stored.
class CrosshairsTool : public Tool {
public:
    CrosshairsTool() : Tool(QStringLiteral("Crosshairs")) {}

    void mouseDown(ToolEvent &e) override;
    void mouseDrag(ToolEvent &e) override;
    void mouseUp(ToolEvent &) override { m_drag = Drag::None; }
    // A view's camera changed: the lines of its plane on the others move.
    void cameraChanged(VolumeViewport &viewport) override;
    void drawVolumeOverlay(QPainter &painter, VolumeViewport &viewport) override;
    Qt::CursorShape cursor() const override { return Qt::CrossCursor; }

private:
    static constexpr double kCentreRadius = 12; // canvas pixels
    static constexpr double kLineTolerance = 6;
    static constexpr double kGap = 8;
    static constexpr double kGripDistance = 60;
    enum class Drag { None, Move, Rotate };

    // The other volume viewports of the group that show volumes.
    QList<VolumeViewport *> others(const VolumeViewport &viewport) const;
    // Where the planes of `viewport` and the others meet, on `viewport`'s plane: solved when three
    // planes are independent, else found by projecting its focal point onto them in turn.
    Vec3 centreFor(const VolumeViewport &viewport) const;
    // The line where `other`'s plane cuts `viewport`'s, through `centre`, across the canvas; none
    // when the planes are parallel.
    static std::optional<QLineF> lineOf(const VolumeViewport &viewport, const VolumeViewport &other, const Vec3 &centre);
    static double distanceToLine(const QLineF &line, QPointF p);
    // A plane's colour by the patient axis its normal is closest to: axial red, coronal green,
    // sagittal yellow.
    static QColor colourOf(const VolumeViewport &viewport);
    // The other views move their planes along their normals to pass through the canvas point.
    void moveCentre(VolumeViewport &viewport, QPointF position);

    Drag m_drag = Drag::None;
};

} // namespace tavorin::toolkit
