#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace tavorin {

// What a search asks for; empty fields match everything. Both protocols send the same keys.
struct PacsQuery {
    enum class Level { Study, Series };
    Level level = Level::Study;
    QString patientName;      // wildcards * and ?
    QString patientId;
    QString studyDateFrom;    // YYYYMMDD; either end may be empty
    QString studyDateTo;
    QString modality;         // ModalitiesInStudy for studies, Modality for series
    QString accessionNumber;
    QString studyInstanceUid; // required for a series search

    // The StudyDate key: "", "D", "D1-", "-D2" or "D1-D2".
    QString studyDateRange() const;
};

// One answer row, the same for both protocols. Counts are -1 when the server did not say; a
// count is an Integer String, so at most maxCount, and the sums of a retrieve's counts are 64-bit.
struct PacsMatch {
    static constexpr qint64 maxCount = 2147483647;

    QString patientName;
    QString patientId;
    QString studyDate;
    QString modality; // the series' modality, or the study's modalities joined by "\"
    QString description;
    QString accessionNumber;
    QString studyInstanceUid;
    QString seriesInstanceUid; // series level only
    qint64 seriesCount = -1; // study level only
    qint64 instanceCount = -1;

    QJsonObject toJson() const;
};

// Checks the fields before anything goes out: no control characters or backslashes, dates as
// eight digits, a study UID of digits and dots for a series search. Throws PacsError.
void validatePacsQuery(const PacsQuery &query);

// Whole studies (seriesInstanceUid empty) or single series.
struct RetrieveTarget {
    QString studyInstanceUid;
    QString seriesInstanceUid;
};

// The search that finds `target` on a server: its study, or its series within the study.
PacsQuery targetQuery(const RetrieveTarget &target);
// The count of the match for `target` among a search's matches (-1 when the server does not
// count), or nullopt when none matches it.
std::optional<qint64> targetCount(const QList<PacsMatch> &found, const RetrieveTarget &target);
// "study X not found on PACS NAME (...)", or "series S of study X ..." for a series.
QString targetNotFound(const RetrieveTarget &target, const QString &server);

// A UID as it may be sent to a peer: 1 to 64 characters of digits and dots.
bool isPlainUid(const QString &uid);

} // namespace tavorin
