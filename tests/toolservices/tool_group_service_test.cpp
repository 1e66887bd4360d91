// The tool groups of every mode, their mouse map and the primary-tool switch.
#include "app/Async.h"
#include "app/Errors.h"
#include "imaging/ImagingEngineService.h"
#include "support/TestSupport.h"
#include "toolkit/loading/Events.h"
#include "toolservices/ToolGroupService.h"
#include "toolkit/rendering/RenderingEngine.h"
#include "toolkit/rendering/StackViewport.h"
#include "toolkit/tools/AnnotationTool.h"
#include "toolkit/tools/ToolGroup.h"
#include "toolkit/tools/ToolStyle.h"

#include <gtest/gtest.h>

using namespace tavorin;
using namespace tavorin::toolkit;

namespace {

// Exercises the shared ToolGroupService: which tool answers a mouse binding, how the primary tool
// changes hands, what start-up registers, and which group an enabled viewport joins. SetUp waits
// for the imaging engine and then for the tool groups, so a fixture test never starts before both
// have finished. Results are read back from the live groups, mostly through toolOn, which turns a
// group and a binding into a tool name. The services are shared objects and not built per test, so
// the tests lean on init for their starting state. The colour parser and the style defaults are
// checked without the fixture.
class ToolGroupServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        blockOn(ImagingEngineService::shared().init());
        blockOn(ToolGroupService::shared().init());
    }
    static ToolGroupService &service() { return ToolGroupService::shared(); }
    // An unbound binding gives a null QString, which Qt treats as equal to "", so tests can expect
    // "" for it. The group is dereferenced unchecked because getToolGroup throws on an unknown
    // name.
    static QString toolOn(const QString &group, MouseBinding binding) {
        Tool *t = service().getToolGroup(group)->toolFor(binding);
        return t ? t->name() : QString();
    }
};

TEST_F(ToolGroupServiceTest, a_listener_that_fails_logs_and_never_throws_into_the_emitter) {
    test::LogCapture log;
    // The id is only "default", without the row and column that an id such as "default-1-2"
    // carries. The listener has to log that and return, so that the emitter carries on.
    EXPECT_NO_THROW(emit Events::shared().elementEnabled("default", ImagingEngineService::engineId));
    EXPECT_TRUE(log.contains("非常规viewport"));
}

TEST_F(ToolGroupServiceTest, start_up_gives_every_group_its_mouse_map) {
    for (const char *group : {"normal", "fusion", "mpr"}) {
        // A binding is a button together with its modifiers, so the same primary button leads to
        // WindowLevel when plain and to Pan with Ctrl held.
        EXPECT_EQ(toolOn(group, {MouseButton::Primary, Qt::NoModifier}), "WindowLevel") << group;
        EXPECT_EQ(toolOn(group, {MouseButton::Primary, Qt::ControlModifier}), "Pan") << group;
        EXPECT_EQ(toolOn(group, {MouseButton::Secondary, Qt::NoModifier}), "Zoom") << group;
        EXPECT_EQ(toolOn(group, {MouseButton::Wheel, Qt::NoModifier}), "StackScroll") << group;
        EXPECT_TRUE(service().getToolGroup(group)->tool("Zoom")->configuration.value("zoomToCenter").toBool());
    }
    // The 3d group starts with nothing on the plain primary button, while its Ctrl and secondary
    // bindings match the other groups.
    EXPECT_EQ(toolOn("3d", {MouseButton::Primary, Qt::NoModifier}), "");
    EXPECT_EQ(toolOn("3d", {MouseButton::Primary, Qt::ControlModifier}), "Pan");
    EXPECT_EQ(toolOn("3d", {MouseButton::Secondary, Qt::NoModifier}), "Zoom");
    EXPECT_TRUE(service().getToolGroup("mip"));
    // One mode can own several groups: fusion has its own and the one for the MIP.
    EXPECT_EQ(ToolGroupService::groupIdsForMode(ViewportMode::Fusion), (QStringList{"fusion", "mip"}));
    // The try block lets the test compare the message, which has to end with the requested name;
    // ADD_FAILURE catches the case where nothing is thrown.
    try {
        service().getToolGroup("nope");
        ADD_FAILURE();
    } catch (const ToolGroupError &e) {
        EXPECT_STREQ(e.what(), "找不到当前的工具组,请查看init方法有无正确注册toolGroup:nope");
    }
}

