// The display-set model: ordering, grouping, image ids, progress and time formatting.
#include "displaysets/DisplaySet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tavorin;

namespace {

// Stands for a sort key that is present but not a number, which is ordered differently from an
// absent key.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a record that counts as one image: it has rows, columns and one frame. Series number,
// instance number and slice location stay absent, so tests set the sort keys they need.
DicomTagRecord row(const QString &sop, const QString &series = "1.2.3.4", const QString &study = "1.2.3") {
    DicomTagRecord r;
    r.StudyInstanceUID = study;
    r.SeriesInstanceUID = series;
    r.SOPInstanceUID = sop;
    r.NumberOfFrames = 1;
    r.Modality = "CT";
    r.Rows = 512;
    r.Columns = 512;
    return r;
}

QStringList sopsOf(const SeriesPtr &series) {
    QStringList sops;
    for (const DicomTagRecord &r : series->instanceList)
        sops << *r.SOPInstanceUID;
    return sops;
}

// The PT order is the exact reverse of a stable ascending sort that puts absent keys after numbers
// and NaN last. For 5, absent, NaN, 7 that sort gives positions 0, 3, 1, 2, and reversed 2, 1, 3,
// 0. The reversal is also why equal PT locations swap while equal CT numbers keep store order.
TEST(DisplaySetTest, instances_are_ordered_for_viewing) {
    struct Case {
        const char *name;
        const char *modality;
        std::vector<std::optional<double>> keys; // slice location (PT) or instance number, in store order
        QStringList expected;                    // store positions "0", "1", ... in viewing order
    };
    const Case cases[] = {
        {"PT by slice location descending", "PT", {10, 30, 20}, {"1", "2", "0"}},
        {"CT by instance number ascending", "CT", {3, 1, 2}, {"1", "2", "0"}},
        {"CT without a number goes last, NaN after it", "CT", {kNaN, 2, std::nullopt, 1}, {"3", "1", "2", "0"}},
        {"CT equal numbers keep store order", "CT", {1, 1, 0}, {"2", "0", "1"}},
        {"PT NaN first, then absent, then largest", "PT", {5, std::nullopt, kNaN, 7}, {"2", "1", "3", "0"}},
        {"PT equal locations end up reversed", "PT", {4, 4, 9}, {"2", "1", "0"}},
    };
    for (const Case &c : cases) {
        QList<DicomTagRecord> rows;
        for (size_t i = 0; i < c.keys.size(); ++i) {
            // The SOP UID is the store position, so the resulting UIDs can be compared directly
            // with the expected positions.
            DicomTagRecord r = row(QString::number(i));
            r.Modality = c.modality;
            (QString(c.modality) == "PT" ? r.SliceLocation : r.InstanceNumber) = c.keys[i];
            rows << r;
        }
        EXPECT_EQ(sopsOf(makeSeriesDisplaySet(rows)), c.expected) << c.name;
    }
}

TEST(DisplaySetTest, instances_without_pixels_are_listed_but_give_no_image_ids) {
    DicomTagRecord report = row("9.1", "1.2.9");
    report.Modality = "SR";
    // Without rows and columns the instance has no image, but it still belongs to the series and
    // must stay in the instance list.
    report.Rows.reset();
    report.Columns.reset();
    const SeriesPtr sr = makeSeriesDisplaySet({report});
    EXPECT_FALSE(sr->hasImages());
    EXPECT_EQ(sr->instanceList.size(), 1);
    EXPECT_EQ(sr->Modality, "SR");

    DicomTagRecord zero = row("9.3");
    // Zero rows count the same as absent rows, so only 9.2 yields an image id.
    zero.Rows = 0;
    const SeriesPtr mixed = makeSeriesDisplaySet({row("9.2"), zero});
    EXPECT_TRUE(mixed->hasImages());
    EXPECT_EQ(mixed->imageCount(), 1);
    EXPECT_TRUE(mixed->imageIdList.first().contains("/9.2?"));
}

TEST(DisplaySetTest, a_series_takes_its_fields_from_its_first_row_and_has_one_image_id_per_frame) {
    // This row comes first in the input but second in viewing order. The series fields must come
    // from it, before sorting, since the other row has no series number or description.
    DicomTagRecord multi = row("2.1");
    multi.NumberOfFrames = 24;
    multi.InstanceNumber = 2;
    multi.SeriesNumber = 7;
    multi.SeriesDescription = "Axial";
    DicomTagRecord single = row("2.2");
    single.InstanceNumber = 1;
    single.NumberOfFrames = 0; // 0 counts as one frame
    const SeriesPtr s = makeSeriesDisplaySet({multi, single});
    EXPECT_EQ(s->id, "1.2.3.4");
    EXPECT_EQ(s->SeriesInstanceUID, "1.2.3.4");
    EXPECT_EQ(s->StudyInstanceUID, "1.2.3");
    EXPECT_EQ(*s->SeriesNumber, 7);
    EXPECT_EQ(*s->description, "Axial");
    EXPECT_EQ(s->volumeId(), "streamingImageVolume:1.2.3.4");
    // One image for the single-frame row and 24 for the other. Instance number 1 puts 2.2 in
    // front, then the frames of 2.1 follow, numbered from 0 to 23.
    ASSERT_EQ(s->imageCount(), 25);
    EXPECT_EQ(s->imageIdList.first(), "wadouri:indexedDB://1.2.3/1.2.3.4/2.2?frame=0");
    EXPECT_EQ(s->imageIdList[1], "wadouri:indexedDB://1.2.3/1.2.3.4/2.1?frame=0");
    EXPECT_EQ(s->imageIdList.last(), "wadouri:indexedDB://1.2.3/1.2.3.4/2.1?frame=23");
    EXPECT_FALSE(s->selected);
    EXPECT_EQ(s->cachedProgress, 0);
    EXPECT_FALSE(s->cachedDone());

    // A series or study needs at least one row to take its fields from, so an empty list is
    // refused.
    EXPECT_THROW(makeSeriesDisplaySet({}), DisplaySetError);
    EXPECT_THROW(makeStudyDisplaySet({}), DisplaySetError);
}

TEST(DisplaySetTest, integer_keys_come_first_in_numeric_order_then_first_occurrence) {
    // A key counts as an integer only in plain decimal form and up to 4294967294. "01" has a
    // leading zero and 4294967295 is one too large, so both stay among the text keys in order of
    // first occurrence.
    const QStringList keys = {"1.2.9", "14884", "1.2.3", "7", "1.2.9", "0", "01", "4294967295", "4294967294", "7"};
    const QList<QList<QString>> groups = groupByFirstOccurrence(keys, [](const QString &k) { return k; });
    QStringList order;
    for (const auto &g : groups)
        order << g.first();
    EXPECT_EQ(order, (QStringList{"0", "7", "14884", "4294967294", "1.2.9", "1.2.3", "01", "4294967295"}));
    // Group 1 is "7" and group 4 is "1.2.9": repeated keys join their first group even when other
    // keys lie between them.
    EXPECT_EQ(groups[1].size(), 2);
    EXPECT_EQ(groups[4].size(), 2);
}

TEST(DisplaySetTest, the_tree_groups_series_and_studies) {
    // Store order is by SOP Instance UID; the demo study "14884" still comes first.
    DicomTagRecord a = row("1.1", "1.2.3.4", "1.2.3");
    DicomTagRecord b = row("1.2", "1.2.3.5", "1.2.3");
    DicomTagRecord c = row("1.3", "14884.1", "14884");
    // Belongs to the same series as the first row although two other series come between, so that
    // series ends up with two images.
    DicomTagRecord d = row("1.4", "1.2.3.4", "1.2.3");
    const StudyList tree = buildStudyTree({a, b, c, d});
    // "14884" is an integer key and goes before dotted UIDs, whatever its place in the input.
    ASSERT_EQ(tree.size(), 2);
    EXPECT_EQ(tree[0]->StudyInstanceUID, "14884");
    EXPECT_EQ(tree[1]->StudyInstanceUID, "1.2.3");
    ASSERT_EQ(tree[1]->seriesList.size(), 2);
    EXPECT_EQ(tree[1]->seriesList[0]->id, "1.2.3.4");
    EXPECT_EQ(tree[1]->seriesList[0]->imageCount(), 2);
    EXPECT_EQ(tree[1]->seriesList[1]->id, "1.2.3.5");
    // No rows make an empty tree, not an error, unlike the builders for a single series or study.
    EXPECT_TRUE(buildStudyTree({}).isEmpty());
}

// 1 of 8 is 12.5 and becomes 13; 1 of 200 is 0.5 and becomes 1, while 1 of 400 is 0.25 and becomes
// 0. 199 of 200 is 99.5 and already shows 100, so the percentage can reach 100 one image early.
TEST(DisplaySetTest, progress_rounds_halves_up) {
    const struct {
        qsizetype cached, total;
        int percent;
    } cases[] = {{1, 8, 13}, {199, 200, 100}, {1, 3, 33}, {2, 3, 67}, {0, 5, 0}, {5, 5, 100}, {1, 200, 1}, {1, 400, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(cachedProgressPercent(c.cached, c.total), c.percent) << c.cached << "/" << c.total;
}

TEST(DisplaySetTest, study_time_is_formatted_from_date_and_time) {
    // Absent and impossible values differ. A missing date, or a missing or empty time, gives no
    // text at all; a date or hour that cannot exist, such as 30 February or hour 25, gives the
    // text "Invalid date". Missing minutes and seconds count as zero, and fractions of a second
    // are dropped.
    const struct {
        std::optional<QString> date, time;
        std::optional<QString> expected;
    } cases[] = {
        {"20230115", "083000", "2023-01-15 08:30:00"},
        {"20230115", "083000.123456", "2023-01-15 08:30:00"},
        {"20230115", "0830", "2023-01-15 08:30:00"},
        {"20230115", "08", "2023-01-15 08:00:00"},
        {"2023.01.15", "08:30:05", "2023-01-15 08:30:05"},
        {"20230230", "083000", "Invalid date"},
        {"20230115", "253000", "Invalid date"},
        {"20240229", "000000", "2024-02-29 00:00:00"},
        {"20230229", "000000", "Invalid date"},
        {"20230115", std::nullopt, std::nullopt},
        {"20230115", "", std::nullopt},
        {std::nullopt, "083000", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(formatStudyTime(c.date, c.time), c.expected)
            << c.date.value_or("-").toStdString() << " " << c.time.value_or("-").toStdString();

    DicomTagRecord r = row("1");
    r.StudyDate = "20230115";
    r.StudyTime = "083000";
    r.StudyDescription = "";
    // The study gets its date, time and description from the rows of the series it is given.
    const StudyPtr study = makeStudyDisplaySet({makeSeriesDisplaySet({r})});
    EXPECT_EQ(*study->time, "2023-01-15 08:30:00");
    EXPECT_FALSE(study->description); // empty counts as absent
}

} // namespace
