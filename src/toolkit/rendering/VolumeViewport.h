#pragma once

#include "toolkit/rendering/ImageRendering.h"
#include "toolkit/rendering/PlanarViewport.h"
#include "toolkit/rendering/RenderingEngine.h"
#include "toolkit/volume/PlaneImage.h"
#include "toolkit/volume/Reslice.h"

#include <QColor>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QSize>
#include <QTimer>

#include <memory>
#include <optional>
#include <vector>

class QPainter;

namespace tavorin::toolkit {

// A parallel-projection camera in patient millimetres. viewPlaneNormal is the unit vector from the
// focal point toward the viewer, viewUp a unit vector perpendicular to it. The focal point shows
// at the canvas centre; canvas x runs along viewUp x viewPlaneNormal, canvas y (downwards) along
// -viewUp; parallelScale is half the canvas height in mm.
struct VolumeCamera {
    Vec3 focalPoint{};
    Vec3 viewPlaneNormal{0, 0, -1};
    Vec3 viewUp{0, -1, 0};
    double parallelScale = 1;
    bool operator==(const VolumeCamera &) const = default;
};

// The camera directions that show a plane as its rows and columns run (Reslice.h's standard
// planes): normal = column x row, viewUp = -column. Axial gives normal (0, 0, -1), viewUp
// (0, -1, 0); coronal (0, -1, 0), (0, 0, 1); sagittal (1, 0, 0), (0, 0, 1).
inline VolumeCamera cameraFacing(const PlaneDirections &plane) {
    return {{}, cross(plane.column, plane.row), scale(plane.column, -1), 1};
}

// Opacity at a modality value: linear between points, the end values beyond them.
struct OpacityPoint {
    double value = 0;
    double opacity = 1; // 0..1
    bool operator==(const OpacityPoint &) const = default;
};

// Display properties of one volume of the viewport. An absent VOI range follows the volume's
// default (its input's, else the value range of its loaded voxels).
struct VolumeProperties {
    std::optional<VoiRange> voiRange;
    bool invert = false;
    std::optional<QString> colormap;
    // Empty: opaque inside the volume. Else composited over the volumes before it, per pixel.
    QList<OpacityPoint> opacity;
    // A 3D viewport's rendering preset by name (RenderingPresets.h); planes ignore it.
    std::optional<QString> preset;
    bool operator==(const VolumeProperties &) const = default;
};

// One volume shown by the viewport. The volume may still be filling: slices not loaded read as 0.
struct VolumeInput {
    QString volumeId;
    std::shared_ptr<const Volume> volume;
    SlabMode blendMode = SlabMode::Composite;
    double slabThickness = 0; // mm
    std::optional<VoiRange> voiRange; // the caller's window (from the images), if any
};

// A viewport that shows planes through one or more volumes with a parallel camera: the first
// volume is the base (camera fit and slices follow it), the others are drawn over it in order.
// Owned by its rendering engine; its element is the host (a QWidget or any QObject with a "size"
// property and an "update" slot) that paints what render() gives. UI thread only; the volumes
// are read while their loaders write other slices.
//
// Camera fit (resetCamera): the base volume's bounds are the box of its voxels' edges (index -0.5
// to n - 0.5 on each axis). The focal point is their centre. With right = viewUp x normal and
// down = -viewUp, the bounds' width W = sum over axes a of n_a |axis_a . right| and height
// H = sum of n_a |axis_a . down| (axis_a the voxel step in mm, n_a the voxel count); on a canvas of
// w x h pixels, parallelScale = max(H, W h / w) / 2, so the bounds fit both ways, aspect kept.
//
// Slices: the bounds' extent E along the normal (the same sum with the normal), cut into
// N = max(1, round(E / step)) equal slabs, step = |axis . normal| for the voxel axis whose
// direction lies closest to the normal. Index 0 is the slab nearest the viewer, the index grows
// away from it; the current slice is the slab holding the focal point (clamped). So an axial view
// (seen from the feet) of an axial series (slices ascending head-wards) shows volume slice k at
// index k; its coronal and sagittal views have the row and the column count of slices.
class VolumeViewport : public PlanarViewport {
    Q_OBJECT

public:
    // `orientation` gives the camera's directions (see cameraFacing).
    VolumeViewport(const QString &id, QObject *element, const PlaneDirections &orientation = kAxialPlane,
                   QColor background = Qt::black);
    ~VolumeViewport() override;

