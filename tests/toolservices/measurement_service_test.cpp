// The measurement list: drawings become measurements once their remark is confirmed, grouped by
// tool; deletion both ways; the saved report through a restart, a deleted series and a damaged
// row.
#include "analytics/AnalyticsService.h"
#include "app/Errors.h"
#include "displaysets/DisplaySetService.h"
#include "i18n/Localisation.h"
#include "imaging/ImagingEngineService.h"
#include "imaging/ViewportGridService.h"
#include "store/DicomStore.h"
#include "store/sqlite/Database.h"
#include "support/DicomFixture.h"
#include "support/TestSupport.h"
#include "toolkit/annotations/Annotation.h"
#include "toolkit/loading/ImageCache.h"
#include "toolkit/tools/AnnotationTool.h"
#include "toolservices/MeasurementService.h"
#include "toolservices/ToolGroupService.h"
#include "toolservices/ToolbarService.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <deque>

using namespace tavorin;
using namespace tavorin::test;
using toolkit::AnnotationState;

namespace {

const QByteArray kSeries = "1.2.3.7";
const QByteArray kOtherSeries = "1.2.3.8";

// What the remark dialog answers: a text, nothing typed, or cancel.
struct Reply {
    // Cancel wins over the text. Without cancel, nullopt means that nothing was typed and an empty
    // string means that the remark was erased; the two are tested as separate answers.
    bool cancel = false;
    std::optional<QString> text;
};

// Because of the co_return this is a coroutine, so a cancel is thrown where the service awaits the
// answer, not where it calls the prompt. The reply is taken by value to live in the coroutine's
// frame after the prompt lambda has returned.
QCoro::Task<std::optional<QString>> reply(Reply r) {
    if (r.cancel)
        throw AppError(QStringLiteral("dialogCancel"), AppError::None);
    co_return r.text;
}

// A store with a three-image and a two-image axial CT (4 x 4 pixels of 60 mm).
class MeasurementServiceTest : public ::testing::Test {
protected:
    // The order matters: the images go into the store first, then the display sets are read from
    // it, and the measurement service starts last, because its init() restores the saved report
    // onto those images.
    void SetUp() override {
        Localisation::shared().setLocale(QStringLiteral("en"));
        blockOn(ImagingEngineService::shared().init());
        blockOn(ViewportGridService::shared().init());
        blockOn(ToolGroupService::shared().init());
        blockOn(DicomStore::shared().init());
        blockOn(DisplaySetService::shared().init());
        // The restart test sets this variable for its child process, which must find the images
        // and the report of the first run and not add the images again.
        if (qEnvironmentVariableIsEmpty("TAVORIN_TEST_KEEP_PROFILE")) {
            for (const QByteArray &file : axialSeries(kSeries, "1.2.3.99", {0, 5, 10}))
                blockOn(DicomStore::shared().addDicomBinary(file));
            for (const QByteArray &file : axialSeries(kOtherSeries, "1.2.3.99", {0, 5}))
                blockOn(DicomStore::shared().addDicomBinary(file));
        }
        blockOn(DisplaySetService::shared().refreshDataAndWait());
        // The spy is connected before init(), so a restore that ends early is not missed. Waiting
        // for it keeps a late restore from running into the body of a test.
        QSignalSpy restored(&service(), &MeasurementService::restored);
        blockOn(service().init());
        ASSERT_TRUE(waitUntil([&] { return !restored.isEmpty(); }));
        blockOn(ToolbarService::shared().init());
        // Stands in for the remark dialog. It records the icon it is asked with, then answers with
        // the next scripted reply; once the queue is empty, the answer is the text "remark", so
        // tests that don't care about remarks need no script.
        service().setRemarkPrompt([this](std::optional<QString> icon) {
            icons << icon.value_or(QStringLiteral("<none>"));
            const Reply r = replies.empty() ? Reply{false, QStringLiteral("remark")} : replies.front();
            if (!replies.empty())
                replies.pop_front();
            return reply(r);
        });
        // The analytics service outlives the test, while the lambda writes to this fixture. With
        // the member context as receiver, the connection ends when the fixture is destroyed.
        QObject::connect(&AnalyticsService::shared(), &AnalyticsService::eventSent, &context,
                         [this](const QString &name, const QJsonObject &properties) {
                             if (name == QLatin1String("Save Report"))
                                 saveEvents << properties;
                         });
    }

