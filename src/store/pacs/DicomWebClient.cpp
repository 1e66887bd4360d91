#include "store/pacs/DicomWebClient.h"

#include "app/Log.h"
#include "store/pacs/MultipartReader.h"
#include "store/pacs/PacsRetrieval.h"

#include <QCoroSignal>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

namespace tavorin {

namespace {

constexpr qint64 kMaxSearchBody = 32LL * 1024 * 1024;
constexpr qint64 kMaxPart = 2LL * 1024 * 1024 * 1024;

using ReplyPtr = std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)>;
ReplyPtr owned(QNetworkReply *reply) {
    return ReplyPtr(reply, [](QNetworkReply *r) {
        r->disconnect();
        r->abort();
        r->deleteLater();
    });
}

// The first value of a tag in a DICOM JSON object, as text (person names by their alphabetic
// form, numbers as written).
QString jsonValue(const QJsonObject &item, const char *tag) {
    const QJsonArray values = item.value(QLatin1String(tag)).toObject().value(QLatin1String("Value")).toArray();
    QStringList parts;
    for (const QJsonValue &v : values) {
        if (v.isObject())
            parts << v.toObject().value(QLatin1String("Alphabetic")).toString();
        else if (v.isDouble())
            parts << QString::number(v.toDouble());
        else
            parts << v.toString();
    }
    return parts.join(QLatin1Char('\\')).left(1024);
}

int jsonCount(const QJsonObject &item, const char *tag) {
    bool ok = false;
    const int n = jsonValue(item, tag).toInt(&ok);
    return ok ? n : -1;
}

} // namespace

DicomWebClient::DicomWebClient(PacsServer server)
    : m_server(std::move(server)), m_network(std::make_unique<QNetworkAccessManager>()) {
    validatePacsServer(m_server);
    if (m_server.kind != PacsServer::Kind::DicomWeb)
        throw PacsError(QStringLiteral("PACS %1 is not a DICOMweb service").arg(m_server.describe()));
}

DicomWebClient::~DicomWebClient() = default;

QNetworkRequest DicomWebClient::request(const QString &path, const QList<QPair<QString, QString>> &query,
                                        const QByteArray &accept) const {
    QUrl url = m_server.baseUrl;
    QString base = url.path();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    url.setPath(base + path);
    if (!query.isEmpty()) {
        // Encoded once here, by hand: QUrlQuery would encode the percent signs again.
        QByteArrayList parts;
        for (const auto &[name, value] : query)
            parts << QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value, "*");
        url.setQuery(QString::fromLatin1(parts.join('&')), QUrl::StrictMode);
    }
    QNetworkRequest r(url);
    r.setTransferTimeout(30000);
    r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    r.setRawHeader("Accept", accept);
    if (!m_server.token.isEmpty())
        r.setRawHeader("Authorization", "Bearer " + m_server.token.toUtf8());
    else if (!m_server.user.isEmpty())
        r.setRawHeader("Authorization", "Basic " + (m_server.user + QLatin1Char(':') + m_server.password).toUtf8().toBase64());
    return r;
}

QString DicomWebClient::failureOf(QNetworkReply &reply, const QByteArray &bodyStart) const {
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString who = QStringLiteral("PACS %1").arg(m_server.describe());
    if (status == 0) {
        if (reply.error() == QNetworkReply::OperationCanceledError)
            return QStringLiteral("%1: the transfer was cut off").arg(who);
        return QStringLiteral("%1: cannot reach the server (%2)").arg(who, reply.errorString());
    }
    if (status == 401 || status == 403)
        return QStringLiteral("%1: the server refused our credentials (HTTP %2)").arg(who).arg(status);
    if (status < 200 || status >= 300) {
        const QString text = QString::fromUtf8(bodyStart.left(200)).section(QLatin1Char('\n'), 0, 0).trimmed();
        return QStringLiteral("%1: HTTP %2%3").arg(who).arg(status).arg(text.isEmpty() ? QString() : QStringLiteral(" ") + text);
    }
    if (reply.error() != QNetworkReply::NoError)
        return QStringLiteral("%1: %2").arg(who, reply.errorString());
    return {};
}

QCoro::Task<QByteArray> DicomWebClient::getSmall(QNetworkRequest request) {
    ReplyPtr reply = owned(m_network->get(request));
    QByteArray body;
    bool tooLarge = false;
    QNetworkReply *r = reply.get();
    QObject::connect(r, &QNetworkReply::readyRead, r, [&] {
        body += r->readAll();
        if (body.size() > kMaxSearchBody) {
            tooLarge = true;
            r->abort();
        }
    });
    if (!reply->isFinished())
        co_await qCoro(r, &QNetworkReply::finished);
    body += r->readAll();
    if (tooLarge)
        throw PacsError(QStringLiteral("PACS %1: the answer is larger than 32 MiB").arg(m_server.describe()));
    if (const QString failure = failureOf(*r, body); !failure.isEmpty())
        throw PacsError(failure);
    co_return body;
}

