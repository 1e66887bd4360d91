#include "analytics/AnalyticsClient.h"

#include "app/Endpoint.h"
#include "app/Log.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUuid>

namespace tavorin {

namespace {

// The endpoint as a log line may show it: no user name, password or query.
QString shown(const QUrl &url) { return url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery); }

// A shorter wait would turn a failing server into a busy loop.
constexpr std::chrono::milliseconds kShortestRetry{50};

// Refused for good: sending the batch again would get the same answer.
bool refusedForGood(int status) { return status >= 400 && status < 500 && status != 408 && status != 429; }

// The token is wrong, not the batch: every later batch would be refused alike.
bool tokenRefused(int status) { return status == 401 || status == 403; }

} // namespace

AnalyticsClient::AnalyticsClient(AnalyticsClientSettings settings, QObject *parent)
    : QObject(parent), m_settings(std::move(settings)), m_outbox(m_settings.outboxPath, m_settings.outboxLimit),
      m_network(std::make_unique<QNetworkAccessManager>()) {
    m_settings.retryFirst = std::max(m_settings.retryFirst, kShortestRetry);
    m_settings.retryMax = std::max(m_settings.retryMax, m_settings.retryFirst);
    const QUrl &endpoint = m_settings.endpoint;
    if (!endpoint.isValid() || endpoint.host().isEmpty())
        qCWarning(lcAnalytics).noquote() << "the analytics endpoint" << shown(endpoint)
                                         << "is not a valid address: events are kept, not sent";
    else if (!isSecureOrLoopback(endpoint))
        qCWarning(lcAnalytics).noquote() << "the analytics endpoint" << shown(endpoint)
                                         << "must use https (plain http only to this machine): events are kept, not sent";
    else if (m_settings.token.isEmpty())
        qCWarning(lcAnalytics).noquote() << "no analytics token is set for" << shown(endpoint)
                                         << ": events are kept, not sent";
    else
        m_canSend = true;
    m_batchUrl = endpoint;
    QString path = endpoint.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    m_batchUrl.setPath(path + QStringLiteral("/batch/"));
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer); // back-off steps are measured from the failure
    connect(&m_timer, &QTimer::timeout, this, &AnalyticsClient::sendBatch);
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        m_timedOut = true;
        if (m_reply)
            m_reply->abort(); // answers at once
    });
    if (const qsizetype waiting = m_outbox.size())
        qCInfo(lcAnalytics) << waiting << "analytics events wait from an earlier run";
    schedule(m_settings.sendDelay);
}

AnalyticsClient::~AnalyticsClient() {
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
    }
    m_outbox.releaseSending();
}

void AnalyticsClient::registerProperty(const QString &name, const QJsonValue &value) { m_registered.insert(name, value); }

void AnalyticsClient::capture(const QString &event, const QJsonObject &properties) {
    QJsonObject all = m_registered;
    for (auto it = properties.begin(); it != properties.end(); ++it)
        all.insert(it.key(), it.value());
    all.insert(QStringLiteral("distinct_id"), m_settings.distinctId);
    all.insert(QStringLiteral("$lib"), QStringLiteral("tavorin"));
    all.insert(QStringLiteral("$lib_version"), m_settings.libraryVersion);
    m_outbox.append({{QStringLiteral("event"), event},
                     {QStringLiteral("properties"), all},
                     {QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
                     {QStringLiteral("uuid"), QUuid::createUuid().toString(QUuid::WithoutBraces)}});
    schedule(m_settings.sendDelay);
}

void AnalyticsClient::schedule(std::chrono::milliseconds delay) {
    // A batch in flight schedules the next when it is answered; a running timer (gathering or
    // backing off) is not moved.
    if (!m_canSend || m_reply || m_timer.isActive())
        return;
    m_timer.start(delay);
}

void AnalyticsClient::sendBatch() {
    if (!m_canSend || m_reply)
        return;
    // A holder past its request's bound has died or hangs: others take over.
    if (!m_outbox.tryTakeSending(m_settings.requestTimeout + std::chrono::seconds(10))) {
        m_timer.start(m_settings.retryFirst); // another client sends; it may leave some for us
        return;
    }
    const QList<QJsonObject> events = m_outbox.oldest(m_settings.batchSize);
    if (events.isEmpty()) {
        m_outbox.releaseSending();
        return;
    }
    QJsonArray batch;
    m_inFlight.clear();
    for (const QJsonObject &event : events) {
        batch.append(event);
        m_inFlight.insert(event.value(QLatin1String("uuid")).toString());
    }
    const QJsonObject body{{QStringLiteral("api_key"), m_settings.token}, {QStringLiteral("batch"), batch}};
    QNetworkRequest request(m_batchUrl);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(std::min(30000, int(m_settings.requestTimeout.count())));
    // A redirect could lead the token elsewhere: it counts as a failure.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    m_reply = m_network->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    connect(m_reply, &QNetworkReply::finished, this, &AnalyticsClient::onAnswered);
    // The transfer timeout only bounds silence: a server sending a byte now and then never trips it.
    m_timedOut = false;
    m_deadline.start(m_settings.requestTimeout);
}

void AnalyticsClient::onAnswered() {
    QNetworkReply *reply = m_reply;
    m_reply = nullptr;
    m_deadline.stop();
    reply->deleteLater();
    const int events = int(m_inFlight.size());
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() == QNetworkReply::NoError && status >= 200 && status < 300) {
        m_outbox.remove(m_inFlight);
        m_outbox.releaseSending();
        m_inFlight.clear();
        m_failures = 0;
        qCDebug(lcAnalytics) << "the analytics server accepted" << events << "events";
        emit batchAnswered(true, events);
        schedule(std::chrono::milliseconds(0));
        return;
    }
    if (!m_timedOut && tokenRefused(status)) {
        // Kept for a client with other settings; this one sends no more, so this is said once.
        m_outbox.releaseSending();
        m_inFlight.clear();
        m_canSend = false;
        qCWarning(lcAnalytics).noquote() << "the analytics server at" << shown(m_settings.endpoint)
                                         << "refused the analytics token (HTTP" << QString::number(status) + "):"
                                         << m_outbox.size() << "events are kept, not sent until the settings change or the next start";
        emit batchAnswered(false, events);
        return;
    }
    if (!m_timedOut && refusedForGood(status)) {
        m_outbox.remove(m_inFlight);
        m_outbox.releaseSending();
        m_inFlight.clear();
        m_failures = 0;
        qCWarning(lcAnalytics).noquote() << "the analytics server at" << shown(m_settings.endpoint) << "refused"
                                         << events << "events for good (HTTP" << QString::number(status) + "): they are dropped";
        emit batchAnswered(false, events);
        schedule(std::chrono::milliseconds(0));
        return;
    }
    m_outbox.releaseSending();
    m_inFlight.clear();
    ++m_failures;
    const std::chrono::milliseconds grown = m_settings.retryFirst * (1LL << std::min(m_failures - 1, 20));
    const std::chrono::milliseconds delay = std::min(grown, m_settings.retryMax);
    const QString cause = m_timedOut ? QStringLiteral("no complete answer within %1 ms").arg(m_settings.requestTimeout.count())
                          : status   ? QStringLiteral("HTTP %1").arg(status)
                                     : reply->errorString();
    qCWarning(lcAnalytics).noquote() << "the analytics server at" << shown(m_settings.endpoint) << "did not take"
                                     << events << "events (" + cause + "); next try in" << delay.count() << "ms";
    emit batchAnswered(false, events);
    m_timer.start(delay);
}

} // namespace tavorin
