/*
 * Shows an MPR, fusion or 3D item through its volume viewport and ties it to the service of its
 * mode. The constructor branches on that mode: it prepares the canvas and any corner list, lets
 * the canvas follow the read-outs, and finally hands it to the service as the viewport's element.
 * On each paint the canvas brings the viewport to its own size and passes on the areas the overlay
 * covers before the viewport paints. User input on the view ends in the shared grid and
 * display-set services.
 */
#include "ui/viewing/VolumeView.h"

#include "imaging/FusionViewportService.h"
#include "imaging/MPRViewportService.h"
#include "imaging/ObservableValue.h"
#include "imaging/SyncGroupService.h"
#include "imaging/ThreeDViewportService.h"
#include "ui/TourService.h"
#include "app/Async.h"
#include "displaysets/DisplaySetService.h"
#include "imaging/ViewportGridService.h"

#include <QHBoxLayout>
#include <QMimeData>
#include <QToolButton>
#include <QMouseEvent>
#include <QDropEvent>
#include <QPainter>
#include <QWheelEvent>

namespace tavorin {

namespace {

// Gives null for an item of another kind and for one that has no viewport yet; the canvas then
// shows just its background and overlay.
toolkit::VolumeViewport *volumeViewportOfItem(const ViewportItemPtr &item) {
    auto *volumeItem = dynamic_cast<VolumeViewportItem *>(item.get());
    return volumeItem ? volumeItem->volumeViewport() : nullptr;
}

} // namespace

void VolumeCanvas::paintViewport(QPainter &painter, const QList<QRectF> &reserved) {
    if (toolkit::VolumeViewport *viewport = volumeViewportOfItem(m_item)) {
        // A viewport created after the last resize event has missed it, so the size is checked on
        // every paint as well.
        followSize(*viewport);
        viewport->setTextRoom(QSizeF(size()), reserved);
        viewport->paint(painter);
    }
}

void VolumeCanvas::resizeEvent(QResizeEvent *) {
    if (toolkit::VolumeViewport *viewport = volumeViewportOfItem(m_item))
        followSize(*viewport);
}

void VolumeCanvas::followSize(toolkit::VolumeViewport &viewport) {
    // Most useful during paints, where an unchanged size must not trigger another resize.
    if (viewport.size() == size())
        return;
    // The zoom stays as the user left it: the picture grows and shrinks with the view.
    const double zoom = viewport.zoom();
    viewport.resize(size(), true);
    // zoomBy takes a factor, not a target: if the zoom was 2 and the resize left 1.6, the factor
    // 1.25 brings it back to 2.
    viewport.zoomBy(zoom / viewport.zoom());
}

VolumeView::VolumeView(ViewportItemPtr item, QWidget *parent) : QWidget(parent), m_item(std::move(item)) {
    setObjectName(m_item->id());
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    m_canvas = new VolumeCanvas(m_item, this);
    row->addWidget(m_canvas);
    if (m_item->mode == ViewportMode::ThreeD) {
        // No synchroniser, no position block or letters; the preset list in the corner.
        ThreeDViewportService &service = ThreeDViewportService::shared();
        m_canvas->showsPosition = false;
        m_canvas->showsLetters = false;
        QStringList names;
        for (const toolkit::RenderingPreset &preset : toolkit::renderingPresets())
            names << preset.name;
        // The names were collected in renderingPresets() order, so the chosen index fits that
        // table directly. The list asks for a height of 300 pixels and scrolls beyond that.
        m_presets = new CornerChooser(
            m_canvas, QStringLiteral("preset"), names,
            [this](int n) { ThreeDViewportService::shared().applyPreset(m_item, toolkit::renderingPresets().at(n)); }, 300);
        // The presets tour's anchor; the first 3D view shown runs it.
        m_presets->button()->setObjectName(QStringLiteral("tour-presets"));
        TourService::shared().useStartPresets(m_presets->button());
        m_canvas->followReadouts(service, m_item, this);
        service.useViewportElement(m_item, m_canvas);
        setAcceptDrops(true);
        // Returning here leaves m_colorMaps null, which colorMapList() allows for. This is also
        // the only branch that turns on drops.
        return;
    }
    if (m_item->mode == ViewportMode::Fusion) {
        // Fusion views have no colour-map list; the projection has no slice to show.
        FusionViewportService &service = FusionViewportService::shared();
        const auto fusion = std::dynamic_pointer_cast<FusionViewportItem>(m_item);
        // The position is hidden only for a fusion item marked as a projection; if the cast fails,
        // it stays visible.
        m_canvas->showsPosition = !(fusion && fusion->isMip);
        m_canvas->followReadouts(service, m_item, this);
        SyncGroupService::shared().useFusionViewportSync(m_item, this);
        service.useViewportElement(m_item, m_canvas);
        return;
    }
    MPRViewportService &service = MPRViewportService::shared();
    m_colorMaps = new ColorMapChooser(m_canvas, [this](const ColorMapEntry &entry) {
        MPRViewportService::shared().applyColorMap(m_item, entry);
    });
    m_canvas->followReadouts(service, m_item, this);
    SyncGroupService::shared().useMPRViewportSync(m_item, this);
    service.useViewportElement(m_item, m_canvas);
}

void VolumeView::select() { selectViewportAndDisplaySet(m_item); }

void VolumeView::mousePressEvent(QMouseEvent *) { select(); }

// Accepting the event keeps the wheel from also reaching the widgets around this view.
void VolumeView::wheelEvent(QWheelEvent *event) {
    select();
    event->accept();
}

void VolumeView::mouseDoubleClickEvent(QMouseEvent *) { ViewportGridService::shared().toggleSingleViewerMode(); }

// Only the format is checked here; whether the id belongs to a known series is decided on the
// drop.
void VolumeView::dragEnterEvent(QDragEnterEvent *event) {
    if (event->mimeData()->hasFormat(QStringLiteral("firstImageId")))
        event->acceptProposedAction();
}

void VolumeView::dropEvent(QDropEvent *event) {
    // Only the 3D view takes a dropped series: it renders it, then selects itself and the series.
    const QString imageId = QString::fromUtf8(event->mimeData()->data(QStringLiteral("firstImageId")));
    const SeriesPtr series = DisplaySetService::shared().getDisplaySetWithImageId(imageId);
    // An unknown image id ends here too, before anything is loaded or selected.
    if (!series || m_item->mode != ViewportMode::ThreeD)
        return;
    event->acceptProposedAction();
    runForView(ThreeDViewportService::shared().loadViewport(m_item, series));
    ViewportGridService::shared().selectViewport(m_item);
    // The dropped series is selected directly, because select() would take whatever display set
    // the item reports at this moment.
    DisplaySetService::shared().selectDisplaySet(*series);
}

} // namespace tavorin
