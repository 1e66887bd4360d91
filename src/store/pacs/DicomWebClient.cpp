#include "store/pacs/DicomWebClient.h"

#include "app/Log.h"
#include "store/pacs/MultipartReader.h"
#include "store/pacs/PacsRetrieval.h"

#include <QCoroSignal>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QScopeGuard>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <optional>

namespace tavorin {

namespace {

using namespace std::chrono_literals;

constexpr qint64 kMaxSearchBody = 32LL * 1024 * 1024;
constexpr qint64 kMaxPart = 2LL * 1024 * 1024 * 1024;
// What of an error answer is kept for its message; the rest is not read.
constexpr qint64 kMaxErrorBody = 64 * 1024;
// Qt buffers no more than this ahead of a retrieve, so a paused retrieve holds the server back
// through TCP instead of filling memory; it reads a piece at a time and asks for room between
// pieces, so small files overshoot the limit by the few a piece holds.
constexpr qint64 kReadBuffer = 1024 * 1024;
constexpr qint64 kReadPiece = 64 * 1024;
// A transfer must bring at least kMinBytes in every window while we read; a search must end
// within kSearchDeadline whatever the server sends.
constexpr auto kWindow = 30s;
constexpr qint64 kMinBytes = 64 * 1024;
constexpr auto kSearchDeadline = 120s;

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
            // Counts are integers: "1234567", not "1.23457e+06".
            parts << (v.toDouble() == double(v.toInteger()) ? QString::number(v.toInteger()) : QString::number(v.toDouble(), 'g', 17));
        else
            parts << v.toString();
    }
    return parts.join(QLatin1Char('\\')).left(1024);
}

// -1 when the server does not say, or says what no count can be.
qint64 jsonCount(const QJsonObject &item, const char *tag) {
    bool ok = false;
    const qint64 n = jsonValue(item, tag).toLongLong(&ok);
    return ok && n >= 0 && n <= PacsMatch::maxCount ? n : -1;
}

// Resumes the awaiting coroutine after the first roomAvailable (or at once when there is room).
// Not qCoro(): it posts a resume at every emission until one is delivered, so a signal that comes
// twice in a row resumes the second time into an awaiter that is gone. The resume is still posted
// rather than run inside the emission, since what follows may end the retrieve and delete `into`.
struct Room {
    PacsRetrieval *into;
    QMetaObject::Connection connection;

    bool await_ready() const { return into->hasRoom() || into->isCancelled(); }
    void await_suspend(std::coroutine_handle<> waiting) {
        connection = QObject::connect(into, &PacsRetrieval::roomAvailable, into, [this, waiting] {
            QObject::disconnect(connection);
            QMetaObject::invokeMethod(into, [waiting] { waiting.resume(); }, Qt::QueuedConnection);
        });
    }
    void await_resume() const {}
    ~Room() { QObject::disconnect(connection); }
};

// Bounds one reply in time. Qt's transfer timeout restarts at every byte, so a server that
// sends a byte now and then would keep a transfer alive for ever; this asks for kMinBytes per
// window instead (not counting windows in which we paused reading), and for an end within
// `deadline` when one is given. It aborts the reply and keeps the reason. Lives on the reply's
// thread; the reply must outlive it.
class ReplyWatch {
public:
    ReplyWatch(QNetworkReply *reply, QString who, std::optional<std::chrono::seconds> deadline = {})
        : m_reply(reply), m_who(std::move(who)) {
        m_window.setInterval(kWindow);
        QObject::connect(&m_window, &QTimer::timeout, reply, [this] { endOfWindow(); });
        m_window.start();
        if (deadline) {
            m_deadline.setSingleShot(true);
            QObject::connect(&m_deadline, &QTimer::timeout, reply, [this, seconds = deadline->count()] {
                stop(QStringLiteral("%1: the server did not finish answering within %2 s").arg(m_who).arg(seconds));
            });
            m_deadline.start(*deadline);
        }
    }

    void received(qint64 bytes) {
        m_bytes += bytes;
        m_everReceived = m_everReceived || bytes > 0;
    }
    // A window in which we paused reading at any time counts for nothing.
    void setPaused(bool paused) {
        m_pausedNow = paused;
        m_pausedInWindow = m_pausedInWindow || paused;
    }
    // Why the reply was aborted, or empty.
    const QString &reason() const { return m_reason; }

private:
    void endOfWindow() {
        const bool paused = std::exchange(m_pausedInWindow, m_pausedNow);
        const qint64 bytes = std::exchange(m_bytes, 0);
        if (paused || bytes >= kMinBytes || m_reply->isFinished())
            return;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kWindow).count();
        if (!m_everReceived)
            stop(QStringLiteral("%1: the server did not answer within %2 s").arg(m_who).arg(seconds));
        else
            stop(QStringLiteral("%1: the server sent less than %2 KiB in %3 s; the transfer was stopped")
                     .arg(m_who)
                     .arg(kMinBytes / 1024)
                     .arg(seconds));
    }
    void stop(const QString &reason) {
        if (m_reason.isEmpty())
            m_reason = reason;
        m_window.stop();
        m_deadline.stop();
        m_reply->abort();
    }

    QNetworkReply *m_reply;
    QString m_who;
    QTimer m_window;
    QTimer m_deadline;
    qint64 m_bytes = 0;
    bool m_everReceived = false;
    bool m_pausedNow = false;
    bool m_pausedInWindow = false;
    QString m_reason;
};

