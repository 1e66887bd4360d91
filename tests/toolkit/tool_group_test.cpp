// Tool groups hand the mouse of their viewports to the tool bound to the button and modifiers.
#include "app/Async.h"
#include "support/DicomFixture.h"
#include "support/TestSupport.h"
#include "toolkit/loading/RequestHooks.h"
#include "toolkit/loading/WadoUriLoader.h"
#include "toolkit/rendering/RenderingEngine.h"
#include "toolkit/rendering/StackViewport.h"
#include "toolkit/annotations/Annotation.h"
#include "toolkit/tools/AnnotationTool.h"
#include "toolkit/tools/ToolGroup.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWidget>

#include <gtest/gtest.h>

using namespace tavorin;
using namespace tavorin::test;
using namespace tavorin::toolkit;

namespace {

// The body comes by value because a coroutine keeps its own copy of such a parameter in its frame,
// so the response does not depend on the caller's buffer.
QCoro::Task<Response> answer(QByteArray body) { co_return Response{200, body, {}, {}}; }

// A host that counts the presses that reach it (it selects its viewport on a press).
class Host : public QWidget {
public:
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent *) override { ++presses; }
};

// Each test starts with one viewport of three frames in the group "normal". Events go through
// sendEvent, which delivers them before it returns, so a tool's immediate effects can be checked
// on the next line; image changes have to be waited for.
class ToolGroupTest : public ::testing::Test {
protected:
    void SetUp() override {
        WadoUriLoader::install();
        registerManipulationTools();
        RequestHooks::clear();
        DicomFixture three;
        // The two elements are the file's window centre and width, 100 and 50. The expected
        // windows in the tests count from them.
        three.frames("3", 3).set(0x0028, 0x1050, "100").set(0x0028, 0x1051, "50");
        file = three.bytes();
        // One file answers every request; the image ids pick the frame by their query. The hook
        // reaches the bytes through the fixture pointer, so hooks of an earlier fixture have to be
        // cleared before this one is installed.
        RequestHooks::install([this](const Request &) -> std::optional<QCoro::Task<Response>> { return answer(file); });
        host.resize(200, 100);
        engine = RenderingEngine::create("tools-test");
        viewport = static_cast<StackViewport *>(
            engine->enableElement(std::make_unique<StackViewport>("default-1-1", &host)));
        blockOn(viewport->setStack({"wadouri:mem://t?frame=0", "wadouri:mem://t?frame=1", "wadouri:mem://t?frame=2"}, 0));

        group = ToolGroup::create("normal");
        for (const char *name : {"WindowLevel", "StackScroll", "Zoom", "Pan"})
            ASSERT_TRUE(group->addTool(name));
        group->tool("Zoom")->configuration.insert("zoomToCenter", true);
        // Button and modifiers together make a binding: WindowLevel and Pan share the primary
        // button and are told apart by Ctrl alone.
        group->setToolActive("WindowLevel", {{MouseButton::Primary, Qt::NoModifier}});
        group->setToolActive("StackScroll", {{MouseButton::Wheel, Qt::NoModifier}});
        group->setToolActive("Zoom", {{MouseButton::Secondary, Qt::NoModifier}});
        group->setToolActive("Pan", {{MouseButton::Primary, Qt::ControlModifier}});
        group->addViewport("default-1-1", "tools-test");
    }
    // The group goes while the engine and its viewport still exist.
    void TearDown() override {
        ToolGroup::destroy("normal");
        engine->destroy();
    }

    // One whole gesture: press, a single move, release. The button stands in the move's set of
    // held buttons but is not its cause, and the release has an empty set, as Qt reports them.
    void drag(Qt::MouseButton button, QPointF from, QPointF to, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
              QWidget *on = nullptr) {
        QWidget *target = on ? on : &host;
        press(*target, from, button, modifiers);
        QMouseEvent move(QEvent::MouseMove, to, to, Qt::NoButton, button, modifiers);
        QCoreApplication::sendEvent(target, &move);
        QMouseEvent release(QEvent::MouseButtonRelease, to, to, button, Qt::NoButton, modifiers);
        QCoreApplication::sendEvent(target, &release);
    }
    // Leaves the button down. Tests that interrupt a drag use it alone and send the moves
    // themselves.
    static void press(QWidget &on, QPointF at, Qt::MouseButton button = Qt::LeftButton,
                      Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QMouseEvent event(QEvent::MouseButtonPress, at, at, button, button, modifiers);
        QCoreApplication::sendEvent(&on, &event);
    }