QCoro::Task<> DicomWebClient::echo() {
    QCoro::Task<QByteArray> getting = getSmall(request(QStringLiteral("/studies"), {{QStringLiteral("limit"), QStringLiteral("1")}},
                                                       "application/dicom+json"));
    co_await getting;
}

QCoro::Task<QList<PacsMatch>> DicomWebClient::find(PacsQuery q) {
    validatePacsQuery(q);
    const bool series = q.level == PacsQuery::Level::Series;
    QList<QPair<QString, QString>> params;
    auto add = [&](const char *name, const QString &value) {
        if (!value.isEmpty())
            params.append({QLatin1String(name), value});
    };
    add("PatientName", q.patientName);
    add("PatientID", q.patientId);
    add("StudyDate", q.studyDateRange());
    add("AccessionNumber", q.accessionNumber);
    add(series ? "Modality" : "ModalitiesInStudy", q.modality);
    if (!series)
        add("StudyInstanceUID", q.studyInstanceUid);
    for (const char *field : {"PatientName", "PatientID", "StudyDate", "AccessionNumber", "StudyDescription", "ModalitiesInStudy",
                              "NumberOfStudyRelatedSeries", "NumberOfStudyRelatedInstances", "SeriesDescription", "Modality",
                              "NumberOfSeriesRelatedInstances"})
        params.append({QStringLiteral("includefield"), QLatin1String(field)});
    const QString path = series ? QStringLiteral("/studies/%1/series").arg(q.studyInstanceUid) : QStringLiteral("/studies");
    QCoro::Task<QByteArray> getting = getSmall(request(path, params, "application/dicom+json"));
    const QByteArray body = co_await getting;

    QList<PacsMatch> matches;
    if (body.trimmed().isEmpty()) // some servers answer 204 with nothing for no match
        co_return matches;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (!doc.isArray())
        throw PacsError(QStringLiteral("PACS %1: the search answer is not a DICOM JSON list").arg(m_server.describe()));
    for (const QJsonValue &v : doc.array()) {
        const QJsonObject item = v.toObject();
        PacsMatch m;
        m.patientName = jsonValue(item, "00100010");
        m.patientId = jsonValue(item, "00100020");
        m.studyDate = jsonValue(item, "00080020");
        m.accessionNumber = jsonValue(item, "00080050");
        m.studyInstanceUid = jsonValue(item, "0020000D");
        if (series) {
            if (m.studyInstanceUid.isEmpty())
                m.studyInstanceUid = q.studyInstanceUid;
            m.seriesInstanceUid = jsonValue(item, "0020000E");
            m.modality = jsonValue(item, "00080060");
            m.description = jsonValue(item, "0008103E");
            m.instanceCount = jsonCount(item, "00201209");
        } else {
            m.modality = jsonValue(item, "00080061");
            m.description = jsonValue(item, "00081030");
            m.seriesCount = jsonCount(item, "00201206");
            m.instanceCount = jsonCount(item, "00201208");
        }
        matches << m;
    }
    co_return matches;
}

QCoro::Task<> DicomWebClient::retrieve(QList<RetrieveTarget> targets, PacsRetrieval *into) {
    // The total, when the server counts: one search per target.
    int expected = 0;
    for (const RetrieveTarget &t : targets) {
        PacsQuery q;
        q.studyInstanceUid = t.studyInstanceUid;
        q.level = t.seriesInstanceUid.isEmpty() ? PacsQuery::Level::Study : PacsQuery::Level::Series;
        QCoro::Task<QList<PacsMatch>> finding = find(q);
        const QList<PacsMatch> found = co_await finding;
        int count = -1;
        for (const PacsMatch &m : found)
            if (m.studyInstanceUid == t.studyInstanceUid && (t.seriesInstanceUid.isEmpty() || m.seriesInstanceUid == t.seriesInstanceUid))
                count = m.instanceCount;
        if (count < 0 || expected < 0)
            expected = -1;
        else
            expected += count;
    }
    into->setExpected(expected);
    for (const RetrieveTarget &t : targets) {
        if (into->isCancelled())
            co_return;
        QCoro::Task<> one = retrieveOne(t, into);
        co_await one;
    }
}

