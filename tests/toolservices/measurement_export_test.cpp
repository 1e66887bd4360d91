// The measurement list written as CSV and as a structured report, from measurements built as
// structs on the synthetic phantom's images.
#include "store/StoreImageAccess.h"
#include "toolkit/annotations/Annotation.h"
#include "toolkit/volume/PlaneImage.h"
#include "toolservices/MeasurementExport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmsr/dsrdoc.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>

using namespace tavorin;

namespace {

// Builds a visible measurement straight from its parts, without a viewport or a tool, so a test
// decides exactly which statistics exist. Points are in image pixels. A remark left out stays
// nullopt, which differs from an empty string.
MeasurementPtr measurement(const QString &tool, const QString &imageId, QVariantMap stats, QList<QPointF> points,
                           std::optional<QString> remark = std::nullopt) {
    auto m = std::make_shared<Measurement>();
    // Counts across all tests in the process, so no two measurements share a uid. The number is
    // padded to twelve digits, 1 giving 000000000001. The value depends on which tests ran before,
    // so compare with m->uid and not with a literal.
    static int counter = 0;
    m->uid = QStringLiteral("0b0f5c1e-63a4-4e8b-9c1a-%1").arg(++counter, 12, 10, QLatin1Char('0'));
    m->annotationData.toolName = tool;
    m->annotationData.referencedImageId = imageId;
    m->annotationData.imagePoints = points;
    m->annotationData.cachedStat = stats;
    m->instanceData.SeriesNumber = 1;
    m->instanceData.InstanceNumber = 2;
    m->visible = true;
    m->remark = remark;
    return m;
}

// Splits a CSV body into rows of fields (quoted fields may hold commas, quotes and line breaks).
QList<QStringList> parseCsv(const QString &text) {
    // Starts with one empty row so that rows.last() is valid from the first character. A field is
    // stored when a comma or a line end follows it, so the text has to end with CRLF or its last
    // field is lost.
    QList<QStringList> rows{{}};
    QString field;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            // Inside quotes a doubled quote stands for one quote character, and the extra ++i
            // steps over the second. A single quote ends the quoted part, after which commas and
            // line ends separate again.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
                field += c, ++i;
            else if (c == '"')
                quoted = false;
            else
                field += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rows.last() << field, field.clear();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            // Only CRLF outside quotes ends a row. A lone CR or LF falls through to the last
            // branch and stays in the field, so a writer with other line ends would show up as a
            // wrong row count.
            rows.last() << field, field.clear(), ++i;
            rows << QStringList();
        } else {
            field += c;
        }
    }
    // The closing CRLF opens one more row that never gets a field; it is dropped so that the row
    // count equals the lines written.
    if (rows.last().isEmpty())
        rows.removeLast();
    return rows;
}

// An image id of frame 2 (from 0) of a multi-frame image.
QString image() { return storeImageId("1.2.3", "1.2.3.4", "1.2.3.4.5", 2); }

// Covers quoting, the difference between a zero and a missing statistic, and agreement between the
// CSV and the panel's numbers.
TEST(MeasurementCsvTest, rows_quote_remarks_and_hold_the_panel_numbers) {
    const QList<MeasurementPtr> list{
        measurement("EllipticalROI", image(),
                    {{"area", 123.456789}, {"areaUnit", "mm²"}, {"mean", -12.345}, {"stdDev", 3.0}, {"min", 0.0},
                     {"max", 40.004}, {"modalityUnit", "HU"}, {"count", 17}},
                    {}, QStringLiteral("left, \"upper\" lobe\n第二行")),
        measurement("Length", image(), {{"length", 23.456}, {"unit", "mm"}}, {}),
        measurement("Angle", image(), {{"angle", 89.999}}, {}, QString()),
        measurement("ArrowAnnotate", image(), {}, {}, QStringLiteral("plain")),
    };
    // A hidden measurement must not get a row. It goes into a copy at the end of the list, so
    // index i of the list still matches byName[i] below.
    auto hidden = measurement("Length", image(), {{"length", 1.0}, {"unit", "mm"}}, {});
    hidden->visible = false;
    const QByteArray bytes = measurementsCsv(QList<MeasurementPtr>(list) << hidden);

    // The UTF-8 byte order mark takes three bytes, which mid(3) removes before parsing; otherwise
    // it would become part of the first column's name.
    ASSERT_TRUE(bytes.startsWith("\xEF\xBB\xBF"));
    EXPECT_TRUE(bytes.endsWith("\r\n"));
    const QList<QStringList> rows = parseCsv(QString::fromUtf8(bytes.mid(3)));
    ASSERT_EQ(rows.size(), 5); // the header and the four listed
    const QStringList columns = measurementCsvColumns();
    EXPECT_EQ(rows[0], columns);
    // Rows keyed by column name, without the header: byName[0] is rows[1]. The checks then do not
    // depend on the order of the columns.
    std::vector<std::map<QString, QString>> byName;
    for (qsizetype r = 1; r < rows.size(); ++r) {
        // Has to stop the test here, because the loop below indexes the row by the number of
        // columns.
        ASSERT_EQ(rows[r].size(), columns.size()) << "row " << r;
        std::map<QString, QString> row;
        for (qsizetype c = 0; c < columns.size(); ++c)
            row[columns[c]] = rows[r][c];
        byName.push_back(row);
    }

    const auto &ellipse = byName[0];
    EXPECT_EQ(ellipse.at("remark"), QStringLiteral("left, \"upper\" lobe\n第二行"));
    EXPECT_EQ(ellipse.at("StudyInstanceUID"), "1.2.3");
    EXPECT_EQ(ellipse.at("SeriesInstanceUID"), "1.2.3.4");
    EXPECT_EQ(ellipse.at("SOPInstanceUID"), "1.2.3.4.5");
    EXPECT_EQ(ellipse.at("frame"), "3"); // the image id's frame 2 counts from 0
    EXPECT_EQ(ellipse.at("tool"), "EllipticalROI");
    EXPECT_EQ(ellipse.at("min"), "0.00"); // zero is a value; the panel leaves it out
    // A statistic the tool does not have leaves its field empty, and the unit next to it is empty
    // as well.
    EXPECT_EQ(ellipse.at("length"), "");
    EXPECT_EQ(ellipse.at("lengthUnit"), "");
    EXPECT_EQ(ellipse.at("value"), "");
    EXPECT_EQ(ellipse.at("angleUnit"), "");
    EXPECT_EQ(byName[1].at("lengthUnit"), "mm");
    EXPECT_EQ(byName[1].at("remark"), "");
    // 89.999 rounds to 90.00 at two decimals. The statistics carry no unit for an angle; the
    // export adds "deg" itself, and leaves the unit empty for the ellipse, which has no angle.
    EXPECT_EQ(byName[2].at("angle"), "90.00");
    EXPECT_EQ(byName[2].at("angleUnit"), "deg");
    for (const char *empty : {"area", "mean", "modalityUnit", "angle", "length"})
        EXPECT_EQ(byName[3].at(empty), "") << empty;

    // Every number the panel lists is the CSV's, followed by its unit.
    const std::map<QString, QString> panelColumn{{"Length", "length"}, {"Width", "width"}, {"Area", "area"},
                                                 {"Mean", "mean"},     {"Max", "max"},     {"Min", "min"},
                                                 {"Std Dev", "stdDev"}, {"Angle", "angle"}};
    // Counts the comparisons so that the loop cannot pass by skipping every row, for example after
    // the panel's keys are renamed.
    int compared = 0;
    for (qsizetype i = 0; i < list.size(); ++i)
        for (const KeyLabel &row : list[i]->keyLabels()) {
            const auto column = panelColumn.find(row.key);
            if (column == panelColumn.end())
                continue;
            const QString value = byName[i].at(column->second);
            EXPECT_FALSE(value.isEmpty()) << row.key.toStdString();
            // The label is the number followed by its unit, so its start has to be the CSV field.
            // The area 123.456789, for instance, is 123.46 in both.
            EXPECT_TRUE(row.label.startsWith(value)) << row.label.toStdString() << " vs " << value.toStdString();
            ++compared;
        }
    EXPECT_EQ(compared, 6); // area, mean, max, stdDev; length; angle; none for the arrow
}

