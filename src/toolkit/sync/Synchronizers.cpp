#include "toolkit/sync/Synchronizers.h"

#include "toolkit/geometry/Vec3.h"
#include "toolkit/loading/ImageLoaders.h"
#include "toolkit/loading/Metadata.h"
#include "toolkit/loading/RequestPool.h"
#include "toolkit/rendering/StackViewport.h"
#include "toolkit/rendering/VolumeViewport.h"

#include <cmath>
#include <limits>

namespace tavorin::toolkit {

// ---- stack image ----

void StackImageSynchronizer::listen(const SyncMember &source, Viewport *viewport, QObject *context) {
    auto *stack = dynamic_cast<StackViewport *>(viewport);
    if (!stack)
        return;
    connect(stack, &StackViewport::stackNewImage, context, [this, source](const QString &, int index) {
        const auto echo = m_echoes.constFind(source);
        if (echo != m_echoes.constEnd() && *echo == index) {
            m_echoes.erase(echo);
            return;
        }
        sourceChanged(source);
    });
    // Someone else moved the viewport, or our move failed: what it shows next is news.
    connect(stack, &StackViewport::stackViewportScroll, context, [this, source] {
        if (!applying())
            m_echoes.remove(source);
    });
    connect(stack, &StackViewport::stackImageFailed, context, [this, source] { m_echoes.remove(source); });
}

// Slices within about 20 degrees of each other count as parallel (gantry tilts differ by less).
constexpr double kParallel = 0.94;

void StackImageSynchronizer::apply(const SyncMember &source, Viewport *sourceViewport, const SyncMember &target,
                                   Viewport *targetViewport) {
    auto *from = dynamic_cast<StackViewport *>(sourceViewport);
    auto *to = dynamic_cast<StackViewport *>(targetViewport);
    if (!from || !to || !from->currentImage() || to->imageIds().isEmpty())
        return;
    const Image &shown = *from->currentImage();
    if (!shown.imagePositionPatient || shown.frameOfReferenceUID.isEmpty())
        return;
    if (m_planesPending.value(target) > 0) {
        wait(source, target, to); // the move follows once the positions are known
        return;
    }

    const QStringList &ids = to->imageIds();
    QList<std::optional<ImagePlaneModule>> planes;
    planes.reserve(ids.size());
    QStringList unknown;
    bool beingRead = false; // for another target showing the same images
    for (const QString &id : ids) {
        std::optional<ImagePlaneModule> plane = Metadata::get<ImagePlaneModule>(modules::imagePlane, id);
        if (!plane || !plane->imagePositionPatient) {
            plane.reset();
            if (!m_planesAsked.contains(id))
                unknown << id;
            else if (m_planesReading.contains(id))
                beingRead = true;
        }
        planes << plane;
    }
    if (!unknown.isEmpty() || beingRead) {
        wait(source, target, to);
        if (!unknown.isEmpty())
            readPlanes(target, unknown);
        return;
    }

    // Only images in the source's frame of reference line up. Another frame of reference would
    // need the two series registered to each other first, which is not done: those stay put.
    const int current = to->targetImageIdIndex();
    const auto usable = [&](int k) {
        return planes[k] && planes[k]->frameOfReferenceUID == shown.frameOfReferenceUID;
    };
    // Along the normal of the target's images: its current one's, else the first that has one.
    const auto normalAt = [&](int k) -> std::optional<Vec3> {
        if (k < 0 || k >= planes.size() || !usable(k) || !planes[k]->imageOrientationPatient)
            return std::nullopt;
        return planeNormal(*planes[k]->imageOrientationPatient);
    };
    std::optional<Vec3> normal = normalAt(current);
    for (int k = 0; k < planes.size() && !normal; ++k)
        normal = normalAt(k);
    if (!normal && shown.imageOrientationPatient)
        normal = planeNormal(*shown.imageOrientationPatient);
    if (!normal)
        return;
    // Only stacks of parallel slices follow: an axial position means nothing to a coronal stack
    // (reference lines show how those two meet).
    if (shown.imageOrientationPatient)
        if (const std::optional<Vec3> sourceNormal = planeNormal(*shown.imageOrientationPatient);
            sourceNormal && std::abs(dot(*sourceNormal, *normal)) < kParallel)
            return;

    const double wanted = dot(*shown.imagePositionPatient, *normal);
    int best = -1;
    double bestDistance = std::numeric_limits<double>::infinity();
    constexpr double tie = 1e-6; // mm; on a tie the target stays where it is
    for (int k = 0; k < planes.size(); ++k) {
        if (!usable(k))
            continue;
        const double distance = std::abs(dot(*planes[k]->imagePositionPatient, *normal) - wanted);
        if (distance < bestDistance - tie || (k == current && distance <= bestDistance + tie)) {
            best = k;
            bestDistance = distance;
        }
    }
    if (best < 0 || best == current)
        return;
    if (isSource(target))
        m_echoes.insert(target, best);
    to->jumpToIndex(best);
}

QCoro::Task<> readPlane(QPointer<StackImageSynchronizer> sync, QString imageId, SyncMember target) {
    try {
        QCoro::Task<> reading = ImageLoaders::loadMetadata(imageId);
        co_await reading;
    } catch (const std::exception &e) {
        qCInfo(lcSync) << "no position for" << imageId << ":" << e.what(); // it is left out of the search
    }
    if (sync)
        sync->planeRead(target, imageId);
}

void StackImageSynchronizer::wait(const SyncMember &source, const SyncMember &target, StackViewport *targetViewport) {
    m_waiting.insert(target, {source, targetViewport, targetViewport->targetImageIdIndex()});
}

void StackImageSynchronizer::readPlanes(const SyncMember &target, const QStringList &imageIds) {
    m_planesPending[target] += int(imageIds.size());
    for (const QString &id : imageIds) {
        m_planesAsked.insert(id);
        m_planesReading.insert(id);
        RequestPool::shared().addRequest([sync = QPointer(this), id, target] { return readPlane(sync, id, target); },
                                         RequestType::Interaction, id);
    }
}

void StackImageSynchronizer::planeRead(const SyncMember &target, const QString &imageId) {
    m_planesReading.remove(imageId);
    if (--m_planesPending[target] <= 0) {
        m_planesPending.remove(target);
        resume(target);
    }
    // Targets that waited for reads another target started go on once every read is in.
    if (m_planesReading.isEmpty())
        for (const SyncMember &waiting : m_waiting.keys())
            resume(waiting);
}

void StackImageSynchronizer::resume(const SyncMember &target) {
    const Waiting waiting = m_waiting.take(target);
    const auto *stack = qobject_cast<StackViewport *>(waiting.target.data());
    if (stack && stack == viewportOf(target) && stack->targetImageIdIndex() == waiting.targetIndex &&
        isSource(waiting.source) && isTarget(target))
        applyTo(waiting.source, target);
}

// ---- VOI ----

void VoiSynchronizer::listen(const SyncMember &source, Viewport *viewport, QObject *context) {
    if (auto *volume = dynamic_cast<VolumeViewport *>(viewport)) {
        connect(volume, &VolumeViewport::voiModified, context, [this, source, volume](const QString &volumeId) {
            const std::vector<VolumeInput> inputs = volume->volumes();
            if (!inputs.empty() && inputs.front().volumeId == volumeId)
                sourceChanged(source);
        });
        if (m_options.syncInvertState || m_options.syncColormap)
            connect(volume, &VolumeViewport::propertiesModified, context, [this, source] { sourceChanged(source); });
        return;
    }
    auto *stack = dynamic_cast<StackViewport *>(viewport);
    if (!stack)
        return;
    connect(stack, &StackViewport::voiModified, context, [this, source] { sourceChanged(source); });
    if (m_options.syncInvertState || m_options.syncColormap)
        connect(stack, &StackViewport::propertiesModified, context, [this, source] { sourceChanged(source); });
}

// Stack viewports hold one image: the range goes to it. Volume viewports pass on their base
// volume's range, to the same volume in the target when it shows it (a CT window reaches the CT
// layer of a fused view), else to the target's base.
void VoiSynchronizer::apply(const SyncMember &, Viewport *sourceViewport, const SyncMember &, Viewport *targetViewport) {
    auto *fromVolume = dynamic_cast<VolumeViewport *>(sourceViewport);
    auto *toVolume = dynamic_cast<VolumeViewport *>(targetViewport);
    if (fromVolume || toVolume) {
        const std::optional<VoiRange> range = fromVolume ? fromVolume->voiRange() : std::nullopt;
        if (!range || !toVolume || fromVolume->volumes().empty())
            return;
        QString volumeId; // the target's base
        for (const VolumeInput &input : toVolume->volumes())
            if (input.volumeId == fromVolume->volumes().front().volumeId)
                volumeId = input.volumeId;
        VolumeProperties next = toVolume->properties(volumeId);
        next.voiRange = range;
        if (m_options.syncInvertState)
            next.invert = fromVolume->properties().invert;
        if (m_options.syncColormap)
            next.colormap = fromVolume->properties().colormap;
        if (!(next == toVolume->properties(volumeId)))
            toVolume->setProperties(next, volumeId);
        return;
    }
    auto *from = dynamic_cast<StackViewport *>(sourceViewport);
    auto *to = dynamic_cast<StackViewport *>(targetViewport);
    if (!from || !to)
        return;
    const std::optional<VoiRange> range = from->voiRange();
    if (!range)
        return;
    StackProperties next = to->properties();
    next.voiRange = range;
    if (m_options.syncInvertState)
        next.invert = from->properties().invert;
    if (m_options.syncColormap)
        next.colormap = from->properties().colormap;
    if (!(next == to->properties()))
        to->setProperties(next);
}

// ---- camera ----

void CameraPositionSynchronizer::listen(const SyncMember &source, Viewport *viewport, QObject *context) {
    if (auto *stack = dynamic_cast<StackViewport *>(viewport))
        connect(stack, &StackViewport::cameraModified, context, [this, source] { sourceChanged(source); });
    if (auto *volume = dynamic_cast<VolumeViewport *>(viewport))
        connect(volume, &VolumeViewport::cameraModified, context, [this, source] { sourceChanged(source); });
}

// Volume cameras are in patient millimetres: the target shows the same place, slice and scale
// whatever volumes it holds.
void CameraPositionSynchronizer::apply(const SyncMember &, Viewport *sourceViewport, const SyncMember &,
                                       Viewport *targetViewport) {
    if (auto *from = dynamic_cast<StackViewport *>(sourceViewport))
        if (auto *to = dynamic_cast<StackViewport *>(targetViewport))
            to->setCamera(from->camera());
    if (auto *from = dynamic_cast<VolumeViewport *>(sourceViewport))
        if (auto *to = dynamic_cast<VolumeViewport *>(targetViewport))
            if (!(to->camera() == from->camera()))
                to->setCamera(from->camera());
}

// ---- creation ----

StackImageSynchronizer *createStackImageSynchronizer(const QString &id) {
    return static_cast<StackImageSynchronizer *>(SynchronizerManager::add(std::make_unique<StackImageSynchronizer>(id)));
}

VoiSynchronizer *createVoiSynchronizer(const QString &id, VoiSyncOptions options) {
    return static_cast<VoiSynchronizer *>(SynchronizerManager::add(std::make_unique<VoiSynchronizer>(id, options)));
}

CameraPositionSynchronizer *createCameraPositionSynchronizer(const QString &id) {
    return static_cast<CameraPositionSynchronizer *>(
        SynchronizerManager::add(std::make_unique<CameraPositionSynchronizer>(id)));
}

} // namespace tavorin::toolkit
