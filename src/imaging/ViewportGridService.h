#pragma once

#include "imaging/ViewportItem.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>

#include <memory>
#include <stdexcept>

namespace tavorin {

class ViewportServiceBase;

// A plain failure of the grid service; its fixed text only reaches the log.
class ViewportGridError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Rows and columns of a grid, or the 1-based position of an item.
struct ViewportGridCell {
    int row = 1;
    int col = 1;
    bool operator==(const ViewportGridCell &) const = default;
};

// The viewing state of the screen: the current mode, the fixed items of every mode, each mode's
// grid, the selected viewport and single-viewer mode. Owns all items for the run.
// One instance for the whole run, reached through shared(); UI thread only.
class ViewportGridService : public QObject {
    Q_OBJECT

public:
    static ViewportGridService &shared();

    // Runs once at start-up in the fixed order of the service registry; nothing to set up (the
    // colour maps are the engine service's).
    QCoro::Task<> init();

    ViewportMode currentViewportMode() const { return m_mode; }
    // The service of the current mode: stack, MPR, fusion or 3D.
    ViewportServiceBase &getViewportService() const;
    // Switches the mode; after the next UI update selects the new mode's first item (and its
    // display set, when it shows one).
    void setModel(ViewportMode mode);

    // The current mode's items inside its grid, as rows / as one list row by row.
    QList<QList<ViewportItemPtr>> currentViewports() const;
    QList<ViewportItemPtr> getCurrentViewportList() const;
    QList<ViewportItemPtr> getViewportsForMode(ViewportMode mode) const;
    ViewportGridCell currentGrid(ViewportMode mode) const { return m_grids.value(mode); }

    // Sets the default mode's grid (at most 3 x 3); throws "暂不支持非默认模式更换网格" in other
    // modes. After the next UI update the engine viewports are refitted to their new sizes.
    void updateGrid(ViewportGridCell cell);

    // The item with the id, or null; throws "非常规viewport" for an id without "-".
    ViewportItemPtr getViewport(const QString &viewportId) const;

    const ViewportItemPtr &selectedViewport() const { return m_selected; }
    void selectViewport(const ViewportItemPtr &item);

    bool isSingleViewerMode() const { return m_singleViewer; }
    void toggleSingleViewerMode();

    // Resizes every engine viewport to its element and redraws; nothing before the toolkit exists.
    void resizeAll(bool keepCamera = true);
    void renderAll();

signals:
    void currentViewportModeChanged(tavorin::ViewportMode mode);
    void currentViewportsChanged();
    void selectedViewportChanged(const std::shared_ptr<tavorin::ViewportItem> &item);
    void singleViewerModeChanged(bool on);

private:
    ViewportGridService();

    ViewportMode m_mode = ViewportMode::Default;
    QHash<ViewportMode, QList<QList<ViewportItemPtr>>> m_items;
    QHash<ViewportMode, ViewportGridCell> m_grids;
    ViewportItemPtr m_selected;
    bool m_singleViewer = false;
};

} // namespace tavorin