    static MeasurementService &service() { return MeasurementService::shared(); }
    // Looks the id up in the loaded display set instead of building it, so tests draw on the id
    // that the application uses. The series must be known to the display set service and the index
    // must be in range.
    static QString imageId(const QByteArray &series, int index) {
        return DisplaySetService::shared().getDisplaySetWidthId(QString::fromLatin1(series))->imageIdList.at(index);
    }
    // Computes the values with the configured tool itself. The result is empty for a tool that
    // measures nothing and for an image that no display set holds; the second check comes before
    // the load, so an id such as "wadouri:nowhere" is never requested from the cache.
    static QVariantMap statisticsOf(const toolkit::Annotation &a) {
        const auto tool = ToolGroupService::createConfiguredTool(a.toolName);
        const auto *measuring = dynamic_cast<const toolkit::AnnotationTool *>(tool.get());
        if (!measuring || !DisplaySetService::shared().getDisplaySetWithImageId(a.referencedImageId))
            return {};
        const toolkit::ImagePtr image = blockOn(toolkit::ImageCache::shared().loadAndCacheImage(a.referencedImageId));
        return measuring->computeStatistics(a, *image);
    }
    // Draws as a tool does: the annotation is added, changed (its statistics computed by the
    // next paint) and completed. Gives its uid.
    static QString draw(const QString &tool, const QString &image, QList<QPointF> points) {
        toolkit::Annotation a;
        a.toolName = tool;
        a.referencedImageId = image;
        a.frameOfReferenceUID = QStringLiteral("1.2.3.99");
        a.points = std::move(points);
        // What add() returns is the shared annotation, so the changes below reach the toolkit's
        // own object, not the local copy.
        const toolkit::AnnotationPtr added = AnnotationState::shared().add(a);
        added->complete = true;
        AnnotationState::shared().modified(added->uid);
        // The statistics must be in place before completed(), since the tests read the measured
        // rows as soon as draw() returns.
        added->statistics.insert(image, statisticsOf(*added));
        AnnotationState::shared().completed(added->uid);
        // Lets queued work run, so that the remark has been asked for and answered before the
        // caller looks at the list.
        QCoreApplication::processEvents();
        return added->uid;
    }
    // Two pixels along a row, from x = 0.5 to x = 2.5, at 60 mm each: the length is 120 mm.
    static QString drawLength(int image = 0) {
        return draw(QStringLiteral("Length"), imageId(kSeries, image), {{0.5, 0.5}, {2.5, 0.5}});
    }
    // Writes the list as one string per group, in the order of data(), such as "Length:uid2+uid1",
    // so that one comparison covers the grouping, the order and the members.
    static QStringList groupKeys() {
        QStringList keys;
        for (const MeasurementGroup &g : service().data()) {
            QStringList uids;
            for (const MeasurementPtr &m : g.measurements)
                uids << m->uid;
            keys << g.groupKey + ":" + uids.join('+');
        }
        return keys;
    }
    static QString label(const MeasurementPtr &m, const QString &key) {
        for (const KeyLabel &row : m->keyLabels())
            if (row.key == key)
                return row.label;
        return QStringLiteral("<none>");
    }
    static int reportRows() {
        // The count runs over a second connection to the database file, so pending writes of the
        // store have to be flushed to it first.
        DicomStore::shared().flush();
        sql::Database db(DicomStore::shared().path());
        sql::PreparedStatement s = db.prepare("SELECT COUNT(*) FROM measurementReport");
        s->step();
        return int(s->integer(0));
    }

