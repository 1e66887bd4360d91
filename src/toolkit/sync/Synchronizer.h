#pragma once

#include <QHash>
#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

namespace tavorin::toolkit {

class Viewport;

Q_DECLARE_LOGGING_CATEGORY(lcSync)

// A viewport as a synchroniser knows it: by its rendering engine and its id, so that membership
// outlives the viewport objects an engine replaces when it enables the id again.
struct SyncMember {
    QString renderingEngineId;
    QString viewportId;
    bool operator==(const SyncMember &) const = default;
};

inline size_t qHash(const SyncMember &m, size_t seed = 0) { return qHashMulti(seed, m.renderingEngineId, m.viewportId); }

// Passes one kind of change from its source viewports to its target viewports. A viewport may be
// both; a change a synchroniser makes to a target is not passed on again, so two viewports that
// are each other's source and target settle instead of echoing. Sources are followed across
// re-enables of their id. Owned by the SynchronizerManager; UI thread only.
class Synchronizer : public QObject {
    Q_OBJECT

public:
    ~Synchronizer() override;

    const QString &id() const { return m_id; }

    // Adding a member again changes nothing. A source the engine does not hold is not added (a
    // warning in the log); a target may be enabled later.
    void addSource(const SyncMember &member);
    void addTarget(const SyncMember &member);
    void removeSource(const SyncMember &member);
    void removeTarget(const SyncMember &member);
    bool isSource(const SyncMember &member) const { return m_sources.contains(member); }
    bool isTarget(const SyncMember &member) const { return m_targets.contains(member); }
    const QList<SyncMember> &sources() const { return m_sources; }
    const QList<SyncMember> &targets() const { return m_targets; }

protected:
    explicit Synchronizer(QString id);

    // Connects the source viewport's change signals, with `context` as the receiver (it goes
    // when the source is removed or its id is enabled again); handlers call sourceChanged.
    virtual void listen(const SyncMember &source, Viewport *viewport, QObject *context) = 0;
    // Gives one target the source's present state.
    virtual void apply(const SyncMember &source, Viewport *sourceViewport, const SyncMember &target,
                       Viewport *targetViewport) = 0;

    // Applies the source's change to every other target the engines hold. Ignored while a
    // change is being applied: what a target raises meanwhile is this synchroniser's own doing.
    void sourceChanged(const SyncMember &source);
    // Applies to one target alone, under the same guard.
    void applyTo(const SyncMember &source, const SyncMember &target);
    bool applying() const { return m_applying; }
    static Viewport *viewportOf(const SyncMember &member);

private:
    void listenTo(const SyncMember &source);

    QString m_id;
    QList<SyncMember> m_sources;
    QList<SyncMember> m_targets;
    QHash<SyncMember, QPointer<QObject>> m_contexts; // per source
    bool m_applying = false;
};

// The synchronisers by id. Registered ones live for the rest of the run. UI thread only.
class SynchronizerManager {
public:
    // Takes the synchroniser; throws std::invalid_argument when its id is taken.
    static Synchronizer *add(std::unique_ptr<Synchronizer> synchronizer);
    // The synchroniser registered under the id, or null.
    static Synchronizer *get(const QString &id);
    // Every registered synchroniser, in the order registered.
    static QList<Synchronizer *> all();
};

} // namespace tavorin::toolkit
