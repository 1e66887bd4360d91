/*
 * Carries each file a protocol client receives through a temporary folder into the store's import
 * queue and gathers the outcome in one result. A client takes a path with tempPath() and ends it
 * with fileArrived() or dropTemp(); the queue's answer then deletes the file, frees its place and
 * counts it. Two states drive this: m_waiting counts the places taken, and m_names holds the files
 * handed over but not yet answered. The free functions pick the client by the server's kind, and a
 * retrieve waits for the store after the transfer ends.
 */
#include "store/pacs/PacsRetrieval.h"

#include "app/LockFiles.h"
#include "app/Log.h"
#include "app/OwnerOnly.h"
#include "app/Profile.h"
#include "store/pacs/DicomWebClient.h"
#include "store/pacs/DimseClient.h"
#include "store/pacs/PacsServer.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tavorin {

namespace {

const QString kLockName = QStringLiteral(".lock");

// Inside the profile, so that received files sit on the store's own disk; what killed runs left
// there goes first.
QString receivedFilesTemplate() {
    const QString profile = Profile::shared().dir();
    PacsRetrieval::removeLeftovers(profile);
    return QDir(profile).filePath(QStringLiteral("pacs-XXXXXX"));
}

} // namespace

void RetrieveResult::addFailure(const QString &line) {
    if (failures.size() < maxListed)
        failures << line;
    else
        ++failuresNotListed;
}

PacsRetrieval::PacsRetrieval(QObject *parent) : QObject(parent), m_temp(receivedFilesTemplate()) {
    if (m_temp.isValid()) {
        m_lock = std::make_unique<QLockFile>(m_temp.filePath(kLockName));
        // Zero means a lock never expires by age, so a long retrieve keeps its folder; QLockFile
        // still sees when the owning process is gone.
        m_lock->setStaleLockTime(0);
        tryLockFile(*m_lock, std::chrono::milliseconds(0));
    }
    // A worker waiting for room or a transfer must not hold the program at its end: the store
    // that would make room has stopped with the event loop.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &PacsRetrieval::cancel);
    connect(&m_queue, &ImportQueue::fileStored, this, [this](const QString &path, const QString &sop) {
        // The name leaves m_names before handled() runs, since handled() takes an empty map to
        // mean that the store has answered for everything.
        const QString name = m_names.take(path);
        QFile::remove(path);
        ++m_result.stored;
        released();
        emit fileStored(name, sop);
        handled();
    });
    connect(&m_queue, &ImportQueue::fileFailed, this, [this](const QString &path, const QString &reason) {
        const QString name = m_names.take(path);
        QFile::remove(path);
        ++m_result.failed;
        m_result.addFailure(QStringLiteral("%1: %2").arg(name, reason));
        released();
        emit fileFailed(name, reason);
        handled();
    });
}

// Members go in reverse order of declaration, so m_lock is released before m_temp deletes the
// folder the lock file sits in.
PacsRetrieval::~PacsRetrieval() = default;

void PacsRetrieval::cancel() {
    // Only the first call gets past this, so cancelRequested is emitted once.
    if (m_cancelled.exchange(true))
        return;
    m_result.cancelled = true;
    {
        // The empty locked block matters: a worker in waitForRoom() may have tested the flag but
        // not yet gone to sleep. Taking the mutex waits until it sleeps, so the notify below
        // cannot be missed.
        std::lock_guard lock(m_roomMutex);
    }
    m_room.notify_all();
    emit cancelRequested();
}

QString PacsRetrieval::tempPath() {
    if (!m_temp.isValid())
        throw PacsError(QStringLiteral("cannot create a folder for received files in %1").arg(Profile::shared().dir()));
    // The place is taken here, not on arrival, so a file still being written counts too. The throw
    // above comes first and so leaves no place taken.
    ++m_waiting;
    const QString path = m_temp.filePath(QStringLiteral("%1.dcm").arg(m_nextTemp++));
    // Made here, owner-only, so that the clients (DCMTK among them) write into a private file.
    QFile(path).open(QIODevice::WriteOnly, QFile::ReadOwner | QFile::WriteOwner);
    return path;
}

// The file was never in m_names, so no progress is reported and only its place is freed.
void PacsRetrieval::dropTemp(const QString &tempFile) {
    QFile::remove(tempFile);
    released();
}

void PacsRetrieval::released() {
    int left;
    {
        std::lock_guard lock(m_roomMutex);
        // Counted down under the mutex, so that no waiter misses the change between its test and
        // its sleep. With maxWaiting 16, the step from 16 to 15 wakes the waiters; 15 to 14 does
        // not.
        left = --m_waiting;
    }
    // Only the file that makes room wakes anyone: a client pauses only while there is none.
    if (left != maxWaiting - 1)
        return;
    m_room.notify_all();
    // Queued: dropTemp() may come from a worker, and a paused client reads on from the event loop.
    QMetaObject::invokeMethod(this, &PacsRetrieval::roomAvailable, Qt::QueuedConnection);
}

bool PacsRetrieval::waitForRoom() {
    std::unique_lock lock(m_roomMutex);
    m_room.wait(lock, [this] { return m_cancelled.load() || m_waiting.load() < maxWaiting; });
    // A cancel wins even when there is room.
    return !m_cancelled.load();
}