// Text that a spreadsheet would evaluate gets a leading apostrophe, while plain negative numbers
// are written without one.
TEST(MeasurementCsvTest, text_a_spreadsheet_would_run_is_written_as_a_value_and_numbers_stay_numbers) {
    // The blanks in front of a sign do not hide it, and they are kept behind the apostrophe; a
    // leading tab or CR is dropped first. "-12.50" passes as a number but "-1e5" does not, so the
    // accepted form is plain decimal. In "a\x01" "b" the literal is split because \x takes all hex
    // digits that follow and would swallow the b.
    const struct {
        const char *remark;
        const char *written; // the remark field as a CSV reader reads it back
    } cases[] = {
        {"=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"},
        {"+1", "'+1"},
        {"-x", "'-x"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\t=1", "'=1"},             // the tab is dropped, the formula still neutralised
        {"\r=1", "'=1"},
        {"  =1+1", "'  =1+1"},        // a reader that trims blanks would see the formula
        {"\n=1", "'\n=1"},
        {"-12.50", "-12.50"},         // a plain number, typed as one
        {"-1e5", "'-1e5"},
        {"a\x01" "b\x1B[31mc\x7F", "ab[31mc"}, // control characters dropped
        {"a\u009B" "31mb\u0085c", "a31mbc"}, // C1 ones too
        {"\u0085=1", "'=1"},
        {"＝1+1", "'＝1+1"},          // full-width signs, which Japanese and Chinese spreadsheets read as ASCII
        {"\u3000＋A1", "'\u3000＋A1"},
        {"\u00A0-x", "'\u00A0-x"},     // a no-break space is a blank
        {"first line\r\nsecond, \"quoted\"", "first line\nsecond, \"quoted\""},
        {"1+1=2", "1+1=2"},           // only a leading sign makes a formula
        {"右肺 @ 3 cm", "右肺 @ 3 cm"},
    };
    // One measurement per case, in table order, so case i is row i + 1 after the header. The
    // negative statistics go along to show that the export's own numbers get no apostrophe.
    QList<MeasurementPtr> list;
    for (const auto &c : cases)
        list << measurement("EllipticalROI", image(), {{"mean", -12.5}, {"min", -1000.0}, {"modalityUnit", "HU"}}, {},
                            QString::fromUtf8(c.remark));
    // UIDs of imported files are outside text too.
    list << measurement("Length", storeImageId("=1+2", "@1.2", "-1.2.3", 0),
                        {{"length", 3.0}, {"unit", "mm"}}, {}, QStringLiteral("uids"));
    const QByteArray bytes = measurementsCsv(list);
    for (const char control : QByteArray("\x01\x1B\x7F\t"))
        EXPECT_FALSE(bytes.contains(control)) << int(control);
    const QList<QStringList> rows = parseCsv(QString::fromUtf8(bytes.mid(3)));
    // The two extra rows are the header and the measurement with the odd UIDs at the end.
    ASSERT_EQ(rows.size(), qsizetype(std::size(cases)) + 2);
    const QStringList columns = measurementCsvColumns();
    // Looks the column up by name. QList::value gives an empty string for an index out of range,
    // so a misspelt name fails the comparison instead of crashing.
    const auto field = [&](qsizetype row, const char *column) { return rows[row].value(columns.indexOf(column)); };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].remark);
        EXPECT_EQ(field(qsizetype(i) + 1, "remark"), QString::fromUtf8(cases[i].written));
        EXPECT_EQ(field(qsizetype(i) + 1, "mean"), "-12.50");
        EXPECT_EQ(field(qsizetype(i) + 1, "min"), "-1000.00");
    }
    // The UID measurement was appended last, so its row is the last one.
    const qsizetype uids = rows.size() - 1;
    EXPECT_EQ(field(uids, "StudyInstanceUID"), "'=1+2");
    EXPECT_EQ(field(uids, "SeriesInstanceUID"), "'@1.2");
    EXPECT_EQ(field(uids, "SOPInstanceUID"), "'-1.2.3");
    // No field of any row starts a formula.
    for (const QStringList &row : rows)
        for (const QString &f : row) {
            // trimmed() also removes line breaks, no-break spaces and the full-width space, so a
            // sign behind such blanks is found. A field that was given an apostrophe starts with
            // that and is passed over. What is left must be a number such as -12.50 or -1000.00.
            const QString start = f.trimmed();
            if (!start.isEmpty() && QStringLiteral("=+-@＝＋－＠").contains(start.front()))
                EXPECT_TRUE(QRegularExpression("^-[0-9]+\\.[0-9]+$").match(f).hasMatch()) << f.toStdString();
        }
}