    // Used up from the front, one per prompt: the replies must be listed in the order in which the
    // test completes its drawings.
    std::deque<Reply> replies;
    QStringList icons;
    QList<QJsonObject> saveEvents;
    QObject context;
};

TEST_F(MeasurementServiceTest, FinishedLengthAsksForARemarkAndIsListedWithItSelected) {
    replies = {{false, QStringLiteral("left kidney")}};
    const QString uid = drawLength();
    EXPECT_EQ(icons, QStringList{"tool-length"});
    ASSERT_EQ(groupKeys(), QStringList{"Length:" + uid});
    const MeasurementPtr m = service().measurement(uid);
    EXPECT_EQ(service().data().first().groupName(), "Length");
    // The images yield no series number, which is shown as "-". The instance number is that of the
    // first image.
    EXPECT_EQ(m->keyLabels(), (QList<KeyLabel>{{"Series Number", "-"}, {"Instance Number", "1"},
                                               {"Length", "120.00mm"}, {"Remark", "left kidney"}}));
    EXPECT_EQ(service().selectedMeasurement(), m);
    EXPECT_TRUE(service().hasUnsavedChanges());
    // Points are copied in image and in patient coordinates (first pixel centre at -120, -120).
    EXPECT_EQ(m->annotationData.imagePoints, (QList<QPointF>{{0.5, 0.5}, {2.5, 0.5}}));
    ASSERT_TRUE(m->annotationData.points);
    // An image coordinate of 0.5 is the centre of the first pixel, so x = 2.5 lies two pixels
    // further: -120 + 2 * 60 = 0. The row is unchanged, so y stays at -120, and the first slice
    // lies at z = 0.
    EXPECT_EQ(m->annotationData.points->at(1), (std::array<double, 3>{0, -120, 0}));
}

TEST_F(MeasurementServiceTest, RemarkAnswersDecideWhatIsListedAndAnArrowsLabel) {
    // Drawn before any reply is scripted, so it gets the default remark. It is the measurement
    // whose selection the cancelled case has to bring back.
    const QString first = drawLength();
    const struct {
        const char *name;
        Reply reply;
        const char *tool;
        bool listed;
        const char *remarkRow; // "<none>" without one
        const char *arrowText;
    } cases[] = {
        {"cancelled", {true, {}}, "Length", false, "<none>", ""},
        {"nothing typed", {false, std::nullopt}, "Length", true, "<none>", ""},
        {"arrow with a remark", {false, QStringLiteral("lesion")}, "ArrowAnnotate", true, "lesion", "lesion"},
        {"arrow, erased remark", {false, QString()}, "ArrowAnnotate", true, "<none>", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The first measurement is selected; a cancelled drawing gives its selection back.
        AnnotationState::shared().select(first);
        // Replaces the whole queue, so a reply that one case left unused could not reach the next.
        replies = {c.reply};
        const QString uid = draw(QLatin1String(c.tool), imageId(kSeries, 1), {{0.5, 0.5}, {3.5, 3.5}});
        const MeasurementPtr m = service().measurement(uid);
        // A cancelled drawing may be absent or present but not visible; both count as not listed.
        // The toolkit's annotation must be gone as well, so no drawing stays on the image without
        // its row.
        EXPECT_EQ(m && m->visible, c.listed);
        EXPECT_EQ(AnnotationState::shared().get(uid) != nullptr, c.listed);
        if (!c.listed) {
            EXPECT_EQ(AnnotationState::shared().selectedUids(), QStringList{first});
            continue;
        }
        // An erased remark gives no row, just like one that was never typed; an empty "Remark" row
        // would fail here.
        EXPECT_EQ(label(m, "Remark"), QLatin1String(c.remarkRow));
        EXPECT_EQ(service().selectedMeasurement(), m);
        // An arrow shows its remark on the image, so the text is copied to the annotation too.
        // After an erased remark the arrow's text is empty.
        if (QLatin1String(c.tool) == QLatin1String("ArrowAnnotate"))
            EXPECT_EQ(AnnotationState::shared().get(uid)->text, QLatin1String(c.arrowText));
    }
}

TEST_F(MeasurementServiceTest, GroupsFollowToolNamesAndListTheNewestFirst) {
    const QString a = drawLength();
    const QString b = drawLength(1);
    const QString c = draw(QStringLiteral("Angle"), imageId(kSeries, 2), {{0.5, 0.5}, {2.5, 0.5}, {2.5, 2.5}});
    // Angle comes before Length although it was drawn last. Within Length the second drawing, b,
    // stands before the first, a.
    EXPECT_EQ(groupKeys(), (QStringList{"Angle:" + c, "Length:" + b + "+" + a}));
    // The legs run from the corner (2.5, 0.5) along the row to the left and down the column, which
    // makes a right angle.
    EXPECT_EQ(label(service().measurement(c), "Angle"), "90.00°");
    // A drag probe and a drawing without a loaded image are never listed; neither asks twice.
    icons.clear();
    draw(QStringLiteral("DragProbe"), imageId(kSeries, 0), {{1.5, 1.5}});
    const QString unlisted = draw(QStringLiteral("Length"), QStringLiteral("wadouri:nowhere"), {{0.5, 0.5}, {1.5, 0.5}});
    // Completes the same drawing again. One icon for the two completions shows that the remark was
    // not asked for a second time, and that the drag probe never asked.
    AnnotationState::shared().completed(unlisted);
    QCoreApplication::processEvents();
    EXPECT_EQ(icons, QStringList{"tool-length"});
    // Not being listed differs from being cancelled: this drawing stays in the toolkit.
    EXPECT_TRUE(AnnotationState::shared().get(unlisted));
    EXPECT_EQ(groupKeys().size(), 2);
}

TEST_F(MeasurementServiceTest, StatisticRowsShowOnlyPresentNonZeroValuesWithTheirUnits) {
    // keyLabels() works from the object alone, so no drawing, image or service is involved. The
    // measurement has no remark, so no case expects a Remark row.
    Measurement m;
    m.instanceData = {4, 7};
    // A zero width gives no row, and a length without a unit gives none either, while an angle
    // needs no unit entry and gets its degree sign. The area takes areaUnit; mean, max, min and
    // deviation take modalityUnit. Negative values are shown: a mean of -3.5 HU becomes "-3.50HU".
    const struct {
        QVariantMap stats;
        QList<KeyLabel> rows;
    } cases[] = {
        {{{"length", 12.345}, {"unit", "px"}}, {{"Length", "12.35mm"}}},
        {{{"length", 3.0}, {"width", 0.0}, {"unit", "mm"}}, {{"Length", "3.00mm"}}},
        {{{"length", 3.0}, {"width", 2.0}, {"unit", "mm"}}, {{"Length", "3.00mm"}, {"Width", "2.00mm"}}},
        {{{"length", 3.0}}, {}},
        {{{"area", 10.0}, {"areaUnit", "mm²"}, {"mean", 4.0}, {"max", 9.5}, {"stdDev", 1.0}, {"modalityUnit", "raw"}},
         {{"Area", "10.00mm²"}, {"Mean", "4.00raw"}, {"Max", "9.50raw"}, {"Std Dev", "1.00raw"}}},
        // A CT circle: its maximum in HU is no SUV.
        {{{"area", 2.0}, {"areaUnit", "mm²"}, {"mean", -3.5}, {"max", 319.0}, {"min", -1024.0}, {"stdDev", 8.0}, {"modalityUnit", "HU"}},
         {{"Area", "2.00mm²"}, {"Mean", "-3.50HU"}, {"Max", "319.00HU"}, {"Min", "-1024.00HU"}, {"Std Dev", "8.00HU"}}},
        {{{"angle", 45.0}}, {{"Angle", "45.00°"}}},
    };
    for (const auto &c : cases) {
        m.annotationData.cachedStat = c.stats;
        // The two number rows come first whatever was measured, followed by the statistics in a
        // fixed order that doesn't depend on the order of the map's keys.
        EXPECT_EQ(m.keyLabels(), (QList<KeyLabel>{{"Series Number", "4"}, {"Instance Number", "7"}} + c.rows));
    }
}

TEST_F(MeasurementServiceTest, DeletionRemovesTheDrawingAndTheRowBothWays) {
    const QString a = drawLength();
    const QString b = drawLength(1);
    // The drawing listed last is the selected one, so the deletion below also removes the
    // selection.
    ASSERT_EQ(service().selectedMeasurement()->uid, b);
    service().deleteMeasurement(service().measurement(b));
    EXPECT_FALSE(AnnotationState::shared().get(b));
    // The selection is cleared and does not move on to the remaining measurement.
    EXPECT_FALSE(service().selectedMeasurement());
    EXPECT_EQ(groupKeys(), QStringList{"Length:" + a});
    // The Delete key on the image removes the annotation in the toolkit.
    AnnotationState::shared().remove(a);
    EXPECT_TRUE(service().data().isEmpty());
    EXPECT_TRUE(service().measurements().isEmpty());
    // Selecting a measurement whose drawing is gone is refused.
    auto gone = std::make_shared<Measurement>();
    // Setting the uid is enough, because the refusal rests on whether the toolkit still has an
    // annotation with it.
    gone->uid = a;
    try {
        service().selectMeasurement(gone);
        // Reached when nothing was thrown; without it the test would pass although the selection
        // had been accepted.
        ADD_FAILURE() << "no error";
    } catch (const AppError &e) {
        EXPECT_EQ(e.type(), "measurementNotExist");
        EXPECT_EQ(e.message(), "The image containing the measurement record has been deleted.");
    }
}

TEST_F(MeasurementServiceTest, SelectionFollowsTheToolkitButAnEmptySelectionKeepsIt) {
    const QString a = drawLength();
    const QString b = drawLength(1);
    // Moves the selection away from b, which drawing had selected, so the checks below cannot pass
    // on the state that was there before.
    service().selectMeasurement(service().measurement(a));
    EXPECT_EQ(AnnotationState::shared().selectedUids(), QStringList{a});
    EXPECT_EQ(service().selectedMeasurement()->uid, a);
    // The two selections may differ from here on: the toolkit has none, while the service still
    // holds a. The next selection in the toolkit brings them together again.
    AnnotationState::shared().deselectAll();
    EXPECT_EQ(service().selectedMeasurement()->uid, a);
    AnnotationState::shared().select(b);
    EXPECT_EQ(service().selectedMeasurement()->uid, b);
}

TEST_F(MeasurementServiceTest, AnEditIsCopiedHalfASecondLater) {
    const QString uid = drawLength();
    const MeasurementPtr m = service().measurement(uid);
    QSignalSpy changed(&service(), &MeasurementService::measurementChanged);
    // The shared annotation is edited in place, as a tool does while a handle is dragged;
    // modified() is what tells the service about it.
    const toolkit::AnnotationPtr a = AnnotationState::shared().get(uid);
    a->points[1] = QPointF(3.5, 0.5);
    AnnotationState::shared().modified(uid);
    // Set after modified(), as the next paint would do. The delayed copy has to read the
    // statistics when it runs, not when the change was announced.
    a->statistics.insert(a->referencedImageId, statisticsOf(*a));
    // Still the old text right after the edit: the copy has not run yet. This would fail if the
    // service copied at once.
    EXPECT_EQ(label(m, "Length"), "120.00mm");
    // The two seconds leave room for the delay of half a second on a slow machine.
    ASSERT_TRUE(waitUntil([&] { return !changed.isEmpty(); }, 2000));
    // Three pixels of 60 mm now. The same measurement object was updated, so a pointer held from
    // before the edit sees the new values.
    EXPECT_EQ(label(m, "Length"), "180.00mm");
    EXPECT_EQ(m->annotationData.imagePoints->at(1), QPointF(3.5, 0.5));
}

TEST_F(MeasurementServiceTest, SavingKeepsOnlyTheNewestReportAndReportsIt) {
    // An empty list is saved too, and sends nothing.
    blockOn(service().saveReport());
    EXPECT_TRUE(service().saveTime());
    EXPECT_TRUE(saveEvents.isEmpty());
    // The first reply goes to the length, which stays without a remark, the second to the angle.
    // The event checked below depends on this order.
    replies = {{false, std::nullopt}, {false, QStringLiteral("abc")}};
    drawLength();
    draw(QStringLiteral("Angle"), imageId(kSeries, 2), {{0.5, 0.5}, {2.5, 0.5}, {2.5, 2.5}});
    // A drawing still in progress is not listed, so not saved.
    toolkit::Annotation inProgress;
    inProgress.toolName = QStringLiteral("Length");
    inProgress.referencedImageId = imageId(kSeries, 1);
    inProgress.points = {{0.5, 0.5}, {0.5, 1.5}};
    // Added but never completed, so no remark is asked for and no reply is used.
    AnnotationState::shared().add(inProgress);
    // measurements() also holds the drawing in progress, hence 3 here against 2 in the report. Its
    // size is therefore not the number of listed rows.
    EXPECT_EQ(service().measurements().size(), 3);
    EXPECT_TRUE(service().hasUnsavedChanges());
    blockOn(service().saveReport());
    EXPECT_FALSE(service().hasUnsavedChanges());
    // This is the second save of the test; a single row means that it replaced the empty report.
    EXPECT_EQ(reportRows(), 1);
    const auto report = blockOn(DicomStore::shared().getMeasurementReport());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->measurements.size(), 2);
    // The time shown by the service is the one stored with the report, in a form such as
    // "2026-01-02 03:04:05".
    EXPECT_EQ(report->saveTime, *service().saveTime());
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$").match(report->saveTime).hasMatch());
    // One event for two saves, as the empty one sent nothing. Names and remarks are joined in
    // drawing order, with "none" in place of a missing remark, so both lists keep the same number
    // of entries.
    ASSERT_EQ(saveEvents.size(), 1);
    EXPECT_EQ(saveEvents[0]["measurementsCount"].toInt(), 2);
    EXPECT_EQ(saveEvents[0]["toolNames"].toString(), "Length,Angle");
    EXPECT_EQ(saveEvents[0]["remarks"].toString(), "none,abc");
    EXPECT_EQ(saveEvents[0]["saveTime"].toString(), report->saveTime);

    // A drawing listed while a save is under way stays unsaved.
    QCoro::Task<> saving = service().saveReport();
    drawLength(1);
    EXPECT_TRUE(service().hasUnsavedChanges());
    blockOn(std::move(saving));
    // Finishing the save must not clear the flag, since the stored report lacks the third
    // measurement. Clearing it would let that drawing be lost without a question.
    EXPECT_TRUE(service().hasUnsavedChanges());
    EXPECT_EQ(blockOn(DicomStore::shared().getMeasurementReport())->measurements.size(), 2);
}

// The second run of the restart test: it reads what the first run saved.
TEST_F(MeasurementServiceTest, DISABLED_SecondRunRestoresTheSavedMeasurements) {
    const QList<MeasurementPtr> all = service().measurements();
    ASSERT_EQ(all.size(), 3);
    EXPECT_EQ(*service().saveTime(), qEnvironmentVariable("TAVORIN_TEST_SAVE_TIME"));
    // Restoring adds measurements, but none of them is a change by the user.
    EXPECT_FALSE(service().hasUnsavedChanges());
    QStringList seen;
    for (const MeasurementPtr &m : all) {
        const toolkit::AnnotationPtr a = AnnotationState::shared().get(m->uid);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->points, *m->annotationData.imagePoints);
        EXPECT_EQ(a->referencedImageId, m->imageId());
        // The drawing measures again what the report holds.
        EXPECT_EQ(statisticsOf(*a), m->annotationData.cachedStat.value_or(QVariantMap())) << m->groupKey().toStdString();
        QStringList rows;
        for (const KeyLabel &row : m->keyLabels())
            rows << row.key + "=" + row.label;
        seen << m->groupKey() + " " + rows.join(' ') + " text=" + a->text;
    }
    // The report keeps the drawing order, unlike the list with its newest first. The ellipse spans
    // three pixels each way, so its half axes are 90 mm and its area is pi * 90 * 90 = 25446.90
    // mm². The arrow alone carries its remark as text.
    EXPECT_EQ(seen, (QStringList{"Length Series Number=- Instance Number=1 Length=120.00mm Remark=first text=",
                                 "EllipticalROI Series Number=- Instance Number=2 Area=25446.90mm² Mean=7.50HU Max=10.00HU Min=5.00HU Std Dev=2.06HU Remark=ROI text=",
                                 "ArrowAnnotate Series Number=- Instance Number=3 Remark=look here text=look here"}));
}

