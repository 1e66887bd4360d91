#pragma once

#include "toolkit/rendering/VolumeViewport.h"

#include <QList>
#include <QPolygonF>
#include <QRectF>
#include <QString>

#include <memory>

namespace tavorin::toolkit {

// One face of the orientation cube (patient x, y, z grow toward L, P, S) as a camera sees it.
struct MarkerFace {
    QString letter;  // L, R, P, A, S or I
    QPolygonF corners; // on the canvas
    double facing = 0; // the cosine between the face's normal and the direction to the viewer
};
// The faces turned toward the viewer (facing > 0), farthest first so that they paint in order,
// fitted in `box` whichever way the cube turns.
QList<MarkerFace> orientationCubeFaces(const VolumeCamera &camera, const QRectF &box);
// The letter of the face turned most toward the viewer: "A" for a patient seen from the front.
QString frontOrientationLetter(const VolumeCamera &camera);
void drawOrientationCube(QPainter &painter, const VolumeCamera &camera, const QRectF &box);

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

    // Applies the built-in preset of that name (the base volume's `preset` property, which
    // setProperties may set as well); false, and nothing changes, for a name not in the list. The
    // first preset ("CT-AAA") applies until another is set.
    bool setPreset(const QString &name);
    // The preset the picture is drawn with.
    QString preset() const;

    // While on, pictures are rendered at reduced quality (fewer rays, longer steps) so that a
    // drag keeps up; switching it off renders once more at full quality.
    void setInteractive(bool on);
    bool isInteractive() const { return m_interactive; }

    // Turns the camera about the focal point: `azimuth` degrees about viewUp (positive: the camera
    // moves to the screen's right), then `elevation` about the screen's right (positive: it rises
    // and looks down on the volume).
    void rotateBy(double azimuthDegrees, double elevationDegrees);

    // Turns the picture clockwise by `degrees` about the view direction.
    void roll(double degrees);
    // Flips the view left to right or top to bottom. A rendering is never mirrored: a flip turns
    // the camera half round (about the screen's vertical, or its horizontal), so the volume shows
    // from the other side and the marker, pan and trackball still agree with the picture.
    void setFlips(bool horizontal, bool vertical);
    bool flipHorizontal() const { return m_flipHorizontal; }
    bool flipVertical() const { return m_flipVertical; }

    // Nothing is drawn on a rendering: it has no plane.
    QString planeImageId() const override { return {}; }
    ImagePtr planeImage() const override { return {}; }

    // Whether this process can render: an X display that opens, with OpenGL (GLX) and 24-bit
    // colour. `why` gets the reason when not.
    static bool canRender(QString *why = nullptr);
    // Whether a volume can be rendered: at least kMinimumVoxels along each axis (a plane is no
    // volume). A smaller one draws nothing.
    static constexpr int kMinimumVoxels = 2;
    static bool canRenderVolume(const Volume &volume, QString *why = nullptr);

protected:
    void drawVolumes(QImage &picture) override;

private:
    struct Scene;
    std::unique_ptr<Scene> m_scene;
    bool m_interactive = false;
    bool m_flipHorizontal = false;
    bool m_flipVertical = false;
};

} // namespace tavorin::toolkit