// One WADO-RS retrieve of one target while its answer streams in: per part, a temporary file
// written as the bytes come. Lives in retrieveOne's frame; every field is used on the UI
// thread only (the reply's handlers and the frame itself). Failures inside the handlers are
// kept in `failure` and the reply aborted, since nothing may be thrown through Qt's signal
// delivery.
struct RetrieveState {
    enum class Stage { Waiting, Reading, Refused };

    RetrieveState(ReplyPtr answer, PacsRetrieval *target, QString server, QString answerPath, QString answerSource)
        : reply(std::move(answer)), into(target), who(std::move(server)), path(std::move(answerPath)),
          source(std::move(answerSource)), watch(reply.get(), who) {}

    // Declared first, so it goes last: the watch holds it.
    ReplyPtr reply;
    PacsRetrieval *into;       // not owned; outlives the retrieve
    const QString who;         // "PACS <server>", the start of every message
    const QString path;        // the target's path under the service, for messages
    const QString source;      // server name and path, for the parts' names
    ReplyWatch watch;          // bounds the reply in time; aborts it
    Stage stage = Stage::Waiting; // Refused: a non-2xx answer, whose body only gives its message
    QByteArray errorBody;      // the start of a refused answer's body
    std::unique_ptr<MultipartReader> reader; // from the first bytes of an accepted answer
    std::unique_ptr<QFile> part; // the open part's temporary file; null between parts or for a refused part
    QString partName;          // "part <n> of <source>"
    QString partRefusal;       // why the current part is not kept, when `part` is null
    QString failure;           // the first failure; the retrieve ends with it
    qint64 partSize = 0;       // bytes of the current part so far, written or not
};

void fail(RetrieveState &s, const QString &message) {
    if (s.failure.isEmpty())
        s.failure = message;
    s.reply->abort();
}

// A write cut short by a full disk sets no error in Qt ("Unknown error"): say what it most
// likely is, and name the part, not our temporary file.
void writeFailed(RetrieveState &s) {
    const QString detail = s.part->error() == QFileDevice::NoError ? QString() : QStringLiteral(" (%1)").arg(s.part->errorString());
    fail(s, QStringLiteral("cannot keep %1 in %2: the disk is full or cannot be written%3")
                .arg(s.partName, QFileInfo(s.part->fileName()).absolutePath(), detail));
}

void dropPart(RetrieveState &s) {
    if (!s.part)
        return;
    const QString file = s.part->fileName();
    s.part.reset();
    s.into->dropTemp(file);
}

void beginPart(RetrieveState &s, const MultipartReader::Headers &headers) {
    // One piece of the body may hold many parts: after a cancel or a failure none is opened.
    if (s.into->isCancelled() || !s.failure.isEmpty())
        return;
    s.partName = QStringLiteral("part %1 of %2").arg(s.reader->partsSeen()).arg(s.source);
    s.partSize = 0;
    s.partRefusal.clear();
    QByteArray partType;
    for (const auto &[name, value] : headers)
        if (name == "content-type")
            partType = value;
    if (MultipartReader::mediaType(partType) != "application/dicom") {
        s.partRefusal = QStringLiteral("its Content-Type \"%1\" is not application/dicom").arg(QString::fromLatin1(partType.left(100)));
        return;
    }
    s.part = std::make_unique<QFile>(s.into->tempPath());
    if (!s.part->open(QIODevice::WriteOnly))
        fail(s, QStringLiteral("cannot write a received file to %1: %2").arg(s.part->fileName(), s.part->errorString()));
}

void writePart(RetrieveState &s, QByteArrayView bytes) {
    s.partSize += bytes.size();
    if (!s.part)
        return;
    if (s.partSize > kMaxPart) {
        fail(s, QStringLiteral("%1: %2 is larger than 2 GiB").arg(s.who, s.partName));
        return;
    }
    if (s.part->write(bytes.data(), bytes.size()) != bytes.size())
        writeFailed(s);
}

