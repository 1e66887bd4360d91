// SUV factors against values computed by hand, the reading rules and the provider.
#include "app/Async.h"
#include "displaysets/DisplaySetService.h"
#include "displaysets/PetScalingProvider.h"
#include "displaysets/SuvFactors.h"
#include "imaging/ImagingEngineService.h"
#include "toolkit/loading/ImageCache.h"
#include "store/DicomStore.h"
#include "store/StoreImageAccess.h"
#include "support/DicomFixture.h"
#include "support/TestSupport.h"
#include "toolkit/loading/Image.h"
#include "toolkit/loading/Metadata.h"

#include <gtest/gtest.h>

using namespace tavorin;
using namespace tavorin::test;

namespace {

// F-18 (half-life 6586.2 s), 370 MBq, 70 kg, 1.75 m; the series starts 60 minutes after injection.
SuvInputRecord pet() {
    SuvInputRecord r;
    // The corrections are a backslash-separated list. DECY has to be among them, or no factor is
    // computed.
    r.CorrectedImage = "DECY\\ATTN\\SCAT";
    r.Units = "BQML";
    r.SeriesDate = "20230115";
    r.SeriesTime = "093000";
    r.AcquisitionDate = "20230115";
    // Later than the series start at 09:30, so the series start remains the scan time and the
    // decay runs for 3600 seconds.
    r.AcquisitionTime = "093500.25";
    r.DecayCorrection = "START";
    r.PatientWeight = 70;
    r.PatientSize = 1.75;
    r.PatientSex = "F";
    r.RadionuclideHalfLife = 6586.2;
    r.RadionuclideTotalDose = 370e6;
    r.RadiopharmaceuticalStartTime = "083000";
    return r;
}

// With 3600 seconds at a half-life of 6586.2, about 0.685 of the dose is left, or 2.533e8 Bq.
// 70000 g divided by that is about 0.000276, the body-weight factor; the other factors replace the
// weight by body surface or lean mass.
TEST(SuvFactorsTest, factors_match_the_hand_computed_values) {
    // decay = 1 / (370e6 x 2^(-3600 / 6586.2)); suvbw = 70000 x decay; BSA = 70^0.425 x 175^0.725 x 71.84;
    // James F = (1.07 x 70 - 148 x 0.16) x 1000 = 51220; Janmahasatian F = 9270 x 70 / (8780 + 244 x 22.857) x 1000.
    QList<SuvFactors> f = computeSuvFactors({pet(), pet()});
    ASSERT_EQ(f.size(), 2);
    EXPECT_NEAR(f[0].suvbw, 0.00027633668171764324, 1e-15);
    EXPECT_NEAR(*f[0].suvbsa, 7.2958529852469e-05, 1e-16);
    EXPECT_NEAR(*f[0].suvlbm, 0.00020219949767968123, 1e-15);
    EXPECT_NEAR(*f[0].suvlbmJanma, 0.0001784227589717201, 1e-15);
    // One result per input record, and equal records give exactly equal factors.
    EXPECT_EQ(f[1].suvbw, f[0].suvbw);

    SuvInputRecord male = pet();
    // Only the lean-mass formulas depend on sex. James for a man is (1.10 x 70 - 120 x 0.16) x
    // 1000 = 57800, so the factor is 57800 / 70000 of the body-weight one.
    male.PatientSex = "M";
    f = computeSuvFactors({male});
    EXPECT_NEAR(*f[0].suvlbm, 0.00022817514576113968, 1e-15);      // James M = 57800
    EXPECT_NEAR(*f[0].suvlbmJanma, 0.00022050525426288575, 1e-15); // Janmahasatian M

    // An acquisition earlier than the series start sets the scan time (50 minutes).
    SuvInputRecord early = pet();
    early.AcquisitionTime = "092000";
    // From 08:30 to 09:20 is 3000 seconds. Less decay leaves more activity, so the factor is
    // smaller than with the full hour.
    EXPECT_NEAR(computeSuvFactors({pet(), early})[1].suvbw, 0.00025942679749194823, 1e-15);

    // The injection date-time, when given, wins over the series date with the start time.
    SuvInputRecord dated = pet();
    // Midnight would mean 9.5 hours of decay. Getting the usual factor back proves that this field
    // was passed over.
    dated.RadiopharmaceuticalStartTime = "000000";
    dated.RadiopharmaceuticalStartDateTime = "20230115083000";
    EXPECT_NEAR(computeSuvFactors({dated})[0].suvbw, 0.00027633668171764324, 1e-15);

    SuvInputRecord gml = pet();
    gml.Units = "GML";
    // GML values are already body-weight SUV, so they are multiplied by 1 and the dose and decay
    // play no part in this factor.
    EXPECT_EQ(computeSuvFactors({gml})[0].suvbw, 1);

    // Without a size: body weight only; with a size but no sex: no lean body mass.
    SuvInputRecord noSize = pet();
    noSize.PatientSize.reset();
    f = computeSuvFactors({noSize});
    EXPECT_FALSE(f[0].suvbsa);
    EXPECT_FALSE(f[0].suvlbm);
    SuvInputRecord noSex = pet();
    // An absent sex is accepted and just leaves out the lean-mass factors, whereas an unknown sex
    // such as "O" makes the whole computation fail when a size is given.
    noSex.PatientSex.reset();
    f = computeSuvFactors({noSex});
    EXPECT_TRUE(f[0].suvbsa);
    EXPECT_FALSE(f[0].suvlbm);
    EXPECT_FALSE(f[0].suvlbmJanma);
}

TEST(SuvFactorsTest, each_failure_gives_no_factors) {
    // Most cases spoil both records alike, so they fail for the named reason and not because the
    // records disagree. The series time and acquisition time cases change the second record only:
    // one bad record is enough to refuse the whole series.
    const std::pair<const char *, std::function<void(QList<SuvInputRecord> &)>> cases[] = {
        {"counts", [](auto &r) { r[0].Units = r[1].Units = "CNTS"; }},
        {"no units", [](auto &r) { r[0].Units.reset(), r[1].Units.reset(); }},
        {"no decay correction", [](auto &r) { r[0].CorrectedImage = r[1].CorrectedImage = "ATTN"; }},
        {"series times disagree", [](auto &r) { r[1].SeriesTime = "093001"; }},
        {"unknown sex with a size", [](auto &r) { r[0].PatientSex = r[1].PatientSex = "O"; }},
        {"no weight", [](auto &r) { r[0].PatientWeight = r[1].PatientWeight = 0; }},
        {"no dose", [](auto &r) { r[0].RadionuclideTotalDose.reset(), r[1].RadionuclideTotalDose.reset(); }},
        {"unreadable acquisition time", [](auto &r) { r[1].AcquisitionTime = "9:35"; }},
        {"no injection time", [](auto &r) { r[0].RadiopharmaceuticalStartTime.reset(), r[1].RadiopharmaceuticalStartTime.reset(); }},
        {"scan before injection", [](auto &r) { r[0].RadiopharmaceuticalStartTime = r[1].RadiopharmaceuticalStartTime = "100000"; }},
    };
    for (const auto &[name, spoil] : cases) {
        // Fresh records for each case, so one spoiled value cannot make the next case pass.
        QList<SuvInputRecord> records{pet(), pet()};
        spoil(records);
        EXPECT_THROW(computeSuvFactors(records), SuvError) << name;
    }
}

TEST(SuvFactorsTest, dates_and_times_follow_the_reading_rules) {
    // A time needs two digits per part, and the later parts may be left out. The fraction may have
    // up to six digits or none after the point. Hour 24, minute 60 and second 60 are out of range,
    // and a colon or comma makes the text unreadable.
    const std::pair<const char *, std::optional<double>> times[] = {
        {"08", 8 * 3600.0}, {"0830", 8 * 3600.0 + 1800}, {"083015", 30615.0}, {"083015.5", 30615.5},
        {"083015.123456", 30615.123456}, {"083015.", 30615.0}, {"8", std::nullopt}, {"083", std::nullopt},
        {"2400", std::nullopt}, {"0860", std::nullopt}, {"083060", std::nullopt}, {"083015.1234567", std::nullopt},
        {"083015,5", std::nullopt}, {"08:30", std::nullopt},
    };
    for (const auto &[text, seconds] : times) {
        const std::optional<double> got = readDicomTime(text);
        ASSERT_EQ(got.has_value(), seconds.has_value()) << text;
        if (got) {
            EXPECT_NEAR(*got, *seconds, 1e-9) << text;
        }
    }
    // A date is exactly eight digits and must exist in the calendar: 1900 is not a leap year, 2000
    // is.
    const std::pair<const char *, bool> dates[] = {
        {"20240229", true}, {"20230229", false}, {"19000229", false}, {"20000229", true}, {"2023011", false},
        {"2023-01-15", false}, {"20231301", false},
    };
    for (const auto &[text, valid] : dates)
        EXPECT_EQ(readDicomDate(text).has_value(), valid) << text;
    // Both readers count in seconds on one scale, so they can be subtracted: 08:30 is 8.5 x 3600 =
    // 30600. A date with no time part is not accepted as a date-time.
    EXPECT_EQ(*readDicomDateTime("20230115083000") - *readDicomDate("20230115"), 30600.0);
    EXPECT_FALSE(readDicomDateTime("20230115"));
}

// Stores a PT (or other) instance with the tags of pet() through the real store.
void storeInstance(const QByteArray &series, const QByteArray &sop, const QByteArray &modality, const QByteArray &units) {
    // The study UID is not set here; the image ids in the tests below rely on the default being
    // 1.2.3. Callers vary the modality and the units, the two tags that decide whether a factor
    // can be given.
    DicomFixture f;
    f.set(0x0020, 0x000E, series)
        .set(0x0008, 0x0018, sop)
        .set(0x0008, 0x0060, modality)
        .set(0x0054, 0x1001, units)
        .set(0x0028, 0x0051, "DECY\\ATTN\\SCAT")
        .set(0x0054, 0x1102, "START")
        .set(0x0008, 0x0021, "20230115")
        .set(0x0008, 0x0031, "093000")
        .set(0x0008, 0x0022, "20230115")
        .set(0x0008, 0x0032, "093500.25")
        .set(0x0010, 0x1030, "70")
        .set(0x0010, 0x1020, "1.75")
        .set(0x0010, 0x0040, "F")
        .addRadiopharmaceuticalItem({{0x00181075, "6586.2"}, {0x00181074, "370000000"}, {0x00181072, "083000"}});
    blockOn(DicomStore::shared().addDicomBinary(f.bytes()));
}

TEST(PetScalingProviderTest, answers_pt_images_of_the_tree_and_remembers_them) {
    blockOn(DicomStore::shared().init());
    storeInstance("1.2.3.7", "2.1", "PT", "BQML");
    storeInstance("1.2.3.7", "2.2", "PT", "BQML");
    storeInstance("1.2.3.8", "3.1", "CT", "HU");
    storeInstance("1.2.3.9", "4.1", "PT", "CNTS");
    // The provider looks images up in the tree, so the stored instances must have been read into
    // it first.
    blockOn(DisplaySetService::shared().refreshDataAndWait());

    const QString first = storeImageId("1.2.3", "1.2.3.7", "2.1", 0);
    // An empty std::any means that the provider has no answer, so presence is checked before the
    // cast.
    const std::any answer = PetScalingProvider::get("scalingModule", first);
    ASSERT_TRUE(answer.has_value());
    EXPECT_NEAR(std::any_cast<toolkit::ScalingModule>(answer).suvbw, 0.00027633668171764324, 1e-15);
    // The whole series was computed at once.
    EXPECT_TRUE(PetScalingProvider::dataMap().value(storeImageId("1.2.3", "1.2.3.7", "2.2", 0)).has_value());

    // Three ways to get no answer: another module type, an image that is not PT, and an instance
    // that its series does not have.
    EXPECT_FALSE(PetScalingProvider::get("voiLutModule", first).has_value());
    EXPECT_FALSE(PetScalingProvider::get("scalingModule", storeImageId("1.2.3", "1.2.3.8", "3.1", 0)).has_value());
    EXPECT_FALSE(PetScalingProvider::get("scalingModule", storeImageId("1.2.3", "1.2.3.7", "9.9", 0)).has_value());

    // Capturing starts just before the failing lookup, so the message found can only come from it.
    LogCapture log;
    const QString failing = storeImageId("1.2.3", "1.2.3.9", "4.1", 0);
    EXPECT_FALSE(PetScalingProvider::get("scalingModule", failing).has_value());
    EXPECT_TRUE(log.contains("数据问题,无法计算svu值===>"));
    // The failure is remembered as a key with an empty value, which tells a series that could not
    // be computed from one never asked about. Looking at value() alone would not show the
    // difference.
    EXPECT_TRUE(PetScalingProvider::dataMap().contains(failing));
    EXPECT_FALSE(PetScalingProvider::dataMap().value(failing).has_value());
}

} // namespace

namespace {

TEST(PetScalingProviderTest, pt_images_of_the_tree_load_in_body_weight_suv) {
    blockOn(ImagingEngineService::shared().init());
    blockOn(DicomStore::shared().init());
    storeInstance("1.2.3.7", "2.1", "PT", "BQML");
    blockOn(DisplaySetService::shared().refreshDataAndWait());
    const QString id = storeImageId("1.2.3", "1.2.3.7", "2.1", 0);
    // Loading goes through the cache as in normal use, so this checks that the factor reaches the
    // pixels and not just the provider's answer.
    const toolkit::ImagePtr image = blockOn(toolkit::ImageCache::shared().loadAndCacheImage(id));
    ASSERT_TRUE(image->scaling);
    EXPECT_NEAR(image->scaling->suvbw, 0.00027633668171764324, 1e-15);
    // The factor is far below 1, so integer samples would lose the values; scaled pixels have to
    // be floating point.
    ASSERT_EQ(image->pixels.type(), toolkit::SampleType::Float32);
    // The fixture's stored values count up from 0; slope 1, intercept 0.
    EXPECT_FLOAT_EQ(image->pixels.view().as<float>()[3], float(3 * 0.00027633668171764324));
}

} // namespace