TEST_F(MeasurementServiceTest, AReportIsRestoredAfterARestartOnItsImages) {
    replies = {{false, QStringLiteral("first")}, {false, QStringLiteral("ROI")}, {false, QStringLiteral("look here")}};
    drawLength();
    draw(QStringLiteral("EllipticalROI"), imageId(kSeries, 1), {{0.5, 0.5}, {3.5, 3.5}});
    draw(QStringLiteral("ArrowAnnotate"), imageId(kSeries, 2), {{0.5, 0.5}, {3.5, 3.5}});
    blockOn(service().saveReport());
    // The child opens the same store, so everything must be in the file before it starts.
    DicomStore::shared().flush();

    // The services are shared objects that live as long as the process, so a true restart takes a
    // second process.
    QProcess second;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Any value that isn't empty makes the child's SetUp() skip adding the images; the value
    // passed on is the profile directory of this run.
    env.insert("TAVORIN_TEST_KEEP_PROFILE", qEnvironmentVariable("TAVORIN_PROFILE_DIR"));
    env.insert("TAVORIN_TEST_SAVE_TIME", *service().saveTime());
    second.setProcessEnvironment(env);
    second.setProcessChannelMode(QProcess::MergedChannels);
    // Starts this same test program again. Both arguments are needed: the filter picks the one
    // test, and the other flag allows a disabled test to run.
    second.start(QCoreApplication::applicationFilePath(),
                 {"--gtest_also_run_disabled_tests",
                  "--gtest_filter=MeasurementServiceTest.DISABLED_SecondRunRestoresTheSavedMeasurements"});
    ASSERT_TRUE(second.waitForFinished(60000));
    // A failed check in the child shows up as a non-zero exit code; its merged output is added to
    // the message, as the cause can't be seen from here.
    EXPECT_EQ(second.exitCode(), 0) << second.readAll().toStdString();
}

