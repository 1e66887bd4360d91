#pragma once

#include "store/DicomTagRecord.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>

namespace tavorin {

// A plain failure of the display-set model; its text is fixed and only reaches the log.
class DisplaySetError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The base of every displayable set. Series are shared objects: the service changes their
// progress and marks in place, and views keep pointers to them. UI thread only.
struct DisplaySet {
    bool selected = false;
    QString id;
    std::optional<QString> description;
    QStringList imageIdList; // one per frame, in viewing order
    QList<DicomTagRecord> instanceList; // in viewing order
    int cachedProgress = 0; // 0..100
    QString Modality;

    bool cachedDone() const { return cachedProgress == 100; }
    // Structured reports, waveforms and RT objects are stored and listed, but have no frame.
    bool hasImages() const { return !imageIdList.isEmpty(); }
    // "streamingImageVolume:" + the id escaped as a UID in an image id, so a plane id cut from
    // the volume holds no "?" but its own.
    QString volumeId() const;
};

struct SeriesDisplaySet : DisplaySet {
    QString StudyInstanceUID;
    QString SeriesInstanceUID;
    std::optional<double> SeriesNumber; // an integer when present (NaN when the file's text is no number)

    int imageCount() const { return int(imageIdList.size()); }
};
using SeriesPtr = std::shared_ptr<SeriesDisplaySet>;

// For a series without images, what it is, by its modality: "series X is a structured report
// without images", a key object selection, a presentation state, an RT structure set, ... and
// "series X has no images" for any other modality.
QString noImagesText(const SeriesDisplaySet &series);

struct StudyDisplaySet {
    QString StudyInstanceUID;
    std::optional<QString> description;
    std::optional<QString> time; // "YYYY-MM-DD HH:mm:ss" or "Invalid date"
    std::optional<QString> date; // "YYYY-MM-DD", none when absent or no date
    QStringList modalities; // of its series, each once, in series order
    // From the file of its first instance (the tag rows do not hold them); absent until read.
    std::optional<QString> patientName;
    std::optional<QString> patientId;
    std::optional<QString> accessionNumber;
    QList<SeriesPtr> seriesList;
};
using StudyPtr = std::shared_ptr<StudyDisplaySet>;
using StudyList = QList<StudyPtr>;

// A volume id built before display-set ids were escaped in it (in a plane id of a saved report),
// in today's form: the display-set id escaped. Any other text comes back unchanged.
QString volumeIdFromOldForm(const QString &volumeId);

// The viewing order of a series' instances, in place from store order. PT: ascending by Slice
// Location, then the whole list reversed, so NaN locations come first, then rows without one,
// then the numbers from largest to smallest, and equal ones in reverse store order. Others:
// ascending by Instance Number, then rows without one, then NaN, equal ones in store order.
void orderSeriesInstances(QList<DicomTagRecord> &rows, const QString &modality);

// A series from its rows in store order: fields from the first row, rows in viewing order
// (orderSeriesInstances), one image id per frame of each instance that has rows and columns
// (instances without pixels give none, nor do segmentations: Modality SEG).
// Throws DisplaySetError "不允许空数组进行构造" ("an empty list cannot make a series") for no rows.
SeriesPtr makeSeriesDisplaySet(const QList<DicomTagRecord> &rows);

// A study from its series in tree order. Throws DisplaySetError "没有任何影像数据" ("no image
// data at all") when the first series has no instance.
StudyPtr makeStudyDisplaySet(const QList<SeriesPtr> &series);

// Study date and time as "YYYY-MM-DD HH:mm:ss", "Invalid date", or none when either is absent or empty.
std::optional<QString> formatStudyTime(const std::optional<QString> &date, const std::optional<QString> &time);
// Study date alone as "YYYY-MM-DD", read as formatStudyTime reads it; none when absent or no date.
std::optional<QString> formatStudyDate(const std::optional<QString> &date);

// The tree of the store's rows (given in store order): series grouped by Series Instance UID,
// studies by Study Instance UID, both in first-occurrence order.
StudyList buildStudyTree(const QList<DicomTagRecord> &rows);

// Percentage of `cached` out of `total`, rounded to the nearest integer with halves going up.
int cachedProgressPercent(qsizetype cached, qsizetype total);

// Whether a grouping key is a canonical decimal integer from 0 to 4294967294 (such keys come
// first, in ascending order).
bool isIndexKey(const QString &key);

// Groups in first-occurrence order: index keys first in ascending numeric order, then the others
// in the order their key first occurred; elements keep their input order within a group.
template <typename T, typename KeyOf>
QList<QList<T>> groupByFirstOccurrence(const QList<T> &items, KeyOf keyOf) {
    QList<QString> keys;
    QHash<QString, qsizetype> at;
    QList<QList<T>> groups;
    for (const T &item : items) {
        const QString key = keyOf(item);
        auto found = at.constFind(key);
        if (found == at.constEnd()) {
            found = at.insert(key, groups.size());
            keys << key;
            groups.append(QList<T>());
        }
        groups[*found].append(item);
    }
    QList<qsizetype> order(groups.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) {
        const bool ia = isIndexKey(keys[a]), ib = isIndexKey(keys[b]);
        if (ia != ib)
            return ia;
        return ia && keys[a].toULongLong() < keys[b].toULongLong();
    });
    QList<QList<T>> sorted;
    sorted.reserve(groups.size());
    for (qsizetype i : order)
        sorted.append(std::move(groups[i]));
    return sorted;
}

} // namespace tavorin
