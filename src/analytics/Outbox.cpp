#include "analytics/Outbox.h"

#include "app/LockFiles.h"
#include "app/Log.h"
#include "app/OwnerOnly.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

namespace tavorin {

namespace {

using namespace std::chrono_literals;

// The file work under the lock takes milliseconds: a holder past this is taken for dead.
constexpr auto kStaleLock = 5s;
// Long enough for another process's file work, short enough not to stall the UI thread.
constexpr auto kLockWait = 500ms;

QString uuidOf(const QJsonObject &event) { return event.value(QLatin1String("uuid")).toString(); }

// Holds the outbox's lock for a scope, if it could be had in time.
class Locked {
public:
    Locked(QLockFile &lock, const QString &path) : m_lock(lock) {
        makeOwnerOnlyPath(QFileInfo(path).absolutePath());
        m_held = tryLockFile(m_lock, kLockWait);
        if (!m_held)
            qCWarning(lcAnalytics) << "the analytics outbox" << path << "is locked by another process";
    }
    ~Locked() {
        if (m_held)
            m_lock.unlock();
    }
    explicit operator bool() const { return m_held; }

private:
    QLockFile &m_lock;
    bool m_held = false;
};

} // namespace

Outbox::Outbox(QString path, int limit)
    : m_path(std::move(path)), m_limit(std::max(1, limit)), m_lock(m_path + QStringLiteral(".lock")) {
    m_lock.setStaleLockTime(kStaleLock);
    Locked locked(m_lock, m_path);
    if (!locked || !QFile::exists(m_path))
        return;
    // An earlier version or a copied profile may have left it readable by others.
    if (!makeOwnerOnly(m_path))
        qCWarning(lcAnalytics) << "cannot make the analytics outbox" << m_path << "private";
    Events events = read();
    if (events.lines.size() > m_limit)
        write(events);
}

Outbox::~Outbox() {
    // The end of the run: what still waits in memory goes to the file if the lock comes at all.
    if (m_unwritten.isEmpty())
        return;
    if (tryLockFile(m_lock, kStaleLock)) {
        flushUnwritten();
        m_lock.unlock();
    } else {
        qCWarning(lcAnalytics) << m_unwritten.size() << "analytics events are lost: the outbox" << m_path << "stayed locked";
    }
}

Outbox::Events Outbox::read() const {
    Events events;
    QFile file(m_path);
    if (!file.exists())
        return events;
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcAnalytics) << "cannot read the analytics outbox" << m_path << ":" << file.errorString();
        events.ok = false;
        return events;
    }
    const QByteArray content = file.readAll();
    file.close();
    qsizetype unreadable = 0;
    for (const QByteArray &line : content.split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        if (uuidOf(event).isEmpty()) {
            ++unreadable;
            continue;
        }
        events.lines << line;
        events.uuids << uuidOf(event);
    }
    if (unreadable > 0)
        qCWarning(lcAnalytics) << "the analytics outbox had" << unreadable << "unreadable lines; they are dropped";
    // A torn last line would swallow the next event appended to it.
    if (unreadable > 0 || (!content.isEmpty() && !content.endsWith('\n')))
        write(events);
    return events;
}

qsizetype Outbox::size() const {
    Locked locked(m_lock, m_path);
    if (!locked)
        return m_unwritten.size();
    flushUnwritten();
    return read().lines.size() + m_unwritten.size();
}

void Outbox::flushUnwritten() const {
    if (m_unwritten.isEmpty())
        return;
    Events events = read();
    if (!events.ok)
        return;
    for (const QByteArray &line : std::as_const(m_unwritten)) {
        events.lines << line;
        events.uuids << uuidOf(QJsonDocument::fromJson(line).object());
    }
    write(events); // drops the oldest past the limit
    m_unwritten.clear();
}

QList<QJsonObject> Outbox::oldest(qsizetype count) const {
    Locked locked(m_lock, m_path);
    if (!locked)
        return {};
    flushUnwritten();
    const Events events = read();
    QList<QJsonObject> oldest;
    for (qsizetype i = 0; i < std::min(count, events.lines.size()); ++i)
        oldest << QJsonDocument::fromJson(events.lines[i]).object();
    return oldest;
}

