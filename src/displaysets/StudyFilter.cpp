/*
 * Turns the text of a study search into terms, then picks and orders the studies that meet them.
 * parseStudyFilter reads each word as a date range if it can, else as text that may also name a
 * period. findStudies keeps the studies for which studyMatches finds every term true, and sorts
 * what is left. A word that fails to read as a date is searched as plain text, not reported.
 */
#include "displaysets/StudyFilter.h"

#include <QRegularExpression>

#include <algorithm>

namespace tavorin {

namespace {

// A day, a month or a year as the first and last day of that period; none when it is no date.
std::optional<std::pair<QDate, QDate>> periodOf(const QString &word) {
    // Each hyphen is optional on its own: "2021-0307" reads like "2021-03-07", and "202103" is a
    // month.
    static const QRegularExpression form(QStringLiteral("^(\\d{4})(?:-?(\\d{2})(?:-?(\\d{2}))?)?$"));
    const QRegularExpressionMatch m = form.match(word);
    if (!m.hasMatch())
        return std::nullopt;
    const int year = m.captured(1).toInt();
    if (year < 1)
        return std::nullopt;
    if (m.captured(2).isEmpty())
        return std::pair{QDate(year, 1, 1), QDate(year, 12, 31)};
    const QDate month(year, m.captured(2).toInt(), 1);
    if (!month.isValid())
        return std::nullopt;
    // The last day is the one before the next month's first, so month lengths and leap years need
    // no table: "2021-02" ends on 2021-02-28.
    if (m.captured(3).isEmpty())
        return std::pair{month, month.addMonths(1).addDays(-1)};
    const QDate day(year, month.month(), m.captured(3).toInt());
    if (!day.isValid())
        return std::nullopt;
    return std::pair{day, day};
}

std::optional<StudySearchTerm> rangeOf(const QString &word) {
    const qsizetype dots = word.indexOf(QLatin1String(".."));
    // A second ".." refuses the range; parseStudyFilter then takes the whole word as text.
    if (dots < 0 || word.indexOf(QLatin1String(".."), dots + 2) >= 0)
        return std::nullopt;
    const QString left = word.left(dots), right = word.mid(dots + 2);
    if (left.isEmpty() && right.isEmpty())
        return std::nullopt;
    // The text stays empty, which marks the term as dates only. "2021-01..2021-06" runs from the
    // left period's first day, 2021-01-01, to the right one's last, 2021-06-30.
    StudySearchTerm term;
    if (!left.isEmpty()) {
        const auto period = periodOf(left);
        if (!period)
            return std::nullopt;
        term.from = period->first;
    }
    if (!right.isEmpty()) {
        const auto period = periodOf(right);
        if (!period)
            return std::nullopt;
        term.to = period->second;
    }
    return term;
}

bool contains(const std::optional<QString> &field, const QString &text) {
    return field && field->contains(text, Qt::CaseInsensitive);
}

bool termMatches(const StudyDisplaySet &study, const StudySearchTerm &term) {
    if (term.hasDates() && study.date) {
        const QDate date = QDate::fromString(*study.date, Qt::ISODate);
        if (date.isValid() && (!term.from || date >= *term.from) && (!term.to || date <= *term.to))
            return true;
    }
    // Every string contains the empty text, so without this exit a range would match studies
    // outside its dates by any field they have.
    if (term.text.isEmpty())
        return false;
    const std::optional<QString> name =
        study.patientName ? std::optional<QString>(QString(*study.patientName).replace(QLatin1Char('^'), QLatin1Char(' ')))
                          : std::nullopt;
    // The name is tried in both spellings, so a word typed with its caret, such as "DOE^JOHN", is
    // found too.
    return contains(name, term.text) || contains(study.patientName, term.text) || contains(study.patientId, term.text) ||
           contains(study.accessionNumber, term.text) || contains(study.description, term.text) ||
           study.modalities.contains(term.text, Qt::CaseInsensitive);
}

// Date order of two studies with a time; "Invalid date" counts as none.
std::optional<QString> sortableTime(const StudyDisplaySet &study) {
    if (study.time && *study.time != QLatin1String("Invalid date"))
        return study.time;
    return study.date; // "YYYY-MM-DD" sorts before the same day with a time
}

} // namespace

StudyFilter parseStudyFilter(const QString &text) {
    StudyFilter filter;
    for (const QString &word : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
        if (const auto range = rangeOf(word)) {
            filter.terms << *range;
            continue;
        }
        // The word stays as text even when it is a date: "2021" finds studies of that year and
        // also an accession number containing 2021.
        StudySearchTerm term{.text = word};
        if (const auto period = periodOf(word)) {
            term.from = period->first;
            term.to = period->second;
        }
        filter.terms << term;
    }
    return filter;
}

bool studyMatches(const StudyDisplaySet &study, const StudyFilter &filter) {
    return std::all_of(filter.terms.cbegin(), filter.terms.cend(),
                       [&](const StudySearchTerm &term) { return termMatches(study, term); });
}

StudyList findStudies(const StudyList &studies, const StudyFilter &filter, StudyOrder order) {
    StudyList found;
    for (const StudyPtr &study : studies)
        if (studyMatches(*study, filter))
            found << study;
    switch (order) {
    case StudyOrder::Tree:
        break;
    case StudyOrder::NewestFirst:
    case StudyOrder::OldestFirst:
        std::stable_sort(found.begin(), found.end(), [newest = order == StudyOrder::NewestFirst](const StudyPtr &a, const StudyPtr &b) {
            const std::optional<QString> ta = sortableTime(*a), tb = sortableTime(*b);
            // Decided before the direction is looked at, so studies without a time go last in both
            // orders; two such studies count as equal and keep their places.
            if (!ta || !tb)
                return ta.has_value() && !tb.has_value();
            // The operands are swapped rather than the result negated: equal times must give false
            // both ways, as std::stable_sort requires.
            return newest ? *tb < *ta : *ta < *tb;
        });
        break;
    case StudyOrder::PatientName:
        std::stable_sort(found.begin(), found.end(), [](const StudyPtr &a, const StudyPtr &b) {
            const bool na = a->patientName.has_value(), nb = b->patientName.has_value();
            if (na != nb)
                return na;
            if (na) {
                // Names differing only in case compare as 0 and fall through to the description,
                // as do two studies without a name.
                if (const int c = a->patientName->compare(*b->patientName, Qt::CaseInsensitive); c != 0)
                    return c < 0;
            }
            return a->description.value_or(QString()).compare(b->description.value_or(QString()), Qt::CaseInsensitive) < 0;
        });
        break;
    }
    return found;
}

} // namespace tavorin
