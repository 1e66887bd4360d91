// The toolkit's stack viewport: stack, scrolling, VOI, camera and its transform.
#include "app/Async.h"
#include "support/Answers.h"
#include "support/DicomFixture.h"
#include "support/TestSupport.h"
#include "toolkit/loading/ImageCache.h"
#include "toolkit/loading/RequestHooks.h"
#include "toolkit/loading/WadoUriLoader.h"
#include "toolkit/rendering/StackViewport.h"

#include <QPainter>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace tavorin;
using namespace tavorin::test;
using namespace tavorin::toolkit;

namespace {

class StackViewportTest : public ::testing::Test {
protected:
    void SetUp() override {
        WadoUriLoader::install();
        ImageCache::shared().purge(); // held loads must really wait, also on a repeated run
        RequestHooks::clear();
        DicomFixture three;
        three.frames("3", 3).set(0x0028, 0x1050, "100").set(0x0028, 0x1051, "50");
        file = three.bytes();
        RequestHooks::install([this](const Request &request) -> std::optional<QCoro::Task<Response>> {
            if (request.url.contains(QLatin1String("held")))
                ++heldRequests;
            const QByteArray body = request.url.contains(QLatin1String("broken")) ? file.left(file.size() - 20) : file;
            return request.url.contains(QLatin1String("held")) ? heldAnswer(&gate, body) : answer(body);
        });
        for (int k = 0; k < 3; ++k)
            ids << "wadouri:mem://three?frame=" + QString::number(k);
        viewport.resize(QSize(200, 100), false);
    }

    QByteArray file;
    QStringList ids;
    AnswerGate gate;
    int heldRequests = 0;
    StackViewport viewport{"default-1-1", nullptr};
};

TEST_F(StackViewportTest, shows_the_stack_from_the_start_index_and_scrolls_within_it) {
    QSignalSpy newImage(&viewport, &StackViewport::stackNewImage);
    QSignalSpy scrolled(&viewport, &StackViewport::stackViewportScroll);
    blockOn(viewport.setStack(ids, 1));
    EXPECT_EQ(viewport.currentImageIdIndex(), 1);
    EXPECT_EQ(viewport.currentImageId(), ids[1]);
    ASSERT_EQ(newImage.size(), 1);
    EXPECT_EQ(newImage.first().at(1).toInt(), 1);

    viewport.scroll(5);
    ASSERT_TRUE(waitUntil([&] { return viewport.currentImageIdIndex() == 2; }));
    viewport.scroll(-1, 50); // debounced: the scroll is announced at once, the image follows
    EXPECT_EQ(scrolled.last().first().toInt(), 1);
    EXPECT_EQ(viewport.currentImageIdIndex(), 2);
    ASSERT_TRUE(waitUntil([&] { return viewport.currentImageIdIndex() == 1; }));
}

TEST_F(StackViewportTest, a_frame_that_fails_shows_its_error_until_another_frame_shows) {
    const QStringList stack{ids[0], "wadouri:mem://broken?frame=0", ids[1]};
    blockOn(viewport.setStack(stack, 0));
    QSignalSpy failed(&viewport, &StackViewport::stackImageFailed);
    EXPECT_THROW(blockOn(viewport.setImageIdIndex(1)), std::exception);
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed.first().at(1).toInt(), 1);
    EXPECT_EQ(viewport.currentImageIdIndex(), 1);
    EXPECT_FALSE(viewport.currentImage()); // not the previous frame's picture
    EXPECT_TRUE(viewport.loadError().contains(QLatin1String("mem://broken"))) << viewport.loadError().toStdString();
    QImage canvas(200, 100, QImage::Format_RGB32);
    canvas.fill(Qt::black);
    {
        QPainter painter(&canvas);
        viewport.paint(painter);
    }
    bool drawn = false; // the message is drawn
    for (int y = 0; y < canvas.height() && !drawn; ++y)
        for (int x = 0; x < canvas.width() && !drawn; ++x)
            drawn = canvas.pixel(x, y) != QColor(Qt::black).rgb();
    EXPECT_TRUE(drawn);
    blockOn(viewport.setImageIdIndex(2));
    EXPECT_TRUE(viewport.loadError().isEmpty());
    EXPECT_TRUE(viewport.currentImage());
}