TEST_F(ToolGroupServiceTest, switching_the_primary_tool_releases_the_previous_one) {
    // The result tells whether the primary tool changed, so asking for the current one gives false
    // without being an error.
    EXPECT_FALSE(service().setPrimaryToolActive("normal", "WindowLevel")); // already primary
    EXPECT_TRUE(service().setPrimaryToolActive("normal", "Zoom"));
    EXPECT_EQ(toolOn("normal", {MouseButton::Primary, Qt::NoModifier}), "Zoom");
    // Zoom gains the primary button and keeps the secondary one, so one tool answers two bindings
    // here.
    EXPECT_EQ(toolOn("normal", {MouseButton::Secondary, Qt::NoModifier}), "Zoom");
    // The replaced tool drops to Passive, not Disabled.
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
    // The current mode is the default one, whose normal group has no Crosshairs. This call throws
    // where the per-group calls above return false.
    EXPECT_THROW(service().setPrimaryToolActiveForCurrentMode("Crosshairs"), AppError);
    // Pan has been primary in normal since the switch above, so this is a real change and gives
    // true.
    EXPECT_TRUE(service().setPrimaryToolActiveForCurrentMode("WindowLevel"));
    EXPECT_EQ(toolOn("normal", {MouseButton::Primary, Qt::NoModifier}), "WindowLevel");
}

TEST_F(ToolGroupServiceTest, start_up_registers_the_tool_kinds_in_order_with_the_style_and_texts) {
    const QStringList kinds{"ReferenceLines", "VolumeRotateMouseWheel", "WindowLevel", "Length", "Bidirectional",
                            "ArrowAnnotate", "CircleROI", "EllipticalROI", "RectangleROI", "PlanarFreehandROI",
                            "Angle", "CobbAngle", "DragProbe", "Probe", "Zoom", "Magnify", "Pan", "StackScroll",
                            "Crosshairs", "TrackballRotate", "OrientationMarker"};
    // List equality covers the order too, so registering the same kinds in another sequence fails.
    EXPECT_EQ(ToolRegistry::names(), kinds);
    for (const char *unregistered : {"Ruler", "MPD1", "CycleDiameter", "CalibrationLine"})
        EXPECT_FALSE(ToolRegistry::isRegistered(unregistered)) << unregistered;
    // Every entry of every group made a tool in its state.
    for (const char *id : {"normal", "fusion", "mip", "mpr", "3d"})
        for (const ToolGroupEntry &entry : ToolGroupService::toolEntriesForGroup(id))
            EXPECT_TRUE(service().getToolGroup(id)->tool(entry.toolName)) << id << " " << qPrintable(entry.toolName);
    EXPECT_EQ(service().getToolGroup("normal")->tool("ReferenceLines")->mode, ToolMode::Disabled);
    EXPECT_EQ(service().getToolGroup("mpr")->tool("TrackballRotate")->mode, ToolMode::Passive);

    const ToolStyle &style = toolStyle();
    EXPECT_EQ(style.color, QColor(255, 112, 112));
    EXPECT_EQ(style.colorSelected, QColor(26, 57, 255));
    EXPECT_EQ(style.colorLocked, QColor(220, 223, 232));
    EXPECT_EQ(style.textBoxFontSize, 14);
    EXPECT_EQ(style.lineWidth, 2);

    // The groups' tools write the program's lines; the same configuration serves outside a viewport.
    const QVariantMap length{{"length", 23.456}, {"unit", "mm"}};
    // The cast gives null for a tool that is not an annotation tool, and the ASSERT stops the test
    // before that pointer is used.
    auto *inGroup = dynamic_cast<AnnotationTool *>(service().getToolGroup("fusion")->tool("Length"));
    ASSERT_TRUE(inGroup);
    EXPECT_EQ(inGroup->textLinesFor({}, length), QStringList{"LDi:23.46 mm"});
    // The caller owns the tool; the rectangle pointer below only looks into it, so alone has to
    // outlive it.
    std::unique_ptr<Tool> alone = ToolGroupService::createConfiguredTool("RectangleROI");
    auto *rectangle = dynamic_cast<AnnotationTool *>(alone.get());
    ASSERT_TRUE(rectangle);
    // Two statistics go in and two lines come out, each with two decimals and its own unit.
    EXPECT_EQ(rectangle->textLinesFor({}, {{"area", 10.0}, {"areaUnit", "mm²"}, {"mean", 3.0}, {"modalityUnit", "HU"}}),
              (QStringList{"Area: 10.00 mm²", "Mean: 3.00 HU"}));
    const auto arrowText = service().getToolGroup("normal")->tool("ArrowAnnotate")->configuration.value("getTextCallback");
    // QVariant gives an empty function when it holds another type, and calling that would throw.
    ASSERT_TRUE(arrowText.value<ArrowTextFunction>());
    EXPECT_EQ(arrowText.value<ArrowTextFunction>()(Annotation{}), " ");
    EXPECT_FALSE(ToolGroupService::createConfiguredTool("NoSuchTool"));
}