// ---- The structured report ----

class MeasurementSrTest : public ::testing::Test {
protected:
    // Runs the phantom once for the whole suite, as its files are only read afterwards. Failed
    // ASSERTs in the helpers leave just the helper, not this function, so tests check that the
    // image ids they need are there.
    static void SetUpTestSuite() {
        files = new QTemporaryDir;
        // Two studies of the phantom's patient: CT and PT of one, CT of the other.
        runPhantom({"--out", files->filePath("a"), "--ct-size", "64", "--ct-slices", "2", "--pt-size", "32",
                    "--pt-slices", "1"});
        // The patient ID is the one the first study carries. A report refuses measurements of
        // different patients, so without it the two studies could not go into one list.
        runPhantom({"--out", files->filePath("b"), "--study-uid", "2.25.77", "--patient-id", "PHANTOM-14884", "--ct-size", "32", "--ct-slices", "1",
                    "--pt-slices", "0"});
        // Entries are read in name order, which fixes the image that imageOf keeps for each
        // modality and study.
        for (const QString &folder : {QStringLiteral("a"), QStringLiteral("b")})
            for (const QString &name : QDir(files->filePath(folder)).entryList({"*.dcm"}, QDir::Files, QDir::Name))
                read(files->filePath(folder + "/" + name));
    }
    // Deleting the QTemporaryDir removes the folder from disk. The bytes in stored are copies in
    // memory and do not depend on it.
    static void TearDownTestSuite() {
        delete files;
        files = nullptr;
    }
    // TAVORIN_PHANTOM is a macro holding the program's path. A run that takes over 60 seconds or
    // exits with another code than 0 is a failure.
    static void runPhantom(const QStringList &args) {
        QProcess phantom;
        phantom.start(QStringLiteral(TAVORIN_PHANTOM), args);
        ASSERT_TRUE(phantom.waitForFinished(60000));
        ASSERT_EQ(phantom.exitCode(), 0);
    }
    // Keeps the file by SOP Instance UID and its image id (frame 0) by modality and study.
    static void read(const QString &path) {
        // The file is read twice: as raw bytes, the form measurementsSr takes, and through DCMTK
        // for its identifiers.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        DcmFileFormat format;
        ASSERT_TRUE(format.loadFile(path.toLocal8Bit().constData()).good());
        OFString study, series, sop, modality;
        DcmDataset &ds = *format.getDataset();
        ds.findAndGetOFString(DCM_StudyInstanceUID, study);
        ds.findAndGetOFString(DCM_SeriesInstanceUID, series);
        ds.findAndGetOFString(DCM_SOPInstanceUID, sop);
        ds.findAndGetOFString(DCM_Modality, modality);
        stored.insert(QString::fromLatin1(sop.c_str()), bytes);
        // Gives keys such as "CT@14884". The CT of the first study has two slices; both go into
        // stored, but only the first one read becomes the image for the key.
        const QString key = QString::fromLatin1(modality.c_str()) + "@" + QString::fromLatin1(study.c_str());
        if (!imageOf.contains(key))
            imageOf.insert(key, storeImageId(study.c_str(), series.c_str(), sop.c_str(), 0));
    }

    static inline QTemporaryDir *files = nullptr;
    // SOP Instance UID to file bytes, shared by all tests of the suite. A test that needs other
    // contents changes a copy, never this map.
    static inline QHash<QString, QByteArray> stored;
    // Modality and study, as in "PT@14884", to the image id of one stored image.
    static inline QHash<QString, QString> imageOf;
};

// One measurement of each tool, with the values the SR must hold (concept code, unit code).
struct Expected {
    QString tool;
    // In the order of the report, as the lists are compared element by element. Empty for a tool
    // without numbers.
    QList<std::pair<QString, QString>> values; // concept code value, UCUM code
    // The shape of the group's first region; further regions are not compared with it.
    DSRTypes::E_GraphicType graphic;
};