TEST_F(MeasurementServiceTest, AReportOnADeletedSeriesRestoresWhatItCanAndTheNextSaveDropsTheRest) {
    replies = {{false, QStringLiteral("kept")}, {false, QStringLiteral("gone")}};
    const QString kept = drawLength();
    const QString gone = draw(QStringLiteral("Length"), imageId(kOtherSeries, 0), {{0.5, 0.5}, {1.5, 0.5}});
    blockOn(service().saveReport());
    // Clears the drawings and with them the list, while the report stays stored. What is listed
    // later can therefore come from the restore alone.
    AnnotationState::shared().removeAll();
    ASSERT_TRUE(service().measurements().isEmpty());

    DicomStore::shared().deleteSeries(QString::fromLatin1(kOtherSeries));
    // The display sets must be read again, or the deleted series would still count as present.
    blockOn(DisplaySetService::shared().refreshDataAndWait());
    LogCapture log;
    blockOn(service().restoreReport());
    // One measurement whose image is gone doesn't keep the other from being listed.
    EXPECT_EQ(groupKeys(), QStringList{"Length:" + kept});
    EXPECT_TRUE(AnnotationState::shared().get(gone)); // drawn, unlisted
    EXPECT_TRUE(log.contains(gone + " is not listed")) << log.lines().join('\n').toStdString();
    blockOn(service().saveReport());
    // A save writes what is listed, so the entry of the deleted series leaves the report here and
    // not during the restore.
    EXPECT_EQ(blockOn(DicomStore::shared().getMeasurementReport())->measurements.size(), 1);
}

