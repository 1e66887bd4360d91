/*
 * Pins down how DICOM value bytes become the fields of a DicomTagRecord, and that the image loader
 * reads the same values. The first two tests call the text and number rules directly; the others
 * build files with DicomFixture, or open files from disk, and pass the bytes to readTagRecord. An
 * empty or missing text element leaves its field absent, while an unreadable number, such as a
 * series number of A1, becomes NaN. Two tests also read the same file through DicomFile and
 * compare the results.
 */
#include "app/Async.h"
#include "store/TagReader.h"
#include "support/DicomFixture.h"
#include "toolkit/dicom/DicomFile.h"
#include "toolkit/dicom/PixelData.h"
#include "toolkit/loading/WadoUriLoader.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cmath>

using namespace tavorin;
using namespace tavorin::test;
using Syntax = DicomFixture::Syntax;

namespace {

// True only for a number that is present and unreadable; an absent one gives false. NaN differs
// from itself, so EXPECT_EQ cannot check for it.
bool isNaN(const DicomTagRecord::Number &n) { return n && std::isnan(*n); }

TEST(ReadingRulesTest, text_takes_bytes_as_characters_up_to_the_first_zero_and_trims) {
    EXPECT_EQ(readTextValue("  CT "), "CT");
    EXPECT_EQ(readTextValue("ATTN\\DECY "), "ATTN\\DECY");
    // The length 5 is given because the constructor would otherwise stop at the zero byte, and the
    // rule would go untested.
    EXPECT_EQ(readTextValue(QByteArray("AB\0CD", 5)), "AB");
    EXPECT_EQ(readTextValue("\xe9t\xe9"), QString::fromUtf8("été")); // one character per byte, not decoded
    EXPECT_EQ(readTextValue("   "), "");
}

TEST(ReadingRulesTest, numbers_come_from_the_leading_characters_of_the_first_value) {
    // Reading stops at the first character that cannot continue the integer: 4.9 gives 4 without
    // rounding, and in -7\8 the backslash ends the first value, giving -7.
    const std::pair<const char *, double> integers[] = {
        {"12 ", 12}, {" -7\\8", -7}, {"+3", 3}, {"12abc", 12}, {"4.9", 4}, {"007", 7}};
    for (const auto &[text, value] : integers)
        EXPECT_EQ(readIntegerString(text), value) << text;
    // Without a leading digit the result is NaN rather than 0. For \5 the first value is empty,
    // and the 5 after it is not tried.
    for (const char *text : {"A1", "", " ", "-", "\\5", ".5"})
        EXPECT_TRUE(std::isnan(readIntegerString(text))) << text;

    // An exponent counts only when digits follow it, so 1e gives 1 while 2.5E-1 gives 0.25.
    const std::pair<const char *, double> decimals[] = {
        {"-77.2040634155", -77.2040634155}, {"1e3", 1000}, {"2.5E-1\\9", 0.25}, {".5", 0.5}, {"5.", 5},
        {"1e", 1}, {"+0.0", 0}, {"75 kg", 75}};
    for (const auto &[text, value] : decimals)
        EXPECT_DOUBLE_EQ(readDecimalString(text), value) << text;
    for (const char *text : {"e5", "abc", "", "-", "."})
        EXPECT_TRUE(std::isnan(readDecimalString(text))) << text;

    // An unreadable part stays in the list as NaN, so that the other values keep their positions;
    // blank text gives an empty list instead.
    const QList<double> many = toolkit::readDecimalStrings(" 1\\-2.5e1 \\x");
    ASSERT_EQ(many.size(), 3);
    EXPECT_EQ(many[0], 1);
    EXPECT_EQ(many[1], -25);
    EXPECT_TRUE(std::isnan(many[2]));
    EXPECT_TRUE(toolkit::readDecimalStrings("  ").isEmpty());
}

TEST(TagReaderTest, reads_every_kind_of_field_from_a_file) {
    DicomFixture fixture;
    fixture.set(0x0020, 0x0013, "12 ")
        .set(0x0020, 0x0011, "A1")
        .set(0x0008, 0x103E, "S\xe9rie 1")
        .set(0x0020, 0x1041, "-12.5\\3")
        .set(0x0028, 0x0051, "ATTN\\DECY")
        .set(0x0010, 0x1030, "70.5")
        .set(0x0008, 0x1030, "");
    const DicomTagRecord r = readTagRecord(fixture.bytes());
    EXPECT_EQ(r.SOPInstanceUID, "1.2.3.4.5");
    EXPECT_EQ(r.StudyInstanceUID, "1.2.3");
    EXPECT_EQ(r.InstanceNumber, 12.0);
    EXPECT_TRUE(isNaN(r.SeriesNumber));
    EXPECT_EQ(r.SeriesDescription, QString::fromLatin1("S\xe9rie 1"));
    EXPECT_EQ(r.SliceLocation, -12.5);
    EXPECT_EQ(r.CorrectedImage, "ATTN\\DECY");
    EXPECT_EQ(r.PatientWeight, 70.5);
    EXPECT_EQ(r.Rows, 4.0);
    EXPECT_EQ(r.Columns, 4.0);
    EXPECT_FALSE(r.StudyDescription); // empty element: absent
    EXPECT_FALSE(r.PatientSex);       // no element: absent
    EXPECT_FALSE(r.RadiopharmaceuticalStartTime);
    EXPECT_EQ(r.NumberOfFrames, 1.0);
    EXPECT_EQ(r.frame, 1);
}

// The decoder reads Number of Frames by the same rule, so the tree shows the frames it finds.
TEST(TagReaderTest, frame_count_rule) {
    // The stated text, the frames the pixel data really holds, and the count to report.
    // 99999999999 and 2147483648 (one above the largest 32-bit signed integer) do not fit an int,
    // and the count held, 5 and 2, is reported.
    const std::tuple<const char *, int, int> cases[] = {
        {"24", 24, 24}, {"0", 1, 1}, {"A1", 1, 1},   {"3 ", 3, 3},          {"-2", 1, 1},
        {"+5", 5, 5},   {"5.0", 5, 5}, {"5\\7", 5, 5}, {"99999999999", 5, 5}, {"2147483648", 2, 2}};
    for (const auto &[text, pixelFrames, expected] : cases) {
        DicomFixture fixture;
        fixture.frames(text, pixelFrames);
        const DicomTagRecord r = readTagRecord(fixture.bytes());
        EXPECT_EQ(r.NumberOfFrames, double(expected)) << text;
        EXPECT_EQ(r.frame, expected) << text;
        const auto file = std::make_shared<const toolkit::DicomFile>(toolkit::DicomFile::parse(fixture.bytes()));
        EXPECT_EQ(toolkit::PixelData::from(file)->frameCount(), expected) << text;
    }
    DicomFixture without;
    without.remove(0x0028, 0x0008);
    EXPECT_EQ(readTagRecord(without.bytes()).NumberOfFrames, 1.0);
}

TEST(TagReaderTest, a_frame_count_the_pixel_data_cannot_hold_is_stored_corrected_and_said) {
    QFile crash(QStringLiteral(TAVORIN_FRAME_COUNTS "/nframes-2147483647.dcm"));
    ASSERT_TRUE(crash.open(QIODevice::ReadOnly));
    QString correction;
    const DicomTagRecord r = readTagRecord(crash.readAll(), &correction);
    EXPECT_EQ(r.NumberOfFrames, 1.0);
    EXPECT_EQ(r.frame, 1);
    EXPECT_EQ(correction, "Number of Frames 2147483647 corrected to 1: the pixel data holds 1 frame");

    correction.clear();
    const DicomTagRecord native = readTagRecord(DicomFixture().frames("10", 3).bytes(), &correction);
    EXPECT_EQ(native.NumberOfFrames, 3.0);
    EXPECT_EQ(native.frame, 3);
    EXPECT_EQ(correction, "Number of Frames 10 corrected to 3: the pixel data holds 3 frames");

    // Without this the message of the case before could still be there, and the check that a
    // correct count gives none would prove nothing.
    correction.clear();
    EXPECT_EQ(readTagRecord(DicomFixture().frames("3", 3).bytes(), &correction).frame, 3);
    EXPECT_TRUE(correction.isEmpty()) << correction.toStdString();
}

// DCMTK throws std::out_of_range out of its read of these damaged directory records (and leaks
// what it had read); each file is refused, naming the record, before DCMTK reads it. In the
// second, the record follows an item whose last element runs past the item's length.
TEST(TagReaderTest, a_directory_record_the_reader_cannot_read_is_refused_naming_it) {
    for (const char *name : {"dicomdir-record-crash.bin", "dicomdir-record-overrun.bin"}) {
        SCOPED_TRACE(name);
        QFile damaged(QStringLiteral(TAVORIN_FUZZ_REGRESSIONS "/tag-reading/") + QLatin1String(name));
        ASSERT_TRUE(damaged.open(QIODevice::ReadOnly));
        // Only DicomParseError is caught, so a std::out_of_range escaping from DCMTK would fail
        // the test. Both files must give the same message.
        try {
            readTagRecord(damaged.readAll());
            ADD_FAILURE() << "read";
        } catch (const toolkit::DicomParseError &e) {
            EXPECT_EQ(std::string(e.what()), "cannot read the directory record: its Directory Record Type (0004,1430) "
                                             "holds a value of 1030 bytes, more than the 16 of a code string");
        }
    }
}

TEST(TagReaderTest, radiopharmaceutical_fields_come_from_the_first_item_only) {
    DicomFixture pt;
    // Keys hold the group in the upper 16 bits and the element in the lower, so 0x00181074 is
    // (0018,1074). The second item carries a different time and a dose of 1, which would show up
    // if a later item replaced the first.
    pt.set(0x0008, 0x0060, "PT")
        .addRadiopharmaceuticalItem({{0x00181072, "090000.00"}, {0x00181074, "370000000"},
                                     {0x00181075, "6586.2"}, {0x00181078, "20240101090000"}})
        .addRadiopharmaceuticalItem({{0x00181072, "100000"}, {0x00181074, "1"}});
    const DicomTagRecord r = readTagRecord(pt.bytes());
    EXPECT_EQ(r.RadiopharmaceuticalStartTime, "090000.00");
    EXPECT_EQ(r.RadionuclideTotalDose, 370000000.0);
    EXPECT_EQ(r.RadionuclideHalfLife, 6586.2);
    EXPECT_EQ(r.RadiopharmaceuticalStartDateTime, "20240101090000");

    DicomFixture bare;
    bare.set(0x0008, 0x0060, "PT");
    const DicomTagRecord none = readTagRecord(bare.bytes());
    EXPECT_FALSE(none.RadiopharmaceuticalStartTime || none.RadionuclideTotalDose || none.RadionuclideHalfLife ||
                 none.RadiopharmaceuticalStartDateTime);
}

TEST(TagReaderTest, every_uncompressed_syntax_gives_the_same_record) {
    DicomFixture fixture;
    // 513 is 0x0201, whose two bytes differ: read in the wrong byte order it would be 0x0102, or
    // 258.
    fixture.set(0x0028, 0x0010, "513").set(0x0020, 0x0013, "7").set(0x0008, 0x0060, "MR");
    const QJsonObject reference = readTagRecord(fixture.bytes(Syntax::ExplicitLittle)).toJson();
    EXPECT_EQ(reference.value("Rows").toInt(), 513);
    for (Syntax syntax : {Syntax::ImplicitLittle, Syntax::ExplicitBig, Syntax::Deflated})
        EXPECT_EQ(readTagRecord(fixture.bytes(syntax)).toJson(), reference) << int(syntax);
}

TEST(TagReaderTest, the_study_tree_and_the_image_loader_read_each_tag_alike) {
    // Values as real writers leave them: units after a number, a zero byte before padding
    // junk, a leading plus, a number that is not one.
    DicomFixture odd;
    // Expected readings: PT up to the zero byte, 12 from +12.7, 2.5 from 2.5mm and -3.25 from the
    // first of two values.
    odd.set(0x0008, 0x0060, QByteArray("PT\0XY", 5))
        .set(0x0020, 0x0011, "+12.7 ")
        .set(0x0018, 0x0050, "2.5mm")
        .set(0x0020, 0x1041, " -3.25\\4")
        .set(0x0020, 0x000E, "1.2.3.4 ");
    const QByteArray bytes = odd.bytes();
    const DicomTagRecord record = readTagRecord(bytes);
    auto file = std::make_shared<const toolkit::DicomFile>(toolkit::DicomFile::parse(bytes));
    const toolkit::InstanceMetadata loaded = toolkit::readInstanceMetadata(*file, nullptr);
    EXPECT_EQ(loaded.series.modality, record.Modality);
    EXPECT_EQ(loaded.series.modality, "PT");
    EXPECT_EQ(loaded.series.seriesInstanceUID, record.SeriesInstanceUID);
    // The record's number is optional and floating point; the cast needs a value that is present
    // and not NaN, here 12.
    EXPECT_EQ(loaded.series.seriesNumber, int(*record.SeriesNumber));
    EXPECT_EQ(loaded.plane.sliceThickness, record.SliceThickness);
    EXPECT_EQ(loaded.plane.sliceLocation, record.SliceLocation);
    EXPECT_EQ(loaded.plane.sliceLocation, -3.25);
}

} // namespace