// Writes ten measurements into one report, reads it back with DCMTK and walks its tree group by
// group against the expected table.
TEST_F(MeasurementSrTest, every_tool_becomes_a_measurement_group_that_reads_back) {
    const QString ct = imageOf.value("CT@14884"), pt = imageOf.value("PT@14884"), other = imageOf.value("CT@2.25.77");
    ASSERT_FALSE(ct.isEmpty());
    ASSERT_FALSE(pt.isEmpty());
    const QVariantMap roi{{"area", 201.06}, {"areaUnit", "mm²"}, {"mean", 40.5}, {"stdDev", 2.25}, {"min", -3.0},
                          {"max", 51.0}, {"modalityUnit", "HU"}};
    // A circle has the statistics of the other regions and a radius, so six values are expected
    // where the ellipse has five.
    QVariantMap circle = roi;
    circle.insert("radius", 8.0);
    circle.insert("radiusUnit", "mm");
    // Runs parallel to the expected table below: entry i here must become group i there, so add to
    // both at the same place.
    const QList<MeasurementPtr> list{
        measurement("Length", ct, {{"length", 23.456789}, {"unit", "mm"}}, {{10.5, 10.5}, {20.5, 30.5}}, "肝, \"右叶\""),
        measurement("Bidirectional", ct, {{"length", 20.0}, {"width", 10.0}, {"unit", "mm"}},
                    {{10, 20}, {30, 20}, {20, 15}, {20, 25}}),
        measurement("EllipticalROI", ct, roi, {{10, 10}, {30, 20}}),
        measurement("RectangleROI", ct, roi, {{5, 5}, {15, 25}}),
        measurement("CircleROI", ct, circle, {{32, 32}, {40, 32}}),
        measurement("PlanarFreehandROI", ct, roi, {{5, 5}, {20, 5}, {20, 20}, {5, 20}}),
        measurement("Probe", pt, {{"value", 2.5}, {"modalityUnit", "SUV"}, {"column", 3}, {"row", 4}}, {{3.5, 4.5}}),
        measurement("Angle", ct, {{"angle", 90.0}}, {{0, 0}, {10, 0}, {10, 10}}),
        measurement("CobbAngle", ct, {{"angle", 30.0}}, {{0, 0}, {10, 0}, {0, 5}, {10, 10}}),
        measurement("ArrowAnnotate", other, {}, {{7.5, 8.5}, {20, 20}}, QStringLiteral("look here")),
    };
    // Units are checked as UCUM codes, not as the text of the statistics: "mm²" becomes mm2, "HU"
    // becomes [hnsf'U] and "SUV" becomes {SUVbw}g/ml.
    const QList<Expected> expected{
        {"Length", {{"410668003", "mm"}}, DSRTypes::GT_Polyline},
        {"Bidirectional", {{"103339001", "mm"}, {"103340004", "mm"}}, DSRTypes::GT_Polyline},
        {"EllipticalROI",
         {{"42798000", "mm2"}, {"373098007", "[hnsf'U]"}, {"386136009", "[hnsf'U]"}, {"255605001", "[hnsf'U]"},
          {"56851009", "[hnsf'U]"}},
         DSRTypes::GT_Ellipse},
        {"RectangleROI", {{"42798000", "mm2"}, {"373098007", "[hnsf'U]"}, {"386136009", "[hnsf'U]"}, {"255605001", "[hnsf'U]"}, {"56851009", "[hnsf'U]"}},
         DSRTypes::GT_Polyline},
        {"CircleROI",
         {{"131190003", "mm"}, {"42798000", "mm2"}, {"373098007", "[hnsf'U]"}, {"386136009", "[hnsf'U]"},
          {"255605001", "[hnsf'U]"}, {"56851009", "[hnsf'U]"}},
         DSRTypes::GT_Polyline /* the radius */},
        {"PlanarFreehandROI", {{"42798000", "mm2"}, {"373098007", "[hnsf'U]"}, {"386136009", "[hnsf'U]"}, {"255605001", "[hnsf'U]"}, {"56851009", "[hnsf'U]"}},
         DSRTypes::GT_Polyline},
        {"Probe", {{"126401", "{SUVbw}g/ml"}}, DSRTypes::GT_Point},
        {"Angle", {{"110859", "deg"}}, DSRTypes::GT_Polyline},
        {"CobbAngle", {{"285285000", "deg"}}, DSRTypes::GT_Polyline},
        {"ArrowAnnotate", {}, DSRTypes::GT_Point},
    };
    const QByteArray bytes = measurementsSr(list, stored);
    QTemporaryDir out;
    const QString path = out.filePath("report.dcm");
    // Goes through a real file, as both DCMTK's loader and the dsrdump process further down read
    // from the path.
    writeExportFile(path, bytes);

    DcmFileFormat format;
    ASSERT_TRUE(format.loadFile(path.toLocal8Bit().constData()).good());
    DSRDocument document;
    ASSERT_TRUE(document.read(*format.getDataset()).good());
    EXPECT_EQ(document.getDocumentType(), DSRTypes::DT_Comprehensive3DSR);
    OFString patient, study;
    document.getPatientID(patient);
    document.getStudyInstanceUID(study);
    EXPECT_EQ(patient, "PHANTOM-14884");
    EXPECT_EQ(study, "14884"); // nine of ten measurements are on it

    // The groups, in list order: values with units and full precision, regions on the image.
    DSRDocumentTree &tree = document.getTree();
    // Searches from the top of the tree and leaves the cursor on the first group. The result is
    // its node ID, or 0 if there is none.
    size_t group = tree.gotoNamedNode(DSRCodedEntryValue("125007", "DCM", "Measurement Group"));
    for (qsizetype i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(expected[i].tool.toStdString());
        ASSERT_NE(group, 0u);
        const QString sop = parseStoreImageId(list[i]->imageId()).SopInstanceUID;
        QList<std::pair<QString, QString>> values;
        QList<DSRTypes::E_GraphicType> graphics;
        QString remark, finding;
        std::optional<double> firstValue;
        // The tree has a single cursor, and everything below moves it. Each descent therefore has
        // to return to the node it began from, or the next gotoNext would continue among the wrong
        // siblings.
        ASSERT_TRUE(tree.goDown());
        do {
            DSRContentItem &item = tree.getCurrentContentItem();
            if (item.getValueType() == DSRTypes::VT_Num) {
                const DSRNumericMeasurementValue *num = item.getNumericValuePtr();
                values.append(std::pair<QString, QString>(item.getConceptName().getCodeValue().c_str(),
                                                          num->getMeasurementUnit().getCodeValue().c_str()));
                // Takes the floating-point form stored beside the decimal string, and keeps that
                // of the first number that has one.
                Float64 fd = 0;
                if (!firstValue && num->getFloatingPointRepresentation(fd).good())
                    firstValue = fd;
            } else if (item.getValueType() == DSRTypes::VT_Text) {
                // A later text item replaces an earlier one, so the group's last text is what gets
                // compared with the remark.
                remark = QString::fromUtf8(item.getStringValue().c_str());
            } else if (item.getValueType() == DSRTypes::VT_Code &&
                       item.getConceptName().getCodeValue() == "121071") {
                finding = item.getCodeValuePtr()->getCodeMeaning().c_str();
            }
            // Regions normally hang below the numbers. A group without numbers, such as the
            // arrow's, has its region below a coded item, so coded items are searched as long as
            // no number has been met.
            if (item.getValueType() == DSRTypes::VT_Num || (item.getValueType() == DSRTypes::VT_Code && values.isEmpty())) {
                // Kept so that the cursor can come back here once the children have been walked.
                // When there are none, goDown fails, the cursor stays and the loop does not run.
                const size_t owner = tree.getNodeID();
                for (bool child = tree.goDown(); child; child = tree.gotoNext()) {
                    DSRContentItem &scoord = tree.getCurrentContentItem();
                    if (scoord.getValueType() != DSRTypes::VT_SCoord)
                        continue;
                    EXPECT_EQ(scoord.getRelationshipType(), DSRTypes::RT_inferredFrom);
                    graphics << scoord.getSpatialCoordinatesPtr()->getGraphicType();
                    // The image reference is a child of the region, so the region's ID is needed
                    // to return before moving on to the next one.
                    const size_t region = tree.getNodeID();
                    ASSERT_TRUE(tree.goDown());
                    const DSRImageReferenceValue *image = tree.getCurrentContentItem().getImageReferencePtr();
                    ASSERT_NE(image, nullptr);
                    EXPECT_EQ(QString::fromLatin1(image->getSOPInstanceUID().c_str()), sop);
                    EXPECT_TRUE(image->getFrameList().isEmpty()); // single-frame images
                    tree.gotoNode(region);
                }
                // Back to the number or code; without this the outer gotoNext would look for
                // siblings of the region.
                tree.gotoNode(owner);
            }
        } while (tree.gotoNext());
        EXPECT_EQ(values, expected[i].values);
        EXPECT_FALSE(finding.isEmpty());
        // Must stop the test when there is no region, because first() on an empty list is not
        // allowed.
        ASSERT_FALSE(graphics.isEmpty());
        EXPECT_EQ(graphics.first(), expected[i].graphic);
        if (list[i]->remark) {
            EXPECT_EQ(remark, *list[i]->remark);
        }
        // The first length has six decimals. Two would be enough for the panel, but the report has
        // to keep the full value.
        if (i == 0) {
            ASSERT_TRUE(firstValue.has_value());
            EXPECT_DOUBLE_EQ(*firstValue, 23.456789);
        }
        if (expected[i].tool == "CobbAngle") {
            EXPECT_EQ(graphics.size(), 2); // one line each
        }
        // gotoNextNamedNode goes on from the cursor, which is still among the group's children.
        // OFFalse keeps the search from descending into the group again.
        tree.gotoNode(group);
        group = tree.gotoNextNamedNode(DSRCodedEntryValue("125007", "DCM", "Measurement Group"), OFFalse);
    }
    // No group may be left after the last measurement.
    EXPECT_EQ(group, 0u);
    // Evidence counts images, not measurements: nine measurements lie on just two images of the
    // report's own study, one CT and one PT.
    EXPECT_EQ(document.getCurrentRequestedProcedureEvidence().getNumberOfInstances(), 2u);
    EXPECT_EQ(document.getPertinentOtherEvidence().getNumberOfInstances(), 1u); // the other study's image

    const QString dsrdump = QStandardPaths::findExecutable("dsrdump");
    // GTEST_SKIP returns from the test, so this stays last: the DCMTK checks above have run even
    // where the program is missing.
    if (dsrdump.isEmpty())
        GTEST_SKIP() << "dsrdump is not installed";
    QProcess dump;
    dump.start(dsrdump, {"-Ee", "-Ec", path});
    ASSERT_TRUE(dump.waitForFinished(30000));
    // Both streams are joined, so an error is found on whichever it was printed, and the whole
    // text can serve as the failure message.
    const QString output = QString::fromUtf8(dump.readAllStandardOutput() + dump.readAllStandardError());
    EXPECT_EQ(dump.exitCode(), 0) << output.toStdString();
    EXPECT_FALSE(output.contains(QLatin1String("E: "))) << output.toStdString();
    EXPECT_TRUE(output.contains(QLatin1String("[hnsf'U]")));
}