void endPart(RetrieveState &s) {
    // After a failure (too large, a write that failed) the part is cut: dropped, never stored.
    if (s.into->isCancelled() || !s.failure.isEmpty()) {
        dropPart(s);
        return;
    }
    if (!s.part) {
        s.into->partRefused(s.partName, s.partRefusal);
        return;
    }
    if (!s.part->flush()) {
        writeFailed(s);
        dropPart(s);
        return;
    }
    s.part->close();
    const QString file = s.part->fileName();
    s.part.reset();
    s.into->fileArrived(file, s.partName);
}

// Once the answer's headers are in: a refused answer is kept for its message, an accepted one
// must be multipart/related with a boundary and gets its reader.
void startBody(RetrieveState &s) {
    const int status = s.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 200 || status >= 300) {
        s.stage = RetrieveState::Stage::Refused; // the failure is read from the finished reply
        return;
    }
    const QByteArray type = s.reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    const QByteArray boundary = MultipartReader::boundaryOf(type);
    if (MultipartReader::mediaType(type) != "multipart/related" || boundary.isEmpty()) {
        fail(s, QStringLiteral("%1: the answer for %2 is not multipart/related with a boundary (Content-Type %3)")
                    .arg(s.who, s.path, QString::fromLatin1(type.left(100))));
        return;
    }
    s.stage = RetrieveState::Stage::Reading;
    s.reader = std::make_unique<MultipartReader>(boundary);
    s.reader->onPartBegin = [&s](const MultipartReader::Headers &headers) { beginPart(s, headers); };
    s.reader->onPartData = [&s](QByteArrayView bytes) { writePart(s, bytes); };
    s.reader->onPartEnd = [&s] { endPart(s); };
}

// Reads while the store has room for more files; roomAvailable brings it back.
void consume(RetrieveState &s) {
    QNetworkReply *r = s.reply.get();
    while (s.failure.isEmpty() && !s.into->isCancelled() && r->isOpen() && r->bytesAvailable() > 0) {
        if (s.stage == RetrieveState::Stage::Waiting)
            startBody(s);
        if (s.stage == RetrieveState::Stage::Refused) {
            // Enough of an error answer for its message; the rest is never read.
            s.errorBody += r->read(kMaxErrorBody - s.errorBody.size());
            if (s.errorBody.size() >= kMaxErrorBody)
                r->abort();
            return;
        }
        if (s.stage != RetrieveState::Stage::Reading)
            return;
        if (!s.into->hasRoom()) {
            s.watch.setPaused(true);
            return;
        }
        s.watch.setPaused(false);
        try {
            const QByteArray bytes = r->read(kReadPiece);
            s.watch.received(bytes.size());
            s.reader->feed(bytes);
        } catch (const Error &e) {
            fail(s, QStringLiteral("%1: %2").arg(s.who, e.message()));
        }
    }
}

