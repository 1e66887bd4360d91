/*
 * Reads and changes what an item's engine viewport shows. Each read-out makes a value owned by the
 * asking view and hands a binding function to followEngineViewport, which runs it on the present
 * viewport and on later ones enabled under the same id; from then on toolkit signals push new
 * values in. The operations instead look the viewport up at the moment of the call, write changed
 * properties or camera back, and do nothing when the item has no viewport of a fitting kind.
 */
#include "imaging/ViewportServiceBase.h"

#include "app/Errors.h"

#include "toolkit/loading/Events.h"
#include "toolkit/rendering/StackViewport.h"

#include <cmath>

namespace tavorin {

// A null item, an item without an engine viewport and a viewport of another kind all give null, so
// callers need a single test.
toolkit::StackViewport *stackViewportOf(const ViewportItemPtr &item) {
    return item ? dynamic_cast<toolkit::StackViewport *>(item->getEngineViewport()) : nullptr;
}

toolkit::VolumeViewport *volumeViewportOf(const ViewportItemPtr &item) {
    return item ? dynamic_cast<toolkit::VolumeViewport *>(item->getEngineViewport()) : nullptr;
}

QColor viewportBackgroundColor(bool invert) {
    const std::array<double, 3> rgb = viewportBackground(invert);
    return QColor::fromRgbF(float(rgb[0]), float(rgb[1]), float(rgb[2]));
}

// The item must not be null here. The functions are copied into connections that outlive the call;
// with view as context these end when it is destroyed, and until then the first one keeps the item
// alive.
void ViewportServiceBase::followEngineViewport(const ViewportItemPtr &item, QObject *view,
                                               std::function<void(toolkit::Viewport *)> bind, std::function<void()> unbound) {
    if (toolkit::Viewport *viewport = item->getEngineViewport())
        bind(viewport);
    const QString id = item->id();
    connect(&toolkit::Events::shared(), &toolkit::Events::elementEnabled, view,
            [item, id, bind](const QString &viewportId, const QString &) {
                // The signal is shared by all viewports, so the id picks out this item's. The
                // viewport is fetched anew because the item may hold a different one by now.
                if (viewportId == id)
                    if (toolkit::Viewport *viewport = item->getEngineViewport())
                        bind(viewport);
            });
    if (unbound)
        connect(&toolkit::Events::shared(), &toolkit::Events::elementDisabled, view,
                [id, unbound](const QString &viewportId, const QString &) {
                    if (viewportId == id)
                        unbound();
                });
}

namespace {

// The window read-out of a toolkit window.
QVariant windowLevelValue(const std::optional<toolkit::VoiRange> &range) {
    // An invalid QVariant stands for no window, both here and when windowLevelOf finds a bound
    // that is not finite.
    if (!range)
        return {};
    const VoiRangeBounds bounds = voiRangeOfWindow(range->center, range->width);
    const std::optional<WindowLevelInfo> info = windowLevelOf(bounds.lower, bounds.upper);
    return info ? QVariant::fromValue(*info) : QVariant();
}

bool isBaseVolume(const toolkit::VolumeViewport *viewport, const QString &volumeId) {
    const std::vector<toolkit::VolumeInput> inputs = viewport->volumes();
    return !inputs.empty() && inputs.front().volumeId == volumeId;
}

} // namespace

ObservableValue *ViewportServiceBase::useViewportZoom(const ViewportItemPtr &item, QObject *view) {
    auto *value = new ObservableValue(view, 100);
    followEngineViewport(item, view, [value](toolkit::Viewport *viewport) {
        // Screen pixels per image pixel: the scale shown, the same whichever way a plane faces.
        if (auto *stack = dynamic_cast<toolkit::StackViewport *>(viewport)) {
            // The ratio follows the canvas size and the image's pixel spacing too.
            const auto report = [value, stack] {
                // Without a ratio the last percentage stays, which is 100 at first. A ratio of 0.5
                // gives 50.
                if (const std::optional<double> ratio = stack->pixelRatio())
                    value->set(zoomPercent(*ratio));
            };
            report();
            // value is the context and stack the sender, so the connection ends with whichever
            // goes first and report is not run on a deleted viewport.
            QObject::connect(stack, &toolkit::StackViewport::cameraModified, value, report);
            QObject::connect(stack, &toolkit::StackViewport::stackNewImage, value, report);
            QObject::connect(stack, &toolkit::StackViewport::resized, value, report);
        } else if (auto *volume = dynamic_cast<toolkit::VolumeViewport *>(viewport)) {
            // The canvas size changes the ratio too, which a render follows.
            const auto report = [value, volume] { value->set(zoomPercent(volume->pixelRatio())); };
            // Nothing is read at binding here: the value keeps its percentage until the viewport's
            // first camera or status signal.
            QObject::connect(volume, &toolkit::VolumeViewport::cameraModified, value, report);
            QObject::connect(volume, &toolkit::VolumeViewport::viewportStatusChanged, value, report);
        }
    });
    return value;
}

ObservableValue *ViewportServiceBase::useWindowLevel(const ViewportItemPtr &item, QObject *view) {
    auto *value = new ObservableValue(view);
    followEngineViewport(item, view, [value](toolkit::Viewport *viewport) {
        if (auto *stack = dynamic_cast<toolkit::StackViewport *>(viewport)) {
            QObject::connect(stack, &toolkit::StackViewport::voiModified, value,
                             [value](std::optional<toolkit::VoiRange> range) { value->set(windowLevelValue(range)); });
        } else if (auto *volume = dynamic_cast<toolkit::VolumeViewport *>(viewport)) {
            QObject::connect(volume, &toolkit::VolumeViewport::voiModified, value,
                             [value, volume](const QString &volumeId, const toolkit::VoiRange &range) {
                                 // Volumes report their windows separately. Without this test a
                                 // change to a volume listed after the first would overwrite the
                                 // base volume's read-out.
                                 if (isBaseVolume(volume, volumeId))
                                     value->set(windowLevelValue(range));
                             });
        }
    });
    return value;
}

void ViewportServiceBase::invertViewport(const ViewportItemPtr &item) {
    if (toolkit::VolumeViewport *volume = volumeViewportOf(item)) {
        // The properties are changed on a copy and written back whole, so the other settings
        // survive the toggle.
        toolkit::VolumeProperties p = volume->properties();
        p.invert = !p.invert;
        volume->setProperties(p);
        volume->setBackground(viewportBackgroundColor(p.invert));
        return;
    }
    toolkit::StackViewport *viewport = stackViewportOf(item);
    if (!viewport)
        return;
    toolkit::StackProperties p = viewport->properties();
    p.invert = !p.invert;
    viewport->setProperties(p);
    viewport->setBackground(viewportBackgroundColor(p.invert));
}

void ViewportServiceBase::rotateViewport(const ViewportItemPtr &item, double degrees) {
    // fmod keeps the sign of its first operand: 270 + 90 gives 0, while 0 - 90 stays -90, the same
    // turn as 270.
    if (toolkit::StackViewport *viewport = stackViewportOf(item))
        viewport->setRotation(std::fmod(viewport->camera().rotation + degrees, 360.0));
}

void ViewportServiceBase::flipHorizontalViewport(const ViewportItemPtr &item) {
    if (toolkit::StackViewport *viewport = stackViewportOf(item)) {
        // Toggling the flag on a copy leaves the rotation and the other flip as they are; a second
        // call restores the first state.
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
    if (toolkit::VolumeViewport *volume = volumeViewportOf(item)) {
        // Only the entry's name is handed on; the inversion goes back as read, so choosing a
        // colour map does not undo it.
        toolkit::VolumeProperties p = volume->properties();
        p.colormap = entry.Name;
        volume->setProperties(p);
    } else if (toolkit::StackViewport *viewport = stackViewportOf(item)) {
        toolkit::StackProperties p = viewport->properties();
        p.colormap = entry.Name;
        viewport->setProperties(p);
    }
}

} // namespace tavorin
