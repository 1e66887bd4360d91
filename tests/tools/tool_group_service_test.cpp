// The tool groups of every mode, their mouse map and the primary-tool switch.
#include "app/Async.h"
#include "app/Errors.h"
#include "imaging/ImagingEngineService.h"
#include "support/TestSupport.h"
#include "toolkit/loading/Events.h"
#include "tools/ToolGroupService.h"
#include "toolkit/rendering/RenderingEngine.h"
#include "toolkit/rendering/StackViewport.h"
#include "toolkit/tools/ToolGroup.h"

#include <gtest/gtest.h>

using namespace tavorin;
using namespace tavorin::toolkit;

namespace {

// Runs its tests against the two process-wide services, so a tool switch made in one test can
// still be there in the next. SetUp waits for both services before a test body starts, and the
// tests then read the result back through toolOn or the group itself.
class ToolGroupServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both inits are asynchronous; blockOn holds the test until each has finished, the engine
        // first.
        blockOn(ImagingEngineService::shared().init());
        blockOn(ToolGroupService::shared().init());
    }
    static ToolGroupService &service() { return ToolGroupService::shared(); }
    // Gives a null QString when nothing is bound, which compares equal to "", as the 3d check
    // uses. An unknown group does not get that far: getToolGroup throws.
    static QString toolOn(const QString &group, MouseBinding binding) {
        Tool *t = service().getToolGroup(group)->toolFor(binding);
        return t ? t->name() : QString();
    }
};

// The id "default" lacks the row and column parts of ids such as "default-1-2". The log is read
// straight after the emit, so the listener has to have run by then.
TEST_F(ToolGroupServiceTest, a_listener_that_fails_logs_and_never_throws_into_the_emitter) {
    test::LogCapture log;
    EXPECT_NO_THROW(emit Events::shared().elementEnabled("default", ImagingEngineService::engineId));
    EXPECT_TRUE(log.contains("非常规viewport"));
}

TEST_F(ToolGroupServiceTest, start_up_gives_every_group_its_mouse_map) {
    for (const char *group : {"normal", "fusion", "mpr"}) {
        EXPECT_EQ(toolOn(group, {MouseButton::Primary, Qt::NoModifier}), "WindowLevel") << group;
        EXPECT_EQ(toolOn(group, {MouseButton::Primary, Qt::ControlModifier}), "Pan") << group;
        EXPECT_EQ(toolOn(group, {MouseButton::Secondary, Qt::NoModifier}), "Zoom") << group;
        EXPECT_EQ(toolOn(group, {MouseButton::Wheel, Qt::NoModifier}), "StackScroll") << group;
        EXPECT_TRUE(service().getToolGroup(group)->tool("Zoom")->configuration.value("zoomToCenter").toBool());
    }
    // The 3d group leaves the plain primary button unbound but still has Pan and Zoom on the other
    // two bindings.
    EXPECT_EQ(toolOn("3d", {MouseButton::Primary, Qt::NoModifier}), "");
    EXPECT_EQ(toolOn("3d", {MouseButton::Primary, Qt::ControlModifier}), "Pan");
    EXPECT_EQ(toolOn("3d", {MouseButton::Secondary, Qt::NoModifier}), "Zoom");
    EXPECT_TRUE(service().getToolGroup("mip"));
    EXPECT_EQ(ToolGroupService::groupIdsForMode(ViewportMode::Fusion), (QStringList{"fusion", "mip"}));
    // A try block instead of EXPECT_THROW, because the message is compared too; ADD_FAILURE covers
    // the case where nothing is thrown.
    try {
        service().getToolGroup("nope");
        ADD_FAILURE();
    } catch (const ToolGroupError &e) {
        EXPECT_STREQ(e.what(), "找不到当前的工具组,请查看init方法有无正确注册toolGroup:nope");
    }
}

// The return value tells whether the primary tool changed: false when the tool already holds the
// button or the group lacks it.
TEST_F(ToolGroupServiceTest, switching_the_primary_tool_releases_the_previous_one) {
    EXPECT_FALSE(service().setPrimaryToolActive("normal", "WindowLevel")); // already primary
    EXPECT_TRUE(service().setPrimaryToolActive("normal", "Zoom"));
    EXPECT_EQ(toolOn("normal", {MouseButton::Primary, Qt::NoModifier}), "Zoom");
    EXPECT_EQ(toolOn("normal", {MouseButton::Secondary, Qt::NoModifier}), "Zoom");
    // The replaced tool has no other button, so it drops to Passive.
    EXPECT_EQ(service().getToolGroup("normal")->tool("WindowLevel")->mode, ToolMode::Passive);
    EXPECT_TRUE(service().setPrimaryToolActive("normal", "Pan"));
    // Zoom keeps the secondary button; Pan now answers the plain primary button and Ctrl + primary.
    EXPECT_EQ(toolOn("normal", {MouseButton::Secondary, Qt::NoModifier}), "Zoom");
    EXPECT_EQ(toolOn("normal", {MouseButton::Primary, Qt::NoModifier}), "Pan");
    // A group without the tool: released, and the primary button does nothing there.
    EXPECT_FALSE(service().setPrimaryToolActive("3d", "WindowLevel"));

    // Membership comes from the entry lists.
    EXPECT_FALSE(service().setToolEnabled("normal", "Crosshairs"));
    EXPECT_TRUE(service().hasToolInGroup("mpr", "Crosshairs"));
    EXPECT_THROW(service().setPrimaryToolActiveForCurrentMode("Crosshairs"), AppError);
    // Acts on the normal group, as the next line shows, and puts WindowLevel back on the button
    // that the start-up test expects it on.
    EXPECT_TRUE(service().setPrimaryToolActiveForCurrentMode("WindowLevel"));
    EXPECT_EQ(toolOn("normal", {MouseButton::Primary, Qt::NoModifier}), "WindowLevel");
}

TEST_F(ToolGroupServiceTest, an_enabled_viewport_joins_its_group) {
    RenderingEngine *engine = ImagingEngineService::shared().getRenderingEngine();
    // Enabling the element is all the test does; joining a group has to follow from that. The id's
    // prefix is not the group's name: "default-1-2" goes to normal, "fusion-2-2" to mip.
    engine->enableElement(std::make_unique<StackViewport>("default-1-2", nullptr));
    engine->enableElement(std::make_unique<StackViewport>("fusion-2-2", nullptr));
    engine->enableElement(std::make_unique<StackViewport>("other-1-1", nullptr));
    EXPECT_TRUE(service().getToolGroup("normal")->viewportIds().contains("default-1-2"));
    EXPECT_TRUE(service().getToolGroup("mip")->viewportIds().contains("fusion-2-2"));
    EXPECT_FALSE(service().getToolGroup("normal")->viewportIds().contains("other-1-1"));
}

} // namespace