// The output of a tool that reads DICOM files, or none when it is not installed.
std::optional<QString> runTool(const char *name, const QStringList &args) {
    // An empty optional means the program is not installed, which leaves it to the caller whether
    // that is a failure or can be passed over.
    const QString program = QStandardPaths::findExecutable(QLatin1String(name));
    if (program.isEmpty())
        return std::nullopt;
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(60000))
        return QStringLiteral("%1 did not finish").arg(name);
    // A non-zero exit code is added as a line starting with "E: ", the mark the dsrdump check
    // searches for, so one search covers both.
    return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()) +
           (p.exitCode() == 0 ? QString() : QStringLiteral("\nE: exit code %1").arg(p.exitCode()));
}

// In explicit VR an FL element has a 16-bit length, at most 65535 bytes. At eight bytes a point
// that is room for 8191 points, the closing one included, which bounds what an outline may hold.
TEST_F(MeasurementSrTest, an_outline_at_the_point_limit_keeps_graphic_data_readable_and_a_longer_one_is_thinned) {
    const QString ct = imageOf.value("CT@14884");
    // A circle of radius 20 around the centre of the 64-pixel CT, so it stays inside the image.
    // The first point is not repeated at the end; the export closes the outline.
    const auto circle = [](qsizetype n) {
        QList<QPointF> points;
        for (qsizetype i = 0; i < n; ++i) {
            const double angle = 2 * M_PI * double(i) / double(n);
            points << QPointF(32 + 20 * std::cos(angle), 32 + 20 * std::sin(angle));
        }
        return points;
    };
    // Two numbers, area and mean. Each gets its own copy of the outline, so two measurements give
    // four GraphicData elements.
    const QVariantMap roi{{"area", 1256.0}, {"areaUnit", "mm²"}, {"mean", -12.5}, {"modalityUnit", "HU"}};
    const QList<MeasurementPtr> list{
        measurement("PlanarFreehandROI", ct, roi, circle(toolkit::kMaxAnnotationPoints)),
        measurement("PlanarFreehandROI", ct, roi, circle(3 * toolkit::kMaxAnnotationPoints)),
    };
    QTemporaryDir out;
    const QString path = out.filePath("outline.dcm");
    writeExportFile(path, measurementsSr(list, stored));

    // Every GraphicData is FL with its 16-bit length: no element fell back to UN.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // The tag (0070,0022) in little-endian order. The length 4 is passed because the bytes contain
    // zeros, at which a plain C string would end.
    const QByteArray tag("\x70\x00\x22\x00", 4);
    QList<int> pointCounts;
    // After the four tag bytes come two for the VR and two for the length, hence the offsets 4, 6
    // and 7.
    for (qsizetype at = bytes.indexOf(tag); at >= 0; at = bytes.indexOf(tag, at + 4)) {
        ASSERT_EQ(bytes.mid(at + 4, 2), "FL") << "GraphicData at byte " << at;
        // Low byte first, so 10 00 means 16 bytes, or two points. The quint8 casts matter: a plain
        // char above 0x7F may be negative and would give a wrong length.
        pointCounts << quint8(bytes[at + 6]) + 256 * quint8(bytes[at + 7]);
    }
    // Two values of four bytes a point; the outline closes with its first point again. Each
    // outline is the region of its area and of its mean.
    for (int &count : pointCounts)
        count /= 8;
    const int closedLimit = int(toolkit::kMaxAnnotationPoints) + 1;
    // Stops the test before the fixed indexes below are used.
    ASSERT_EQ(pointCounts.size(), 4);
    EXPECT_EQ(pointCounts[0], closedLimit);
    EXPECT_EQ(pointCounts[1], closedLimit);
    // The longer outline, traced a twentieth of a pixel apart, keeps a point every quarter pixel.
    EXPECT_EQ(pointCounts[2], pointCounts[3]);
    // The circle is 2π · 20, about 126 pixels round. A point every quarter pixel makes about 500,
    // so 400 is a floor with some room, and the limit stays the ceiling.
    EXPECT_GT(pointCounts[2], 400);
    EXPECT_LE(pointCounts[2], closedLimit);

    // Here a missing dsrdump is a failure, while dciodvfy below is used only if it is installed.
    if (const auto dump = runTool("dsrdump", {"-Ee", "-Ec", path})) {
        EXPECT_FALSE(dump->contains(QLatin1String("E: "))) << dump->left(2000).toStdString();
    } else {
        ADD_FAILURE() << "dsrdump is not installed";
    }
    // dciodvfy finds no error but for the phantom's own UID root "14884".
    if (const auto verified = runTool("dciodvfy", {path})) {
        for (const QString &line : verified->split(QLatin1Char('\n')))
            if (line.startsWith(QLatin1String("Error")) && !line.contains(QLatin1String("UID - \"14884")))
                ADD_FAILURE() << line.toStdString();
    }
}

