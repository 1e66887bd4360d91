#pragma once

#include "imaging/ColorMapTable.h"
#include "imaging/ObservableValue.h"
#include "imaging/ViewportItem.h"
#include "imaging/ViewportReadouts.h"

#include <QColor>
#include <QObject>

#include <functional>
#include <stdexcept>

namespace tavorin {

// A plain failure of a viewport service; its fixed text only reaches the log.
class ViewportServiceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The engine's stack or volume viewport of an item, or null.
toolkit::StackViewport *stackViewportOf(const ViewportItemPtr &item);
toolkit::VolumeViewport *volumeViewportOf(const ViewportItemPtr &item);
// viewportBackground() as a colour.
QColor viewportBackgroundColor(bool invert);

// The operations every viewport service shares: read-outs of zoom and window, invert, rotate,
// flips and colour maps, on stack viewports and (all but rotate and flips) on the base volume of
// volume viewports. Read-outs are values owned by the view that asks for them.
class ViewportServiceBase : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Zoom in percent (100 at first), following every camera change.
    ObservableValue *useViewportZoom(const ViewportItemPtr &item, QObject *view);
    // WindowLevelInfo, or none, following every VOI change.
    ObservableValue *useWindowLevel(const ViewportItemPtr &item, QObject *view);

    // Back to the image's own window, camera and grey scale (the volume modes' services reset
    // with their viewports).
    virtual void resetViewport(const ViewportItemPtr &) {}
    virtual void invertViewport(const ViewportItemPtr &item);
    virtual void rotateViewport(const ViewportItemPtr &item, double degrees);
    virtual void flipHorizontalViewport(const ViewportItemPtr &item);
    virtual void flipVerticalViewport(const ViewportItemPtr &item);
    virtual void applyColorMap(const ViewportItemPtr &item, const ColorMapEntry &entry);
    // Brings the image into a viewport of the mode and selects it. Modes that cannot show a
    // single acquired image throw AppError "measurementNotInViewport" (toast).
    virtual void jumpToImage(const QString &imageId);

protected:
    // Calls `bind` with the item's engine viewport now (when it exists) and each time the toolkit
    // enables it again, for as long as `view` lives; `unbound` when it is disabled.
    void followEngineViewport(const ViewportItemPtr &item, QObject *view, std::function<void(toolkit::Viewport *)> bind,
                              std::function<void()> unbound = {});
    // The same for viewports of one kind.
    template <typename Kind>
    void followViewport(const ViewportItemPtr &item, QObject *view, std::function<void(Kind *)> bind,
                        std::function<void()> unbound = {}) {
        followEngineViewport(
            item, view,
            [bind = std::move(bind)](toolkit::Viewport *viewport) {
                if (auto *kind = dynamic_cast<Kind *>(viewport))
                    bind(kind);
            },
            std::move(unbound));
    }
};

} // namespace tavorin
