// The study list's search: which fields a word finds, dates and their ranges, and the orders.
#include "displaysets/StudyFilter.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace tavorin;

namespace {

StudyPtr study(const QString &uid, std::optional<QString> date = std::nullopt, std::optional<QString> name = std::nullopt) {
    auto s = std::make_shared<StudyDisplaySet>();
    s->StudyInstanceUID = uid;
    s->date = date;
    if (date)
        s->time = *date + QStringLiteral(" 08:00:00");
    s->patientName = name;
    return s;
}

QStringList uidsOf(const StudyList &studies) {
    QStringList uids;
    for (const StudyPtr &s : studies)
        uids << s->StudyInstanceUID;
    return uids;
}

// Three studies that differ in every field the search reads.
StudyList sample() {
    StudyPtr a = study("a", "2021-03-07", "DOE^JANE");
    a->patientId = "PID-100";
    a->accessionNumber = "ACC7781";
    a->description = "CT Chest with contrast";
    a->modalities = {"CT", "SR"};
    StudyPtr b = study("b", "2022-11-30", "Smith^John");
    b->patientId = "2021"; // an ID that reads as a year
    b->accessionNumber = "X-9";
    b->description = "Brain MRI";
    b->modalities = {"MR"};
    StudyPtr c = study("c"); // no date, no name: found by its description and modalities only
    c->description = "Whole body";
    c->modalities = {"PT", "RTSTRUCT"};
    return {a, b, c};
}

TEST(StudyFilterTest, each_field_and_date_form_finds_its_studies) {
    struct Case {
        const char *text;
        QStringList found;
    };
    const Case cases[] = {
        {"", {"a", "b", "c"}},
        {"   ", {"a", "b", "c"}},
        {"doe", {"a"}},               // patient name, any case
        {"jane doe", {"a"}},          // the name's components as words, in any order
        {"DOE^JANE", {"a"}},          // the name as the file holds it
        {"pid-1", {"a"}},             // patient ID, part of it
        {"acc778", {"a"}},            // accession number
        {"x-9", {"b"}},
        {"brain", {"b"}},             // study description
        {"with contrast", {"a"}},     // every word must match
        {"brain contrast", {}},       // ... in the same study
        {"mr", {"b"}},                // a modality
        {"rtstruct", {"c"}},
        {"T", {"a", "b"}},            // in a name or description, never a part of a modality (c: PT, RTSTRUCT)
        {"2021-03-07", {"a"}},        // a day
        {"20210307", {"a"}},
        {"2021-03", {"a"}},           // a month
        {"2021", {"a", "b"}},         // a year, or the ID "2021"
        {"2022-11-30", {"b"}},
        {"2021-02-30", {}},           // no such day: text only, found nowhere
        {"2021-03-01..2022-12", {"a", "b"}}, // a range: each end's period whole
        {"2021-03-08..2022-11-29", {}},
        {"2022..", {"b"}},            // open at the end
        {"..2021-03-07", {"a"}},      // open at the start, its day included
        {"..2021-03-07 mr", {}},
        {"2022.. brain", {"b"}},
        {"..", {}},                   // neither end: plain text, found nowhere
        {"2021-13..2022", {}},        // an end that is no date: plain text
        {"body pt", {"c"}},
        {"nobody", {}},
    };
    const StudyList studies = sample();
    for (const Case &c : cases)
        EXPECT_EQ(uidsOf(findStudies(studies, parseStudyFilter(c.text), StudyOrder::Tree)), c.found) << c.text;
}

TEST(StudyFilterTest, studies_are_ordered_by_date_or_name_with_the_ones_lacking_it_last) {
    const StudyList studies{study("undated-1"), study("old", "2001-05-01", "zeta^z"), study("undated-2", std::nullopt, "Alpha"),
                            study("new", "2024-01-02"), study("mid", "2010-07-07", "beta")};
    struct Case {
        StudyOrder order;
        QStringList expected;
    };
    const Case cases[] = {
        {StudyOrder::Tree, {"undated-1", "old", "undated-2", "new", "mid"}},
        {StudyOrder::NewestFirst, {"new", "mid", "old", "undated-1", "undated-2"}},
        {StudyOrder::OldestFirst, {"old", "mid", "new", "undated-1", "undated-2"}},
        {StudyOrder::PatientName, {"undated-2", "mid", "old", "undated-1", "new"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(uidsOf(findStudies(studies, {}, c.order)), c.expected) << int(c.order);
    // The order applies to what the search found.
    EXPECT_EQ(uidsOf(findStudies(studies, parseStudyFilter("2001..2015"), StudyOrder::NewestFirst)), (QStringList{"mid", "old"}));
}

TEST(StudyFilterTest, a_study_takes_each_modality_of_its_series_once) {
    QList<SeriesPtr> series;
    for (const char *modality : {"CT", "PT", "CT", ""}) {
        DicomTagRecord r;
        r.StudyInstanceUID = "1";
        r.SeriesInstanceUID = QString::number(series.size());
        r.SOPInstanceUID = QString::number(series.size()) + ".1";
        r.Modality = QString::fromLatin1(modality);
        series << makeSeriesDisplaySet({r});
    }
    EXPECT_EQ(makeStudyDisplaySet(series)->modalities, (QStringList{"CT", "PT"}));
}

} // namespace