// Writes an exported SR as the export does and reads it back with DCMTK.
void readBack(const QByteArray &bytes, DSRDocument &document) {
    // Uses ASSERTs and so returns void with the document as an output argument. A failure ends
    // just this helper; callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    QTemporaryDir dir;
    writeExportFile(dir.filePath("r.dcm"), bytes);
    DcmFileFormat format;
    ASSERT_TRUE(format.loadFile(dir.filePath("r.dcm").toLocal8Bit().constData()).good());
    ASSERT_TRUE(document.read(*format.getDataset()).good());
}

// Frames count from 0 in an image id and from 1 in the report, so frame 1 of a two-frame image has
// to be written as 2.
TEST(MeasurementSrFrameTest, a_region_on_a_multi_frame_image_names_its_frame) {
    const QString path = QStringLiteral("/usr/lib/python3/dist-packages/pydicom/data/test_files/SC_rgb_rle_2frame.dcm");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        GTEST_SKIP() << "pydicom's test files are not installed";
    DcmFileFormat format;
    ASSERT_TRUE(format.loadFile(path.toLocal8Bit().constData()).good());
    OFString study, series, sop;
    format.getDataset()->findAndGetOFString(DCM_StudyInstanceUID, study);
    format.getDataset()->findAndGetOFString(DCM_SeriesInstanceUID, series);
    format.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, sop);
    const QList<MeasurementPtr> list{measurement("Probe", storeImageId(study.c_str(), series.c_str(), sop.c_str(), 1),
                                                 {{"value", 128.0}, {"modalityUnit", "raw"}}, {{50.5, 60.5}})};
    // DCMTK loaded the image by its path, so this QFile has not been read yet and readAll returns
    // the whole file.
    const QByteArray bytes = measurementsSr(list, {{QString::fromLatin1(sop.c_str()), file.readAll()}});

    DSRDocument document;
    ASSERT_NO_FATAL_FAILURE(readBack(bytes, document));
    DSRDocumentTree &tree = document.getTree();
    // A value in raw units has no unit of its own: it is written under the concept Quantity with
    // the unit code "1".
    ASSERT_NE(tree.gotoNamedNode(DSRCodedEntryValue("246205007", "SCT", "Quantity")), 0u); // a raw value
    EXPECT_EQ(tree.getCurrentContentItem().getNumericValuePtr()->getMeasurementUnit().getCodeValue(), "1");
    ASSERT_TRUE(tree.goDown()); // the region
    EXPECT_EQ(tree.getCurrentContentItem().getSpatialCoordinatesPtr()->getGraphicType(), DSRTypes::GT_Point);
    ASSERT_TRUE(tree.goDown()); // its image
    const DSRImageReferenceValue *image = tree.getCurrentContentItem().getImageReferencePtr();
    ASSERT_NE(image, nullptr);
    const DSRImageFrameList &frames = image->getFrameList();
    ASSERT_EQ(frames.getNumberOfItems(), 1u);
    EXPECT_EQ(frames.getItem(1), 2); // the image id's frame 1 counts from 0
}

