/*
 * Keeps track of which mode, grid and viewport the user is looking at and announces changes
 * through signals. The items of all modes are built once in the constructor; a mode switch or a
 * new grid only changes which of them currentViewports returns. Work that needs the new views,
 * such as selecting the first item or resizing, is queued with a zero timer so that it runs after
 * the signals have been handled. Redrawing goes to the rendering engine and is skipped while the
 * toolkit core is not initialised.
 */
#include "imaging/ViewportGridService.h"

#include "app/Async.h"
#include "displaysets/DisplaySetService.h"
#include "imaging/FusionViewportService.h"
#include "imaging/ImagingEngineService.h"
#include "imaging/MPRViewportService.h"
#include "imaging/StackViewportService.h"
#include "imaging/ThreeDViewportService.h"
#include "toolkit/Toolkit.h"
#include "toolkit/annotations/Annotation.h"
#include "toolkit/rendering/RenderingEngine.h"

#include <QTimer>

namespace tavorin {

// Created on first use and never deleted, so the items stay valid until the process ends.
ViewportGridService &ViewportGridService::shared() {
    static ViewportGridService *instance = new ViewportGridService;
    return *instance;
}

// Each mode's starting grid must fit inside its item table. The default mode has a 3 x 3 table but
// starts with one cell; the others show their whole table. A selection exists from here on.
ViewportGridService::ViewportGridService() {
    m_items.insert(ViewportMode::Default, StackViewportItem::allViewports());
    m_items.insert(ViewportMode::Mpr, MPRViewportItem::allViewports());
    m_items.insert(ViewportMode::Fusion, FusionViewportItem::allViewports());
    m_items.insert(ViewportMode::ThreeD, ThreeDViewportItem::allViewports());
    m_grids = {{ViewportMode::Default, {1, 1}}, {ViewportMode::Mpr, {1, 3}}, {ViewportMode::Fusion, {2, 2}},
               {ViewportMode::ThreeD, {1, 1}}};
    m_selected = m_items[ViewportMode::Default][0][0];
}

QCoro::Task<> ViewportGridService::init() { co_return; }

ViewportServiceBase &ViewportGridService::getViewportService() const {
    switch (m_mode) {
    case ViewportMode::Default: return StackViewportService::shared();
    case ViewportMode::Mpr: return MPRViewportService::shared();
    case ViewportMode::Fusion: return FusionViewportService::shared();
    case ViewportMode::ThreeD: break;
    }
    // Reached for ThreeD; standing after the switch, it gives every path a return value.
    return ThreeDViewportService::shared();
}

// The selection stays on the previous mode's item while the two signals run. The 3D mode relies on
// this: it loads the series of the viewport selected at that moment, so selecting the new item
// earlier would lose that series.
void ViewportGridService::setModel(ViewportMode mode) {
    m_mode = mode;
    emit currentViewportModeChanged(mode);
    emit currentViewportsChanged();
    // After the views of the new mode have mounted.
    QTimer::singleShot(0, this, [this, mode] {
        // Another switch may have happened before the timer fired. Going to Mpr and at once to
        // Fusion queues two calls, and the one for Mpr stops here.
        if (m_mode != mode)
            return;
        toolkit::AnnotationState::shared().clearStatistics();
        const ViewportItemPtr first = m_items[mode][0][0];
        if (const DisplaySet *set = first->displaySet())
            DisplaySetService::shared().selectDisplaySet(*set);
        selectViewport(first);
    });
}

// Cuts the top left part out of the mode's table: a 2 x 2 grid in the default mode gives
// default-1-1, default-1-2, default-2-1 and default-2-2. Both limits also respect the table's
// size.
QList<QList<ViewportItemPtr>> ViewportGridService::currentViewports() const {
    const ViewportGridCell grid = m_grids.value(m_mode);
    const QList<QList<ViewportItemPtr>> &items = m_items[m_mode];
    QList<QList<ViewportItemPtr>> rows;
    for (int r = 0; r < grid.row && r < items.size(); ++r)
        rows << items[r].mid(0, grid.col);
    return rows;
}

QList<ViewportItemPtr> ViewportGridService::getCurrentViewportList() const {
    QList<ViewportItemPtr> list;
    for (const auto &row : currentViewports())
        list << row;
    return list;
}

// Takes in the items outside the current grid too, so the default mode gives nine whatever its
// grid is.
QList<ViewportItemPtr> ViewportGridService::getViewportsForMode(ViewportMode mode) const {
    QList<ViewportItemPtr> list;
    for (const auto &row : m_items[mode])
        list << row;
    return list;
}

void ViewportGridService::updateGrid(ViewportGridCell cell) {
    if (m_mode != ViewportMode::Default)
        // English: "changing the grid outside the default mode is not supported yet"
        throw ViewportGridError("暂不支持非默认模式更换网格");
    // The limits match the 3 x 3 item table: 0 becomes 1 and 5 becomes 3.
    cell.row = std::clamp(cell.row, 1, 3);
    cell.col = std::clamp(cell.col, 1, 3);
    m_grids[ViewportMode::Default] = cell;
    // What the selected viewport shows, read before its view goes.
    const auto chosen = std::dynamic_pointer_cast<StackViewportItem>(m_selected);
    // Has to be read before currentViewportsChanged, because the image id comes from the engine
    // viewport, which may go with its view.
    const SeriesPtr chosenSeries = chosen ? chosen->series : nullptr;
    const std::optional<QString> chosenImage = chosen ? chosen->currentImageId() : std::nullopt;
    emit currentViewportsChanged();
    // A selection that left the grid would make double clicks and the toolbar address a
    // viewport without a view: the first viewport takes it over, with the series and image the
    // user was looking at.
    const QList<ViewportItemPtr> current = getCurrentViewportList();
    // Shrinking from 3 x 3 to 1 x 1 with default-3-3 selected ends up here; a selection still
    // inside the grid is kept.
    if (!current.isEmpty() && !current.contains(m_selected)) {
        const auto first = std::dynamic_pointer_cast<StackViewportItem>(current.first());
        selectViewport(first);
        // Loads only when the first viewport shows another series or image, which spares a
        // needless reload.
        if (chosenSeries && first && (!first->series || first->series->id != chosenSeries->id || first->currentImageId() != chosenImage))
            runForView(StackViewportService::shared().loadViewport(first, chosenSeries, chosenImage));
    }
    // Passes false so that the images are refitted to the new cell sizes instead of keeping the
    // old camera.
    QTimer::singleShot(0, this, [this] { resizeAll(false); });
}

ViewportItemPtr ViewportGridService::getViewport(const QString &viewportId) const {
    if (!viewportId.contains(QLatin1Char('-')))
        // English: "not a regular viewport"
        throw ViewportGridError("非常规viewport");
    const QStringList parts = viewportId.split(QLatin1Char('-'));
    // A missing part reads as an empty string and fails its conversion, so "mpr-1" gives null
    // instead of throwing.
    const std::optional<ViewportMode> mode = viewportModeFromValue(parts.value(0));
    bool rowOk = false, colOk = false;
    // Ids count from 1 and the table from 0: "default-2-3" becomes row 1, column 2. A zero in the
    // id turns into -1 and is refused below.
    const int row = parts.value(1).toInt(&rowOk) - 1, col = parts.value(2).toInt(&colOk) - 1;
    if (!mode || !rowOk || !colOk || row < 0 || col < 0)
        return nullptr;
    const QList<QList<ViewportItemPtr>> &items = m_items[*mode];
    if (row >= items.size() || col >= items[row].size())
        return nullptr;
    return items[row][col];
}

// Selecting the same item again emits nothing, so listeners can count on a real change.
void ViewportGridService::selectViewport(const ViewportItemPtr &item) {
    if (!item || item == m_selected)
        return;
    m_selected = item;
    emit selectedViewportChanged(item);
}

void ViewportGridService::toggleSingleViewerMode() {
    const ViewportGridCell grid = m_grids.value(m_mode);
    // With a single cell there is nothing to enlarge, so neither the flag nor the signal changes.
    if (grid.row * grid.col == 1)
        return;
    m_singleViewer = !m_singleViewer;
    emit singleViewerModeChanged(m_singleViewer);
    // Waits for the views to take their new sizes; the camera is kept, so zoom and position
    // survive the toggle.
    QTimer::singleShot(0, this, [this] { resizeAll(true); });
}

void ViewportGridService::resizeAll(bool keepCamera) {
    if (!toolkit::isCoreInitialized())
        return;
    ImagingEngineService::shared().getRenderingEngine()->resize(keepCamera);
}

void ViewportGridService::renderAll() {
    if (!toolkit::isCoreInitialized())
        return;
    ImagingEngineService::shared().getRenderingEngine()->renderViewports();
}

} // namespace tavorin
