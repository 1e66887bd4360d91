// The toolkit's synchronisers: stack images by position, VOI and camera, membership, the manager.
#include "app/Async.h"
#include "support/Answers.h"
#include "support/DicomFixture.h"
#include "support/TestSupport.h"
#include "toolkit/loading/ImageCache.h"
#include "toolkit/loading/Metadata.h"
#include "toolkit/loading/RequestHooks.h"
#include "toolkit/loading/WadoUriLoader.h"
#include "toolkit/rendering/RenderingEngine.h"
#include "toolkit/rendering/StackViewport.h"
#include "toolkit/sync/Synchronizers.h"

#include <QSignalSpy>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cmath>

using namespace tavorin;
using namespace tavorin::test;
using namespace tavorin::toolkit;

namespace {

// Viewports without a host in an engine of their own; files served from memory as
// "wadouri:mem://<series>/<k>".
class SynchronizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        WadoUriLoader::install();
        RequestHooks::clear();
        RequestHooks::install([this](const Request &request) -> std::optional<QCoro::Task<Response>> {
            const QString path = request.url.mid(QStringLiteral("mem://").size());
            const QString series = path.section('/', 0, 0);
            const QByteArray body = files.value(series).value(path.section('/', 1).toInt());
            return held.contains(series) ? heldAnswer(&gate, body) : answer(body);
        });
        engine = RenderingEngine::create("syncTest");
    }
    void TearDown() override {
        engine->destroy();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QStringList serve(const QString &series, const QList<QByteArray> &content) {
        files.insert(series, content);
        QStringList ids;
        for (qsizetype k = 0; k < content.size(); ++k)
            ids << QStringLiteral("wadouri:mem://%1/%2").arg(series).arg(k);
        return ids;
    }
    StackViewport *viewport(const QString &id) {
        return static_cast<StackViewport *>(engine->enableElement(std::make_unique<StackViewport>(id, nullptr)));
    }
    static SyncMember member(const QString &viewportId) { return {"syncTest", viewportId}; }
    static void addBoth(Synchronizer *sync, const QStringList &viewportIds) {
        for (const QString &id : viewportIds) {
            sync->addSource(member(id));
            sync->addTarget(member(id));
        }
    }

    QHash<QString, QList<QByteArray>> files;
    QSet<QString> held; // series whose files wait for the gate
    AnswerGate gate;
    RenderingEngine *engine = nullptr;
};

double z(const StackViewport *v) { return v->currentImage()->imagePositionPatient->at(2); }

