#include "imaging/ViewportServiceBase.h"

#include "app/Errors.h"

#include "toolkit/loading/Events.h"
#include "toolkit/rendering/StackViewport.h"

#include <cmath>

namespace tavorin {

toolkit::StackViewport *stackViewportOf(const ViewportItemPtr &item) {
    return item ? dynamic_cast<toolkit::StackViewport *>(item->getEngineViewport()) : nullptr;
}

QColor viewportBackgroundColor(bool invert) {
    const std::array<double, 3> rgb = viewportBackground(invert);
    return QColor::fromRgbF(float(rgb[0]), float(rgb[1]), float(rgb[2]));
}

void ViewportServiceBase::followViewport(const ViewportItemPtr &item, QObject *view,
                                         std::function<void(toolkit::StackViewport *)> bind, std::function<void()> unbound) {
    if (toolkit::StackViewport *viewport = stackViewportOf(item))
        bind(viewport);
    const QString id = item->id();
    connect(&toolkit::Events::shared(), &toolkit::Events::elementEnabled, view,
            [item, id, bind](const QString &viewportId, const QString &) {
                if (viewportId == id)
                    if (toolkit::StackViewport *viewport = stackViewportOf(item))
                        bind(viewport);
            });
    if (unbound)
        connect(&toolkit::Events::shared(), &toolkit::Events::elementDisabled, view,
                [id, unbound](const QString &viewportId, const QString &) {
                    if (viewportId == id)
                        unbound();
                });
}

ObservableValue *ViewportServiceBase::useViewportZoom(const ViewportItemPtr &item, QObject *view) {
    auto *value = new ObservableValue(view, 100);
    followViewport(item, view, [value](toolkit::StackViewport *viewport) {
        QObject::connect(viewport, &toolkit::StackViewport::cameraModified, value,
                         [value](const toolkit::Camera &camera) { value->set(zoomPercent(camera.zoom)); });
    });
    return value;
}

ObservableValue *ViewportServiceBase::useWindowLevel(const ViewportItemPtr &item, QObject *view) {
    auto *value = new ObservableValue(view);
    followViewport(item, view, [value](toolkit::StackViewport *viewport) {
        QObject::connect(viewport, &toolkit::StackViewport::voiModified, value,
                         [value](std::optional<toolkit::VoiRange> range) {
                             if (!range) {
                                 value->set({});
                                 return;
                             }
                             const VoiRangeBounds bounds = voiRangeOfWindow(range->center, range->width);
                             const std::optional<WindowLevelInfo> info = windowLevelOf(bounds.lower, bounds.upper);
                             value->set(info ? QVariant::fromValue(*info) : QVariant());
                         });
    });
    return value;
}

void ViewportServiceBase::invertViewport(const ViewportItemPtr &item) {
    toolkit::StackViewport *viewport = stackViewportOf(item);
    if (!viewport)
        return;
    toolkit::StackProperties p = viewport->properties();
    p.invert = !p.invert;
    viewport->setProperties(p);
    viewport->setBackground(viewportBackgroundColor(p.invert));
}

void ViewportServiceBase::rotateViewport(const ViewportItemPtr &item, double degrees) {
    if (toolkit::StackViewport *viewport = stackViewportOf(item))
        viewport->setRotation(std::fmod(viewport->camera().rotation + degrees, 360.0));
}

void ViewportServiceBase::flipHorizontalViewport(const ViewportItemPtr &item) {
    if (toolkit::StackViewport *viewport = stackViewportOf(item)) {
        toolkit::Camera c = viewport->camera();
        c.flipHorizontal = !c.flipHorizontal;
        viewport->setCamera(c);
    }
}

void ViewportServiceBase::flipVerticalViewport(const ViewportItemPtr &item) {
    if (toolkit::StackViewport *viewport = stackViewportOf(item)) {
        toolkit::Camera c = viewport->camera();
        c.flipVertical = !c.flipVertical;
        viewport->setCamera(c);
    }
}

void ViewportServiceBase::jumpToImage(const QString &) {
    throw AppError(QStringLiteral("measurementNotInViewport"), AppError::Toast);
}

void ViewportServiceBase::applyColorMap(const ViewportItemPtr &item, const ColorMapEntry &entry) {
    if (toolkit::StackViewport *viewport = stackViewportOf(item)) {
        toolkit::StackProperties p = viewport->properties();
        p.colormap = entry.Name;
        viewport->setProperties(p);
    }
}

} // namespace tavorin
