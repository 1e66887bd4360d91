/*
 * Turns what happens in the application (a study tree shown, a tool clicked, a report saved) into
 * named events with JSON properties. All of them pass through addEvent, which drops them while
 * analytics is off and otherwise logs them, emits a signal and hands them to the client, if there
 * is one, for its outbox. init must run before delivery starts: it creates the client, then
 * reports the study tree and viewing mode that arrived earlier. The enabled switch, the distinct
 * id and the last seen version live in the profile, so they last between runs.
 */
#include "analytics/AnalyticsService.h"

#include "analytics/AnalyticsClient.h"
#include "app/Log.h"
#include "app/Profile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QUuid>

namespace tavorin {

namespace {

const QString kEnabledKey = QStringLiteral("analytics/enabled");
const QString kVersionKey = QStringLiteral("version");

QString outboxPath() { return QDir(Profile::shared().dir()).filePath(QStringLiteral("analytics/outbox.jsonl")); }

// Analytics is on unless the profile says otherwise: after trimming and lower-casing, only the
// four words below turn it off, so " Off " disables it while an empty or unknown value leaves it
// on.
bool enabledSetting() {
    const QString value = Profile::shared().value(kEnabledKey).trimmed().toLower();
    return !(value == QLatin1String("false") || value == QLatin1String("0") || value == QLatin1String("off") ||
             value == QLatin1String("no"));
}

// A duration setting in milliseconds, or `fallback` when it is absent or not a number.
std::chrono::milliseconds millisecondsSetting(const QString &key, std::chrono::milliseconds fallback) {
    const QString text = Profile::shared().value(key);
    if (text.isEmpty())
        return fallback;
    bool ok = false;
    const qint64 ms = text.toLongLong(&ok);
    // Zero is accepted, though the client raises its retry waits to at least 50 ms. A text such as
    // "5s" or "-5" falls through to the warning and the fallback.
    if (ok && ms >= 0)
        return std::chrono::milliseconds(ms);
    qCWarning(lcAnalytics).noquote() << "the setting" << key << "is no number of milliseconds:" << text;
    return fallback;
}

// The user's own words: they go to the server inside the event they belong to, never to the log.
bool isPrivate(const QString &property) {
    // Matches exact property names, so a key renamed in saveRecord or createFeedback must be
    // renamed here too, or its text would reach the log.
    return property == QLatin1String("email") || property == QLatin1String("content") ||
           property == QLatin1String("remarks");
}

// QJsonObject iterates in key order, so row 2 and col 3 give "col=3, row=2". An array or object
// value shows as empty text, as its variant has no string form.
QString describe(const QJsonObject &properties) {
    QStringList parts;
    for (auto it = properties.begin(); it != properties.end(); ++it) {
        QString value;
        if (isPrivate(it.key()))
            value = QStringLiteral("(not logged)");
        else if (it->isNull())
            value = QStringLiteral("null");
        else
            value = it->toVariant().toString();
        parts << it.key() + QLatin1Char('=') + value;
    }
    return parts.join(QStringLiteral(", "));
}

// Both fields must match: a study with the same UID but another description, or none, counts as a
// real one.
bool isDemoStudy(const StudySummary &study) {
    return study.studyInstanceUid == QLatin1String("14884") && study.description == QLatin1String("WHOLE BODY");
}

} // namespace

// The instance is never deleted, so calls made late in the shutdown still find a valid object.
AnalyticsService &AnalyticsService::shared() {
    static AnalyticsService *instance = new AnalyticsService;
    return *instance;
}

AnalyticsService::AnalyticsService() : m_enabled(enabledSetting()) {
    // The service outlives the application object, its client's network access must not: it
    // goes first thing in the application's destructor (what it had not sent stays in the outbox).
    qAddPostRoutine([] { shared().m_client.reset(); });
}

AnalyticsService::~AnalyticsService() = default;

// There is no co_await in the body, so the work is done by the time the call returns. It may run
// again to pick up changed settings, and then reports the current tree and mode once more.
QCoro::Task<> AnalyticsService::init() {
    m_initialised = false;
    // The old client must go first: startClient may return without making a new one, and the old
    // one would then keep sending with the former settings.
    m_client.reset();
    m_enabled = enabledSetting();
    // The client is started before the first event, so that the page view and the version event
    // reach the outbox. When off, remove returns true only if a file was deleted, which keeps the
    // log line to that case.
    if (m_enabled)
        startClient();
    else if (QFile::remove(outboxPath()))
        qCInfo(lcAnalytics) << "analytics is off: the events an earlier run did not send are discarded";
    addEvent(QStringLiteral("$pageview"), {{QStringLiteral("$current_url"), QStringLiteral("tavorin:///")},
                                           {QStringLiteral("$pathname"), QStringLiteral("/")}});
    checkVersion();
    m_initialised = true;
    // Until now studyTreeReplaced and viewingModeChanged only remembered their latest values; they
    // are reported here, after the page view and version events.
    if (m_lastTree)
        sendDisplaySetShow(*m_lastTree);
    if (m_mode != QLatin1String("default"))
        addEvent(QStringLiteral("Mode Change"), {{QStringLiteral("mode"), m_mode}});
    co_return;
}

// Expects m_enabled to be set already, because getDistinctId creates an id only then. Without an
// endpoint there is no client, yet addEvent still logs and emits.
void AnalyticsService::startClient() {
    Profile &profile = Profile::shared();
    const QString endpoint = profile.setting("TAVORIN_ANALYTICS_ENDPOINT", QStringLiteral("analytics/endpoint"));
    if (endpoint.isEmpty()) {
        qCInfo(lcAnalytics) << "no analytics endpoint is set: events are only logged";
        return;
    }
    AnalyticsClientSettings settings;
    settings.endpoint = QUrl(endpoint);
    settings.token = profile.setting("TAVORIN_ANALYTICS_TOKEN", QStringLiteral("analytics/token"));
    settings.outboxPath = outboxPath();
    settings.distinctId = getDistinctId();
    settings.libraryVersion = QCoreApplication::applicationVersion();
    // The struct's own defaults serve as fallbacks, so an absent setting leaves the client's
    // value, here 500 ms, in force.
    settings.sendDelay = millisecondsSetting(QStringLiteral("analytics/sendDelayMs"), settings.sendDelay);
    settings.retryFirst = millisecondsSetting(QStringLiteral("analytics/retryFirstMs"), settings.retryFirst);
    settings.retryMax = millisecondsSetting(QStringLiteral("analytics/retryMaxMs"), settings.retryMax);
    m_client = std::make_unique<AnalyticsClient>(std::move(settings));
    // Registered properties join only events captured afterwards, so this comes before any
    // capture.
    m_client->registerProperty(QStringLiteral("App Version"), QCoreApplication::applicationVersion());
}

void AnalyticsService::checkVersion() {
    // Off, the profile is left as it is: the mark is set by the first start with analytics on.
    if (!m_enabled)
        return;
    const QString current = QCoreApplication::applicationVersion();
    Profile &profile = Profile::shared();
    const bool stored = profile.contains(kVersionKey);
    const QString old = profile.value(kVersionKey);
    if (stored && old == current)
        return;
    // With nothing stored, "First Use" carries a null oldVersion; with "1.2" stored and "1.3"
    // running, "Update" carries "1.2".
    const QJsonValue oldVersion = stored ? QJsonValue(old) : QJsonValue(QJsonValue::Null);
    addEvent(old.isEmpty() ? QStringLiteral("First Use") : QStringLiteral("Update"),
             {{QStringLiteral("oldVersion"), oldVersion}, {QStringLiteral("currentVersion"), current}});
    // Written after the event, so a stop between the two repeats the event at the next start
    // instead of losing it.
    profile.setValue(kVersionKey, current);
}

void AnalyticsService::addEvent(const QString &name, const QJsonObject &properties) {
    if (!m_enabled)
        return;
    qCInfo(lcAnalytics).noquote() << "event \"" + name + "\":" << describe(properties);
    emit eventSent(name, properties);
    if (m_client)
        m_client->capture(name, properties);
}

void AnalyticsService::setEnabled(bool enabled) {
    if (enabled == m_enabled)
        return;
    // Set before startClient, which relies on it for the distinct id. Before init only the setting
    // is stored, and init starts the client.
    m_enabled = enabled;
    Profile::shared().setValue(kEnabledKey, enabled ? QStringLiteral("true") : QStringLiteral("false"));
    if (enabled) {
        qCInfo(lcAnalytics) << "analytics turned on";
        if (m_initialised)
            startClient();
        return;
    }
    // The client is destroyed before its file is removed, so that it neither appends to nor sends
    // from the outbox being discarded.
    m_client.reset();
    const bool pending = QFile::remove(outboxPath());
    qCInfo(lcAnalytics).noquote() << "analytics turned off" + QString(pending ? "; the events not yet sent are discarded" : "");
}

void AnalyticsService::appError(const ErrorReport &error) {
    addEvent(QStringLiteral("App Error"), {{QStringLiteral("name"), error.name},
                                           {QStringLiteral("stack"), error.stack},
                                           {QStringLiteral("message"), error.message}});
}

void AnalyticsService::importDicomFilesDone(int total) {
    addEvent(QStringLiteral("Import Dicom Files Done"), {{QStringLiteral("total"), total}});
}

// The id is created once and then reused from the profile. While analytics is off none is created,
// and the result is empty if none was stored.
QString AnalyticsService::getDistinctId() {
    const QString key = QStringLiteral("analytics/distinctId");
    QString id = Profile::shared().value(key);
    if (id.isEmpty() && m_enabled) {
        id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Profile::shared().setValue(key, id);
    }
    return id;
}

void AnalyticsService::addToolButtonClickEvent(const QString &key) {
    addEvent(QStringLiteral("Tool Click"), {{QStringLiteral("Key"), key}});
}

void AnalyticsService::layoutChange(int row, int col) {
    addEvent(QStringLiteral("Layout Change"), {{QStringLiteral("row"), row}, {QStringLiteral("col"), col}});
}

void AnalyticsService::changeRenderingPreset(const QString &name) {
    addEvent(QStringLiteral("Rendering Preset"), {{QStringLiteral("name"), name}});
}

void AnalyticsService::saveRecord(const QJsonArray &measurements, const QString &saveTime) {
    if (measurements.isEmpty())
        return;
    QStringList toolNames;
    QStringList remarks;
    for (const QJsonValue &m : measurements) {
        toolNames << m[QStringLiteral("annotationData")][QStringLiteral("toolName")].toString();
        const QString remark = m[QStringLiteral("remark")].toString();
        // The placeholder keeps one entry per measurement, in step with toolNames: remarks "a",
        // empty and "b" give "a,none,b".
        remarks << (remark.isEmpty() ? QStringLiteral("none") : remark);
    }
    addEvent(QStringLiteral("Save Report"), {{QStringLiteral("measurementsCount"), int(measurements.size())},
                                             {QStringLiteral("toolNames"), toolNames.join(QLatin1Char(','))},
                                             {QStringLiteral("remarks"), remarks.join(QLatin1Char(','))},
                                             {QStringLiteral("saveTime"), saveTime}});
}

// A field missing from the record is left out of the event, since QJsonObject does not store
// undefined values.
void AnalyticsService::createFeedback(const QJsonObject &record) {
    addEvent(QStringLiteral("Create Feedback"), {{QStringLiteral("distinctId"), record.value(QLatin1String("distinctId"))},
                                                 {QStringLiteral("email"), record.value(QLatin1String("email"))},
                                                 {QStringLiteral("content"), record.value(QLatin1String("content"))}});
}

// Only the latest tree is kept, so several replacements before init lead to one event.
void AnalyticsService::studyTreeReplaced(const QList<StudySummary> &studies) {
    m_lastTree = studies;
    if (m_initialised)
        sendDisplaySetShow(studies);
}

// Descriptions keep one entry per study or series, even when empty, while modalities are listed
// once each in order of appearance. One study with CT series of 100 and 50 images and an MR series
// of 30 gives seriesCount 3, instanceTotal 180 and "CT,MR".
void AnalyticsService::sendDisplaySetShow(const QList<StudySummary> &tree) {
    int studyCount = 0;
    int seriesCount = 0;
    int instanceTotal = 0;
    QStringList modalities, studyDescriptions, seriesDescriptions;
    for (const StudySummary &study : tree) {
        if (isDemoStudy(study))
            continue;
        ++studyCount;
        studyDescriptions << study.description.value_or(QString());
        for (const SeriesSummary &series : study.series) {
            ++seriesCount;
            if (!modalities.contains(series.modality))
                modalities << series.modality;
            seriesDescriptions << series.description.value_or(QString());
            instanceTotal += series.instanceCount;
        }
    }
    // A tree that is empty or holds only the demo study sends nothing.
    if (studyCount == 0)
        return;
    const QChar comma(QLatin1Char(','));
    addEvent(QStringLiteral("DisplaySet Show"), {{QStringLiteral("studyCount"), studyCount},
                                                 {QStringLiteral("seriesCount"), seriesCount},
                                                 {QStringLiteral("instanceTotal"), instanceTotal},
                                                 {QStringLiteral("studyDescriptions"), studyDescriptions.join(comma)},
                                                 {QStringLiteral("seriesDescriptions"), seriesDescriptions.join(comma)},
                                                 {QStringLiteral("modalities"), modalities.join(comma)}});
}

void AnalyticsService::viewingModeChanged(const QString &mode) {
    if (mode == m_mode)
        return;
    // The return to "default" is remembered without an event, so entering the same mode again
    // afterwards is reported again.
    m_mode = mode;
    if (m_initialised && mode != QLatin1String("default"))
        addEvent(QStringLiteral("Mode Change"), {{QStringLiteral("mode"), mode}});
}

} // namespace tavorin
