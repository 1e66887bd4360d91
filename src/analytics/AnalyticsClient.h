#pragma once

#include "analytics/Outbox.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

namespace tavorin {

struct AnalyticsClientSettings {
    // The analytics server (PostHog or a server speaking its batch API); batches go to
    // <endpoint>/batch/. Must be https, or http to this machine.
    QUrl endpoint;
    // The project's token (PostHog's project API key). Never logged.
    QString token;
    QString outboxPath;
    QString distinctId;
    // "$lib_version" of every event.
    QString libraryVersion;
    int outboxLimit = 5000;
    int batchSize = 100;
    // How long events gather before a batch leaves.
    std::chrono::milliseconds sendDelay{500};
    // Retries after a failed batch wait retryFirst, then twice as long each time, up to retryMax
    // (neither below 50 ms).
    std::chrono::milliseconds retryFirst{5000};
    std::chrono::milliseconds retryMax{std::chrono::minutes(10)};
    // The longest a batch's request may take from start to answer; past it, it is a failure.
    std::chrono::milliseconds requestTimeout{std::chrono::minutes(1)};
};

// Delivers analytics events to a PostHog-compatible server. An event is first appended to the
// outbox (durable, bounded), then sent in batches over HTTPS in the background, one batch at a
// time and in the order captured. A batch leaves the outbox only once the server answered
// 2xx; after a failure the same batch is sent again with growing back-off. A refused token (401,
// 403) keeps every event and ends the sending of this client, with one log line: a client made
// with other settings, or at the next start, sends them. A batch refused for good (another 4xx
// but 408 and 429) is dropped with a log line, so that it does not hold back the later ones. An event the server accepted but whose answer was lost is sent again with the
// same uuid, by which the server recognises it.
//
// Clients in several processes may share one outbox: each adds to it, and one at a time sends
// what is in it, whoever captured it (the others try again at their next turn).
//
// With an endpoint that is not allowed or without a token, events are kept in the outbox but
// not sent (a log line says why), so that a corrected setting delivers them at the next start.
// UI thread only; the network work is asynchronous, so no call waits for the server.
class AnalyticsClient : public QObject {
    Q_OBJECT

public:
    explicit AnalyticsClient(AnalyticsClientSettings settings, QObject *parent = nullptr);
    // What is in flight stays in the outbox for the next client on it.
    ~AnalyticsClient() override;

    // Adds `properties` of later events (PostHog's super properties).
    void registerProperty(const QString &name, const QJsonValue &value);
    // Adds the event, with the registered properties, the distinct id, the library, a time stamp
    // and a uuid, to the outbox and schedules its delivery.
    void capture(const QString &event, const QJsonObject &properties);
    qsizetype pendingCount() const { return m_outbox.size(); } // of every client on the outbox
    // Whether it sends: the settings allow it and the server has not refused the token; otherwise
    // events only gather in the outbox.
    bool canSend() const { return m_canSend; }

signals:
    // A batch was answered: accepted (and removed from the outbox) or not (kept for a retry, kept
    // with the sending stopped when the token was refused, or dropped when refused for good).
    void batchAnswered(bool accepted, int events);

private:
    void schedule(std::chrono::milliseconds delay);
    void sendBatch();
    void onAnswered();

    AnalyticsClientSettings m_settings;
    QUrl m_batchUrl;
    bool m_canSend = false;
    Outbox m_outbox;
    QJsonObject m_registered;
    std::unique_ptr<QNetworkAccessManager> m_network;
    QPointer<QNetworkReply> m_reply;
    QSet<QString> m_inFlight;
    QTimer m_timer;
    QTimer m_deadline; // of the request in flight
    bool m_timedOut = false;
    int m_failures = 0;
};

} // namespace tavorin