// Two series over one range: 120 slices of 5 mm from the head down, and 240 of 2.5 mm numbered
// from the feet up, 1 mm off the coarse grid. Either scrolls the other to the nearest position;
// a slice between two coarse ones is where a target's arrival, passed back, would pull its
// source to another slice.
TEST_F(SynchronizerTest, stack_targets_take_the_nearest_position_both_ways_and_do_not_echo) {
    const QList<double> coarse = spaced(120, 0, -5), fine = spaced(240, -598.5, 2.5);
    StackViewport *a = viewport("a"), *b = viewport("b"), *other = viewport("other");
    blockOn(a->setStack(serve("A", axialSeries("1.9.1", "1.9.0", coarse)), 37));
    const QStringList fineIds = serve("B", axialSeries("1.9.2", "1.9.0", fine));
    blockOn(b->setStack(fineIds, 200));
    // Same positions in another frame of reference: never moved. Its positions are known
    // beforehand, so its turn is decided before b's.
    const QStringList otherIds = serve("C", axialSeries("1.9.3", "1.9.99", coarse));
    for (const QString &id : otherIds)
        blockOn(WadoUriLoader::loadMetadata(id));
    blockOn(other->setStack(otherIds, 5));
    // Coronal slices of the same frame of reference: not parallel, never moved either.
    QList<QByteArray> coronalFiles;
    for (int k = 0; k < 40; ++k) {
        DicomFixture f;
        f.set(0x0020, 0x000E, "1.9.4").set(0x0008, 0x0018, "1.9.4." + QByteArray::number(k + 1));
        f.set(0x0020, 0x0052, "1.9.0").set(0x0020, 0x0037, "1\\0\\0\\0\\0\\-1");
        f.set(0x0020, 0x0032, "-120\\" + QByteArray::number(-100 + 5 * k) + "\\0").set(0x0028, 0x0030, "60\\60");
        coronalFiles << f.bytes();
    }
    StackViewport *coronal = viewport("coronal");
    blockOn(coronal->setStack(serve("D", coronalFiles), 20));
    StackImageSynchronizer *sync = createStackImageSynchronizer("stack");
    sync->addTarget(member("other"));
    sync->addTarget(member("coronal"));
    addBoth(sync, {"a", "b"});
    QSignalSpy otherScrolls(other, &StackViewport::stackViewportScroll);
    QSignalSpy coronalScrolls(coronal, &StackViewport::stackViewportScroll);

    struct Step {
        StackViewport *scrolled;
        int index;
    };
    for (const Step &step : {Step{a, 38}, Step{a, 0}, Step{a, 119}, Step{b, 120}, Step{b, 2}, Step{b, 238}}) {
        StackViewport *target = step.scrolled == a ? b : a;
        const QList<double> &from = step.scrolled == a ? coarse : fine, &to = step.scrolled == a ? fine : coarse;
        const int expected = nearestIndex(to, from[step.index]);
        SCOPED_TRACE(QStringLiteral("%1 to %2, %3 to %4").arg(step.scrolled->id()).arg(step.index).arg(target->id()).arg(expected).toStdString());
        QSignalSpy sourceImages(step.scrolled, &StackViewport::stackNewImage);
        QSignalSpy targetScrolls(target, &StackViewport::stackViewportScroll);
        step.scrolled->jumpToIndex(step.index);
        ASSERT_TRUE(waitUntil([&] {
            return step.scrolled->currentImageIdIndex() == step.index && target->currentImageIdIndex() == expected;
        }));
        EXPECT_LE(std::abs(z(target) - z(step.scrolled)), (step.scrolled == a ? 2.5 : 5.0) / 2);
        // The target's arrival went nowhere: the source stays put, and each moved once.
        EXPECT_EQ(step.scrolled->targetImageIdIndex(), step.index);
        EXPECT_EQ(sourceImages.size(), 1);
        EXPECT_EQ(targetScrolls.size(), 1);
        if (step.scrolled == a && step.index == 38) { // the first jump read b's positions, decoded none
            for (int k = 0; k < fineIds.size(); ++k)
                EXPECT_EQ(ImageCache::shared().contains(fineIds[k]), k == 200 || k == expected) << k;
        }
    }
    EXPECT_EQ(other->currentImageIdIndex(), 5);
    EXPECT_EQ(otherScrolls.size(), 0);
    EXPECT_EQ(coronal->currentImageIdIndex(), 20);
    EXPECT_EQ(coronalScrolls.size(), 0);
}

// The target's positions are still being read when the user scrolls it: the move that waited for
// them is dropped, and the target follows its source's next image again.
TEST_F(SynchronizerTest, a_target_scrolled_while_its_positions_are_read_stays_where_it_was_scrolled) {
    const QList<double> coarse = spaced(20, 0, -5), fine = spaced(40, 0, -2.5);
    StackViewport *a = viewport("a"), *b = viewport("b");
    blockOn(a->setStack(serve("A", axialSeries("1.9.1", "1.9.0", coarse)), 0));
    const QStringList fineIds = serve("B", axialSeries("1.9.2", "1.9.0", fine));
    blockOn(b->setStack(fineIds, 0));
    StackImageSynchronizer *sync = createStackImageSynchronizer("deferred");
    sync->addSource(member("a"));
    sync->addTarget(member("b"));
    QSignalSpy bScrolls(b, &StackViewport::stackViewportScroll);

    held << "B";
    blockOn(a->setImageIdIndex(10)); // b waits for its positions
    b->jumpToIndex(3);
    gate.open();
    ASSERT_TRUE(waitUntil([&] {
        return b->currentImageIdIndex() == 3 && std::all_of(fineIds.cbegin(), fineIds.cend(), [](const QString &id) {
                   return Metadata::get<ImagePlaneModule>(modules::imagePlane, id).has_value();
               });
    }));
    blockOn(a->setImageIdIndex(12));
    ASSERT_TRUE(waitUntil([&] { return b->currentImageIdIndex() == 24; }));
    EXPECT_EQ(bScrolls.size(), 2); // the user's and the follow, nothing between
}

