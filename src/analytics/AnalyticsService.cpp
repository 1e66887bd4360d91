#include "analytics/AnalyticsService.h"

#include "app/Log.h"
#include "app/Profile.h"

#include <QJsonDocument>
#include <QUuid>

namespace tavorin {

AnalyticsService &AnalyticsService::shared() {
    static AnalyticsService *instance = new AnalyticsService;
    return *instance;
}

QCoro::Task<> AnalyticsService::init() { co_return; }

void AnalyticsService::appError(const ErrorReport &error) {
    qCInfo(lcAnalytics).noquote() << "event \"App Error\":" << error.name << "-" << error.message;
}

void AnalyticsService::importDicomFilesDone(int total) {
    qCInfo(lcAnalytics).noquote() << "event \"Import Dicom Files Done\": total" << total;
}

QString AnalyticsService::getDistinctId() {
    const QString key = QStringLiteral("analytics/distinctId");
    QString id = Profile::shared().value(key);
    if (id.isEmpty()) {
        id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Profile::shared().setValue(key, id);
    }
    return id;
}

void AnalyticsService::addToolButtonClickEvent(const QString &key) {
    qCInfo(lcAnalytics).noquote() << "event \"Tool Click\": Key" << key;
    emit eventSent(QStringLiteral("Tool Click"), {{QStringLiteral("Key"), key}});
}

void AnalyticsService::layoutChange(int row, int col) {
    qCInfo(lcAnalytics).noquote() << "event \"Layout Change\": row" << row << "col" << col;
    emit eventSent(QStringLiteral("Layout Change"), {{QStringLiteral("row"), row}, {QStringLiteral("col"), col}});
}

void AnalyticsService::changeRenderingPreset(const QString &name) {
    qCInfo(lcAnalytics).noquote() << "event \"Rendering Preset\": name" << name;
    emit eventSent(QStringLiteral("Rendering Preset"), {{QStringLiteral("name"), name}});
}

void AnalyticsService::saveRecord(const QJsonArray &measurements, const QString &saveTime) {
    if (measurements.isEmpty())
        return;
    QStringList toolNames;
    QStringList remarks;
    for (const QJsonValue &m : measurements) {
        toolNames << m[QStringLiteral("annotationData")][QStringLiteral("toolName")].toString();
        const QString remark = m[QStringLiteral("remark")].toString();
        remarks << (remark.isEmpty() ? QStringLiteral("none") : remark);
    }
    qCInfo(lcAnalytics).noquote() << "event \"Save Report\": measurementsCount" << measurements.size() << "toolNames"
                                  << toolNames.join(QLatin1Char(',')) << "saveTime" << saveTime;
    emit eventSent(QStringLiteral("Save Report"), {{QStringLiteral("measurementsCount"), int(measurements.size())},
                                                   {QStringLiteral("toolNames"), toolNames.join(QLatin1Char(','))},
                                                   {QStringLiteral("remarks"), remarks.join(QLatin1Char(','))},
                                                   {QStringLiteral("saveTime"), saveTime}});
}

void AnalyticsService::createFeedback(const QJsonObject &record) {
    // The record carries the user's e-mail address: only its presence reaches the log.
    qCInfo(lcAnalytics).noquote() << "event \"Create Feedback\": distinctId" << record.value("distinctId").toString();
}

} // namespace tavorin
