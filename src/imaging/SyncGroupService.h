#pragma once

#include "imaging/ViewportItem.h"

#include <QCoroTask>
#include <QObject>

#include <functional>

namespace tavorin {

namespace toolkit {
class Synchronizer;
}

// One viewport's membership change in one synchroniser.
struct SyncGroupRequest {
    QString type;           // SyncGroupService::kStackImage, kVoi or kCameraPosition
    QString synchronizerId;
    QString viewportId;
    bool source = false;
    bool target = false;
};

// The synchroniser groups that keep viewports in step: linked scrolling of the default mode's
// stack viewports (while the link toggle is on), one window for the MPR viewports, camera and
// windows shared among the fusion viewports. Synchronisers are the toolkit's, created on first
// use and kept for the run; views join them as their viewports are enabled and leave them all
// when they unmount. One instance for the whole run, reached through shared(); UI thread only.
class SyncGroupService : public QObject {
    Q_OBJECT

public:
    static inline const QString kStackImage = QStringLiteral("STACK_IMAGE");
    static inline const QString kVoi = QStringLiteral("VOI");
    static inline const QString kCameraPosition = QStringLiteral("CAMERA_POSITION");
    static inline const QString stackImageSyncId = QStringLiteral("stackImageSync");
    static inline const QString ptWindowSyncId = QStringLiteral("ptWLSync");
    static inline const QString ctWindowSyncId = QStringLiteral("ctWLSync");
    static inline const QString axialSyncId = QStringLiteral("axialSync");

    static SyncGroupService &shared();

    // Runs once at start-up, in the fixed order of the service registry.
    QCoro::Task<> init();

    // Get or create the request's synchroniser, then add (remove) the viewport of the imaging
    // engine as a source when `source` and as a target when `target`.
    void addViewportToSyncGroup(const SyncGroupRequest &request);
    void removeViewportForSyncGroup(const SyncGroupRequest &request);
    // The synchroniser registered under the id, whatever its kind; else a new one of the type
    // (VOI without invert state or colour map). Throws std::invalid_argument for another type.
    toolkit::Synchronizer *getOrCreateSynchronizer(const QString &type, const QString &synchronizerId);

    // Binds a view of the item for as long as `view` lives; each time the toolkit enables the
    // item's viewport it joins its synchronisers, and it leaves them all when the view goes.
    // Stack: "stackImageSync" as source and target while linked, following the link state.
    void useStackViewportSync(const ViewportItemPtr &item, QObject *view);
    // MPR: "ptWLSync" as source and target.
    void useMPRViewportSync(const ViewportItemPtr &item, QObject *view);
    // Fusion: by MIP and display-set type, "axialSync", "ctWLSync" and "ptWLSync".
    void useFusionViewportSync(const ViewportItemPtr &item, QObject *view);
    // When `view` goes, removeViewportForAllSyncGroups with the item's id.
    void useViewportSyncDisable(const ViewportItemPtr &item, QObject *view);
    // Removes the viewport as source and as target from every synchroniser of the manager.
    void removeViewportForAllSyncGroups(const QString &viewportId);

    // Whether stack viewports scroll together. The link toggle lives in a layer above; the
    // program mirrors it here (on at first, as the toggle).
    bool isLinked() const { return m_linked; }
    void setLinked(bool linked);

signals:
    void linkedChanged(bool linked);

private:
    SyncGroupService() = default;
    // Calls `bind` now when the engine holds the item's viewport, and at each enable of its id,
    // for as long as `view` lives.
    void onEachEnable(const ViewportItemPtr &item, QObject *view, std::function<void()> bind);

    bool m_linked = true;
};

} // namespace tavorin
