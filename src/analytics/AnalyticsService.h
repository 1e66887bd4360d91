#pragma once

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>

#include "app/Errors.h"

namespace tavorin {

// Sends usage events to the product-analytics service.
// One instance for the whole run, reached through shared(); UI thread only.
class AnalyticsService : public QObject {
    Q_OBJECT

public:
    static AnalyticsService &shared();

    // Runs once at start-up, in the fixed order of the service registry.
    QCoro::Task<> init();

    // Sends the event "App Error" with the error's name, stack and message. Until the analytics
    // client exists, the event goes to the diagnostic log.
    void appError(const ErrorReport &error);
    // Sends "Import Dicom Files Done" with the batch's file count.
    void importDicomFilesDone(int total);
    // The analytics client's id of this installation: made once and kept in the settings.
    QString getDistinctId();
    // Sends "Create Feedback" with the feedback record.
    void createFeedback(const QJsonObject &record);
    // Sends "Tool Click" with the toolbar button's key.
    void addToolButtonClickEvent(const QString &key);
    // Sends "Layout Change" with the chosen grid size.
    void layoutChange(int row, int col);
    // Sends "Rendering Preset" with the name of the 3D rendering preset applied.
    void changeRenderingPreset(const QString &name);
    // Sends "Save Report" for a saved report of at least one measurement (stored form: toolName
    // under annotationData, remark). Remarks are the user's words: they go in the event only,
    // never in the log.
    void saveRecord(const QJsonArray &measurements, const QString &saveTime);

signals:
    // Every event as it is sent: its name and properties (tests and the coming client listen).
    void eventSent(const QString &name, const QJsonObject &properties);

private:
    AnalyticsService() = default;
};

} // namespace tavorin
