#pragma once

#include "imaging/VolumeViewportServiceBase.h"
#include "toolkit/rendering/RenderingPresets.h"

#include <QCoroTask>

namespace tavorin {

namespace toolkit {
class ThreeDViewport;
}

// The 3D mode: one series rendered as a lit volume (threeD-1-1) under the item's rendering
// preset, seen from the front on black. One instance for the whole run, reached through
// shared(); UI thread only.
class ThreeDViewportService : public VolumeViewportServiceBase {
    Q_OBJECT

public:
    static ThreeDViewportService &shared();

    // Runs once at start-up, in the fixed order of the service registry.
    QCoro::Task<> init();

    // loadVolumeViewport with the one display set; the item's preset comes with its properties.
    // Throws AppError "threeDUnavailable" (toast) on a display that cannot render, and
    // "imagesNotEnough" for a series of fewer than two images.
    QCoro::Task<> loadViewport(ViewportItemPtr item, SeriesPtr displaySet);
    // Binds the item to its view's element: whenever the mode is threeD (now, and at each later
    // switch to it) loads the series of the viewport selected at that moment; the engine
    // viewport goes when the element does.
    void useViewportElement(const ViewportItemPtr &item, QObject *element);
    // Loads the item's series again: camera, invert, roll and flips undone, the preset kept.
    void resetViewport(const ViewportItemPtr &item) override;
    // Reports the choice, keeps it as the item's preset and renders with it.
    void applyPreset(const ViewportItemPtr &item, const toolkit::RenderingPreset &preset);
    // A rendering shows no single image: always the toast "measurementNotInViewport".
    void jumpToImage(const QString &imageId) override;
    // Turns the rendering about the view direction, as rotate turns a stack.
    void rotateViewport(const ViewportItemPtr &item, double degrees) override;
    void flipHorizontalViewport(const ViewportItemPtr &item) override;
    void flipVerticalViewport(const ViewportItemPtr &item) override;

    static toolkit::ThreeDViewport *threeDViewportOf(const ViewportItemPtr &item);

private:
    ThreeDViewportService() = default;
};

} // namespace tavorin
