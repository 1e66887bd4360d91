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

} // namespace

AnalyticsClient::AnalyticsClient(AnalyticsClientSettings settings, QObject *parent)
    : QObject(parent), m_settings(std::move(settings)), m_outbox(m_settings.outboxPath, m_settings.outboxLimit),
      m_network(std::make_unique<QNetworkAccessManager>()) {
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
    if (!m_outbox.isEmpty())
        qCInfo(lcAnalytics) << m_outbox.size() << "analytics events wait from an earlier run";
    schedule(m_settings.sendDelay);
}

AnalyticsClient::~AnalyticsClient() {
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
    }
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
    if (!m_canSend || m_reply || m_timer.isActive() || m_outbox.isEmpty())
        return;
    m_timer.start(delay);
}

void AnalyticsClient::sendBatch() {
    if (!m_canSend || m_reply || m_outbox.isEmpty())
        return;
    const QList<QJsonObject> events = m_outbox.oldest(m_settings.batchSize);
    QJsonArray batch;
    m_inFlight.clear();
    for (const QJsonObject &event : events) {
        batch.append(event);
        m_inFlight.insert(event.value(QLatin1String("uuid")).toString());
    }
    const QJsonObject body{{QStringLiteral("api_key"), m_settings.token}, {QStringLiteral("batch"), batch}};
    QNetworkRequest request(m_batchUrl);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(30000);
    // A redirect could lead the token elsewhere: it counts as a failure.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    m_reply = m_network->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    connect(m_reply, &QNetworkReply::finished, this, &AnalyticsClient::onAnswered);
}

void AnalyticsClient::onAnswered() {
    QNetworkReply *reply = m_reply;
    m_reply = nullptr;
    reply->deleteLater();
    const int events = int(m_inFlight.size());
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() == QNetworkReply::NoError && status >= 200 && status < 300) {
        m_outbox.remove(m_inFlight);
        m_inFlight.clear();
        m_failures = 0;
        qCDebug(lcAnalytics) << "the analytics server accepted" << events << "events";
        emit batchAnswered(true, events);
        schedule(std::chrono::milliseconds(0));
        return;
    }
    m_inFlight.clear();
    ++m_failures;
    const std::chrono::milliseconds grown = m_settings.retryFirst * (1LL << std::min(m_failures - 1, 20));
    const std::chrono::milliseconds delay = std::min(grown, m_settings.retryMax);
    const QString cause = status ? QStringLiteral("HTTP %1").arg(status) : reply->errorString();
    qCWarning(lcAnalytics).noquote() << "the analytics server at" << shown(m_settings.endpoint) << "did not take"
                                     << events << "events (" + cause + "); next try in" << delay.count() << "ms";
    emit batchAnswered(false, events);
    m_timer.start(delay);
}

} // namespace tavorin