TEST(ToolStyleTest, reads_css_colours_and_keeps_what_it_cannot_read) {
    EXPECT_EQ(parseCssColor("rgba(255, 112, 112, 1)"), QColor(255, 112, 112));
    EXPECT_EQ(parseCssColor("rgb(26,57,255)"), QColor(26, 57, 255));
    // QColor stores alpha as an integer, so 0.5 comes back slightly rounded.
    EXPECT_NEAR(parseCssColor("rgba(0, 0, 0, 0.5)")->alphaF(), 0.5, 1e-3);
    EXPECT_EQ(parseCssColor("#102030"), QColor(0x10, 0x20, 0x30));
    EXPECT_FALSE(parseCssColor("rgb(1, 2)"));
    EXPECT_FALSE(parseCssColor("not a colour"));
    const ToolStyle before = toolStyle();
    // Each value is bad in its own way: no colour, a negative width, no number. Each setting has
    // to keep its earlier value.
    setDefaultToolStyle({{"color", "nonsense"}, {"lineWidth", "-3"}, {"textBoxFontSize", "px"}});
    EXPECT_EQ(toolStyle().color, before.color);
    EXPECT_EQ(toolStyle().lineWidth, before.lineWidth);
    EXPECT_EQ(toolStyle().textBoxFontSize, before.textBoxFontSize);
}

TEST_F(ToolGroupServiceTest, an_enabled_viewport_joins_its_group) {
    RenderingEngine *engine = ImagingEngineService::shared().getRenderingEngine();
    // Enabling an element is all the test does; the group is found from the id. The prefix alone
    // does not settle it, since fusion-2-2 goes to mip, and an unknown prefix such as "other" must
    // stay out of normal.
    engine->enableElement(std::make_unique<StackViewport>("default-1-2", nullptr));
    engine->enableElement(std::make_unique<StackViewport>("fusion-2-2", nullptr));
    engine->enableElement(std::make_unique<StackViewport>("other-1-1", nullptr));
    EXPECT_TRUE(service().getToolGroup("normal")->viewportIds().contains("default-1-2"));
    EXPECT_TRUE(service().getToolGroup("mip")->viewportIds().contains("fusion-2-2"));
    EXPECT_FALSE(service().getToolGroup("normal")->viewportIds().contains("other-1-1"));
}

} // namespace
