#pragma once

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>

#include <memory>
#include <optional>

#include "app/Errors.h"

namespace tavorin {

class AnalyticsClient;

// What "DisplaySet Show" reads of the study tree. The tree belongs to a higher layer, whose
// joining code (the composition root) describes each new tree with these.
struct SeriesSummary {
    QString modality;
    std::optional<QString> description;
    int instanceCount = 0; // files, not frames
};
struct StudySummary {
    QString studyInstanceUid;
    std::optional<QString> description;
    QList<SeriesSummary> series;
};

// Names the usage events and their properties and hands them to the analytics client, which
// keeps them in the profile's outbox and sends them to the server set in the settings
// ("analytics/endpoint", "analytics/token", or TAVORIN_ANALYTICS_ENDPOINT and
// TAVORIN_ANALYTICS_TOKEN). Without an endpoint events only reach the diagnostic log. With
// "analytics/enabled" false nothing is logged, written or sent.
//
// Every event is logged (its name and properties; the feedback's address and text and the
// report's remarks are the user's words and are left out) and emitted as eventSent. Events
// reach the client only from init on: before it they are logged and emitted only.
// One instance for the whole run, reached through shared(); UI thread only.
class AnalyticsService : public QObject {
    Q_OBJECT

public:
    static AnalyticsService &shared();
    ~AnalyticsService() override;

    // Runs at start-up, last in the fixed order of the service registry: sets up the client,
    // registers "App Version", sends the page view and "First Use" or "Update", then reports the
    // study tree and viewing mode given so far and every later change. Running it again (tests)
    // starts afresh from the settings; the outbox is kept.
    QCoro::Task<> init();

    // Sends an event through the client with these properties.
    void addEvent(const QString &name, const QJsonObject &properties = {});

    // Sends the event "App Error" with the error's name, stack and message.
    void appError(const ErrorReport &error);
    // Sends "Import Dicom Files Done" with the batch's file count.
    void importDicomFilesDone(int total);
    // The analytics client's id of this installation: made once and kept in the settings. Off, none
    // is made: empty unless an earlier run made one.
    QString getDistinctId();
    // Sends "Create Feedback" with the feedback record (distinctId, email, content).
    void createFeedback(const QJsonObject &record);
    // Sends "Tool Click" with the toolbar button's key.
    void addToolButtonClickEvent(const QString &key);
    // Sends "Layout Change" with the chosen grid size.
    void layoutChange(int row, int col);
    // Sends "Rendering Preset" with the name of the 3D rendering preset applied.
    void changeRenderingPreset(const QString &name);
    // Sends "Save Report" for a saved report of at least one measurement (stored form: toolName
    // under annotationData, remark).
    void saveRecord(const QJsonArray &measurements, const QString &saveTime);

    // The study tree was replaced by a fresh read (not changed in place): "DisplaySet Show"
    // unless it holds only the demo study.
    void studyTreeReplaced(const QList<StudySummary> &studies);
    // The viewing mode ("default", "mpr", "fusion", "threeD") is now `mode`: "Mode Change" when
    // it changed to one other than "default".
    void viewingModeChanged(const QString &mode);

    // The user's choice in the help dialog, kept under "analytics/enabled" (on unless turned
    // off). Turning it off discards the events not yet sent.
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled);

    // The client, while there is an endpoint and analytics is on; null otherwise.
    AnalyticsClient *client() const { return m_client.get(); }

signals:
    // Every event as it is handed to the client: its name and own properties (the client adds
    // "App Version", the distinct id and the library).
    void eventSent(const QString &name, const QJsonObject &properties);

private:
    AnalyticsService();
    void startClient();
    void checkVersion();
    void sendDisplaySetShow(const QList<StudySummary> &studies);

    bool m_enabled = true;
    bool m_initialised = false;
    std::unique_ptr<AnalyticsClient> m_client;
    // The last tree and mode heard of, so that init reports what came before it.
    std::optional<QList<StudySummary>> m_lastTree;
    QString m_mode = QStringLiteral("default");
};

} // namespace tavorin