TEST_F(MeasurementServiceTest, AReportSavedBeforeUidsWereEscapedRestoresOnItsImages) {
    // Real files carry UIDs with other characters than digits and dots; ids of the previous
    // version held them as they are.
    for (const QByteArray &file : axialSeries("1.2.3.9+A#", "1.2.3.99", {0, 5}))
        blockOn(DicomStore::shared().addDicomBinary(file));
    blockOn(DisplaySetService::shared().refreshDataAndWait());
    const QString today = imageId("1.2.3.9+A#", 1);
    // Today's ids escape the UIDs: "+" becomes %2B and "#" becomes %23. The row below refers to
    // the same image with both characters unescaped.
    ASSERT_EQ(today, "wadouri:indexedDB://1.2.3/1.2.3.9%2BA%23/1.2.3.9%2BA%23.2?frame=0");
    // The plane's geometry, which is part of its id. It must come through unchanged while the
    // series UID before it is escaped.
    const QString grid = "?origin=0.0000,0.0000,0.0000&row=1.0000,0.0000,0.0000&column=0.0000,1.0000,0.0000"
                         "&spacing=1.0000,1.0000&size=4,4";

    // The row as the previous version wrote it.
    const QByteArray saved = R"([
      {"uid": "on the image", "visible": true, "locked": false, "remark": "old",
       "annotationData": {"referencedImageId": "wadouri:indexedDB://1.2.3/1.2.3.9+A#/1.2.3.9+A#.2?frame=0",
                          "FrameOfReferenceUID": "1.2.3.99", "toolName": "Length",
                          "imagePoints": [[0.5, 0.5], [2.5, 0.5]]},
       "instanceData": {"SeriesNumber": 1, "InstanceNumber": 2}},
      {"uid": "on a plane", "visible": true, "locked": false, "remark": "plane",
       "annotationData": {"referencedImageId": "volumePlane:streamingImageVolume:1.2.3.9+A#)" + grid.toUtf8() + R"(",
                          "FrameOfReferenceUID": "1.2.3.99", "toolName": "Length",
                          "imagePoints": [[0.5, 0.5], [1.5, 0.5]]},
       "instanceData": {"SeriesNumber": 1}}
    ])";
    MeasurementReport report;
    report.saveTime = "2025-06-07 08:09:10";
    report.measurements = QJsonDocument::fromJson(saved).array();
    // Guards the test itself: a slip in the literal above would parse to an empty array.
    ASSERT_EQ(report.measurements.size(), 2);
    blockOn(DicomStore::shared().addMeasurementReport(report));
    blockOn(service().restoreReport());

    EXPECT_EQ(service().measurements().size(), 2);
    const MeasurementPtr onImage = service().measurement("on the image");
    ASSERT_TRUE(onImage);
    // Measurement and annotation must both carry today's id; with the old one, neither would match
    // the loaded image.
    EXPECT_EQ(onImage->imageId(), today);
    EXPECT_EQ(AnnotationState::shared().get("on the image")->referencedImageId, today);
    const MeasurementPtr onPlane = service().measurement("on a plane");
    ASSERT_TRUE(onPlane);
    EXPECT_EQ(onPlane->imageId(), "volumePlane:streamingImageVolume:1.2.3.9%2BA%23" + grid);
}

