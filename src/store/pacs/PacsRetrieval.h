#pragma once

#include "store/FileImport.h"

#include <QCoroTask>
#include <QLockFile>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tavorin {

struct PacsServer;
struct PacsQuery;
struct PacsMatch;
struct RetrieveTarget;

// What a retrieve did. `error` is set when the transfer itself failed (server down, refused,
// cut off); the files that arrived before stay stored all the same.
struct RetrieveResult {
    // 64-bit: a server's counts over several studies pass 32 bits.
    qint64 received = 0;  // whole files that arrived
    qint64 stored = 0;
    qint64 failed = 0;    // arrived but refused by the store, or refused by the peer's count
    bool cancelled = false;
    QStringList failures; // "name: reason", one per failed file or group, the first maxListed
    qint64 failuresNotListed = 0;
    QString error;

    // A server can refuse millions of parts: the list stays bounded, the count does not.
    static constexpr int maxListed = 100;
    void addFailure(const QString &line);
    bool ok() const { return failed == 0 && error.isEmpty() && !cancelled; }
};

// One retrieve from a PACS, the object a dialog or a command watches: progress, per-file
// results and cancel. The protocol clients write each received file whole to a temporary file
// from tempPath() and hand it over with fileArrived(); it then goes through the file import's
// queue (the store's own checks, a few files in memory at once) and its temporary file is
// removed. A part cut off by a cancel or a failure is never handed over, so the store only ever
// gets whole files. At most maxWaiting received files wait for the store at once: the clients
// ask hasRoom() (UI thread) or waitForRoom() (workers) before they take the next temporary file,
// so a study never sits on disk twice. The temporary folder is locked while the retrieve lives;
// removeLeftovers() clears the folders of retrieves whose process died.
// UI thread, except isCancelled(), tempPath(), dropTemp() and waitForRoom().
class PacsRetrieval : public QObject {
    Q_OBJECT

public:
    explicit PacsRetrieval(QObject *parent = nullptr);
    ~PacsRetrieval() override;

    // Asks the transfer to stop at the next file boundary.
    void cancel();
    bool isCancelled() const { return m_cancelled.load(); }

    static constexpr int maxWaiting = 16;

    // For the protocol clients. Each tempPath() is one file to come: it is either handed over
    // with fileArrived() or given back with dropTemp(), which removes it.
    QString tempPath();
    void dropTemp(const QString &tempFile);
    void fileArrived(const QString &tempFile, const QString &name);
    bool hasRoom() const { return m_waiting.load() < maxWaiting; }
    // Blocks a worker thread until a file may come; false once the retrieve is cancelled.
    // Never call it on the UI thread (the store frees the room there).
    bool waitForRoom();
    // A part the client refused before it reached the store (not DICOM, say).
    void partRefused(const QString &name, const QString &reason);
    void setExpected(qint64 total);
    void addPeerFailures(qint64 count, const QString &reason);

    const RetrieveResult &result() const { return m_result; }
    RetrieveResult &result() { return m_result; }
    // Ends when every file handed over has been stored or refused.
    QCoro::Task<> waitUntilStored();

signals:
    // After every handled file; `expected` is -1 while the total is unknown.
    void progress(qint64 handled, qint64 expected);
    // A whole file arrived and goes to the store.
    void fileArriving(const QString &name);
    void fileStored(const QString &name, const QString &sopInstanceUid);
    void fileFailed(const QString &name, const QString &reason);
    void cancelRequested();
    void drained();
    // A file left the waiting ones: a client that paused may read on.
    void roomAvailable();

public:
    // Removes pacs-* folders in `profileDir` that no living retrieve holds. Any thread.
    static void removeLeftovers(const QString &profileDir);

private:
    void handled();
    void released();

    std::atomic<bool> m_cancelled{false};
    QTemporaryDir m_temp;
    std::unique_ptr<QLockFile> m_lock;
    std::atomic<int> m_waiting{0}; // temporary files taken and not yet stored, refused or dropped
    std::mutex m_roomMutex;
    std::condition_variable m_room;
    std::atomic<qint64> m_nextTemp{0};
    ImportQueue m_queue;
    QHash<QString, QString> m_names; // temporary file -> the name reported for it
    qint64 m_expected = -1;
    qint64 m_handled = 0;
    RetrieveResult m_result;
};

// Retrieves the targets from the server into the store through `into` (which must outlive the
// task) and gives the outcome; never throws for a transfer failure (result().error says it).
QCoro::Task<RetrieveResult> retrieveFromPacs(PacsServer server, QList<RetrieveTarget> targets, PacsRetrieval *into);

// C-ECHO or a one-study search, whichever the server speaks: sees that it answers and takes our
// credentials. Throws PacsError naming the server and the reason.
QCoro::Task<> echoPacs(PacsServer server);
// A search over the server's protocol; throws PacsError.
QCoro::Task<QList<PacsMatch>> findOnPacs(PacsServer server, PacsQuery query);

} // namespace tavorin
