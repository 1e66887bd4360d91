#pragma once

#include "toolkit/rendering/VolumeViewport.h"

#include <QString>

#include <memory>

namespace tavorin::toolkit {

// A viewport that shows its base volume as a lit, ray-cast volume rendering (colour and opacity
// transfer functions, gradient opacity, shading) under a built-in rendering preset, through the
// parallel camera of VolumeViewport: zoom, pan, resize and invert behave as there. The renderer
// reads the volume's own voxels, never a copy; it draws once the volume is whole (until then the
// picture is the background and the status "loading").
//
// Rendering needs an X display for the renderer's context, even off screen: check canRender()
// before creating one. UI thread only.
class ThreeDViewport : public VolumeViewport {
    Q_OBJECT

public:
    ThreeDViewport(const QString &id, QObject *element, const PlaneDirections &orientation = kCoronalPlane,
                   QColor background = Qt::black);
    ~ThreeDViewport() override;

    // Applies the built-in preset of that name; false, and nothing changes, for a name not in the
    // list. The first preset ("CT-AAA") is applied at construction.
    bool setPreset(const QString &name);
    QString preset() const { return m_preset; }

    // While on, pictures are rendered at reduced quality (fewer rays, longer steps) so that a
    // drag keeps up; switching it off renders once more at full quality.
    void setInteractive(bool on);
    bool isInteractive() const { return m_interactive; }

    // Turns the camera about the focal point: `azimuth` degrees about viewUp, then `elevation`
    // about the screen's right (positive: the top of the volume comes toward the viewer).
    void rotateBy(double azimuthDegrees, double elevationDegrees);

    // Nothing is drawn on a rendering: it has no plane.
    QString planeImageId() const override { return {}; }
    ImagePtr planeImage() const override { return {}; }

    // Whether this process can render: an X display that opens. `why` gets the reason when not.
    static bool canRender(QString *why = nullptr);

protected:
    void drawVolumes(QImage &picture) override;

private:
    struct Scene;
    std::unique_ptr<Scene> m_scene;
    QString m_preset;
    bool m_interactive = false;
};

} // namespace tavorin::toolkit
