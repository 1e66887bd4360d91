#pragma once

#include "imaging/ViewportServiceBase.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>

#include <optional>

namespace tavorin {

// Puts series into the stack viewports of the default mode, remembers per viewport and series
// where the user left off, and gives the views their read-outs.
// One instance for the whole run, reached through shared(); UI thread only.
class StackViewportService : public ViewportServiceBase {
    Q_OBJECT

public:
    static StackViewportService &shared();

    // Runs once at start-up, in the fixed order of the service registry.
    QCoro::Task<> init();

    // Shows the series in the item from the image id, else from the remembered image. Throws
    // "当前没有element" when the item has no element. A later load of the same item wins.
    QCoro::Task<> loadViewport(ViewportItemPtr item, SeriesPtr series, std::optional<QString> imageId = std::nullopt);
    void setViewportPropertyCache(const ViewportItemPtr &item);
    ViewportStatusEntry &getViewportStatusCache(const QString &viewportId, const QString &displaySetId);

    // Binds the item to its view's element: fills it automatically now and whenever the list of
    // series changes, and saves and disables it when the element goes away.
    void useViewportElement(const ViewportItemPtr &item, QObject *element);
    // Brings the image on screen: in a viewport of the grid that shows its series, else in the
    // selected viewport.
    void jumpToImage(const QString &imageId) override;
    void resetViewport(const ViewportItemPtr &item) override;

    // bool: scrolling to an image not yet shown.
    ObservableValue *useViewportLoading(const ViewportItemPtr &item, QObject *view);
    // bool, none until the first change.
    ObservableValue *useViewportInvert(const ViewportItemPtr &item, QObject *view);
    // CurrentImageInfo or none.
    ObservableValue *useViewportCurrentImage(const ViewportItemPtr &item, QObject *view);
    // OrientationMarkers or none.
    ObservableValue *useViewportOrientationMarkers(const ViewportItemPtr &item, QObject *view);

    static constexpr int kPrefetchRadius = 5;

private:
    StackViewportService() = default;
    void fill(const std::shared_ptr<StackViewportItem> &item, const QList<ViewportItemPtr> &snapshot);

    QHash<QString, QHash<QString, ViewportStatusEntry>> m_status;
    QHash<QString, quint64> m_loadTickets;
};

} // namespace tavorin
