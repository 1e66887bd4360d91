/*
 * Carries changes from source viewports to target viewports, which are held as id pairs and looked
 * up as live objects when needed. Adding a source, or an engine enabling its id again, leads to
 * listenTo, which hands the subclass a fresh context object for its connections. The subclass's
 * handlers then call sourceChanged, which goes through applyTo for each target and ends in the
 * virtual apply. The m_applying flag is set around apply and stops changes raised meanwhile from
 * starting another round. The registry at the end owns the synchronisers.
 */
#include "toolkit/sync/Synchronizer.h"

#include "toolkit/loading/Events.h"
#include "toolkit/rendering/RenderingEngine.h"

#include <QLoggingCategory>
#include <QScopedValueRollback>

#include <stdexcept>
#include <vector>

namespace tavorin::toolkit {

Q_LOGGING_CATEGORY(lcSync, "tavorin.toolkit.sync")

Synchronizer::Synchronizer(QString id) : m_id(std::move(id)) {
    // A load replaces the viewport object under the same id: the source is followed to the new one.
    connect(&Events::shared(), &Events::elementEnabled, this,
            [this](const QString &viewportId, const QString &engineId) {
                // The signal gives the viewport id first, SyncMember takes the engine id first;
                // both are strings, so a swap would compile and match no source.
                const SyncMember member{engineId, viewportId};
                if (isSource(member))
                    listenTo(member);
            });
}

Synchronizer::~Synchronizer() = default;

Viewport *Synchronizer::viewportOf(const SyncMember &member) {
    RenderingEngine *engine = RenderingEngine::get(member.renderingEngineId);
    return engine ? engine->getViewport(member.viewportId) : nullptr;
}

void Synchronizer::addSource(const SyncMember &member) {
    if (isSource(member))
        return;
    if (!viewportOf(member)) {
        qCWarning(lcSync) << "synchronizer" << m_id << "ignores source" << member.viewportId << "of engine"
                          << member.renderingEngineId << ": the engine holds no such viewport";
        return;
    }
    m_sources << member;
    listenTo(member);
}

void Synchronizer::addTarget(const SyncMember &member) {
    if (!isTarget(member))
        m_targets << member;
}

void Synchronizer::removeSource(const SyncMember &member) {
    m_sources.removeAll(member);
    // Deleting the context drops the connections made with it as receiver. For a member without
    // one, take gives null and the delete does nothing.
    delete m_contexts.take(member);
}

void Synchronizer::removeTarget(const SyncMember &member) { m_targets.removeAll(member); }

void Synchronizer::listenTo(const SyncMember &source) {
    // The old context goes first, so a source enabled again never has two sets of connections and
    // one change is not passed on twice.
    delete m_contexts.take(source);
    Viewport *viewport = viewportOf(source);
    if (!viewport)
        return;
    auto *context = new QObject(this);
    m_contexts.insert(source, context);
    listen(source, viewport, context);
}

void Synchronizer::sourceChanged(const SyncMember &source) {
    if (m_applying || !isSource(source))
        return;
    // Runs over a copy, as code reached from apply may add or remove targets and so invalidate
    // iterators into m_targets.
    for (const SyncMember &target : std::vector<SyncMember>(m_targets.cbegin(), m_targets.cend()))
        if (!(target == source))
            applyTo(source, target);
}

void Synchronizer::applyTo(const SyncMember &source, const SyncMember &target) {
    Viewport *from = viewportOf(source);
    Viewport *to = viewportOf(target);
    // A target that is not enabled at the moment is skipped but stays a member. The flag is tested
    // here too because subclasses also call applyTo directly.
    if (!from || !to || m_applying)
        return;
    const QScopedValueRollback<bool> guard(m_applying, true);
    apply(source, from, target, to);
}

// ---- SynchronizerManager ----

namespace {

// Never destroyed: synchronisers live for the run, past the application object.
std::vector<std::unique_ptr<Synchronizer>> &registry() {
    static auto *all = new std::vector<std::unique_ptr<Synchronizer>>;
    return *all;
}

} // namespace

Synchronizer *SynchronizerManager::add(std::unique_ptr<Synchronizer> synchronizer) {
    // On a throw the parameter still owns the new synchroniser, which is destroyed with it.
    if (get(synchronizer->id()))
        throw std::invalid_argument("a synchronizer with the id " + synchronizer->id().toStdString() + " exists already");
    registry().push_back(std::move(synchronizer));
    // The pointer stays valid when the vector grows: only the unique_ptrs move, not the objects.
    return registry().back().get();
}

Synchronizer *SynchronizerManager::get(const QString &id) {
    for (const auto &s : registry())
        if (s->id() == id)
            return s.get();
    return nullptr;
}

QList<Synchronizer *> SynchronizerManager::all() {
    QList<Synchronizer *> out;
    for (const auto &s : registry())
        out << s.get();
    return out;
}

} // namespace tavorin::toolkit
