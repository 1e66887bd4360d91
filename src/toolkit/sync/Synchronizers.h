#pragma once

#include "toolkit/sync/Synchronizer.h"

#include <QCoroTask>
#include <QSet>

namespace tavorin::toolkit {

class StackViewport;

// A target's stack follows the source's image: each new image of a source moves every target to
// the image of its own stack whose position, along the normal of the target's images, is nearest
// to the source image's position, so series of other slice counts and spacings line up in
// millimetres. Positions come from the metadata providers; the images of a target stack whose
// metadata is not known yet are read for it (not decoded) before the target moves.
class StackImageSynchronizer final : public Synchronizer {
    Q_OBJECT

public:
    // Use createStackImageSynchronizer, which registers it.
    explicit StackImageSynchronizer(QString id) : Synchronizer(std::move(id)) {}

protected:
    void listen(const SyncMember &source, Viewport *viewport, QObject *context) override;
    void apply(const SyncMember &source, Viewport *sourceViewport, const SyncMember &target,
               Viewport *targetViewport) override;

private:
    void wait(const SyncMember &source, const SyncMember &target, StackViewport *targetViewport);
    void readPlanes(const SyncMember &target, const QStringList &imageIds);
    void planeRead(const SyncMember &target, const QString &imageId);
    // Makes the move the target waited for, unless it moved or left meanwhile.
    void resume(const SyncMember &target);
    friend QCoro::Task<> readPlane(QPointer<StackImageSynchronizer> sync, QString imageId, SyncMember target);

    // The index a target was sent to: its arrival there is this synchroniser's doing, not news.
    QHash<SyncMember, int> m_echoes;
    // Per target: metadata reads still out, and the latest source waiting for them with where the
    // target stood then; a target moved or replaced meanwhile is left as it is.
    struct Waiting {
        SyncMember source;
        QPointer<QObject> target;
        int targetIndex = -1;
    };
    QHash<SyncMember, int> m_planesPending;
    QHash<SyncMember, Waiting> m_waiting;
    // Image ids whose metadata was asked for; one that could not be read is not asked for again.
    QSet<QString> m_planesAsked;
    // Those of them still being read.
    QSet<QString> m_planesReading;
};

// What a VOI synchroniser passes on besides the VOI range.
struct VoiSyncOptions {
    bool syncInvertState = false;
    bool syncColormap = false;
};

// Targets take the source's VOI range (and, by the options, its invert state and colour map).
class VoiSynchronizer final : public Synchronizer {
    Q_OBJECT

public:
    // Use createVoiSynchronizer, which registers it.
    VoiSynchronizer(QString id, VoiSyncOptions options) : Synchronizer(std::move(id)), m_options(options) {}
    const VoiSyncOptions &options() const { return m_options; }

protected:
    void listen(const SyncMember &source, Viewport *viewport, QObject *context) override;
    void apply(const SyncMember &source, Viewport *sourceViewport, const SyncMember &target,
               Viewport *targetViewport) override;

private:
    VoiSyncOptions m_options;
};

// Targets take the source's whole camera: zoom, pan, rotation and flips.
class CameraPositionSynchronizer final : public Synchronizer {
    Q_OBJECT

public:
    // Use createCameraPositionSynchronizer, which registers it.
    explicit CameraPositionSynchronizer(QString id) : Synchronizer(std::move(id)) {}

protected:
    void listen(const SyncMember &source, Viewport *viewport, QObject *context) override;
    void apply(const SyncMember &source, Viewport *sourceViewport, const SyncMember &target,
               Viewport *targetViewport) override;
};

// Each makes a synchroniser and registers it with the SynchronizerManager under the id; throws
// std::invalid_argument when the id is taken.
StackImageSynchronizer *createStackImageSynchronizer(const QString &id);
VoiSynchronizer *createVoiSynchronizer(const QString &id, VoiSyncOptions options = {});
CameraPositionSynchronizer *createCameraPositionSynchronizer(const QString &id);

} // namespace tavorin::toolkit