    // Qt counts 120 units to a wheel notch, with negative values turning towards the user, so
    // wheel(1) sends -120 and wheel(-1) sends 120.
    void wheel(int notches) {
        QWheelEvent event(QPointF(50, 50), QPointF(50, 50), {}, QPoint(0, -120 * notches), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(&host, &event);
    }

    QByteArray file;
    // As a member it is destroyed after TearDown has destroyed the engine, so the viewport built
    // on its address does not outlive it.
    Host host;
    RenderingEngine *engine = nullptr;
    StackViewport *viewport = nullptr;
    ToolGroup *group = nullptr;
};

TEST_F(ToolGroupTest, the_mouse_map_drives_window_pan_zoom_and_scrolling) {
    // Primary: window level, one step per pixel for this small range (width right, centre down).
    drag(Qt::LeftButton, {50, 50}, {60, 55});
    // The drag goes 10 pixels right and 5 down: width 50 + 10 = 60, centre 100 + 5 = 105.
    EXPECT_EQ(viewport->voiRange()->width, 60);
    EXPECT_EQ(viewport->voiRange()->center, 105);
    EXPECT_EQ(host.presses, 1); // the press that starts a drag still reaches the host
    // Ctrl + primary: pan; the window stays.
    drag(Qt::LeftButton, {50, 50}, {70, 50}, Qt::ControlModifier);
    EXPECT_GT(viewport->camera().pan.x(), 0);
    EXPECT_EQ(viewport->voiRange()->width, 60);
    // Secondary: zoom, up is in.
    drag(Qt::RightButton, {50, 50}, {50, 20});
    EXPECT_GT(viewport->camera().zoom, 1);
    // Wheel towards the user: the next image.
    wheel(1);
    // The new image arrives asynchronously, so the index has to be waited for, and the second
    // notch is sent after the first has landed.
    ASSERT_TRUE(waitUntil([&] { return viewport->currentImageIdIndex() == 1; }));
    wheel(-1);
    ASSERT_TRUE(waitUntil([&] { return viewport->currentImageIdIndex() == 0; }));
}

TEST_F(ToolGroupTest, a_passive_tool_keeps_its_other_bindings) {
    EXPECT_EQ(group->primaryTool()->name(), "WindowLevel");
    group->setToolPassive("WindowLevel");
    EXPECT_EQ(group->tool("WindowLevel")->mode, ToolMode::Passive);
    // Pan still holds Ctrl + primary here, so the primary tool is the one bound to that button
    // without modifiers.
    EXPECT_EQ(group->primaryTool(), nullptr);
    drag(Qt::LeftButton, {50, 50}, {60, 55});
    EXPECT_EQ(viewport->voiRange()->width, 50); // nothing answered

    // Zoom as primary tool answers both buttons; made passive it keeps the secondary one.
    group->setToolActive("Zoom", {{MouseButton::Primary, Qt::NoModifier}});
    // The new binding is added to the secondary one from SetUp instead of replacing it. Making the
    // tool passive then takes the primary binding away, and the one left keeps it active;
    // WindowLevel above had no other and became passive.
    EXPECT_EQ(group->primaryTool()->name(), "Zoom");
    group->setToolPassive("Zoom");
    EXPECT_EQ(group->tool("Zoom")->mode, ToolMode::Active);
    EXPECT_EQ(group->toolFor({MouseButton::Secondary, Qt::NoModifier})->name(), "Zoom");
    EXPECT_EQ(group->primaryTool(), nullptr);

    group->setToolDisabled("StackScroll");
    wheel(1);
    // There is no change to wait for, so pending events are run once to give a wrongly started
    // scroll a chance to show.
    QCoreApplication::processEvents();
    EXPECT_EQ(viewport->currentImageIdIndex(), 0);
}

// A viewport closed while the button is held on it (its view goes with a layout change) never
// sends the release: the group must not keep waiting for it, or no press reaches a tool again;
// a drawing left half made there is dropped.
TEST_F(ToolGroupTest, a_viewport_closed_during_a_drag_leaves_the_others_working) {
    ToolRegistry::registerTool("Length", builtInToolFactory("Length"));
    ASSERT_TRUE(group->addTool("Length"));
    enum Held { WindowLevel, Drawing, Editing };
    // Editing holds the end of a finished Length, Drawing a new one half made, and WindowLevel a
    // window drag that makes no annotation.
    for (const Held held : {Editing, Drawing, WindowLevel}) {
        SCOPED_TRACE(held);
        auto doomed = std::make_unique<Host>();
        doomed->resize(200, 100);
        auto *other = static_cast<StackViewport *>(
            engine->enableElement(std::make_unique<StackViewport>("default-1-2", doomed.get())));
        blockOn(other->setStack({"wadouri:mem://t?frame=1"}, 0));
        group->addViewport("default-1-2", "tools-test");
        if (held != WindowLevel)
            group->setToolActive("Length", {{MouseButton::Primary, Qt::NoModifier}});
        if (held == Editing) {
            drag(Qt::LeftButton, {20, 50}, {180, 50}, Qt::NoModifier, doomed.get());
            ASSERT_EQ(AnnotationState::shared().all().size(), 1);
        }
        press(*doomed, {20, 50}); // the Length's end when editing
        // The button is still held and no release follows, so the group is in the middle of a
        // gesture when the viewport goes.
        QMouseEvent move(QEvent::MouseMove, QPointF(30, 60), QPointF(30, 60), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(doomed.get(), &move);
        engine->disableElement("default-1-2");
        group->removeViewport("default-1-2");
        // The host goes last, because the viewport was built on its raw pointer.
        doomed.reset();
        // A finished measurement outlives the viewport it was being edited in, while a half-made
        // one does not.
        EXPECT_EQ(AnnotationState::shared().all().size(), held == Editing ? 1 : 0);

        group->setToolActive("WindowLevel", {{MouseButton::Primary, Qt::NoModifier}});
        // Read anew in each round because the drag below widens the window by 15 every time: 50,
        // then 65, then 80 at the start of the three rounds.
        const double width = viewport->voiRange()->width;
        drag(Qt::LeftButton, {50, 20}, {65, 20});
        EXPECT_EQ(viewport->voiRange()->width, width + 15);
        // The annotation state is shared, so the Length left by the Editing round would otherwise
        // be counted in the next one.
        AnnotationState::shared().removeAll();
    }
}

TEST_F(ToolGroupTest, a_drawing_whose_image_scrolls_away_under_the_drag_is_dropped) {
    ToolRegistry::registerTool("Length", builtInToolFactory("Length"));
    ASSERT_TRUE(group->addTool("Length"));
    group->setToolActive("Length", {{MouseButton::Primary, Qt::NoModifier}});
    press(host, {20, 50});
    QMouseEvent move(QEvent::MouseMove, QPointF(60, 50), QPointF(60, 50), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&host, &move);
    // The drawing is in the shared state while the button is still down, so the empty state at the
    // end shows that it was removed and not that it never began.
    ASSERT_EQ(AnnotationState::shared().all().size(), 1);
    blockOn(viewport->setImageIdIndex(1)); // as a key does while the button is held
    // The same gesture goes on over another image. Neither this move nor the release may finish
    // the drawing or start a second one.
    QMouseEvent later(QEvent::MouseMove, QPointF(90, 50), QPointF(90, 50), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&host, &later);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(90, 50), QPointF(90, 50), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&host, &release);
    EXPECT_TRUE(AnnotationState::shared().all().isEmpty());
}

} // namespace
