#pragma once

#include <QByteArrayList>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

namespace tavorin {

// The events waiting for delivery, oldest first, kept in one file of the profile (one JSON
// object per line) so that none is lost when the program ends, crashes or cannot reach the
// server. Bounded: past `limit` events the oldest are dropped, with a log line.
//
// Every change is in the file when the call returns. The file is readable by its owner only
// (events may carry a feedback e-mail address). A line that cannot be read (the torn end of a
// write cut short) is dropped with a log line when the file is opened.
// Owned by the analytics client; UI thread only. One Outbox per file at a time.
class Outbox {
public:
    // Reads what an earlier run left in `path`; a missing file is an empty outbox.
    Outbox(QString path, int limit);

    qsizetype size() const { return m_lines.size(); }
    bool isEmpty() const { return m_lines.isEmpty(); }
    // The oldest `count` events (fewer when fewer wait).
    QList<QJsonObject> oldest(qsizetype count) const;
    // Adds an event, which must carry a "uuid".
    void append(const QJsonObject &event);
    // Removes the events with these uuids (the server has accepted them); others stay in order.
    void remove(const QSet<QString> &uuids);
    // Removes every event and the file.
    void clear();

private:
    void load();
    void rewrite();
    // Creates the file, empty and readable by its owner only, unless it exists.
    bool createPrivately() const;

    QString m_path;
    qsizetype m_limit;
    QByteArrayList m_lines; // compact JSON, without the line end
    QList<QString> m_uuids; // of m_lines, same order
};

} // namespace tavorin
