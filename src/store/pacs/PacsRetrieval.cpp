#include "store/pacs/PacsRetrieval.h"

#include "app/Log.h"
#include "app/Profile.h"
#include "store/pacs/DicomWebClient.h"
#include "store/pacs/DimseClient.h"
#include "store/pacs/PacsServer.h"

#include <QCoroSignal>
#include <QDir>
#include <QFile>

namespace tavorin {

PacsRetrieval::PacsRetrieval(QObject *parent)
    // Inside the profile, so that received files sit on the store's own disk.
    : QObject(parent), m_temp(QDir(Profile::shared().dir()).filePath(QStringLiteral("pacs-XXXXXX"))) {
    connect(&m_queue, &ImportQueue::fileStored, this, [this](const QString &path, const QString &sop) {
        const QString name = m_names.take(path);
        QFile::remove(path);
        ++m_result.stored;
        emit fileStored(name, sop);
        handled();
    });
    connect(&m_queue, &ImportQueue::fileFailed, this, [this](const QString &path, const QString &reason) {
        const QString name = m_names.take(path);
        QFile::remove(path);
        ++m_result.failed;
        m_result.failures << QStringLiteral("%1: %2").arg(name, reason);
        emit fileFailed(name, reason);
        handled();
    });
}

PacsRetrieval::~PacsRetrieval() = default;

void PacsRetrieval::cancel() {
    if (m_cancelled.exchange(true))
        return;
    m_result.cancelled = true;
    emit cancelRequested();
}

QString PacsRetrieval::tempPath() {
    if (!m_temp.isValid())
        throw PacsError(QStringLiteral("cannot create a folder for received files in %1").arg(Profile::shared().dir()));
    return m_temp.filePath(QStringLiteral("%1.dcm").arg(m_nextTemp++));
}

void PacsRetrieval::fileArrived(const QString &tempFile, const QString &name) {
    ++m_result.received;
    m_names.insert(tempFile, name);
    m_queue.enqueue(tempFile);
    emit fileArriving(name);
}

void PacsRetrieval::setExpected(int total) {
    m_expected = total;
    emit progress(m_handled, m_expected);
}

void PacsRetrieval::addPeerFailures(int count, const QString &reason) {
    if (count <= 0)
        return;
    m_result.failed += count;
    m_result.failures << reason;
}

void PacsRetrieval::handled() {
    ++m_handled;
    emit progress(m_handled, m_expected);
    if (m_names.isEmpty())
        emit drained();
}

QCoro::Task<> PacsRetrieval::waitUntilStored() {
    if (!m_names.isEmpty())
        co_await qCoro(this, &PacsRetrieval::drained);
}

QCoro::Task<RetrieveResult> retrieveFromPacs(PacsServer server, QList<RetrieveTarget> targets, PacsRetrieval *into) {
    qCInfo(lcStore).noquote() << "PACS retrieve from" << server.describe() << "of" << targets.size() << "targets";
    try {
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
    QCoro::Task<> storing = into->waitUntilStored();
    co_await storing;
    if (!into->result().error.isEmpty())
        qCInfo(lcStore).noquote() << into->result().error;
    co_return into->result();
}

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
