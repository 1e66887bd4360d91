#pragma once

#include "toolkit/loading/Image.h"
#include "toolkit/rendering/ImageRendering.h"
#include "toolkit/rendering/PlanarViewport.h"
#include "toolkit/rendering/RenderingEngine.h"

#include <QColor>
#include <QCoroTask>
#include <QImage>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QSize>
#include <QStringList>
#include <QTimer>
#include <QTransform>

#include <optional>

namespace tavorin::toolkit {

// The camera of a 2D viewport: zoom relative to the fitted image (1 = fitted), pan in image
// millimetres along the screen axes, rotation in degrees (clockwise on screen), flips applied in
// the image before the rotation.
struct Camera {
    double zoom = 1;
    QPointF pan;
    double rotation = 0;
    bool flipHorizontal = false;
    bool flipVertical = false;
    bool operator==(const Camera &) const = default;
};

// Display properties of a stack viewport. An absent VOI range follows each image's own window.
struct StackProperties {
    std::optional<VoiRange> voiRange;
    bool invert = false;
    std::optional<QString> colormap;
    bool operator==(const StackProperties &) const = default;
};

// How a load of the stack ended: the image asked for shows, or a later load (a scroll, another
// stack) took over before it was shown. A load that fails throws instead.
enum class StackLoad { Shown, Superseded };

// A viewport that shows one image of a stack of image ids at a time. Owned by its rendering
// engine; its element is the host (a QWidget or any QObject with a "size" property and an
// "update" slot) that paints what render() gives. UI thread only.
class StackViewport : public PlanarViewport {
    Q_OBJECT

public:
    StackViewport(const QString &id, QObject *element, QColor background = Qt::black);
    ~StackViewport() override;

    QObject *element() const override { return m_element; }

    // Sets the stack and loads the image at `index` (clamped); completes once it is shown, or
    // fails with the load's error. A later call wins over an earlier one still loading, which
    // then ends as Superseded. An empty stack blanks the viewport.
    QCoro::Task<StackLoad> setStack(QStringList imageIds, int index = 0);
    const QStringList &imageIds() const { return m_imageIds; }
    int currentImageIdIndex() const { return m_index; }
    // The index last asked for (loading or shown); the current index when none was asked for.
    int targetImageIdIndex() const { return m_targetIndex >= 0 ? m_targetIndex : m_index; }
    QString currentImageId() const { return m_index >= 0 && m_index < m_imageIds.size() ? m_imageIds[m_index] : QString(); }
    ImagePtr currentImage() const { return m_image; }
    // Why the current frame could not be shown (empty while an image shows or loads).
    QString loadError() const { return m_loadError; }

    // Shows the image at `index` (clamped) once it is loaded; raises STACK_VIEWPORT_SCROLL at once.
    // Ends as Superseded when a later load takes over first, and at once on an empty stack.
    QCoro::Task<StackLoad> setImageIdIndex(int index);
    // Scrolls by `delta` images, loading after `debounceMs` of quiet (0: at once).
    void scroll(int delta, int debounceMs = 0);
    // Jumps to the image at `index` (clamped) the same way.
    void jumpToIndex(int index, int debounceMs = 0);
    // Neighbours of the current image prefetched on each new image (0: off).
    void setPrefetchRadius(int radius) { m_prefetchRadius = radius; }

    StackProperties properties() const;
    void setProperties(const StackProperties &properties);
    // The image's own window, its initial invert state, grey levels.
    void resetProperties();
    // The VOI range in force: the one set, else the current image's own window.
    std::optional<VoiRange> voiRange() const;

    const Camera &camera() const { return m_camera; }
    void setCamera(const Camera &camera);
    void resetCamera();
    void setRotation(double degrees);
    // Canvas pixels per image pixel (along the finer of the two pixel spacings) at the current
    // zoom and canvas size; none without an image.
    std::optional<double> pixelRatio() const;
    // Multiplies the zoom, keeping the canvas point `around` (default the centre) in place.
    void zoomBy(double factor, std::optional<QPointF> around = std::nullopt);
    void panBy(QPointF canvasDelta);

    QColor background() const { return m_background; }
    void setBackground(const QColor &color);

    QSize size() const { return m_size; }
    // Follows the element's size; keeps or refits the camera.
    void resize(QSize size, bool keepCamera);

    // Image pixel (column, row; centres at +0.5) to canvas and back.
    QTransform imageToCanvas() const;

    // The current image is the plane.
    ImagePtr planeImage() const override { return currentImage(); }
    QString planeImageId() const override { return currentImageId(); }
    QTransform planeToCanvas() const override { return imageToCanvas(); }

    // The canvas: background, then the image through the camera. Also cached for paint().
    QImage render();
    // Asks the element to repaint (it calls render() or paint()).
    void requestRender() override;
    void resizeToElement(bool keepCamera) override;
    // The image (or its load error), then the annotations and overlays of the viewport's tool group.
    void paint(QPainter &painter);
    // The image alone through the camera.
    void paintImage(QPainter &painter);

signals:
    void cameraModified(const tavorin::toolkit::Camera &camera);
    void voiModified(std::optional<tavorin::toolkit::VoiRange> range);
    void stackNewImage(const QString &imageId, int index);
    // The frame at `index` could not be shown; the viewport draws `message` instead.
    void stackImageFailed(const QString &imageId, int index, const QString &message);
    void stackViewportScroll(int index);
    // The canvas took a new size (the image's scale on screen may follow).
    void resized(QSize size);
    // An empty stack was set: nothing shows and nothing is loading any more.
    void stackCleared();
    void propertiesModified();

private:
    // Canvas pixels per millimetre at `zoom` (0 without an image).
    double canvasScale(double zoom) const;
    void showImage(ImagePtr image, int index);
    void showLoadError(const QString &message, int index);
    void prefetchNeighbours();
    void emitVoi();
    // The scroll path: a failure already shows in the viewport and through stackImageFailed.
    void showIndexLater(int index);

    QPointer<QObject> m_element;
    QColor m_background;
    QStringList m_imageIds;
    int m_index = -1;
    int m_targetIndex = -1;
    quint64 m_loadTicket = 0;
    ImagePtr m_image;
    QString m_loadError;
    StackProperties m_properties;
    bool m_invertSet = false; // false: the image's initial invert state applies
    Camera m_camera;
    QSize m_size{1, 1};
    int m_prefetchRadius = 0;
    QTimer m_debounce;
    // The last mapped picture and what it was mapped from.
    struct PictureKey {
        const Image *image = nullptr;
        double center = 0;
        double width = 0;
        bool invert = false;
        QString colormap;
        bool operator==(const PictureKey &) const = default;
    };
    PictureKey m_pictureKey;
    QImage m_picture;
    // The picture filtered for a view smaller than its pixels, kept while picture and camera stay.
    FilteredPicture m_filtered;
    friend QCoro::Task<StackLoad> loadAndShow(QPointer<StackViewport> viewport, QString imageId, int index, quint64 ticket);
};

} // namespace tavorin::toolkit

Q_DECLARE_METATYPE(tavorin::toolkit::Camera)