    QObject *element() const override { return m_element; }

    // Shows these volumes (the first is the base) with default properties, and resets the camera.
    // Inputs without a volume are left out. Announces the slice (volumeNewImage).
    void setVolumes(std::vector<VolumeInput> inputs);
    std::vector<VolumeInput> volumes() const;
    // The input's blend mode and slab thickness; an unknown id is ignored.
    void setBlend(const QString &volumeId, SlabMode mode, double slabThickness);

    // Properties of one volume; an empty id is the base, an unknown id is ignored (default).
    VolumeProperties properties(const QString &volumeId = {}) const;
    void setProperties(const VolumeProperties &properties, const QString &volumeId = {});
    // What resetProperties restores for a volume (none at first).
    void setDefaultProperties(const VolumeProperties &properties, const QString &volumeId = {});
    VolumeProperties defaultProperties(const QString &volumeId = {}) const;
    // Back to the default properties; a colour map the defaults do not name stays.
    void resetProperties(const QString &volumeId = {});
    // The VOI range in force: the one set, else the input's, else the loaded voxels' value range
    // (none while no slice is loaded).
    std::optional<VoiRange> voiRange(const QString &volumeId = {}) const;
    // The value range of the volume's loaded voxels (modality units); none while none is loaded.
    std::optional<std::pair<double, double>> valueRange(const QString &volumeId = {}) const;

    const VolumeCamera &camera() const { return m_camera; }
    // Normalises the directions (viewUp made perpendicular to the normal); a degenerate pair, a
    // parallelScale <= 0 or anything not finite is ignored.
    void setCamera(const VolumeCamera &camera);
    // The fit above, at the orientation last set.
    void resetCamera();
    // A new view direction (oblique planes): keeps the focal point and parallel scale; becomes
    // the orientation resetCamera uses. A degenerate pair is ignored.
    void setOrientation(const Vec3 &viewPlaneNormal, const Vec3 &viewUp);
    // Divides the parallel scale by `factor` (> 0), keeping the canvas point `around` (default the
    // centre) on the same patient point.
    void zoomBy(double factor, std::optional<QPointF> around = std::nullopt);
    // Moves the picture with the pointer by `canvasDelta` pixels (the focal point moves opposite).
    void panBy(QPointF canvasDelta);
    // The fitted parallel scale (resetCamera's, at this size and orientation) over the current
    // one: 1 as fitted, 2 at twice the magnification.
    double zoom() const;
    // Canvas pixels per image pixel, the image pixel being the base volume's acquired pixel (the
    // finer of its row and column spacings), as a stack viewport of the series reads: it follows
    // the scale only, not the direction the camera faces. 1 without volumes.
    double pixelRatio() const;

    int numberOfSlices() const;
    int currentSliceIndex() const;
    // Moves the focal point along the normal to the centre of slice `index` (clamped).
    void setSliceIndex(int index);
    // The slice whose slab holds the patient point (clamped); 0 without volumes.
    int sliceIndexAt(const Vec3 &world) const;
    void scroll(int delta) { setSliceIndex(currentSliceIndex() + delta); }
    // The base volume's slice k shown, when the view plane is its acquisition plane and the
    // volume was not resampled; else none.
    std::optional<int> currentImageIdIndex() const;
    // The id of that image; empty when none shows (or the volume is not in the volume cache).
    QString currentImageId() const;

    // The plane annotations are drawn on: the acquired image shown (currentImageIdIndex), else the
    // current slab's centre plane as a plane image (PlaneImage.h) whose grid covers the volume's
    // bounds at its smallest voxel spacing (coarser past kMaxPlaneSide pixels), rows along the
    // screen's right, columns down. Its id depends on the volume, the direction and the slice, not
    // on pan or zoom; a plane that already holds annotations and lies within a quarter of a slab
    // and half a pixel of this one lends its id, so a plane found again (a jump to a stored id,
    // a restart) shows what was drawn on it. None without volumes.
    std::optional<PlaneGrid> planeGrid() const;
    // The centre of the current slab on the focal point's line: the plane the viewport shows
    // (the focal point may lie anywhere in the slab).
    Vec3 planeCentre() const;
    QString planeImageId() const override;
    QTransform planeToCanvas() const override;
    // The plane image's pixels are resampled when first asked for, and again when its plane or
    // the loaded slices changed.
    ImagePtr planeImage() const override;