// After the answer ended well: its closing boundary, and the parts the server counted and did
// not send, which are missing: failed, not a success.
void finishBody(RetrieveState &s, qint64 counted) {
    if (s.stage != RetrieveState::Stage::Reading)
        throw PacsError(s.failure.isEmpty() ? QStringLiteral("%1: the answer for %2 is empty").arg(s.who, s.path) : s.failure);
    try {
        s.reader->finish();
    } catch (const Error &e) {
        throw PacsError(QStringLiteral("%1: %2 for %3").arg(s.who, e.message(), s.path));
    }
    if (const qint64 sent = s.reader->partsSeen(); counted > sent)
        s.into->addPeerFailures(counted - sent, QStringLiteral("%1: the server sent %2 of the %3 files it counts for %4")
                                                    .arg(s.who)
                                                    .arg(sent)
                                                    .arg(counted)
                                                    .arg(s.path));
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
        // Encoded once here, by hand: QUrlQuery would encode the percent signs again. A query of
        // the base URL (a key some services ask for) goes first, as on every other request.
        QByteArrayList parts;
        if (const QString own = url.query(QUrl::FullyEncoded); !own.isEmpty())
            parts << own.toLatin1();
        for (const auto &[name, value] : query)
            parts << QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value, "*");
        url.setQuery(QString::fromLatin1(parts.join('&')), QUrl::StrictMode);
    }
    QNetworkRequest r(url);
    // ReplyWatch bounds the time instead: Qt's timeout would also fire while we pause reading.
    r.setTransferTimeout(0);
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
            return QStringLiteral("%1: the transfer was stopped").arg(who);
        if (reply.error() == QNetworkReply::TimeoutError)
            return QStringLiteral("%1: the server did not answer in time").arg(who);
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
    ReplyWatch watch(r, QStringLiteral("PACS %1").arg(m_server.describe()), kSearchDeadline);
    if (m_cancelledBy)
        QObject::connect(m_cancelledBy, &PacsRetrieval::cancelRequested, r, [r] { r->abort(); });
    auto read = [&] {
        if (tooLarge || !r->isOpen())
            return;
        const QByteArray bytes = r->readAll();
        watch.received(bytes.size());
        body += bytes;
        if (body.size() > kMaxSearchBody) {
            tooLarge = true;
            r->abort();
        }
    };
    QObject::connect(r, &QNetworkReply::readyRead, r, read);
    if (!reply->isFinished())
        co_await qCoro(r, &QNetworkReply::finished);
    read();
    if (tooLarge)
        throw PacsError(QStringLiteral("PACS %1: the answer is larger than 32 MiB").arg(m_server.describe()));
    if (!watch.reason().isEmpty())
        throw PacsError(watch.reason());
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
    // What the server counts for each target (-1 when it does not say): one search per target.
    QList<qint64> counts;
    constexpr qint64 notFound = -2;
    qint64 expected = 0; // a sum of counts: past 32 bits with two large studies
    // A cancel stops the counting searches too.
    m_cancelledBy = into;
    const auto notCancellable = qScopeGuard([this] { m_cancelledBy = nullptr; });
    for (const RetrieveTarget &t : targets) {
        if (into->isCancelled())
            co_return;
        const PacsQuery q = targetQuery(t);
        QList<PacsMatch> found;
        try {
            QCoro::Task<QList<PacsMatch>> finding = find(q);
            found = co_await finding;
        } catch (const PacsError &) {
            if (into->isCancelled())
                co_return;
            throw;
        }
        const std::optional<qint64> matched = targetCount(found, t);
        // A target the search does not know is named as one failure and not asked for.
        if (!matched)
            into->addPeerFailures(1, targetNotFound(t, m_server.describe()));
        const qint64 count = matched.value_or(0);
        counts << (matched ? count : notFound);
        expected = count < 0 || expected < 0 ? -1 : expected + count;
    }
    into->setExpected(expected);
    for (qsizetype i = 0; i < targets.size(); ++i) {
        if (into->isCancelled())
            co_return;
        if (counts[i] == notFound)
            continue;
        QCoro::Task<> one = retrieveOne(targets[i], counts[i], into);
        co_await one;
    }
}

QCoro::Task<> DicomWebClient::retrieveOne(RetrieveTarget target, qint64 counted, PacsRetrieval *into) {
    QString path = QStringLiteral("/studies/%1").arg(target.studyInstanceUid);
    if (!target.seriesInstanceUid.isEmpty())
        path += QStringLiteral("/series/%1").arg(target.seriesInstanceUid);
    // transfer-syntax=*: the files as the server keeps them, not converted.
    ReplyPtr reply = owned(m_network->get(request(path, {}, "multipart/related; type=\"application/dicom\"; transfer-syntax=*")));
    reply->setReadBufferSize(kReadBuffer);
    RetrieveState s(std::move(reply), into, QStringLiteral("PACS %1").arg(m_server.describe()), path, m_server.name + path);
    QNetworkReply *r = s.reply.get();
    QObject::connect(r, &QNetworkReply::readyRead, r, [&s] { consume(s); });
    // `into` outlives this frame and the reply goes later: its connections to the frame's
    // handlers end with the frame, whichever way it is left.
    const QMetaObject::Connection room = QObject::connect(into, &PacsRetrieval::roomAvailable, r, [&s] { consume(s); });
    const QMetaObject::Connection cancelling = QObject::connect(into, &PacsRetrieval::cancelRequested, r, [r] { r->abort(); });
    const auto disconnecting = qScopeGuard([&] {
        QObject::disconnect(room);
        QObject::disconnect(cancelling);
    });
    if (!r->isFinished())
        co_await qCoro(r, &QNetworkReply::finished);
    // The bytes still buffered at the end, as the store makes room for them.
    consume(s);
    while (s.failure.isEmpty() && !into->isCancelled() && s.stage == RetrieveState::Stage::Reading && r->isOpen() && r->bytesAvailable() > 0) {
        co_await Room{into, {}};
        consume(s);
    }
    // A part still open was cut off: it never reaches the store.
    dropPart(s);
    if (into->isCancelled())
        co_return;
    if (!s.failure.isEmpty())
        throw PacsError(s.failure);
    if (!s.watch.reason().isEmpty())
        throw PacsError(s.watch.reason());
    if (s.stage == RetrieveState::Stage::Waiting)
        startBody(s); // an answer without a body
    if (const QString f = failureOf(*r, s.errorBody); !f.isEmpty())
        throw PacsError(f);
    finishBody(s, counted);
}

} // namespace tavorin
