#include "store/pacs/PacsQuery.h"

#include "store/pacs/PacsServer.h"

#include <QRegularExpression>

namespace tavorin {

QString PacsQuery::studyDateRange() const {
    if (studyDateFrom.isEmpty() && studyDateTo.isEmpty())
        return {};
    if (studyDateFrom == studyDateTo)
        return studyDateFrom;
    return studyDateFrom + QLatin1Char('-') + studyDateTo;
}

QJsonObject PacsMatch::toJson() const {
    QJsonObject o{{QStringLiteral("PatientName"), patientName},
                  {QStringLiteral("PatientID"), patientId},
                  {QStringLiteral("StudyDate"), studyDate},
                  {QStringLiteral("Modality"), modality},
                  {QStringLiteral("Description"), description},
                  {QStringLiteral("AccessionNumber"), accessionNumber},
                  {QStringLiteral("StudyInstanceUID"), studyInstanceUid},
                  {QStringLiteral("Instances"), instanceCount}};
    if (seriesInstanceUid.isEmpty())
        o.insert(QStringLiteral("Series"), seriesCount);
    else
        o.insert(QStringLiteral("SeriesInstanceUID"), seriesInstanceUid);
    return o;
}

PacsQuery targetQuery(const RetrieveTarget &target) {
    PacsQuery q;
    q.studyInstanceUid = target.studyInstanceUid;
    q.level = target.seriesInstanceUid.isEmpty() ? PacsQuery::Level::Study : PacsQuery::Level::Series;
    return q;
}

std::optional<qint64> targetCount(const QList<PacsMatch> &found, const RetrieveTarget &target) {
    std::optional<qint64> count;
    for (const PacsMatch &m : found)
        if (m.studyInstanceUid == target.studyInstanceUid &&
            (target.seriesInstanceUid.isEmpty() || m.seriesInstanceUid == target.seriesInstanceUid))
            count = m.instanceCount;
    return count;
}

QString targetNotFound(const RetrieveTarget &target, const QString &server) {
    const QString what = target.seriesInstanceUid.isEmpty()
                             ? QStringLiteral("study %1").arg(target.studyInstanceUid)
                             : QStringLiteral("series %1 of study %2").arg(target.seriesInstanceUid, target.studyInstanceUid);
    return QStringLiteral("%1 not found on PACS %2").arg(what, server);
}

bool isPlainUid(const QString &uid) {
    static const QRegularExpression pattern(QStringLiteral("^[0-9.]{1,64}$"));
    return pattern.match(uid).hasMatch();
}

void validatePacsQuery(const PacsQuery &q) {
    auto check = [](const QString &value, const char *field) {
        if (value.size() > 64)
            throw PacsError(QStringLiteral("the search field %1 is longer than 64 characters").arg(QLatin1String(field)));
        for (QChar c : value)
            if (c.unicode() < 0x20 || c == QLatin1Char('\\'))
                throw PacsError(QStringLiteral("the search field %1 holds a control character or a backslash").arg(QLatin1String(field)));
    };
    check(q.patientName, "PatientName");
    check(q.patientId, "PatientID");
    check(q.modality, "Modality");
    check(q.accessionNumber, "AccessionNumber");
    static const QRegularExpression date(QStringLiteral("^([0-9]{8})?$"));
    if (!date.match(q.studyDateFrom).hasMatch() || !date.match(q.studyDateTo).hasMatch())
        throw PacsError(QStringLiteral("study dates are eight digits, YYYYMMDD"));
    if (q.level == PacsQuery::Level::Series && !isPlainUid(q.studyInstanceUid))
        throw PacsError(QStringLiteral("a series search needs the study's Study Instance UID (digits and dots)"));
    if (q.level == PacsQuery::Level::Study && !q.studyInstanceUid.isEmpty() && !isPlainUid(q.studyInstanceUid))
        throw PacsError(QStringLiteral("a Study Instance UID is digits and dots"));
}

} // namespace tavorin