    // Canvas pixels (pixel (x, y) covers [x, x + 1) x [y, y + 1)) to patient mm on the focal
    // plane, and patient mm to canvas (the point's projection onto the view plane).
    Vec3 canvasToWorld(QPointF canvas) const;
    QPointF worldToCanvas(const Vec3 &world) const;
    // Millimetres per canvas pixel: 2 parallelScale / canvas height.
    double spacing() const;

    QColor background() const { return m_background; }
    void setBackground(const QColor &color);
    QSize size() const { return m_size; }
    // Follows the element's size; keeps or refits the camera.
    void resize(QSize size, bool keepCamera);

    // "noData" without volumes, "loading" while the base volume is not complete, "preRender" after
    // a change until the next render, "resize" after a resize until the next render, "rendered"
    // after a render of a complete base volume.
    QString viewportStatus() const { return m_status; }

    // The canvas: background, then the volumes' planes, then the tool group's overlays.
    QImage render();
    void requestRender() override;
    void resizeToElement(bool keepCamera) override;
    // The picture (rendered again when anything it shows changed), then the tool group's overlays.
    void paint(QPainter &painter);
    void paintImage(QPainter &painter);

public slots:
    // The loaders filled more slices: renders again, at most every 100 ms while they keep coming
    // (the first call at once, the last one's slices within 100 ms).
    void notifySlicesLoaded();

signals:
    void cameraModified(const tavorin::toolkit::VolumeCamera &camera);
    void voiModified(const QString &volumeId, const tavorin::toolkit::VoiRange &range);
    // The slice shown changed (or the slice count), and when volumes are set.
    void volumeNewImage(int sliceIndex, int numberOfSlices);
    void propertiesModified();
    void viewportStatusChanged(const QString &status);

protected:
    // Draws the volumes over `picture` (the canvas, filled with the background): the planes of
    // the camera's slab, each layer composited over the ones before.
    virtual void drawVolumes(QImage &picture);
    // The base volume, or null without volumes.
    const Volume *baseVolume() const;
    // The picture is out of date: status preRender (unless loading), repaint asked.
    void invalidate();

private:
    struct Layer;
    // The base's slabs along a camera's normal: extent, count, the depth of the focal point (mm
    // along the view direction from the bounds' centre). Zero count without volumes.
    struct SliceLayout {
        double extent = 0;
        int count = 0;
        double focalDepth = 0;
    };
    SliceLayout sliceLayout(const VolumeCamera &camera) const;
    double fittedParallelScale(const VolumeCamera &camera) const;
    Layer *layer(const QString &volumeId);
    const Layer *layer(const QString &volumeId) const;
    void setStatus(const QString &status);
    void applyCamera(const VolumeCamera &camera);
    void announceSlice(bool always);
    // Takes in slices loaded since the last call: value ranges, VOI signals, a new picture.
    void takeLoadedSlices();
    void renderPicture();

    QPointer<QObject> m_element;
    QColor m_background;
    std::vector<std::unique_ptr<Layer>> m_layers;
    VolumeCamera m_orientation; // the directions resetCamera uses
    VolumeCamera m_camera;
    QSize m_size{1, 1};
    QString m_status = QStringLiteral("noData");
    int m_announcedIndex = -1;
    int m_announcedCount = -1;
    QTimer m_loadThrottle;
    bool m_loadPending = false;
    bool m_wasComplete = false; // the base volume was whole at the last slices taken in
    bool m_dirty = true;
    QImage m_picture;
    // The plane annotations are drawn on, for a camera, base volume and set of annotated images.
    struct PlaneKey {
        bool computed = false;
        const Volume *base = nullptr;
        VolumeCamera camera;
        quint64 generation = 0;
        std::optional<PlaneGrid> grid;
        QString id;
    };
    const PlaneKey &plane() const;
    mutable PlaneKey m_plane;
    struct PlaneCache {
        QString imageId;
        int loadedSlices = -1;
        ImagePtr image;
    };
    mutable PlaneCache m_planeCache;
};

} // namespace tavorin::toolkit

Q_DECLARE_METATYPE(tavorin::toolkit::VolumeCamera)