void Outbox::append(const QJsonObject &event) {
    const QByteArray line = QJsonDocument(event).toJson(QJsonDocument::Compact);
    Locked locked(m_lock, m_path);
    if (!locked) {
        // Another process holds the file longer than the UI thread may wait: the event waits here
        // and goes in first at the next call that gets the lock (or at the end of the run).
        if (m_unwritten.size() >= m_limit)
            m_unwritten.removeFirst();
        m_unwritten << line;
        return;
    }
    flushUnwritten();
    Events events = read();
    if (!events.ok)
        return;
    if (events.lines.size() >= m_limit) {
        events.lines << line;
        events.uuids << uuidOf(event);
        write(events); // drops the oldest
        return;
    }
    QFile file(m_path);
    if (!createPrivately() || !file.open(QIODevice::WriteOnly | QIODevice::Append) ||
        file.write(line + '\n') != line.size() + 1)
        qCWarning(lcAnalytics) << "cannot write the analytics outbox" << m_path << ":" << file.errorString();
}

void Outbox::remove(const QSet<QString> &uuids) {
    Locked locked(m_lock, m_path);
    if (!locked)
        return;
    flushUnwritten();
    Events events = read();
    qsizetype kept = 0;
    for (qsizetype i = 0; i < events.lines.size(); ++i)
        if (!uuids.contains(events.uuids[i])) {
            events.lines[kept] = events.lines[i];
            events.uuids[kept] = events.uuids[i];
            ++kept;
        }
    if (kept == events.lines.size())
        return;
    events.lines.resize(kept);
    events.uuids.resize(kept);
    write(events);
}

void Outbox::clear() {
    m_unwritten.clear();
    Locked locked(m_lock, m_path);
    if (QFile::exists(m_path) && !QFile::remove(m_path))
        qCWarning(lcAnalytics) << "cannot remove the analytics outbox" << m_path;
}

void Outbox::write(Events &events) const {
    if (events.lines.size() > m_limit) {
        // A tenth below the limit, so that a full outbox is not rewritten at every event.
        const qsizetype drop = events.lines.size() - m_limit + m_limit / 10;
        events.lines.remove(0, drop);
        events.uuids.remove(0, drop);
        qCWarning(lcAnalytics) << "the analytics outbox is full: the" << drop << "oldest events are dropped";
    }
    if (events.lines.isEmpty()) {
        if (QFile::exists(m_path) && !QFile::remove(m_path))
            qCWarning(lcAnalytics) << "cannot remove the analytics outbox" << m_path;
        return;
    }
    // The replacement takes the mode of the file it replaces.
    QSaveFile file(m_path);
    if (createPrivately() && file.open(QIODevice::WriteOnly)) {
        for (const QByteArray &line : std::as_const(events.lines))
            file.write(line + '\n');
        if (file.commit())
            return;
    }
    qCWarning(lcAnalytics) << "cannot write the analytics outbox" << m_path << ":" << file.errorString();
}

bool Outbox::createPrivately() const {
    if (QFile::exists(m_path))
        return true;
    makeOwnerOnlyPath(QFileInfo(m_path).absolutePath());
    QFile file(m_path);
    return file.open(QIODevice::WriteOnly, QFile::ReadOwner | QFile::WriteOwner);
}

bool Outbox::tryTakeSending(std::chrono::milliseconds stale) {
    if (m_sending && m_sending->isLocked())
        return true;
    makeOwnerOnlyPath(QFileInfo(m_path).absolutePath());
    m_sending = std::make_unique<QLockFile>(m_path + QStringLiteral(".sending"));
    m_sending->setStaleLockTime(stale);
    return tryLockFile(*m_sending, std::chrono::milliseconds(0));
}

void Outbox::releaseSending() {
    if (m_sending && m_sending->isLocked())
        m_sending->unlock();
}

} // namespace tavorin
