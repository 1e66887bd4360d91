#pragma once

#include <QJsonObject>
#include <QList>
#include <QLockFile>
#include <QSet>
#include <QString>

#include <chrono>
#include <memory>

namespace tavorin {

// The events waiting for delivery, oldest first, kept in one file of the profile (one JSON
// object per line) so that none is lost when the program ends, crashes or cannot reach the
// server. Bounded: past `limit` events the oldest are dropped, with a log line.
//
// The file is the only copy: every call reads or changes it under a lock file beside it, so
// that several processes on one profile (or several outboxes on one file) share it without
// losing or repeating events. The lock is held for the file work only and waited for briefly;
// an append that cannot get it keeps its event in memory until the next call that does (or the
// end of the run). A lock left by a process that died is taken over.
//
// The file is readable by its owner only (events may carry a feedback e-mail address). A line
// that cannot be read (the torn end of a write cut short) is dropped with a log line.
// UI thread only.
class Outbox {
public:
    // Opens what an earlier run left in `path`; a missing file is an empty outbox.
    Outbox(QString path, int limit);
    ~Outbox();

    qsizetype size() const;
    bool isEmpty() const { return size() == 0; }
    // The oldest `count` events (fewer when fewer wait).
    QList<QJsonObject> oldest(qsizetype count) const;
    // Adds an event, which must carry a "uuid".
    void append(const QJsonObject &event);
    // Removes the events with these uuids (the server has accepted them); others stay in order.
    void remove(const QSet<QString> &uuids);
    // Removes every event and the file.
    void clear();

    // The right to send, one holder at a time across processes: whether it is now this
    // outbox's. `stale` is how long a holder may keep it before others take it over.
    bool tryTakeSending(std::chrono::milliseconds stale);
    void releaseSending();

private:
    struct Events {
        QByteArrayList lines; // compact JSON, without the line end
        QList<QString> uuids; // of lines, same order
        bool ok = true;       // whether the file could be read
    };
    // The file's events; rewrites it when it holds unreadable lines or a torn end. Under the lock.
    Events read() const;
    // Replaces the file with `events`, first dropping the oldest past the limit. Under the lock.
    void write(Events &events) const;
    // Creates the file, empty and readable by its owner only, unless it exists.
    bool createPrivately() const;
    // Writes the events kept while the lock was busy, in order. Under the lock.
    void flushUnwritten() const;

    QString m_path;
    qsizetype m_limit;
    mutable QLockFile m_lock;
    mutable QByteArrayList m_unwritten; // appended while another process held the lock
    std::unique_ptr<QLockFile> m_sending;
};

} // namespace tavorin