// Builds a second patient's image, then checks what is left out quietly, what is refused and which
// words the refusal contains.
TEST_F(MeasurementSrTest, refusals_name_their_reason_and_latin_1_names_are_read) {
    const QString ct = imageOf.value("CT@14884");
    // A second patient: the phantom's CT with another patient ID.
    DcmFileFormat other;
    QByteArray otherBytes;
    {
        // The copy goes through temporary files because DCMTK loads and saves by path here.
        const QByteArray bytes = stored.value(parseStoreImageId(ct).SopInstanceUID);
        QTemporaryDir dir;
        QFile in(dir.filePath("in.dcm"));
        ASSERT_TRUE(in.open(QIODevice::WriteOnly));
        in.write(bytes);
        // Closing writes out what QFile still buffers, so that DCMTK finds the complete file.
        in.close();
        ASSERT_TRUE(other.loadFile(in.fileName().toLocal8Bit().constData()).good());
        other.getDataset()->putAndInsertString(DCM_PatientID, "SOMEONE-ELSE");
        // Latin-1 text that its declared character set does not allow: read as Latin-1.
        other.getDataset()->findAndDeleteElement(DCM_SpecificCharacterSet);
        // With the character set element deleted, only ASCII is allowed, and the bytes FC and F6
        // lie outside it. They are ü and ö in Latin-1.
        other.getDataset()->putAndInsertString(DCM_PatientName, "M\xFCller^J\xF6rg");
        // A new UID keeps the copy apart from the original in the map, where it is inserted under
        // the same "9.9.9".
        other.getDataset()->putAndInsertString(DCM_SOPInstanceUID, "9.9.9");
        ASSERT_TRUE(other.saveFile(dir.filePath("out.dcm").toLocal8Bit().constData(), EXS_LittleEndianExplicit).good());
        QFile out(dir.filePath("out.dcm"));
        ASSERT_TRUE(out.open(QIODevice::ReadOnly));
        otherBytes = out.readAll();
    }
    // A copy, as stored is shared with the other tests of the suite.
    QHash<QString, QByteArray> files = stored;
    files.insert("9.9.9", otherBytes);
    const auto length = [](const QString &imageId) {
        return measurement("Length", imageId, {{"length", 1.0}, {"unit", "mm"}}, {{0, 0}, {1, 0}});
    };
    auto hidden = length(ct);
    hidden->visible = false;
    // The plane's contents do not matter; the grid is there to build an image id of the kind that
    // MPR planes have.
    toolkit::PlaneGrid grid;
    grid.columns = grid.rows = 4;
    const QString plane = toolkit::planeImageId(QStringLiteral("streamingImageVolume:1.2"), grid);
    // A measurement on an MPR plane is left out of the report; the others are written.
    EXPECT_EQ(measuredInstances({length(plane), length(ct)}), QStringList{parseStoreImageId(ct).SopInstanceUID});
    // A plane beside a stored image is passed over, but a list of nothing but planes is refused,
    // as the last case below shows.
    EXPECT_NO_THROW(measurementsSr({length(plane), length(ct)}, files));
    // The message is a fragment that the error has to contain. For an image that is not in the
    // store, that is its UID, so the user can tell which one it was.
    const struct {
        const char *what;
        QList<MeasurementPtr> list;
        const char *message;
    } cases[] = {
        {"two patients", {length(ct), length(storeImageId("14884", "14884.1", "9.9.9", 0))}, "different patients"},
        {"nothing listed", {hidden}, "no listed measurements"},
        {"only images not in the store", {length(storeImageId("1", "1.1", "1.1.404", 0))}, "1.1.404"},
        {"an image id of no stored image", {length("wadouri:http://example/x.dcm")}, "not a stored image"},
        {"only planes cut from a volume", {length(plane)}, "MPR planes"},
    };
    {
        // On its own the second patient is accepted, so the refusal below comes from mixing
        // patients. The name is read back as UTF-8, whatever bytes the image held.
        const QByteArray bytes = measurementsSr({length(storeImageId("14884", "14884.1", "9.9.9", 0))}, files);
        DcmFileFormat written;
        QTemporaryDir dir;
        writeExportFile(dir.filePath("r.dcm"), bytes);
        ASSERT_TRUE(written.loadFile(dir.filePath("r.dcm").toLocal8Bit().constData()).good());
        OFString name;
        written.getDataset()->findAndGetOFString(DCM_PatientName, name);
        EXPECT_EQ(QString::fromUtf8(name.c_str()), QStringLiteral("Müller^Jörg"));
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        try {
            measurementsSr(c.list, files);
            ADD_FAILURE() << "accepted";
        } catch (const MeasurementExportError &e) {
            EXPECT_TRUE(e.message().contains(QLatin1String(c.message))) << e.message().toStdString();
        }
    }
}