TEST_F(MeasurementServiceTest, AReportOfEitherVersionRestoresOnTheSeriesItWasDrawnOn) {
    // One series' UIDs hold the text "%2F", the other's a "/" in its place. The previous version
    // saved the first as it is, which reads like today's escaped form of the second.
    const QByteArray literal = "1.2.3.9%2F5", slash = "1.2.3.9/5";
    for (const QByteArray &series : {literal, slash})
        for (const QByteArray &file : axialSeries(series, "1.2.3.99", {0, 5}))
            blockOn(DicomStore::shared().addDicomBinary(file));
    blockOn(DisplaySetService::shared().refreshDataAndWait());
    const QString onLiteral = imageId(literal, 0), onSlash = imageId(slash, 0);
    // The percent sign is itself escaped, as %25, so "%2F" becomes "%252F". That keeps the ids of
    // the two series apart.
    ASSERT_EQ(onLiteral, "wadouri:indexedDB://1.2.3/1.2.3.9%252F5/1.2.3.9%252F5.1?frame=0");
    ASSERT_EQ(onSlash, "wadouri:indexedDB://1.2.3/1.2.3.9%2F5/1.2.3.9%2F5.1?frame=0");

    replies = {{false, QStringLiteral("today")}};
    const QString today = draw(QStringLiteral("Length"), onSlash, {{0.5, 0.5}, {2.5, 0.5}});
    blockOn(service().saveReport());
    // Starts from the report just saved, so today's entry has exactly the form that a save writes,
    // and the old entry is added behind it.
    MeasurementReport report = *blockOn(DicomStore::shared().getMeasurementReport());
    // The row as the previous version wrote it, on the series whose UIDs hold "%2F".
    report.measurements.append(QJsonDocument::fromJson(R"(
      {"uid": "before", "visible": true, "locked": false, "remark": "old",
       "annotationData": {"referencedImageId": "wadouri:indexedDB://1.2.3/1.2.3.9%2F5/1.2.3.9%2F5.1?frame=0",
                          "FrameOfReferenceUID": "1.2.3.99", "toolName": "Length",
                          "imagePoints": [[0.5, 0.5], [2.5, 0.5]]},
       "instanceData": {"SeriesNumber": 1, "InstanceNumber": 1}})").object());
    // Both entries now hold the very same referencedImageId text but belong to different series.
    // The id alone can't decide, and since they share one report, the form has to be recognised
    // for each entry.
    blockOn(DicomStore::shared().addMeasurementReport(report));
    AnnotationState::shared().removeAll();
    blockOn(service().restoreReport());

    ASSERT_TRUE(service().measurement(today));
    // Taken for an old id, today's entry would be escaped once more and land on the other series.
    EXPECT_EQ(service().measurement(today)->imageId(), onSlash);
    ASSERT_TRUE(service().measurement("before"));
    // The reverse case: read as today's form, the old id would put the drawing on the series with
    // the slash, without any error.
    EXPECT_EQ(service().measurement("before")->imageId(), onLiteral);
    EXPECT_EQ(AnnotationState::shared().get("before")->referencedImageId, onLiteral);
}

TEST_F(MeasurementServiceTest, ADamagedReportIsRefusedWithAMessageAndKept) {
    drawLength();
    blockOn(service().saveReport());
    AnnotationState::shared().removeAll();
    DicomStore::shared().flush();
    {
        // The scope closes this second connection before the service reads the row.
        sql::Database db(DicomStore::shared().path());
        // Cuts the list off in the middle of an object, so the text as a whole is no JSON and no
        // single entry can be recovered.
        db.prepare("UPDATE measurementReport SET measurements = '[{\"uid\": \"x\", broken'")->run();
    }
    // Collects the messages meant for the user; it is created just before the restore, so the one
    // toast counted below comes from it.
    RecordingSink sink;
    blockOn(service().restoreReport());
    EXPECT_TRUE(service().measurements().isEmpty());
    ASSERT_EQ(sink.toasts.size(), 1);
    EXPECT_TRUE(sink.toasts[0].startsWith("The saved measurement report could not be read")) << sink.toasts[0].toStdString();
    // The row is still there for a later look; only a save replaces it.
    DicomStore::shared().flush();
    sql::Database db(DicomStore::shared().path());
    sql::PreparedStatement s = db.prepare("SELECT measurements FROM measurementReport");
    ASSERT_TRUE(s->step());
    EXPECT_EQ(s->text(0), "[{\"uid\": \"x\", broken");
    // Still exactly one row, with the damaged text untouched.
    EXPECT_FALSE(s->step());

    // A readable list with a bad entry keeps the good entries.
    MeasurementReport report;
    report.saveTime = "2026-01-02 03:04:05";
    Measurement good;
    good.uid = "good";
    good.visible = true;
    // In order: image id, frame of reference, tool, patient points, image points and statistics.
    // Patient points and statistics are left out, and the entry must restore without them.
    good.annotationData = {imageId(kSeries, 0), "1.2.3.99", "Length", {}, QList<QPointF>{{0.5, 0.5}, {1.5, 0.5}}, {}};
    // The entries that follow are copies of the good one with one part spoiled, so each is refused
    // for the reason that the log checks name.
    Measurement oneEnded = good;
    oneEnded.uid = "one ended";
    oneEnded.annotationData.imagePoints = QList<QPointF>{{0.5, 0.5}};
    Measurement unknownTool = good;
    unknownTool.uid = "unknown tool";
    unknownTool.annotationData.toolName = "Scribble";
    Measurement unlisted = good;
    unlisted.uid = "unlisted";
    unlisted.visible = false;
    QJsonObject farAway = good.toJson();
    farAway["uid"] = "far away";
    // 1e300 is a valid JSON number, but as a coordinate it is refused like a value of the wrong
    // type.
    farAway["annotationData"] = QJsonObject{{"toolName", "Length"}, {"imagePoints", QJsonArray{QJsonArray{0, 0}, QJsonArray{1e300, 0}}}};
    QJsonObject hugeNumber = good.toJson();
    hugeNumber["uid"] = "huge number";
    // 1e20 is beyond a 64-bit integer, which ends near 9.2e18, so it can't be a series number.
    hugeNumber["instanceData"] = QJsonObject{{"SeriesNumber", 1e20}};
    // The good entry stands last: it is restored only if none of the six before it stops the loop.
    report.measurements = {QJsonObject{{"uid", 5}}, oneEnded.toJson(), unknownTool.toJson(), unlisted.toJson(), farAway,
                           hugeNumber, good.toJson()};
    LogCapture log;
    blockOn(DicomStore::shared().addMeasurementReport(report));
    blockOn(service().restoreReport());
    EXPECT_EQ(groupKeys(), QStringList{"Length:good"});
    // The skipped entries leave no drawing behind either, not even the one that was never listed.
    EXPECT_EQ(AnnotationState::shared().all().size(), 1);
    EXPECT_TRUE(log.contains("1 points do not make a Length"));
    EXPECT_TRUE(log.contains("no drawing tool \"Scribble\""));
    EXPECT_TRUE(log.contains("unlisted was never listed"));
    EXPECT_TRUE(log.contains("\"annotationData.imagePoints\" is missing or of the wrong type"));
    EXPECT_TRUE(log.contains("\"instanceData.SeriesNumber\" is missing or of the wrong type"));
    EXPECT_EQ(*service().saveTime(), "2026-01-02 03:04:05");
}

TEST_F(MeasurementServiceTest, AUidSavedTwiceRestoresOnceAsItsLastEntryAndLeavesNothingUnsaved) {
    Measurement first;
    first.uid = "twice";
    first.visible = true;
    first.remark = "first";
    first.annotationData = {imageId(kSeries, 0), "1.2.3.99", "Length", {}, QList<QPointF>{{0.5, 0.5}, {1.5, 0.5}}, {}};
    // Same uid, but another remark and other points, so the checks can tell which of the two
    // entries was used.
    Measurement last = first;
    last.remark = "last";
    last.annotationData.imagePoints = QList<QPointF>{{0.5, 1.5}, {2.5, 2.5}};
    Measurement other = first;
    other.uid = "once";
    MeasurementReport report;
    report.saveTime = "2026-03-04 05:06:07";
    // The other entry stands between the two, so the order of the list shows which place the
    // repeated one takes.
    report.measurements = {first.toJson(), other.toJson(), last.toJson()};
    blockOn(DicomStore::shared().addMeasurementReport(report));
    QSignalSpy unsaved(&service(), &MeasurementService::unsavedChangesChanged);
    LogCapture log;
    blockOn(service().restoreReport());

    // With the newest first, "twice" before "once" means that it was restored at the place of its
    // last entry. At the place of its first, the order would be the reverse.
    EXPECT_EQ(groupKeys(), QStringList{"Length:twice+once"});
    const MeasurementPtr m = service().measurement("twice");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->remark, "last");
    EXPECT_EQ(m->annotationData.imagePoints, last.annotationData.imagePoints);
    EXPECT_EQ(AnnotationState::shared().get("twice")->points, last.annotationData.imagePoints);
    EXPECT_EQ(AnnotationState::shared().all().size(), 2);
    // The log counts entries from 1, so "measurement 1" is the first entry of the report. It must
    // be named once, not once per repetition found.
    EXPECT_EQ(log.lines().filter("measurement 1 of the saved report is skipped: twice appears again").size(), 1)
        << log.lines().join('\n').toStdString();
    EXPECT_TRUE(log.contains("restored: 2 listed, 1 skipped")) << log.lines().join('\n').toStdString();
    // Nobody changed the report: closing asks nothing.
    EXPECT_FALSE(service().hasUnsavedChanges());
    // The signal must not have been sent at all: a flag raised during the restore and cleared at
    // the end would pass the check above but fail here.
    EXPECT_TRUE(unsaved.isEmpty());
}

