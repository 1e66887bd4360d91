/*
 * Turns the store's flat tag rows into the tree of studies and series that the viewer shows.
 * buildStudyTree groups rows into series and then series into studies. Each series is put in
 * viewing order and expanded into image ids before its study is made, because the study takes its
 * own fields from the first instance of its first series. Other functions derive ids, dates,
 * messages and percentages for these sets.
 */
#include "displaysets/DisplaySet.h"

#include "store/StoreImageAccess.h"

#include <QDate>
#include <QTime>

#include <algorithm>
#include <cmath>

namespace tavorin {

namespace {

// Ascending order of a number that may be absent or NaN: numbers, then absent, then NaN.
int rankOf(const std::optional<double> &v) {
    if (!v)
        return 1;
    return std::isnan(*v) ? 2 : 0;
}

// The ranks keep this a strict weak ordering, which std::stable_sort requires. A plain < on NaN is
// false both ways, which would make NaN equivalent to every number and break the sort. Two absent
// values, or two NaN, count as equal.
bool ascending(const std::optional<double> &a, const std::optional<double> &b) {
    const int ra = rankOf(a), rb = rankOf(b);
    if (ra != rb)
        return ra < rb;
    return ra == 0 && *a < *b;
}

const QString kVolumeScheme = QStringLiteral("streamingImageVolume:");

} // namespace

QString DisplaySet::volumeId() const { return kVolumeScheme + escapeIdPart(id); }

// The id after the scheme is escaped without a check whether it already was, so the caller must
// know that the text has the old form.
QString volumeIdFromOldForm(const QString &volumeId) {
    if (!volumeId.startsWith(kVolumeScheme))
        return volumeId;
    return kVolumeScheme + escapeIdPart(volumeId.mid(kVolumeScheme.size()));
}

// "0" and "42" pass; "007", "-1" and "4294967295" do not. The limit of ten digits also means that
// toULongLong cannot overflow.
bool isIndexKey(const QString &key) {
    if (key.isEmpty() || key.size() > 10)
        return false;
    for (QChar c : key)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    if (key.size() > 1 && key.front() == QLatin1Char('0'))
        return false;
    return key.toULongLong() <= 4294967294ULL;
}

void orderSeriesInstances(QList<DicomTagRecord> &rows, const QString &modality) {
    if (modality == QLatin1String("PT")) {
        std::stable_sort(rows.begin(), rows.end(), [](const DicomTagRecord &a, const DicomTagRecord &b) {
            return ascending(a.SliceLocation, b.SliceLocation);
        });
        // Locations 10, none, 30, NaN, 20 sort to 10, 20, 30, none, NaN and end as NaN, none, 30,
        // 20, 10. Sorting with a descending comparison instead would keep equal locations in store
        // order.
        std::reverse(rows.begin(), rows.end());
    } else {
        std::stable_sort(rows.begin(), rows.end(), [](const DicomTagRecord &a, const DicomTagRecord &b) {
            return ascending(a.InstanceNumber, b.InstanceNumber);
        });
    }
}

SeriesPtr makeSeriesDisplaySet(const QList<DicomTagRecord> &rows) {
    if (rows.isEmpty())
        // English: "an empty list cannot make a series"
        throw DisplaySetError("不允许空数组进行构造");
    // This is the first row in store order, taken before sorting, so it need not be the first of
    // instanceList.
    const DicomTagRecord &first = rows.first();
    auto series = std::make_shared<SeriesDisplaySet>();
    series->StudyInstanceUID = first.StudyInstanceUID.value_or(QString());
    series->SeriesInstanceUID = first.SeriesInstanceUID.value_or(QString());
    series->SeriesNumber = first.SeriesNumber;
    series->description = first.SeriesDescription;
    series->Modality = first.Modality.value_or(QString());
    series->id = series->SeriesInstanceUID;

    QList<DicomTagRecord> ordered = rows;
    orderSeriesInstances(ordered, series->Modality);
    for (const DicomTagRecord &row : ordered) {
        // A segmentation's frames are labels of another series, not images the stack can show:
        // it is listed as an object without images.
        if (!row.hasPixels() || row.Modality == QLatin1String("SEG"))
            continue;
        // Frame numbers in image ids start at 0. Two instances of three frames each give six ids,
        // so a position in imageIdList is not a position in instanceList.
        const int frames = row.frameCount();
        for (int k = 0; k < frames; ++k)
            series->imageIdList << storeImageId(row.StudyInstanceUID.value_or(QString()),
                                                row.SeriesInstanceUID.value_or(QString()),
                                                row.SOPInstanceUID.value_or(QString()), k);
    }
    // Skipped rows stay in this list, so a series can have instances and still no images.
    series->instanceList = std::move(ordered);
    return series;
}

QString noImagesText(const SeriesDisplaySet &series) {
    // The modalities of the storage classes that carry no pixel data.
    static const QHash<QString, QString> kinds{
        {QStringLiteral("SR"), QStringLiteral("a structured report")},
        {QStringLiteral("KO"), QStringLiteral("a key object selection")},
        {QStringLiteral("PR"), QStringLiteral("a presentation state")},
        {QStringLiteral("RTSTRUCT"), QStringLiteral("an RT structure set")},
        {QStringLiteral("RTPLAN"), QStringLiteral("an RT plan")},
        {QStringLiteral("RTRECORD"), QStringLiteral("an RT treatment record")},
        {QStringLiteral("RTDOSE"), QStringLiteral("an RT dose")},
        {QStringLiteral("SEG"), QStringLiteral("a segmentation")},
        {QStringLiteral("REG"), QStringLiteral("a spatial registration")},
        {QStringLiteral("FID"), QStringLiteral("a set of fiducials")},
        {QStringLiteral("DOC"), QStringLiteral("an encapsulated document")},
        {QStringLiteral("ECG"), QStringLiteral("a waveform")},
        {QStringLiteral("HD"), QStringLiteral("a waveform")},
        {QStringLiteral("EPS"), QStringLiteral("a waveform")},
        {QStringLiteral("RESP"), QStringLiteral("a waveform")},
        {QStringLiteral("AU"), QStringLiteral("an audio recording")},
        {QStringLiteral("PLAN"), QStringLiteral("a procedure plan")},
    };
    // Case and surrounding blanks do not matter, so " sr" finds SR. An unlisted or empty modality
    // gives an empty text, which selects the general message.
    const QString kind = kinds.value(series.Modality.trimmed().toUpper());
    return kind.isEmpty() ? QStringLiteral("series %1 has no images").arg(series.SeriesInstanceUID)
                          : QStringLiteral("series %1 is %2 without images").arg(series.SeriesInstanceUID, kind);
}

std::optional<QString> formatStudyTime(const std::optional<QString> &date, const std::optional<QString> &time) {
    if (!date || !time || date->isEmpty() || time->isEmpty())
        return std::nullopt;
    // Date and time are joined and read as one run of fields: "20240131" and "093005.123" give
    // 2024, 1, 31, 9, 30, 5, and the fraction is left over.
    const QString text = *date + *time;
    // Year, month, day, hour, minute, second: each the next run of digits, at most 4 or 2 long.
    const int widths[] = {4, 2, 2, 2, 2, 2};
    int fields[6] = {0, 0, 0, 0, 0, 0};
    qsizetype i = 0;
    int found = 0;
    for (int f = 0; f < 6; ++f) {
        // Skips separators, so "2024-01-31" and "2024.01.31" read the same as "20240131".
        while (i < text.size() && !text[i].isDigit())
            ++i;
        // Fields not reached keep 0, so the time "0930" becomes 09:30:00.
        if (i >= text.size())
            break;
        int value = 0, digits = 0;
        while (i < text.size() && text[i].isDigit() && digits < widths[f]) {
            value = value * 10 + text[i].digitValue();
            ++i;
            ++digits;
        }
        fields[f] = value;
        found = f + 1;
    }
    const QDate day(fields[0], fields[1], fields[2]);
    // The date needs all three fields and must exist in the calendar, so February 30 fails, as
    // does a time with second 60.
    const bool valid = found >= 3 && day.isValid() && fields[0] > 0 && QTime::isValid(fields[3], fields[4], fields[5]);
    if (!valid)
        return QStringLiteral("Invalid date");
    return QStringLiteral("%1-%2-%3 %4:%5:%6")
        .arg(fields[0], 4, 10, QLatin1Char('0'))
        .arg(fields[1], 2, 10, QLatin1Char('0'))
        .arg(fields[2], 2, 10, QLatin1Char('0'))
        .arg(fields[3], 2, 10, QLatin1Char('0'))
        .arg(fields[4], 2, 10, QLatin1Char('0'))
        .arg(fields[5], 2, 10, QLatin1Char('0'));
}

std::optional<QString> formatStudyDate(const std::optional<QString> &date) {
    // Midnight serves as a valid time, so the outcome depends on the date. For "202401" the day is
    // read from these zeros as 00, which is no valid day, and the result is none.
    const std::optional<QString> midnight = formatStudyTime(date, QStringLiteral("000000"));
    if (!midnight || *midnight == QLatin1String("Invalid date"))
        return std::nullopt;
    // The first ten characters are the "YYYY-MM-DD" part.
    return midnight->left(10);
}

StudyPtr makeStudyDisplaySet(const QList<SeriesPtr> &series) {
    if (series.isEmpty() || series.first()->instanceList.isEmpty())
        // English: "no image data at all"
        throw DisplaySetError("没有任何影像数据");
    // instanceList is already sorted, so this is the first instance in viewing order, not in store
    // order.
    const DicomTagRecord &r = series.first()->instanceList.first();
    auto study = std::make_shared<StudyDisplaySet>();
    study->StudyInstanceUID = r.StudyInstanceUID.value_or(QString());
    if (r.StudyDescription && !r.StudyDescription->isEmpty())
        study->description = r.StudyDescription;
    // An unreadable date shows up differently in the two fields: time holds the text "Invalid
    // date", while date is empty.
    study->time = formatStudyTime(r.StudyDate, r.StudyTime);
    study->date = formatStudyDate(r.StudyDate);
    for (const SeriesPtr &s : series)
        if (!s->Modality.isEmpty() && !study->modalities.contains(s->Modality))
            study->modalities << s->Modality;
    study->seriesList = series;
    return study;
}

// Rows without a series UID share the empty key and form one series. Groups always hold at least
// one element, so neither of the two builders throws here for an empty list.
StudyList buildStudyTree(const QList<DicomTagRecord> &rows) {
    QList<SeriesPtr> series;
    for (const QList<DicomTagRecord> &group :
         groupByFirstOccurrence(rows, [](const DicomTagRecord &r) { return r.SeriesInstanceUID.value_or(QString()); }))
        series << makeSeriesDisplaySet(group);
    StudyList studies;
    // A series carries the study UID of its first row, so it goes into one study as a whole, even
    // if its other rows name a different one.
    for (const QList<SeriesPtr> &group :
         groupByFirstOccurrence(series, [](const SeriesPtr &s) { return s->StudyInstanceUID; }))
        studies << makeStudyDisplaySet(group);
    return studies;
}

int cachedProgressPercent(qsizetype cached, qsizetype total) {
    // An empty set counts as 0 percent, which also avoids a division by zero.
    if (total <= 0)
        return 0;
    // Adding 0.5 before floor sends halves up: 1 of 8 is 12.5, which becomes 13.
    return int(std::floor(double(cached) / double(total) * 100.0 + 0.5));
}

} // namespace tavorin