// Two targets show one series whose positions are unknown: the reads the first target starts
// serve the second as well, which follows once they are in instead of staying where it was.
TEST_F(SynchronizerTest, targets_sharing_images_whose_positions_are_read_both_follow) {
    const QList<double> coarse = spaced(20, 0, -5), fine = spaced(40, 0, -2.5);
    StackViewport *a = viewport("a"), *b = viewport("b"), *c = viewport("c");
    blockOn(a->setStack(serve("A", axialSeries("1.9.1", "1.9.0", coarse)), 0));
    const QStringList fineIds = serve("B", axialSeries("1.9.2", "1.9.0", fine));
    blockOn(b->setStack(fineIds, 0));
    blockOn(c->setStack(fineIds, 0));
    StackImageSynchronizer *sync = createStackImageSynchronizer("shared");
    sync->addSource(member("a"));
    sync->addTarget(member("b"));
    sync->addTarget(member("c"));

    held << "B";
    blockOn(a->setImageIdIndex(10));
    gate.open();
    const int expected = nearestIndex(fine, coarse[10]);
    EXPECT_TRUE(waitUntil([&] { return b->currentImageIdIndex() == expected && c->currentImageIdIndex() == expected; }))
        << b->currentImageIdIndex() << " " << c->currentImageIdIndex();
}

TEST_F(SynchronizerTest, voi_ranges_pass_on_and_invert_and_colour_map_only_by_the_options) {
    for (const VoiSyncOptions options : {VoiSyncOptions{}, VoiSyncOptions{true, true}}) {
        const QString tag = QString::number(options.syncInvertState);
        SCOPED_TRACE(tag.toStdString());
        StackViewport *x = viewport("x" + tag), *y = viewport("y" + tag);
        addBoth(createVoiSynchronizer("voi" + tag, options), {x->id(), y->id()});
        QSignalSpy xVoi(x, &StackViewport::voiModified), yVoi(y, &StackViewport::voiModified);

        x->setProperties({VoiRange{40, 400}, true, QStringLiteral("hot_iron")});
        EXPECT_EQ(y->voiRange(), (VoiRange{40, 400}));
        EXPECT_EQ(y->properties().invert, options.syncInvertState);
        EXPECT_EQ(y->properties().colormap, options.syncColormap ? std::optional<QString>("hot_iron") : std::nullopt);

        StackProperties back = y->properties();
        back.voiRange = VoiRange{-600, 1500};
        y->setProperties(back);
        EXPECT_EQ(x->voiRange(), (VoiRange{-600, 1500}));
        EXPECT_EQ(xVoi.size(), 2); // its own change and y's, nothing echoed
        EXPECT_EQ(yVoi.size(), 2);
    }
}

TEST_F(SynchronizerTest, cameras_pass_on_whole) {
    StackViewport *x = viewport("x"), *y = viewport("y");
    addBoth(createCameraPositionSynchronizer("camera"), {"x", "y"});
    QSignalSpy xCamera(x, &StackViewport::cameraModified);
    const Camera turned{2.5, QPointF(3, -4), 90, true, false};
    x->setCamera(turned);
    EXPECT_EQ(y->camera(), turned);
    y->setRotation(180);
    EXPECT_EQ(x->camera(), (Camera{2.5, QPointF(3, -4), 180, true, false}));
    EXPECT_EQ(xCamera.size(), 2);
}

TEST_F(SynchronizerTest, members_join_once_and_sources_must_be_enabled) {
    Synchronizer *sync = createStackImageSynchronizer("members");
    EXPECT_EQ(SynchronizerManager::get("members"), sync);
    EXPECT_EQ(SynchronizerManager::get("none"), nullptr);
    EXPECT_TRUE(SynchronizerManager::all().contains(sync));
    EXPECT_THROW(createVoiSynchronizer("members"), std::invalid_argument);

    viewport("here");
    addBoth(sync, {"here", "here"});
    EXPECT_EQ(sync->sources(), QList<SyncMember>{member("here")});
    EXPECT_EQ(sync->targets(), QList<SyncMember>{member("here")});
    LogCapture log;
    addBoth(sync, {"elsewhere"});
    EXPECT_FALSE(sync->isSource(member("elsewhere")));
    EXPECT_TRUE(log.contains("ignores source")) << log.lines().join('\n').toStdString();
    EXPECT_TRUE(sync->isTarget(member("elsewhere"))); // a target may be enabled later
    sync->removeSource(member("here"));
    sync->removeTarget(member("elsewhere"));
    EXPECT_TRUE(sync->sources().isEmpty());
    EXPECT_EQ(sync->targets(), QList<SyncMember>{member("here")});
}

} // namespace