TEST_F(MeasurementServiceTest, AnOutlineSavedBeyondThePointLimitIsRestoredThinnedAndSavedAgain) {
    // An outline traced before drawing was bounded: a circle of 20,000 points on a 4 x 4 image,
    // with its patient coordinates.
    constexpr qsizetype kStored = 20000;
    QList<QPointF> outline;
    QList<std::array<double, 3>> world;
    for (qsizetype i = 0; i < kStored; ++i) {
        const double angle = 2 * M_PI * double(i) / double(kStored);
        // A circle of radius 1.5 pixels around (2, 2), from 0.5 to 3.5, so it stays inside the
        // image. Its neighbouring points are about 0.0005 pixels apart.
        outline << QPointF(2 + 1.5 * std::cos(angle), 2 + 1.5 * std::sin(angle));
        // The third coordinate is no real position but the index of the point, which later shows
        // from which stored point a kept one came.
        world.append({outline.last().x() * 60, outline.last().y() * 60, double(i)});
    }
    Measurement old;
    old.uid = "old outline";
    old.visible = true;
    old.remark = "traced long ago";
    old.annotationData = {imageId(kSeries, 0), "1.2.3.99", "PlanarFreehandROI", world, outline, QVariantMap{{"area", 25441.0}}};
    MeasurementReport report;
    report.saveTime = "2025-06-01 08:00:00";
    report.measurements = {old.toJson()};
    blockOn(DicomStore::shared().addMeasurementReport(report));
    LogCapture log;
    blockOn(service().restoreReport());

    ASSERT_EQ(groupKeys(), QStringList{"PlanarFreehandROI:old outline"});
    EXPECT_TRUE(log.contains("outline of 20000 points is thinned to")) << log.lines().join('\n').toStdString();
    const toolkit::AnnotationPtr drawn = AnnotationState::shared().get("old outline");
    ASSERT_TRUE(drawn);
    // Traced far closer than the spacing a drawing keeps: a point every quarter pixel is left.
    EXPECT_LE(drawn->points.size(), toolkit::kMaxAnnotationPoints);
    // The circle is 2 * pi * 1.5 = 9.42 pixels long, which gives 37.7 steps of a quarter pixel.
    // One less is allowed for the rounding at the closing end; far fewer would mean that the
    // outline lost its shape.
    EXPECT_GE(drawn->points.size(), 2 * M_PI * 1.5 / 0.25 - 1);
    // The same circle, its patient coordinates thinned with it.
    const MeasurementPtr m = service().measurements().first();
    ASSERT_TRUE(m->annotationData.points);
    ASSERT_EQ(m->annotationData.points->size(), drawn->points.size());
    for (qsizetype i = 0; i < drawn->points.size(); ++i) {
        EXPECT_NEAR(QLineF(QPointF(2, 2), drawn->points[i]).length(), 1.5, 1e-9);
        // Reads the index back from the third coordinate. The kept image point must be the stored
        // point of that index, so points are picked, not interpolated, and both lists lose the
        // same ones.
        const qsizetype source = qsizetype(m->annotationData.points->at(i)[2]);
        EXPECT_EQ(outline.at(source), drawn->points[i]);
    }
    // The radius is 1.5 * 60 = 90 mm. A polygon with its corners on the circle is slightly smaller
    // than the circle, by about half a percent with 37 points, so one percent is allowed.
    EXPECT_NEAR(statisticsOf(*drawn).value("area").toDouble(), M_PI * 90 * 90, 0.01 * M_PI * 90 * 90);

    // The next save keeps the drawing, within the limit, and it reads back as it is.
    blockOn(service().saveReport());
    const std::optional<MeasurementReport> saved = blockOn(DicomStore::shared().getMeasurementReport());
    ASSERT_TRUE(saved && saved->measurements.size() == 1);
    // Parses the stored entry directly, without a restore, so another thinning there could not
    // hide a difference.
    const Measurement again = Measurement::fromReport(saved->measurements.first());
    EXPECT_EQ(again.annotationData.imagePoints, drawn->points);
}

} // namespace