// Frees no place: a temporary file taken for the part still has to go back through dropTemp().
void PacsRetrieval::partRefused(const QString &name, const QString &reason) {
    ++m_result.failed;
    m_result.addFailure(QStringLiteral("%1: %2").arg(name, reason));
    emit fileFailed(name, reason);
    // Counted as handled; never "drained", which only the store's answers may signal.
    emit progress(++m_handled, m_expected);
}

void PacsRetrieval::removeLeftovers(const QString &profileDir) {
    const QFileInfoList folders =
        QDir(profileDir).entryInfoList({QStringLiteral("pacs-*")}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QFileInfo &folder : folders) {
        // Taking the folder's own lock is the test for life: it fails while the owner runs and
        // succeeds once the owner is gone.
        QLockFile lock(QDir(folder.filePath()).filePath(kLockName));
        lock.setStaleLockTime(0);
        // A folder without a lock may be one that a retrieve has just made and not yet locked.
        if (!QFileInfo::exists(lock.fileName()) && folder.lastModified().secsTo(QDateTime::currentDateTime()) < 60)
            continue;
        if (!tryLockFile(lock, std::chrono::milliseconds(0)))
            continue; // a living retrieve
        // Unlocked before the removal, because Windows does not delete a file that is still held
        // open.
        lock.unlock();
        if (QDir(folder.filePath()).removeRecursively())
            qCInfo(lcStore).noquote() << "removed the received files of a retrieve that did not end:" << folder.fileName();
    }
}

void PacsRetrieval::fileArrived(const QString &tempFile, const QString &name) {
    ++m_result.received;
    // Entered before the file is queued, since the answer looks the name up by this path.
    m_names.insert(tempFile, name);
    m_queue.enqueue(tempFile);
    emit fileArriving(name);
}

void PacsRetrieval::setExpected(qint64 total) {
    m_expected = total;
    emit progress(m_handled, m_expected);
}

// One line stands for the whole group: a count of 500 adds 500 to `failed` but one entry to the
// list. m_handled does not move, so progress may end below the expected total.
void PacsRetrieval::addPeerFailures(qint64 count, const QString &reason) {
    if (count <= 0)
        return;
    m_result.failed += count;
    m_result.addFailure(reason);
}

void PacsRetrieval::handled() {
    ++m_handled;
    emit progress(m_handled, m_expected);
    // The map can run empty several times during a transfer, whenever the store catches up with
    // the network. So drained() means the end only after the client has finished.
    if (m_names.isEmpty())
        emit drained();
}

QCoro::Task<> PacsRetrieval::waitUntilStored() {
    // Without this test the wait would never end if the last answer had already come, as drained()
    // would not be emitted again.
    if (!m_names.isEmpty())
        co_await qCoro(this, &PacsRetrieval::drained);
}

// The server and targets are taken by value, so they live in the coroutine's frame across every
// suspension.
QCoro::Task<RetrieveResult> retrieveFromPacs(PacsServer server, QList<RetrieveTarget> targets, PacsRetrieval *into) {
    qCInfo(lcStore).noquote() << "PACS retrieve from" << server.describe() << "of" << targets.size() << "targets";
    try {
        // All targets are checked before a client is made, so one bad UID fails the whole retrieve
        // with nothing sent.
        for (const RetrieveTarget &t : targets)
            if (!isPlainUid(t.studyInstanceUid) || (!t.seriesInstanceUid.isEmpty() && !isPlainUid(t.seriesInstanceUid)))
                throw PacsError(QStringLiteral("PACS %1: a study or series UID to retrieve is not digits and dots").arg(server.describe()));
        if (server.kind == PacsServer::Kind::DicomWeb) {
            DicomWebClient client(server);
            QCoro::Task<> retrieving = client.retrieve(targets, into);
            co_await retrieving;
        } else {
            DimseClient client(server);
            QCoro::Task<> retrieving = client.retrieve(targets, into);
            co_await retrieving;
        }
    } catch (const Error &e) {
        into->result().error = e.message();
    }
    // Waits after a failed transfer too, so the counts cover the files handed over before it
    // broke. It stands outside the handler because C++ does not allow co_await inside a catch.
    QCoro::Task<> storing = into->waitUntilStored();
    co_await storing;
    if (!into->result().error.isEmpty())
        qCInfo(lcStore).noquote() << into->result().error;
    co_return into->result();
}

// Unlike retrieveFromPacs(), nothing is caught here, so a failure reaches the caller as an
// exception.
QCoro::Task<> echoPacs(PacsServer server) {
    if (server.kind == PacsServer::Kind::DicomWeb) {
        DicomWebClient client(server);
        QCoro::Task<> echoing = client.echo();
        co_await echoing;
    } else {
        DimseClient client(server);
        QCoro::Task<> echoing = client.echo();
        co_await echoing;
    }
}

QCoro::Task<QList<PacsMatch>> findOnPacs(PacsServer server, PacsQuery query) {
    QList<PacsMatch> matches;
    if (server.kind == PacsServer::Kind::DicomWeb) {
        DicomWebClient client(server);
        QCoro::Task<QList<PacsMatch>> finding = client.find(query);
        matches = co_await finding;
    } else {
        DimseClient client(server);
        QCoro::Task<QList<PacsMatch>> finding = client.find(query);
        matches = co_await finding;
    }
    co_return matches;
}

} // namespace tavorin
