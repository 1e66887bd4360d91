#pragma once

#include <QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <array>
#include <functional>
#include <memory>
#include <optional>

namespace tavorin {

class ObservableValue;

struct MeasurementAnnotationData {
    QString referencedImageId;
    QString FrameOfReferenceUID;
    QString toolName;
    // Handle points in patient coordinates (mm), when the image's plane was known at the copy.
    std::optional<QList<std::array<double, 3>>> points;
    // The same points in the image's own coordinates (x along columns, y along rows, pixel
    // centres at +0.5): what a rebuilt annotation is drawn from.
    std::optional<QList<QPointF>> imagePoints;
    // The toolkit's statistics for the referenced image, as last copied.
    std::optional<QVariantMap> cachedStat;
};

struct MeasurementInstanceData {
    std::optional<int> SeriesNumber;
    std::optional<int> InstanceNumber;
};

// One panel row: its translated name (Area, Mean...) and its text.
struct KeyLabel {
    QString key;
    QString label;
    bool operator==(const KeyLabel &) const = default;
};

// One entry of the measurement list, mirrored from a toolkit annotation of the same uid.
struct Measurement {
    QString uid;
    MeasurementAnnotationData annotationData;
    MeasurementInstanceData instanceData;
    bool visible = false; // the remark dialog was confirmed: listed
    bool locked = false;
    std::optional<QString> remark;

    QString imageId() const { return annotationData.referencedImageId; }
    QString groupKey() const { return annotationData.toolName; }
    // Series and instance numbers ("-" when the instance has none), the statistics rows that
    // are present and non-zero, then the remark when it is not empty; names in the current
    // language.
    QList<KeyLabel> keyLabels() const;

    // The stored form in a report.
    QJsonObject toJson() const;
    // Fails with a message naming the field that is missing or of the wrong type.
    static Measurement fromJson(const QJsonObject &json);
    // An entry of a saved report: fromJson, and refused unless its tool can draw it (a known
    // drawing tool, the right number of points). An outline of more than kMaxAnnotationPoints
    // points (saved before drawing was bounded) is thinned to that limit, not refused.
    static Measurement fromReport(const QJsonValue &stored);
};

using MeasurementPtr = std::shared_ptr<Measurement>;

// One panel section: the measurements of one tool, newest first.
struct MeasurementGroup {
    QString groupKey;
    QList<MeasurementPtr> measurements;
    // The translated section title.
    QString groupName() const;
};

// The message key of a tool's section title; empty for a tool without a section.
QString groupNameKey(const QString &toolName);

// Mirrors the toolkit's annotations into the measurement list that the measurement panel shows
// and that the report saves. The toolkit owns the drawings; this service owns the Measurement
// objects. One instance for the whole run, reached through shared(); UI thread only.
class MeasurementService : public QObject {
    Q_OBJECT

public:
    static MeasurementService &shared();

    // Subscribes to the toolkit's annotation events at once and restores the newest report once
    // the study tree has been read for the first time.
    QCoro::Task<> init();

    // Asks for a remark with the tool's icon: the text (none when nothing was typed), or fails
    // when the user cancels. Filled in by the program's assembly (the dialog sits in a higher
    // layer); without one, every drawing is listed without a remark.
    using RemarkPrompt = std::function<QCoro::Task<std::optional<QString>>(std::optional<QString> icon)>;
    void setRemarkPrompt(RemarkPrompt prompt) { m_remarkPrompt = std::move(prompt); }

    // Every mirrored measurement, visible or not, in the order they entered the list. A saved
    // report holds the visible ones.
    QList<MeasurementPtr> measurements() const { return m_order; }
    MeasurementPtr measurement(const QString &uid) const { return m_dataMap.value(uid); }
    // The visible measurements, grouped by tool (groups in tool-name order, each newest first).
    QList<MeasurementGroup> data() const;
    MeasurementPtr selectedMeasurement() const { return m_selected; }
    const std::optional<QString> &saveTime() const { return m_saveTime; }
    // Measurements listed, changed or deleted since the last save or restore.
    bool hasUnsavedChanges() const { return m_changes != m_coveredChanges; }
    // A finished drawing waits for its remark (the window should not close under it).
    bool isAskingForRemark() const { return m_remarksAsked > 0; }

    // Observables for views (QVariant of QList<MeasurementGroup>, MeasurementPtr, QString).
    ObservableValue *useData(QObject *view);
    ObservableValue *useSelectedMeasurement(QObject *view);
    ObservableValue *useSaveTime(QObject *view);

    // Selects the measurement's annotation (alone). Throws AppError "measurementNotExist"
    // (toast) when its annotation is gone or has no image.
    void selectMeasurement(const MeasurementPtr &measurement);
    // Removes its annotation; the removal takes it out of the list.
    void deleteMeasurement(const MeasurementPtr &measurement);
    // Copies the annotation's points, and with `withStatistics` its statistics for the
    // referenced image when the toolkit has computed them.
    void mergeAnnotationDataToMeasurement(const QString &annotationUid, const MeasurementPtr &measurement,
                                          bool withStatistics);
    // Stores the listed (visible) measurements as the newest report. Fails with the store's
    // error, leaving the save time as it was.
    QCoro::Task<> saveReport();
    // Rebuilds the measurement as a toolkit annotation; the added event lists it again when its
    // image belongs to a loaded series.
    void addAnnotationForMeasurement(const MeasurementPtr &measurement);

    // The newest report, read again and rebuilt (init does this once). A damaged report is
    // refused with an error toast, restores nothing and stays in the store.
    QCoro::Task<> restoreReport();

    // Delay between a change of a drawing and the copy of its points and statistics.
    static constexpr int kMergeDelayMs = 500;

signals:
    // An entry was listed or left the list, or its visibility changed: `data` is new.
    void dataChanged();
    // A listed measurement's remark, points or statistics changed.
    void measurementChanged(const QString &uid);
    void selectedMeasurementChanged(const tavorin::MeasurementPtr &measurement);
    void saveTimeChanged(const QString &saveTime);
    void unsavedChangesChanged(bool unsaved);
    // The newest report has been restored (or there was none); for tests and start-up.
    void restored();

private:
    MeasurementService();
    void onAdded(const QString &uid);
    QCoro::Task<> onCompleted(QString uid);
    void onModified(const QString &uid);
    void onRemoved(const QString &uid, bool hadImage);
    void onSelectionChanged(const QStringList &uids);
    void setSelected(MeasurementPtr measurement);
    void markChanged();
    // A save or restore covers every change counted up to `changes`.
    void markCovered(quint64 changes);
    void insert(const MeasurementPtr &measurement);

    QHash<QString, MeasurementPtr> m_dataMap;
    QList<MeasurementPtr> m_order;
    // Measurements rebuilt from a report, waiting for their annotation's added event.
    QHash<QString, MeasurementPtr> m_rebuilding;
    // Drawings whose remark has been asked for.
    QSet<QString> m_asked;
    MeasurementPtr m_selected;
    std::optional<QString> m_saveTime;
    int m_remarksAsked = 0;
    // Changes counted so far, and how many of them the last save or restore covered.
    quint64 m_changes = 0;
    quint64 m_coveredChanges = 0;
    bool m_subscribed = false;
    RemarkPrompt m_remarkPrompt;
};

} // namespace tavorin

Q_DECLARE_METATYPE(tavorin::MeasurementPtr)
Q_DECLARE_METATYPE(QList<tavorin::MeasurementGroup>)
