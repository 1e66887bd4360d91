/*
 * Shows one image of a stack, loading it asynchronously and painting it through a window, colour
 * table and camera. Requests go through setImageIdIndex to loadAndShow, which ends in showImage or
 * showLoadError. The load ticket ties these together: each new request or stack raises it, and a
 * load that finishes with an older ticket changes nothing. Scrolling moves a target index first
 * and may delay the load by a timer. Painting reuses the mapped picture and its filtered form
 * until what they were made from changes.
 */
#include "toolkit/rendering/StackViewport.h"

#include "toolkit/loading/ImageCache.h"
#include "toolkit/loading/RequestPool.h"
#include "toolkit/rendering/ColorMaps.h"
#include "toolkit/tools/ToolGroup.h"

#include <QPainter>
#include <QVariant>

#include <cmath>

namespace tavorin::toolkit {

StackViewport::StackViewport(const QString &id, QObject *element, QColor background)
    : PlanarViewport(id), m_element(element), m_background(background) {
    m_debounce.setSingleShot(true);
    // The target is read when the timer fires, so only the last of several quick jumps is loaded.
    connect(&m_debounce, &QTimer::timeout, this, [this] { showIndexLater(m_targetIndex); });
    if (m_element) {
        // Without a usable host size the canvas stays 1 x 1 until resize() is called.
        const QSize hostSize = m_element->property("size").toSize();
        if (hostSize.isValid() && !hostSize.isEmpty())
            m_size = hostSize;
    }
}

StackViewport::~StackViewport() = default;

// Loads one image of the stack and shows it, unless a later load has been asked for meanwhile.
QCoro::Task<StackLoad> loadAndShow(QPointer<StackViewport> viewport, QString imageId, int index, quint64 ticket) {
    QCoro::Task<ImagePtr> loading =
        ImageCache::shared().loadAndCacheImage(imageId, {0, RequestType::Interaction});
    ImagePtr image;
    QString error;
    std::exception_ptr failure;
    try {
        image = co_await loading;
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
        failure = std::current_exception();
    }
    // Whatever ran during the wait may have destroyed the viewport or asked for another image, so
    // both are checked before it is touched. The QPointer turns null on destruction. A superseded
    // load that fails ends quietly, without throwing.
    if (failure) {
        // The frame that failed shows why, in place of the image of another frame.
        if (!viewport || viewport->m_loadTicket != ticket)
            co_return StackLoad::Superseded;
        viewport->showLoadError(error, index);
        std::rethrow_exception(failure);
    }
    if (!viewport || viewport->m_loadTicket != ticket)
        co_return StackLoad::Superseded;
    viewport->showImage(std::move(image), index);
    co_return StackLoad::Shown;
}

namespace {

QCoro::Task<> showIgnoringFailure(QPointer<StackViewport> viewport, int index) {
    try {
        QCoro::Task<StackLoad> showing = viewport->setImageIdIndex(index);
        co_await showing;
    } catch (const std::exception &) {
        // Shown in the viewport and raised as stackImageFailed by loadAndShow.
    }
}

} // namespace

void StackViewport::showIndexLater(int index) {
    // The coroutine frame frees itself when it ends; it holds no reference to this task object.
    QCoro::Task<> showing = showIgnoringFailure(this, index);
    Q_UNUSED(showing);
}

void StackViewport::showLoadError(const QString &message, int index) {
    // Dropping the image as well makes the next successful showImage count as a first one, which
    // announces the camera again.
    m_image.reset();
    m_picture = {};
    m_filtered = {};
    m_index = index;
    m_loadError = message;
    if (index >= 0 && index < m_imageIds.size())
        emit stackImageFailed(m_imageIds[index], index, message);
    requestRender();
}

QCoro::Task<StackLoad> StackViewport::setStack(QStringList imageIds, int index) {
    m_imageIds = std::move(imageIds);
    m_index = -1;
    m_targetIndex = -1;
    // Raised before the empty-stack return too, so that a load still running cannot fill a blanked
    // viewport.
    ++m_loadTicket; // a load of the old stack must not show its frame by an index of this one
    m_debounce.stop();
    m_image.reset();
    m_picture = {};
    m_filtered = {};
    m_loadError.clear();
    m_invertSet = false;
    m_properties = {};
    // Reset without a signal; cameraModified follows from showImage, once the first image of the
    // new stack is there.
    m_camera = {};
    if (m_imageIds.isEmpty()) {
        emit stackCleared();
        requestRender();
        co_return StackLoad::Shown;
    }
    QCoro::Task<StackLoad> showing = setImageIdIndex(index);
    const StackLoad outcome = co_await showing;
    co_return outcome;
}

QCoro::Task<StackLoad> StackViewport::setImageIdIndex(int index) {
    if (m_imageIds.isEmpty())
        co_return StackLoad::Superseded;
    index = std::clamp(index, 0, int(m_imageIds.size()) - 1);
    m_targetIndex = index;
    emit stackViewportScroll(index);
    // A load holding ticket 7 finds 8 here after a second request, and ends as Superseded even if
    // its image arrives last.
    const quint64 ticket = ++m_loadTicket;
    QCoro::Task<StackLoad> loading = loadAndShow(this, m_imageIds[index], index, ticket);
    const StackLoad outcome = co_await loading;
    co_return outcome;
}

void StackViewport::scroll(int delta, int debounceMs) {
    // Steps count from the target, not from the image shown, so they add up while loading: three
    // steps of 1 from image 10 reach 13.
    const int from = m_targetIndex >= 0 ? m_targetIndex : std::max(m_index, 0);
    jumpToIndex(from + delta, debounceMs);
}

void StackViewport::jumpToIndex(int index, int debounceMs) {
    if (m_imageIds.isEmpty())
        return;
    m_targetIndex = std::clamp(index, 0, int(m_imageIds.size()) - 1);
    if (debounceMs > 0) {
        emit stackViewportScroll(m_targetIndex);
        // Starting a running timer restarts it, so the load waits for a full quiet interval after
        // the last jump.
        m_debounce.start(debounceMs);
    } else {
        showIndexLater(m_targetIndex);
    }
}

void StackViewport::showImage(ImagePtr image, int index) {
    // True after setStack or a failed load, as both drop the image.
    const bool first = !m_image;
    m_loadError.clear();
    m_image = std::move(image);
    m_index = index; // the target may have moved on meanwhile (a debounced scroll): it stays
    if (first)
        emit cameraModified(m_camera);
    // The index is valid for m_imageIds because setStack raises the ticket, so a load begun for
    // another stack does not get here.
    emit stackNewImage(m_imageIds[index], index);
    if (!m_properties.voiRange)
        emitVoi(); // each image brings its own window
    prefetchNeighbours();
    requestRender();
}

void StackViewport::prefetchNeighbours() {
    for (int d = 1; d <= m_prefetchRadius; ++d) {
        // Nearest first, ahead before behind: from index 5 with radius 2 the order is 6, 4, 7, 3.
        // Indices past either end are skipped, not wrapped.
        for (int k : {m_index + d, m_index - d}) {
            if (k < 0 || k >= m_imageIds.size())
                continue;
            const QString id = m_imageIds[k];
            if (ImageCache::shared().contains(id) || ImageCache::shared().pending(id))
                continue;
            RequestPool::shared().addRequest(
                [id]() -> QCoro::Task<> {
                    // The inner lambda is the coroutine and captures nothing. The id is its
                    // parameter and so is copied into the coroutine frame, where it outlives the
                    // outer closure; a captured id would be lost with that closure.
                    return [](QString imageId) -> QCoro::Task<> {
                        QCoro::Task<ImagePtr> loading = ImageCache::shared().loadAndCacheImage(imageId, {0, RequestType::Prefetch});
                        co_await loading;
                    }(id);
                },
                RequestType::Prefetch, id, 0);
        }
    }
}

StackProperties StackViewport::properties() const {
    StackProperties p = m_properties;
    // Until setProperties is called, invert follows the image shown rather than the stored flag.
    if (!m_invertSet)
        p.invert = m_image && defaultInvert(*m_image);
    return p;
}

void StackViewport::setProperties(const StackProperties &properties) {
    const bool voiChanged = properties.voiRange != m_properties.voiRange;
    m_properties = properties;
    // From here the given invert applies to later images too, even if the caller only passed back
    // what properties() returned. resetProperties or a new stack undoes this.
    m_invertSet = true;
    if (voiChanged)
        emitVoi();
    emit propertiesModified();
    requestRender();
}

void StackViewport::resetProperties() {
    m_properties = {};
    m_invertSet = false;
    emitVoi();
    emit propertiesModified();
    requestRender();
}

std::optional<VoiRange> StackViewport::voiRange() const {
    if (m_properties.voiRange)
        return m_properties.voiRange;
    if (m_image)
        return defaultVoi(*m_image);
    return std::nullopt;
}

void StackViewport::emitVoi() { emit voiModified(voiRange()); }

void StackViewport::setCamera(const Camera &camera) {
    Camera next = camera;
    // Clamped before the comparison, so asking for zoom 200 when it is already 100 changes nothing
    // and raises no signal.
    next.zoom = std::clamp(next.zoom, 0.01, 100.0);
    if (next == m_camera)
        return;
    m_camera = next;
    emit cameraModified(m_camera);
    requestRender();
}

void StackViewport::resetCamera() { setCamera(Camera{}); }

void StackViewport::setRotation(double degrees) {
    Camera c = m_camera;
    c.rotation = degrees;
    setCamera(c);
}

double StackViewport::canvasScale(double zoom) const {
    if (!m_image)
        return 0;
    const double width = m_image->columns * m_image->columnPixelSpacing, height = m_image->rows * m_image->rowPixelSpacing;
    // The tighter axis decides, so that the whole image fits at zoom 1. An image of 256 x 256 mm
    // on a 1024 x 768 canvas gives min(4, 3) = 3 pixels per millimetre.
    return std::min(m_size.width() / width, m_size.height() / height) * zoom;
}

std::optional<double> StackViewport::pixelRatio() const {
    const double scale = canvasScale(m_camera.zoom);
    // A positive scale also implies an image, which the next step dereferences. At 3 pixels per
    // millimetre and 0.5 mm spacing the ratio is 1.5.
    if (!(scale > 0))
        return std::nullopt;
    return scale * std::min(m_image->columnPixelSpacing, m_image->rowPixelSpacing);
}

void StackViewport::zoomBy(double factor, std::optional<QPointF> around) {
    Camera c = m_camera;
    // Clamped here as well as in setCamera, because the pan below must be worked out from the zoom
    // that will really apply.
    const double zoom = std::clamp(c.zoom * factor, 0.01, 100.0);
    const double before = canvasScale(c.zoom), after = canvasScale(zoom);
    if (around && before > 0 && after > 0) {
        // canvas = centre + s (X + pan): keeping X under `around` gives pan' = d/s' - d/s + pan.
        const QPointF d = *around - QPointF(m_size.width() / 2.0, m_size.height() / 2.0);
        // With d = 100, scales 1 then 2 and no pan, the pan becomes 50 - 100 = -50. The point at
        // 100 mm then lands at 2 * (100 - 50) = 100, where it was.
        c.pan = d / after - d / before + c.pan;
    }
    c.zoom = zoom;
    setCamera(c);
}

void StackViewport::panBy(QPointF canvasDelta) {
    const double s = canvasScale(m_camera.zoom);
    if (s <= 0)
        return;
    Camera c = m_camera;
    // The pan is kept in millimetres, so a drag of 30 pixels at scale 3 adds 10.
    c.pan += canvasDelta / s;
    setCamera(c);
}

void StackViewport::setBackground(const QColor &color) {
    m_background = color;
    requestRender();
}

void StackViewport::resize(QSize size, bool keepCamera) {
    // The size is set before the camera is reset, so listeners to cameraModified already see the
    // new canvas.
    m_size = size.isValid() && !size.isEmpty() ? size : QSize(1, 1);
    if (!keepCamera)
        resetCamera();
    emit resized(m_size);
    requestRender();
}

QTransform StackViewport::imageToCanvas() const {
    if (!m_image)
        return {};
    const Image &image = *m_image;
    const double width = image.columns * image.columnPixelSpacing, height = image.rows * image.rowPixelSpacing;
    const double scale = canvasScale(m_camera.zoom); // canvas pixels per millimetre
    // canvas = centre + scale * (R * F * (p_mm - imageCentre) + pan)
    QTransform t;
    // QTransform puts each new step in front of the earlier ones, so a point passes through these
    // calls from last to first: pixels to millimetres, origin to the image centre, flip, rotation,
    // pan, scale, canvas centre. Reordering them changes what pan and flips mean.
    t.translate(m_size.width() / 2.0, m_size.height() / 2.0);
    t.scale(scale, scale);
    t.translate(m_camera.pan.x(), m_camera.pan.y());
    t.rotate(m_camera.rotation);
    t.scale(m_camera.flipHorizontal ? -1 : 1, m_camera.flipVertical ? -1 : 1);
    t.translate(-width / 2, -height / 2);
    t.scale(image.columnPixelSpacing, image.rowPixelSpacing);
    return t;
}

QImage StackViewport::render() {
    QImage canvas(m_size, QImage::Format_RGB32);
    canvas.fill(m_background);
    QPainter painter(&canvas);
    paint(painter);
    return canvas;
}

void StackViewport::paint(QPainter &painter) {
    paintImage(painter);
    // Tools are left out while an error shows, as there is no image for them to refer to.
    if (m_image && m_loadError.isEmpty())
        ToolGroup::paintTools(*this, painter);
}

void StackViewport::paintImage(QPainter &painter) {
    if (!m_loadError.isEmpty()) {
        painter.save();
        painter.setPen(QColor(0xe0, 0x60, 0x60));
        painter.drawText(QRect(QPoint(0, 0), m_size).adjusted(12, 12, -12, -12),
                         Qt::AlignCenter | Qt::TextWordWrap, m_loadError);
        painter.restore();
        return;
    }
    if (!m_image)
        return;
    // Overlays and camera changes repaint far more often than the mapping changes: the mapped
    // picture is kept until the image, window, invert or colour map differ.
    const StackProperties p = properties();
    const VoiRange voi = voiRange().value_or(VoiRange{});
    const PictureKey key{m_image.get(), voi.center, voi.width, p.invert, p.colormap.value_or(QString())};
    // The null check is needed because setStack and showLoadError drop the picture but leave its
    // key.
    if (!(key == m_pictureKey) || m_picture.isNull()) {
        std::optional<std::array<QRgb, 256>> table;
        // An unknown colour map name leaves the table empty, and the image is drawn in grey
        // levels.
        if (p.colormap)
            if (const std::optional<ColorMap> map = ColorMaps::find(*p.colormap))
                table = colorTable(*map);
        // The mapping only points at the table, which therefore has to live until renderImage
        // returns.
        m_picture = renderImage(*m_image, DisplayMapping{voi, p.invert, table ? &*table : nullptr});
        m_pictureKey = key;
    }
    const QImage &picture = m_picture;
    painter.save();
    // Smoothing stops at four times the fitted size, from where enlarged pixels keep hard edges.
    // The limit goes by zoom, not by pixelRatio().
    painter.setRenderHint(QPainter::SmoothPixmapTransform, m_camera.zoom * 1.0 < 4.0);
    drawPicture(painter, picture, imageToCanvas(), m_filtered);
    painter.restore();
}

void StackViewport::resizeToElement(bool keepCamera) {
    const QSize hostSize = m_element ? m_element->property("size").toSize() : m_size;
    resize(hostSize, keepCamera);
}

void StackViewport::requestRender() {
    // Queued and called by name: the repaint runs later from the event loop, and the host needs
    // only an invokable "update", not a particular class.
    if (m_element)
        QMetaObject::invokeMethod(m_element, "update", Qt::QueuedConnection);
}

} // namespace tavorin::toolkit