TEST_F(StackViewportTest, a_failure_that_lands_during_a_debounced_scroll_keeps_the_scroll) {
    const QStringList stack{ids[0], "wadouri:mem://broken-held?frame=0", ids[2]};
    blockOn(viewport.setStack(stack, 0));
    viewport.jumpToIndex(1); // its file is held back
    viewport.jumpToIndex(2, 100); // the user moves on before it fails
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return viewport.currentImageIdIndex() == 2 && viewport.currentImage(); }));
    EXPECT_TRUE(viewport.loadError().isEmpty());
    EXPECT_EQ(heldRequests, 1); // the failed frame is not asked for again
}

TEST_F(StackViewportTest, a_load_that_a_later_one_takes_over_ends_as_superseded) {
    // A scroll takes over from the first image of a new stack.
    QCoro::Task<StackLoad> first = viewport.setStack({"wadouri:mem://a-held?frame=0", "wadouri:mem://a-held?frame=1"}, 0);
    QCoro::Task<StackLoad> scrolled = viewport.setImageIdIndex(1);
    gate.open();
    EXPECT_EQ(blockOn(std::move(first)), StackLoad::Superseded);
    EXPECT_EQ(blockOn(std::move(scrolled)), StackLoad::Shown);
    EXPECT_EQ(viewport.currentImageIdIndex(), 1);

    // An empty stack takes over from a load of the old one, which then shows nothing.
    gate.close();
    blockOn(viewport.setStack({ids[0], "wadouri:mem://b-held?frame=2"}, 0));
    QCoro::Task<StackLoad> pending = viewport.setImageIdIndex(1);
    QSignalSpy newImage(&viewport, &StackViewport::stackNewImage);
    EXPECT_EQ(blockOn(viewport.setStack({})), StackLoad::Shown);
    EXPECT_EQ(blockOn(viewport.setImageIdIndex(3)), StackLoad::Superseded);
    gate.open();
    EXPECT_EQ(blockOn(std::move(pending)), StackLoad::Superseded);
    EXPECT_TRUE(newImage.isEmpty());
    EXPECT_EQ(viewport.currentImageIdIndex(), -1);
    EXPECT_FALSE(viewport.currentImage());
}

TEST_F(StackViewportTest, follows_each_images_window_until_one_is_set) {
    blockOn(viewport.setStack(ids, 0));
    // Window centre 100 and width 50 from the file (modality units).
    ASSERT_TRUE(viewport.voiRange());
    EXPECT_EQ(viewport.voiRange()->center, 100);
    QSignalSpy voi(&viewport, &StackViewport::voiModified);
    StackProperties p = viewport.properties();
    EXPECT_FALSE(p.invert);
    p.voiRange = VoiRange{40, 400};
    p.colormap = "hot_iron";
    viewport.setProperties(p);
    ASSERT_EQ(voi.size(), 1);
    blockOn(viewport.setImageIdIndex(2));
    EXPECT_EQ(viewport.voiRange()->width, 400); // a set window stays over new images
    viewport.resetProperties();
    EXPECT_EQ(viewport.voiRange()->width, 50);
    EXPECT_FALSE(viewport.properties().colormap);
}

TEST_F(StackViewportTest, the_camera_maps_image_pixels_onto_the_canvas) {
    blockOn(viewport.setStack(ids, 0));
    // A 4 x 4 image fitted into 200 x 100: 25 canvas pixels per image pixel, centred.
    const QTransform fitted = viewport.imageToCanvas();
    EXPECT_EQ(fitted.map(QPointF(0, 0)), QPointF(50, 0));
    EXPECT_EQ(fitted.map(QPointF(4, 4)), QPointF(150, 100));

    Camera c;
    c.flipHorizontal = true;
    viewport.setCamera(c);
    EXPECT_EQ(viewport.imageToCanvas().map(QPointF(0, 0)), QPointF(150, 0));
    c = {};
    c.rotation = 90; // clockwise: the image's top-left corner goes to the top right
    viewport.setCamera(c);
    const QPointF corner = viewport.imageToCanvas().map(QPointF(0, 0));
    EXPECT_NEAR(corner.x(), 150, 1e-9);
    EXPECT_NEAR(corner.y(), 0, 1e-9);

    // Zooming about a point keeps that point where it is.
    viewport.resetCamera();
    const QPointF anchor(60, 20);
    const QPointF under = viewport.imageToCanvas().inverted().map(anchor);
    viewport.zoomBy(2, anchor);
    EXPECT_EQ(viewport.camera().zoom, 2);
    const QPointF after = viewport.imageToCanvas().map(under);
    EXPECT_NEAR(after.x(), anchor.x(), 1e-9);
    EXPECT_NEAR(after.y(), anchor.y(), 1e-9);

    viewport.panBy(QPointF(10, -5));
    EXPECT_NEAR(viewport.imageToCanvas().map(under).x(), anchor.x() + 10, 1e-9);

    // A resize that does not keep the camera fits the image again.
    QSignalSpy camera(&viewport, &StackViewport::cameraModified);
    viewport.resize(QSize(100, 100), false);
    EXPECT_EQ(viewport.camera(), Camera{});
    EXPECT_EQ(camera.size(), 1);
}

