#pragma once

#include "displaysets/DisplaySet.h"

#include <QDate>
#include <QList>
#include <QString>

#include <optional>

namespace tavorin {

// One word of the study list's search. A study matches it when the text occurs, in any case, in
// its patient name (its "^" read as a blank), patient ID, accession number or description, or
// equals one of its modalities; or when its study date lies in [from, to] (both ends inclusive).
// A word that reads as a date ("2021-03-07", "20210307", "2021-03", "2021") is both: its text and
// its whole day, month or year. A range ("2021-01..2021-06", "2021-03-07..", "..2020") is dates
// only, either end open. A study without a date never lies in a period.
struct StudySearchTerm {
    QString text;
    std::optional<QDate> from;
    std::optional<QDate> to;
    bool hasDates() const { return from || to; }
};

// Every term must match; no terms match every study.
struct StudyFilter {
    QList<StudySearchTerm> terms;
    bool isEmpty() const { return terms.isEmpty(); }
};

enum class StudyOrder {
    Tree,        // the tree's own order
    NewestFirst, // by study date and time, studies without one last
    OldestFirst, // the same, oldest first, studies without one still last
    PatientName, // by patient name in any case, then by title; studies without a name last
};

// The search field's text as terms: blank-separated words.
StudyFilter parseStudyFilter(const QString &text);

bool studyMatches(const StudyDisplaySet &study, const StudyFilter &filter);

// The studies that match, in the order asked for; ties keep the tree order.
StudyList findStudies(const StudyList &studies, const StudyFilter &filter, StudyOrder order);

} // namespace tavorin