// A long list (the regions are added group by group, without a search from the top of the
// tree): every group holds its own value with its own region, in list order.
TEST_F(MeasurementSrTest, four_thousand_measurements_read_back_each_with_its_region) {
    const QString ct = imageOf.value("CT@14884");
    const QString sop = parseStoreImageId(ct).SopInstanceUID;
    QList<MeasurementPtr> list;
    // The length and the x coordinate both follow from the index, so a value or region in the
    // wrong group is noticed. Index 125, for example, has length 126 and x = 5.
    for (int i = 0; i < 4000; ++i)
        list << measurement("Length", ct, {{"length", 1.0 + i}, {"unit", "mm"}}, {{double(i % 60), 1}, {2, 3}});
    DSRDocument document;
    ASSERT_NO_FATAL_FAILURE(readBack(measurementsSr(list, stored), document));
    DSRDocumentTree &tree = document.getTree();
    size_t group = tree.gotoNamedNode(DSRCodedEntryValue("125007", "DCM", "Measurement Group"));
    int groups = 0;
    for (; group != 0; ++groups) {
        // Ends the walk if there are more groups than measurements; the comparison after the loop
        // catches too few.
        ASSERT_LT(groups, list.size());
        int values = 0;
        ASSERT_TRUE(tree.goDown());
        do {
            DSRContentItem &item = tree.getCurrentContentItem();
            // In a do-while loop, continue goes to the condition, so the cursor still moves on to
            // the next sibling.
            if (item.getValueType() != DSRTypes::VT_Num)
                continue;
            ++values;
            EXPECT_DOUBLE_EQ(std::stod(item.getNumericValuePtr()->getNumericValue().c_str()), 1.0 + groups);
            ASSERT_TRUE(tree.goDown());
            DSRSpatialCoordinatesValue *region = tree.getCurrentContentItem().getSpatialCoordinatesPtr();
            ASSERT_NE(region, nullptr);
            Float32 x = 0, y = 0;
            // Items of the graphic data list count from 1, so this is the outline's first point,
            // the one that carries i % 60.
            ASSERT_TRUE(region->getGraphicDataList().getItem(1, x, y).good());
            EXPECT_EQ(x, Float32(groups % 60));
            ASSERT_TRUE(tree.goDown());
            const DSRImageReferenceValue *image = tree.getCurrentContentItem().getImageReferencePtr();
            ASSERT_NE(image, nullptr);
            EXPECT_EQ(image->getSOPInstanceUID(), sop.toStdString());
            // Two steps up, from the image to the region and from there to the number, undo the
            // two goDown calls before gotoNext looks for siblings.
            tree.goUp();
            tree.goUp();
        } while (tree.gotoNext());
        EXPECT_EQ(values, 1) << "group " << groups;
        // The cursor is left on the group's last child; the search for the next group has to start
        // from the group itself.
        tree.goUp();
        group = tree.gotoNextNamedNode(DSRCodedEntryValue("125007", "DCM", "Measurement Group"), OFFalse);
    }
    EXPECT_EQ(groups, list.size());
}

// An image whose stored file is gone leaves its measurement out, named, and the others are written.
TEST_F(MeasurementSrTest, a_measurement_on_an_image_whose_file_is_gone_is_left_out_and_named) {
    const QString ct = imageOf.value("CT@14884"), other = imageOf.value("CT@2.25.77");
    // A copy again: removing the file from the shared map would break the tests that run later.
    QHash<QString, QByteArray> files = stored;
    files.remove(parseStoreImageId(other).SopInstanceUID);
    const auto kept = measurement("Length", ct, {{"length", 3.0}, {"unit", "mm"}}, {{0, 0}, {3, 0}});
    const auto gone = measurement("Length", other, {{"length", 4.0}, {"unit", "mm"}}, {{0, 0}, {4, 0}});
    QStringList leftOut;
    // The optional third argument collects one entry for each measurement that was left out. The
    // call succeeds because one measurement remains.
    const QByteArray bytes = measurementsSr({kept, gone}, files, &leftOut);
    ASSERT_EQ(leftOut.size(), 1);
    EXPECT_TRUE(leftOut[0].contains(gone->uid)) << leftOut[0].toStdString();
    EXPECT_TRUE(leftOut[0].contains(parseStoreImageId(other).SopInstanceUID)) << leftOut[0].toStdString();
    DSRDocument document;
    ASSERT_NO_FATAL_FAILURE(readBack(bytes, document));
    DSRDocumentTree &tree = document.getTree();
    // The tracking identifier is the tool's name, a space and the measurement's uid, so collecting
    // these texts shows which measurements were written.
    const DSRCodedEntryValue tracking("112039", "DCM", "Tracking Identifier");
    QStringList tracked;
    for (size_t node = tree.gotoNamedNode(tracking); node != 0; node = tree.gotoNextNamedNode(tracking, OFFalse))
        tracked << QString::fromUtf8(tree.getCurrentContentItem().getStringValue().c_str());
    EXPECT_EQ(tracked, QStringList{"Length " + kept->uid});
}

// The slash in "9.1/9.2" must survive the way into the image id and back, or rows and stored files
// would no longer match. The first four columns are study, series, instance and frame, with frame
// 0 written as 1.
TEST(MeasurementCsvTest, rows_and_measured_instances_name_the_uids_the_image_id_carries) {
    const QString id = storeImageId("8", "8.1", "9.1/9.2", 0);
    const QList<MeasurementPtr> list{measurement("Length", id, {{"length", 1.0}, {"unit", "mm"}}, {})};
    const QList<QStringList> rows = parseCsv(QString::fromUtf8(measurementsCsv(list).mid(3)));
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[1].mid(0, 4), (QStringList{"8", "8.1", "9.1/9.2", "1"}));
    EXPECT_EQ(measuredInstances(list), QStringList{"9.1/9.2"});
}

} // namespace
