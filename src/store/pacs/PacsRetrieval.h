#pragma once

#include "store/FileImport.h"

#include <QCoroTask>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <memory>

namespace tavorin {

struct PacsServer;
struct PacsQuery;
struct PacsMatch;
struct RetrieveTarget;

// What a retrieve did. `error` is set when the transfer itself failed (server down, refused,
// cut off); the files that arrived before stay stored all the same.
struct RetrieveResult {
    int received = 0;     // whole files that arrived
    int stored = 0;
    int failed = 0;       // arrived but refused by the store, or refused by the peer's count
    bool cancelled = false;
    QStringList failures; // "name: reason", one per failed file or group
    QString error;

    bool ok() const { return failed == 0 && error.isEmpty() && !cancelled; }
};

// One retrieve from a PACS, the object a dialog or a command watches: progress, per-file
// results and cancel. The protocol clients write each received file whole to a temporary file
// from tempPath() and hand it over with fileArrived(); it then goes through the file import's
// queue (the store's own checks, a few files in memory at once) and its temporary file is
// removed. A part cut off by a cancel or a failure is never handed over, so the store only ever
// gets whole files. UI thread, except isCancelled(), which any thread may call.
class PacsRetrieval : public QObject {
    Q_OBJECT

public:
    explicit PacsRetrieval(QObject *parent = nullptr);
    ~PacsRetrieval() override;

    // Asks the transfer to stop at the next file boundary.
    void cancel();
    bool isCancelled() const { return m_cancelled.load(); }

    // For the protocol clients. tempPath() may be called from any thread.
    QString tempPath();
    void fileArrived(const QString &tempFile, const QString &name);
    void setExpected(int total);
    void addPeerFailures(int count, const QString &reason);

    const RetrieveResult &result() const { return m_result; }
    RetrieveResult &result() { return m_result; }
    // Ends when every file handed over has been stored or refused.
    QCoro::Task<> waitUntilStored();

signals:
    // After every handled file; `expected` is -1 while the total is unknown.
    void progress(int handled, int expected);
    // A whole file arrived and goes to the store.
    void fileArriving(const QString &name);
    void fileStored(const QString &name, const QString &sopInstanceUid);
    void fileFailed(const QString &name, const QString &reason);
    void cancelRequested();
    void drained();

private:
    void handled();

    std::atomic<bool> m_cancelled{false};
    QTemporaryDir m_temp;
    std::atomic<qint64> m_nextTemp{0};
    ImportQueue m_queue;
    QHash<QString, QString> m_names; // temporary file -> the name reported for it
    int m_expected = -1;
    int m_handled = 0;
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