// A one-pixel checkerboard drawn through `toCanvas` into a 120 x 120 canvas (device pixel ratio
// `ratio`), by drawPicture or, with `plainDraw`, by QPainter alone.
QImage drawnCheckerboard(const QTransform &toCanvas, double ratio, bool plainDraw) {
    QImage picture(400, 400, QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            picture.setPixel(x, y, (x + y) % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
    QImage canvas(int(120 * ratio), int(120 * ratio), QImage::Format_RGB32);
    canvas.setDevicePixelRatio(ratio);
    canvas.fill(Qt::black);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (plainDraw) {
        painter.setTransform(toCanvas);
        painter.drawImage(QRectF(0, 0, 400, 400), picture);
    } else {
        FilteredPicture cache;
        drawPicture(painter, picture, toCanvas, cache);
    }
    return canvas;
}

// The picture's point (200, 200) at the canvas centre, at `scale` canvas pixels per picture
// pixel, turned by `degrees` and mirrored with `flip`.
QTransform aboutCentre(double scale, double degrees, bool flip) {
    QTransform t = QTransform::fromTranslate(60, 60);
    t.rotate(degrees);
    t.scale(flip ? -scale : scale, scale);
    t.translate(-200, -200);
    return t;
}

TEST(DrawPicture, fine_structure_drawn_small_shows_its_mean_through_any_camera) {
    struct Case {
        const char *name;
        QTransform toCanvas;
        double ratio;
        int bound; // grey levels any central device pixel may lie from the mean
    };
    const Case cases[] = {
        {"fitted", aboutCentre(0.3, 0, false), 1, 6},
        {"mirrored", aboutCentre(0.3, 0, true), 1, 6},
        {"turned over", aboutCentre(0.3, 180, false), 1, 6},
        {"on a device of ratio 2", aboutCentre(0.15, 0, false), 2, 6},
        {"a quarter turn", aboutCentre(0.3, 90, false), 1, 20},
        {"turned by 30 degrees", aboutCentre(0.3, 30, false), 1, 20},
    };
    for (const Case &c : cases) {
        const QImage canvas = drawnCheckerboard(c.toCanvas, c.ratio, false);
        const QImage aliased = drawnCheckerboard(c.toCanvas, c.ratio, true);
        const int d = int(c.ratio * 60); // the central 40 x 40 logical pixels
        int worst = 0, worstAliased = 0;
        for (int y = d - int(20 * c.ratio); y < d + int(20 * c.ratio); ++y)
            for (int x = d - int(20 * c.ratio); x < d + int(20 * c.ratio); ++x) {
                worst = std::max(worst, std::abs(2 * qRed(canvas.pixel(x, y)) - 255) / 2);
                worstAliased = std::max(worstAliased, std::abs(2 * qRed(aliased.pixel(x, y)) - 255) / 2);
            }
        EXPECT_LE(worst, c.bound) << c.name;
        EXPECT_GT(worstAliased, 40) << c.name << ": sampled without a filter, the board should alias";
    }
}

TEST(DrawPicture, drawn_at_one_to_one_and_larger_it_is_what_qpainter_draws) {
    for (const QTransform &t : {aboutCentre(1, 0, false), aboutCentre(2.5, 0, true), aboutCentre(1, 30, false),
                                aboutCentre(3, 90, false)})
        EXPECT_EQ(drawnCheckerboard(t, 1, false), drawnCheckerboard(t, 1, true));
}

} // namespace
