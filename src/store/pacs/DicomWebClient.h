#pragma once

#include "store/pacs/PacsQuery.h"
#include "store/pacs/PacsServer.h"

#include <QCoroTask>
#include <QNetworkRequest>

#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

namespace tavorin {

class PacsRetrieval;

// QIDO-RS search and WADO-RS retrieve against one DICOMweb service, through Qt's network stack
// on the UI thread's event loop. Every request carries the server's authentication (never
// logged), follows no redirect and gives up after 30 s without data. Answers are bounded: a
// search body of 32 MiB, one retrieved file of 2 GiB. UI thread.
class DicomWebClient {
public:
    // Validates the server; throws PacsError when it is not usable.
    explicit DicomWebClient(PacsServer server);
    ~DicomWebClient();

    // One small search, to see that the service answers and takes our credentials.
    QCoro::Task<> echo();
    QCoro::Task<QList<PacsMatch>> find(PacsQuery query);
    // Streams each target's multipart answer part by part into temporary files handed to
    // `into`; stops at the next part when `into` is cancelled. Throws PacsError on a failure.
    QCoro::Task<> retrieve(QList<RetrieveTarget> targets, PacsRetrieval *into);

private:
    QNetworkRequest request(const QString &path, const QList<QPair<QString, QString>> &query, const QByteArray &accept) const;
    QCoro::Task<QByteArray> getSmall(QNetworkRequest request);
    QCoro::Task<> retrieveOne(RetrieveTarget target, qint64 counted, PacsRetrieval *into);
    // The failure of a finished reply as a message naming the server, or empty.
    QString failureOf(QNetworkReply &reply, const QByteArray &bodyStart) const;

    PacsServer m_server;
    std::unique_ptr<QNetworkAccessManager> m_network;
    PacsRetrieval *m_cancelledBy = nullptr; // while a retrieve's searches run: its cancel aborts them
};

} // namespace tavorin