QCoro::Task<> DicomWebClient::retrieveOne(RetrieveTarget target, PacsRetrieval *into) {
    QString path = QStringLiteral("/studies/%1").arg(target.studyInstanceUid);
    if (!target.seriesInstanceUid.isEmpty())
        path += QStringLiteral("/series/%1").arg(target.seriesInstanceUid);
    // transfer-syntax=*: the files as the server keeps them, not converted.
    ReplyPtr reply = owned(m_network->get(request(path, {}, "multipart/related; type=\"application/dicom\"; transfer-syntax=*")));
    QNetworkReply *r = reply.get();
    const QString source = m_server.name + path;

    // Per part: a temporary file written as the bytes come. Failures inside the handlers are
    // kept and the reply aborted, since nothing may be thrown through Qt's signal delivery.
    std::unique_ptr<MultipartReader> reader;
    std::unique_ptr<QFile> part;
    QString partName, partRefusal, failure;
    qint64 partSize = 0;
    bool accepted = false;
    auto fail = [&](const QString &message) {
        if (failure.isEmpty())
            failure = message;
        r->abort();
    };
    auto start = [&]() -> bool {
        const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status < 200 || status >= 300)
            return false; // the failure is read from the finished reply
        const QByteArray type = r->header(QNetworkRequest::ContentTypeHeader).toByteArray();
        const QByteArray boundary = MultipartReader::boundaryOf(type);
        if (MultipartReader::mediaType(type) != "multipart/related" || boundary.isEmpty()) {
            fail(QStringLiteral("PACS %1: the answer for %2 is not multipart/related with a boundary (Content-Type %3)")
                     .arg(m_server.describe(), path, QString::fromLatin1(type.left(100))));
            return false;
        }
        reader = std::make_unique<MultipartReader>(boundary);
        reader->onPartBegin = [&](const MultipartReader::Headers &headers) {
            // One piece of the body may hold many parts: after a cancel none is opened.
            if (into->isCancelled())
                return;
            partName = QStringLiteral("part %1 of %2").arg(reader->partsSeen()).arg(source);
            partSize = 0;
            partRefusal.clear();
            QByteArray partType;
            for (const auto &[name, value] : headers)
                if (name == "content-type")
                    partType = value;
            if (MultipartReader::mediaType(partType) != "application/dicom") {
                partRefusal = QStringLiteral("its Content-Type \"%1\" is not application/dicom").arg(QString::fromLatin1(partType.left(100)));
                return;
            }
            part = std::make_unique<QFile>(into->tempPath());
            if (!part->open(QIODevice::WriteOnly))
                fail(QStringLiteral("cannot write a received file to %1: %2").arg(part->fileName(), part->errorString()));
        };
        reader->onPartData = [&](QByteArrayView bytes) {
            partSize += bytes.size();
            if (!part)
                return;
            if (partSize > kMaxPart) {
                fail(QStringLiteral("PACS %1: %2 is larger than 2 GiB").arg(m_server.describe(), partName));
                return;
            }
            if (part->write(bytes.data(), bytes.size()) != bytes.size())
                fail(QStringLiteral("cannot write a received file to %1: %2").arg(part->fileName(), part->errorString()));
        };
        reader->onPartEnd = [&] {
            if (into->isCancelled()) {
                if (part)
                    part->remove();
                part.reset();
                return;
            }
            if (!part) {
                into->result().failed += 1;
                into->result().failures << QStringLiteral("%1: %2").arg(partName, partRefusal);
                emit into->fileFailed(partName, partRefusal);
                return;
            }
            part->close();
            const QString file = part->fileName();
            part.reset();
            into->fileArrived(file, partName);
        };
        return true;
    };
    auto consume = [&] {
        if (!failure.isEmpty() || into->isCancelled())
            return;
        if (!accepted) {
            accepted = start();
            if (!accepted)
                return;
        }
        try {
            const QByteArray bytes = r->readAll();
            reader->feed(bytes);
        } catch (const Error &e) {
            fail(QStringLiteral("PACS %1: %2").arg(m_server.describe(), e.message()));
        }
    };
    QObject::connect(r, &QNetworkReply::readyRead, r, consume);
    QMetaObject::Connection cancelling = QObject::connect(into, &PacsRetrieval::cancelRequested, r, [r] { r->abort(); });
    if (!r->isFinished())
        co_await qCoro(r, &QNetworkReply::finished);
    QObject::disconnect(cancelling);
    if (failure.isEmpty() && !into->isCancelled())
        consume(); // the bytes that came with the end
    // A part still open was cut off: it never reaches the store.
    if (part) {
        part->remove();
        part.reset();
    }
    if (into->isCancelled())
        co_return;
    if (!failure.isEmpty())
        throw PacsError(failure);
    if (const QString f = failureOf(*r, accepted ? QByteArray() : r->readAll()); !f.isEmpty())
        throw PacsError(f);
    try {
        if (reader)
            reader->finish();
    } catch (const Error &e) {
        throw PacsError(QStringLiteral("PACS %1: %2 for %3").arg(m_server.describe(), e.message(), path));
    }
}

} // namespace tavorin
