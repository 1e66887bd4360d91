#pragma once

#include "app/Async.h"
#include "app/ErrorRouting.h"

#include <QEvent>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <ostream>
#include <vector>

namespace tavorin::test {

// Processes events until `done` holds or `timeoutMs` passes (5 s unless given); whether it holds.
using tavorin::waitUntil;

// Records what the error routing sends instead of showing toasts or sending events.
class RecordingSink : public ErrorSink {
public:
    RecordingSink() : m_previous(setErrorSink(this)) {}
    ~RecordingSink() override { setErrorSink(m_previous); }

    void showErrorToast(const QString &text) override { toasts << text; }
    void sendAppError(const ErrorReport &report) override { events.push_back(report); }

    QStringList toasts;
    std::vector<ErrorReport> events;

private:
    ErrorSink *m_previous;
};

// From a connection of its own, without waiting: true when no other connection holds a read or a
// write open on the SQLite database at `path`, whichever its journal mode. An exclusive lock is
// taken at once (a reader stops it with a rollback journal) and a TRUNCATE checkpoint completes
// and empties the write-ahead log, if any (a reader stops it in WAL mode).
bool nothingHoldsTheDatabase(const QString &path);

// Runs `sql` on the SQLite database at `path` from a connection of its own; whether it succeeded.
bool execSql(const QString &path, const QString &sql);

// Writes the synthetic PET/CT study with the phantom program at `phantom` (its options as
// given) and adds every file to the store; false when the program fails or a file is refused.
bool storePhantom(const QString &phantom, const QStringList &options);

// Drops a window's own enter and leave events (install it on the window's QWindow): they follow
// the X server's real pointer, which other tests' windows appearing under it move in and out of
// the window. The hover a test drives comes from its pointer moves alone.
class IgnoreRealPointer : public QObject {
protected:
    bool eventFilter(QObject *, QEvent *event) override {
        return event->type() == QEvent::Enter || event->type() == QEvent::Leave;
    }
};

// Captures the diagnostic log (every Qt message) while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();

    QStringList lines() const;
    // Whether any line contains `text`.
    bool contains(const QString &text) const;
};

} // namespace tavorin::test

// Readable failure messages for Qt text (found by GoogleTest through argument-dependent lookup).
inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList &list, std::ostream *out) {
    *out << '{';
    for (qsizetype i = 0; i < list.size(); ++i)
        *out << (i ? ", \"" : "\"") << list[i].toStdString() << '"';
    *out << '}';
}
