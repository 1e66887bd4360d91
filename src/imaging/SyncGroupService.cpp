/*
 * Turns each kind of viewport into membership requests and sends them to the toolkit's
 * synchronisers. The three binding methods hand their requests to onEachEnable, which runs them at
 * once if the viewport exists and again at each enable event. addViewportToSyncGroup and
 * removeViewportForSyncGroup then find the synchroniser and change the membership. The link flag
 * is the only state held here; memberships live in the synchronisers. Every binding ends when its
 * view is destroyed, which also takes the viewport out of its groups.
 */
#include "imaging/SyncGroupService.h"

#include "imaging/ImagingEngineService.h"
#include "toolkit/loading/Events.h"
#include "toolkit/sync/Synchronizers.h"

#include <QPointer>

#include <memory>
#include <stdexcept>

namespace tavorin {

SyncGroupService &SyncGroupService::shared() {
    static SyncGroupService *instance = new SyncGroupService;
    return *instance;
}

QCoro::Task<> SyncGroupService::init() { co_return; }

// The id is looked up before the type is examined, so the type matters only when nothing is
// registered under that id yet.
toolkit::Synchronizer *SyncGroupService::getOrCreateSynchronizer(const QString &type, const QString &synchronizerId) {
    if (toolkit::Synchronizer *existing = toolkit::SynchronizerManager::get(synchronizerId))
        return existing;
    if (type == kStackImage)
        return toolkit::createStackImageSynchronizer(synchronizerId);
    if (type == kVoi)
        return toolkit::createVoiSynchronizer(synchronizerId, {.syncInvertState = false, .syncColormap = false});
    if (type == kCameraPosition)
        return toolkit::createCameraPositionSynchronizer(synchronizerId);
    throw std::invalid_argument("no synchronizer of the type " + type.toStdString());
}

namespace {

using MemberChange = void (toolkit::Synchronizer::*)(const toolkit::SyncMember &);

// The request's viewport of the imaging engine, changed as a source and as a target as it asks.
void changeMembership(toolkit::Synchronizer *sync, const SyncGroupRequest &request, MemberChange asSource,
                      MemberChange asTarget) {
    const toolkit::SyncMember member{ImagingEngineService::engineId, request.viewportId};
    if (request.source)
        (sync->*asSource)(member);
    if (request.target)
        (sync->*asTarget)(member);
}

} // namespace

void SyncGroupService::addViewportToSyncGroup(const SyncGroupRequest &request) {
    changeMembership(getOrCreateSynchronizer(request.type, request.synchronizerId), request,
                     &toolkit::Synchronizer::addSource, &toolkit::Synchronizer::addTarget);
}

// Goes through the same lookup as adding, so a removal can itself create the synchroniser when it
// comes first.
void SyncGroupService::removeViewportForSyncGroup(const SyncGroupRequest &request) {
    changeMembership(getOrCreateSynchronizer(request.type, request.synchronizerId), request,
                     &toolkit::Synchronizer::removeSource, &toolkit::Synchronizer::removeTarget);
}

void SyncGroupService::removeViewportForAllSyncGroups(const QString &viewportId) {
    const toolkit::SyncMember member{ImagingEngineService::engineId, viewportId};
    // Asks every synchroniser, so callers need not remember which groups a viewport joined. Source
    // and target are separate memberships and are tested one by one.
    for (toolkit::Synchronizer *sync : toolkit::SynchronizerManager::all()) {
        if (sync->isSource(member))
            sync->removeSource(member);
        if (sync->isTarget(member))
            sync->removeTarget(member);
    }
}

void SyncGroupService::setLinked(bool linked) {
    // Emits only on a real change. A view that binds later gets no signal and must read m_linked
    // itself.
    if (std::exchange(m_linked, linked) != linked)
        emit linkedChanged(linked);
}

void SyncGroupService::onEachEnable(const ViewportItemPtr &item, QObject *view, std::function<void()> bind) {
    // A viewport enabled before its view binds has already had its event, so it is bound here. One
    // view can therefore run bind several times.
    if (item->hasEngineViewport())
        bind();
    // With view as the context object, Qt drops the connection when the view is destroyed. The
    // event reports every viewport of every engine, hence the test of both ids.
    connect(&toolkit::Events::shared(), &toolkit::Events::elementEnabled, view,
            [id = item->id(), bind](const QString &viewportId, const QString &engineId) {
                if (viewportId == id && engineId == ImagingEngineService::engineId)
                    bind();
            });
}

void SyncGroupService::useStackViewportSync(const ViewportItemPtr &item, QObject *view) {
    // The holder is shared because bind is copied into the connection, and all copies must see the
    // same follower. The QPointer turns null if the follower dies with its view.
    auto following = std::make_shared<QPointer<QObject>>();
    onEachEnable(item, view, [this, id = item->id(), view, following] {
        delete following->data(); // a newer enable replaces the previous following
        // The follower exists only as the context of the linkedChanged connection. Deleting it
        // cuts that connection, so repeated enables leave one active connection per view.
        auto *follower = new QObject(view);
        *following = follower;
        const auto follow = [this, id](bool linked) {
            const auto change = linked ? &SyncGroupService::addViewportToSyncGroup : &SyncGroupService::removeViewportForSyncGroup;
            (this->*change)({kStackImage, stackImageSyncId, id, true, true});
        };
        connect(this, &SyncGroupService::linkedChanged, follower, follow);
        // Applies the present state at once, since linkedChanged reports only later changes. While
        // unlinked this is a removal.
        follow(m_linked);
    });
    useViewportSyncDisable(item, view);
}

void SyncGroupService::useMPRViewportSync(const ViewportItemPtr &item, QObject *view) {
    onEachEnable(item, view, [this, id = item->id()] { addViewportToSyncGroup({kVoi, ptWindowSyncId, id, true, true}); });
    useViewportSyncDisable(item, view);
}

void SyncGroupService::useFusionViewportSync(const ViewportItemPtr &item, QObject *view) {
    const auto fusion = std::dynamic_pointer_cast<FusionViewportItem>(item);
    // Any other kind of item leaves before a connection is made, so nothing needs undoing for it.
    if (!fusion)
        return;
    QList<SyncGroupRequest> requests;
    const QString id = item->id();
    // The MIP shares only the PT window and stays out of the camera group, so its sagittal view
    // does not follow the axial ones.
    if (fusion->isMip) {
        requests = {{kVoi, ptWindowSyncId, id, true, true}};
    } else {
        requests = {{kCameraPosition, axialSyncId, id, true, true}};
        // For example, the CT viewport fusion-1-1 ends with two requests: axialSync and ctWLSync,
        // both as source and target.
        switch (fusion->displaySetType) {
        case FusionDisplaySetType::Ct: requests << SyncGroupRequest{kVoi, ctWindowSyncId, id, true, true}; break;
        case FusionDisplaySetType::Pt: requests << SyncGroupRequest{kVoi, ptWindowSyncId, id, true, true}; break;
        case FusionDisplaySetType::Both: // shows both windows, sets neither
            requests << SyncGroupRequest{kVoi, ctWindowSyncId, id, false, true}
                     << SyncGroupRequest{kVoi, ptWindowSyncId, id, false, true};
            break;
        }
    }
    onEachEnable(item, view, [this, requests] {
        for (const SyncGroupRequest &request : requests)
            addViewportToSyncGroup(request);
    });
    useViewportSyncDisable(item, view);
}

void SyncGroupService::useViewportSyncDisable(const ViewportItemPtr &item, QObject *view) {
    // The id is copied because the call comes while the view is being destroyed. The service is
    // the context object, as the view is the sender.
    connect(view, &QObject::destroyed, this, [this, id = item->id()] { removeViewportForAllSyncGroups(id); });
}

} // namespace tavorin
