// The toolbar model: enablement by mode and selected viewport, the mode toggles' preconditions,
// tool choice, layout and actions, and the reports sent before a click is carried out.
#include "analytics/AnalyticsService.h"
#include "app/Async.h"
#include "app/Errors.h"
#include "displaysets/DisplaySetService.h"
#include "i18n/Localisation.h"
#include "imaging/ImagingEngineService.h"
#include "imaging/ViewportGridService.h"
#include "store/DicomStore.h"
#include "support/DicomFixture.h"
#include "support/TestSupport.h"
#include "toolkit/rendering/StackViewport.h"
#include "toolkit/tools/ToolGroup.h"
#include "toolkit/volume/VolumeCache.h"
#include "toolservices/ToolGroupService.h"
#include "toolservices/ToolbarService.h"
#include "ui/viewing/StackView.h"

#include <QScopeGuard>

#include <gtest/gtest.h>

using namespace tavorin;
using namespace tavorin::test;

namespace {

// A store with a two-image CT, a two-image PT and a one-image OT series of one study.
class ToolbarServiceTest : public ::testing::Test {
protected:
    // The locale comes first because the tests compare English texts. Each service is waited for
    // before the next starts, the images are stored after that, and the refresh comes last so that
    // series() can find the display sets.
    void SetUp() override {
        Localisation::shared().setLocale(QStringLiteral("en"));
        blockOn(ImagingEngineService::shared().init());
        blockOn(ViewportGridService::shared().init());
        blockOn(ToolGroupService::shared().init());
        blockOn(DicomStore::shared().init());
        blockOn(DisplaySetService::shared().init());
        blockOn(ToolbarService::shared().init());
        const struct {
            const char *series, *modality;
            int images;
        } stored[] = {{"1.2.3.10", "CT", 2}, {"1.2.3.20", "PT", 2}, {"1.2.3.30", "OT", 1}};
        for (const auto &s : stored)
            for (int i = 1; i <= s.images; ++i) {
                // Only the tags that tell images apart are overridden: series UID, modality, SOP
                // instance UID and instance number. The second CT image, for example, becomes
                // 1.2.3.10.2 with number 2.
                DicomFixture f;
                f.set(0x0020, 0x000E, s.series).set(0x0008, 0x0060, s.modality);
                f.set(0x0008, 0x0018, QByteArray(s.series) + "." + QByteArray::number(i));
                f.set(0x0020, 0x0013, QByteArray::number(i));
                blockOn(DicomStore::shared().addDicomBinary(f.bytes()));
            }
        blockOn(DisplaySetService::shared().refreshDataAndWait());
        // Each report is flattened into one string, such as "Tool Click Key=fusion", so a test can
        // compare a whole run of reports as a list.
        QObject::connect(&AnalyticsService::shared(), &AnalyticsService::eventSent, &events,
                [this](const QString &name, const QJsonObject &properties) {
                    QStringList values;
                    // QJsonObject iterates its keys in sorted order, so the text does not depend
                    // on how the sender filled it: col comes before row.
                    for (auto it = properties.begin(); it != properties.end(); ++it)
                        values << it.key() + "=" + it->toVariant().toString();
                    sent << name + " " + values.join(',');
                });
    }
    static ToolbarService &toolbar() { return ToolbarService::shared(); }
    static SeriesPtr series(const QString &uid) { return DisplaySetService::shared().getDisplaySetWidthId(uid); }
    // Clears every series first, so marks from an earlier call never add up, and mark({}) leaves
    // nothing selected.
    static void mark(std::initializer_list<const char *> uids) {
        for (const SeriesPtr &s : DisplaySetService::shared().allSeriesDisplaySets())
            DisplaySetService::shared().setSelected(s, false);
        for (const char *uid : uids)
            DisplaySetService::shared().setSelected(series(uid), true);
    }
    // The refusal's key and text, or empty when the click went through.
    static std::pair<QString, QString> refusal(const std::function<void()> &click) {
        try {
            click();
        } catch (const AppError &e) {
            // The action is appended only when there is one: "imagesNotEnough/toast" has it,
            // "changeToDefaultMode" does not. Exceptions of other types pass through and fail the
            // test.
            return {e.type() + (e.action() ? "/" + *e.action() : QString()), e.message()};
        }
        return {};
    }
    // Walks the buttons in toolbar order and asks the service afresh for each, so the result
    // reflects the mode and viewport at the time of the call.
    static QStringList disabledKeys() {
        QStringList keys;
        for (const QList<ToolbarButton *> &group : toolbar().allButtons())
            for (const ToolbarButton *b : group)
                if (toolbar().isDisabled(b))
                    keys << b->key;
        return keys;
    }
    // Changes the mode at the grid and not through a toggle button, so the toggles' preconditions
    // play no part. The wait comes before callers read the toolbar.
    static void setMode(ViewportMode mode) {
        ViewportGridService::shared().setModel(mode);
        settle(50);
    }
    // Receiver for the signal connections. It is a member, so Qt drops them when the fixture
    // object goes, and the shared services cannot call a lambda that points at a finished test.
    QObject events;
    QStringList sent;
};

TEST_F(ToolbarServiceTest, the_groups_hold_every_button_in_order_with_names_and_icons) {
    QStringList keys;
    for (const QList<ToolbarButton *> &group : toolbar().allButtons()) {
        QStringList inGroup;
        for (const ToolbarButton *b : group)
            inGroup << b->key;
        // Joining each group into one string lets a single comparison check the order of the
        // buttons and the borders between groups.
        keys << inGroup.join(',');
    }
    EXPECT_EQ(keys, (QStringList{"layout",
                                 "WindowLevel,Length,Bidirectional,ArrowAnnotate,CircleROI,EllipticalROI,RectangleROI,"
                                 "PlanarFreehandROI,Angle,CobbAngle,DragProbe,Zoom,Magnify,Pan,StackScroll,Crosshairs,"
                                 "TrackballRotate",
                                 "reset,invert,rotate,flip-horizontal,flip-vertical", "reference-line,link",
                                 "fusion,mpr,3d", "import-demo", "help"}));
    // One icon for each of the 17 tool buttons in the second group. Probe is a registered tool
    // kind but has no button, so it has no entry.
    EXPECT_EQ(ToolbarService::keyIconMap().size(), 17);
    EXPECT_FALSE(ToolbarService::keyIconMap().contains("Probe"));
    EXPECT_EQ(toolbar().planarFreehandROIButton->icon, "tool-freehand-roi");
    EXPECT_EQ(toolbar().mprButton->icon, "tool_mpr");
    EXPECT_EQ(toolbar().mprButton->nameKey, "annotation.mrp");
    EXPECT_FALSE(toolbar().lengthButton->name().isEmpty());
    // Getting the key itself back would mean that the name was not translated.
    EXPECT_NE(toolbar().lengthButton->name(), "annotation.length");
    // The link starts switched on and WindowLevel starts chosen, which agrees with the primary
    // tool the groups start with.
    EXPECT_TRUE(toolbar().linkButton->selected());
    EXPECT_TRUE(toolbar().isLinked());
    EXPECT_EQ(toolbar().selectedAnnotationButton(), toolbar().windowLevelButton);
}

TEST_F(ToolbarServiceTest, annotation_and_toggle_buttons_follow_the_mode) {
    // These buttons depend on the selected viewport and would blur the comparison by mode, so they
    // are taken out of the result.
    const QStringList actions{"reset", "invert", "rotate", "flip-horizontal", "flip-vertical", "import-demo", "help"};
    // A mode keeps its own toggle enabled, since that is the way back to the default mode: fusion
    // disables mpr and 3d but not fusion. In 3D the tools left are Zoom, Pan and TrackballRotate.
    const struct {
        ViewportMode mode;
        QStringList disabled; // annotation and toggle buttons
    } table[] = {
        {ViewportMode::Default, {"Crosshairs", "TrackballRotate"}},
        {ViewportMode::Mpr, {"Magnify", "reference-line", "link", "fusion", "3d"}},
        {ViewportMode::Fusion, {"Magnify", "Crosshairs", "TrackballRotate", "reference-line", "link", "mpr", "3d"}},
        {ViewportMode::ThreeD,
         {"WindowLevel", "Length", "Bidirectional", "ArrowAnnotate", "CircleROI", "EllipticalROI", "RectangleROI",
          "PlanarFreehandROI", "Angle", "CobbAngle", "DragProbe", "Magnify", "StackScroll", "Crosshairs",
          "reference-line", "link", "fusion", "mpr"}},
    };
    for (const auto &row : table) {
        setMode(row.mode);
        QStringList disabled = disabledKeys();
        for (const QString &a : actions)
            disabled.removeAll(a); // by the viewport, below
        QStringList expected = row.disabled;
        // Sorting both sides makes this a check of membership; the order of the buttons is covered
        // by the test above.
        std::sort(disabled.begin(), disabled.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(disabled, expected) << int(row.mode);
        // The layout button stays enabled in each of these modes. Outside the default mode it is
        // the click that gets refused.
        EXPECT_FALSE(toolbar().isDisabled(toolbar().layoutButton));
    }
}

TEST_F(ToolbarServiceTest, action_buttons_follow_the_selected_viewport) {
    ViewportGridService &grid = ViewportGridService::shared();
    const QStringList all{"reset", "invert", "rotate", "flip-horizontal", "flip-vertical", "import-demo", "help"};
    const QStringList turns{"rotate", "flip-horizontal", "flip-vertical"};
    // The expected keys have to stand in the order of the list above, because the result is
    // collected in that order and compared unsorted.
    const struct {
        ViewportMode mode;
        const char *viewport;
        QStringList disabled;
    } table[] = {
        {ViewportMode::Fusion, "fusion-2-1", all},   // CT and PT together
        {ViewportMode::Fusion, "fusion-1-1", turns}, // CT alone
        {ViewportMode::Fusion, "fusion-2-2", all},   // the MIP
        {ViewportMode::Default, "default-1-1", {}},
        {ViewportMode::Mpr, "mpr-1-2", turns},
        {ViewportMode::ThreeD, "threeD-1-1", {}},
    };
    for (const auto &row : table) {
        // The mode has to change before the selection, because the viewports are looked up for
        // that mode.
        setMode(row.mode);
        ViewportItemPtr item;
        for (const ViewportItemPtr &candidate : grid.getViewportsForMode(row.mode))
            if (candidate->id() == QLatin1String(row.viewport))
                item = candidate;
        // Without this stop a wrong id would select a null viewport, and the buttons would then
        // show the previous row's state.
        ASSERT_TRUE(item) << row.viewport;
        grid.selectViewport(item);
        QStringList disabled;
        for (const QString &key : all)
            if (toolbar().isDisabled(toolbar().button(key)))
                disabled << key;
        EXPECT_EQ(disabled, row.disabled) << row.viewport;
    }
    // No viewport keeps what the last one gave.
    setMode(ViewportMode::Fusion);
    // Rotate is disabled for each fusion viewport in the table, so it has to be disabled still
    // after the selection is cleared.
    grid.selectViewport(grid.getViewportsForMode(ViewportMode::Fusion).last());
    grid.selectViewport(nullptr);
    EXPECT_TRUE(toolbar().isDisabled(toolbar().rotateButton));
}

TEST_F(ToolbarServiceTest, mode_toggles_check_their_way_in_and_report_the_click_first) {
    const QString fusion = "fusion";
    // Each row fails one check: three series are too many, CT alone lacks the PT, CT with OT has
    // the right count but the wrong modality, and a PT at 99 is not fully cached.
    const struct {
        std::initializer_list<const char *> marked;
        int ptCachedProgress;
        const char *refusal, *text;
    } table[] = {
        {{"1.2.3.10", "1.2.3.20", "1.2.3.30"}, 100, "selectDisplaySetTooMuchForFusion/toast",
         "Too many sequences selected; only one CT and one PT sequence are supported for fusion."},
        {{"1.2.3.10"}, 100, "selectDisplaySetForFusion/toast", "Please select one CT and one PT sequence first."},
        {{"1.2.3.10", "1.2.3.30"}, 100, "selectDisplaySetForFusion/toast", "Please select one CT and one PT sequence first."},
        {{"1.2.3.10", "1.2.3.20"}, 99, "waitForCacheForFusion/toast", "Please wait for the image cache to complete."},
    };
    for (const auto &row : table) {
        mark(row.marked);
        // The CT is held at 100 so that only the PT's progress can cause the cache refusal.
        series("1.2.3.10")->cachedProgress = 100;
        series("1.2.3.20")->cachedProgress = row.ptCachedProgress;
        // Earlier rows have reported their own clicks, and the comparison below expects exactly
        // one.
        sent.clear();
        const auto [key, text] = refusal([] { toolbar().clickToggleButton(toolbar().fusionButton); });
        EXPECT_EQ(key, row.refusal);
        EXPECT_EQ(text, row.text);
        EXPECT_EQ(sent, QStringList{"Tool Click Key=fusion"}); // reported although refused
        // A refused click must leave both the toggle and the grid's mode as they were.
        EXPECT_FALSE(toolbar().fusionButton->selected());
        EXPECT_EQ(ViewportGridService::shared().currentViewportMode(), ViewportMode::Default);
    }
    mark({"1.2.3.10", "1.2.3.20"});
    series("1.2.3.20")->cachedProgress = 100;
    toolbar().clickToggleButton(toolbar().fusionButton);
    EXPECT_TRUE(toolbar().fusionButton->selected());
    // The mode is read straight after the click with no wait, so the switch has to happen within
    // the call.
    EXPECT_EQ(ViewportGridService::shared().currentViewportMode(), ViewportMode::Fusion);
    // Another mode's toggle in fusion: no action given, nothing changes.
    EXPECT_EQ(refusal([] { toolbar().clickToggleButton(toolbar().mprButton); }),
              std::make_pair(QString("changeToDefaultMode"), QString("Please switch to the normal mode first.")));
    // Its own toggle leads back without checks, even with the marks gone.
    mark({});
    toolbar().clickToggleButton(toolbar().fusionButton);
    EXPECT_FALSE(toolbar().fusionButton->selected());
    EXPECT_EQ(ViewportGridService::shared().currentViewportMode(), ViewportMode::Default);

    // MPR and 3D need a selected series of at least two images.
    DisplaySetService::shared().selectDisplaySet(*series("1.2.3.30"));
    // The OT series has a single image, so both toggles refuse it with the same key and text.
    for (ToolbarButton *toggle : {toolbar().mprButton, toolbar().threeDButton})
        EXPECT_EQ(refusal([toggle] { toolbar().clickToggleButton(toggle); }),
                  std::make_pair(QString("imagesNotEnough/toast"), QString("Insufficient image data.")));
    // This CT has exactly two images, the smallest number that passes.
    DisplaySetService::shared().selectDisplaySet(*series("1.2.3.10"));
    sent.clear();
    toolbar().clickToggleButton(toolbar().threeDButton);
    // The tool choice that follows the mode change is read only after this wait, as is its report.
    settle(50);
    EXPECT_EQ(ViewportGridService::shared().currentViewportMode(), ViewportMode::ThreeD);
    // Entering 3D chooses TrackballRotate as a click would; leaving chooses WindowLevel again.
    EXPECT_EQ(sent, (QStringList{"Tool Click Key=3d", "Tool Click Key=TrackballRotate"}));
    EXPECT_EQ(toolbar().selectedAnnotationButton(), toolbar().trackballRotateButton);
    toolbar().clickToggleButton(toolbar().threeDButton);
    settle(50);
    EXPECT_EQ(toolbar().selectedAnnotationButton(), toolbar().windowLevelButton);
    // The button and the tool group must agree: the toolbar shows WindowLevel and the normal group
    // has it as primary.
    EXPECT_EQ(ToolGroupService::shared().getToolGroup("normal")->primaryTool()->name(), "WindowLevel");
}

TEST_F(ToolbarServiceTest, a_volume_mode_refuses_series_past_the_volume_cache_budget_before_anything_changes) {
    // Each 4 x 4 two-image series makes a volume of 64 bytes (16-bit voxels); fusion holds two.
    toolkit::VolumeCache::shared().setMaximumSizeBytes(100);
    // The cache is shared, so a small limit left behind would make later tests refuse volumes. The
    // guard restores it even if the test ends early.
    const auto restore = qScopeGuard([] { toolkit::VolumeCache::shared().setMaximumSizeBytes(toolkit::VolumeCache::kDefaultMaximumSize); });
    // Both series count as fully cached, so the refusal for an unfinished cache cannot come in
    // place of the one about size.
    series("1.2.3.10")->cachedProgress = series("1.2.3.20")->cachedProgress = 100;
    const QString tail = " the volume cache holds: it cannot be shown in MPR, fusion or 3D.";
    mark({"1.2.3.10", "1.2.3.20"});
    // Either series would fit alone, 64 bytes against a limit of 100. The refusal shows that
    // fusion is measured by the sum, 64 + 64 = 128.
    EXPECT_EQ(refusal([] { toolbar().clickToggleButton(toolbar().fusionButton); }),
              std::make_pair(QString("volumeTooLarge/toast"),
                             "Series 1.2.3.10 + 1.2.3.20 needs 128 bytes as a volume, more than the 100 bytes" + tail));
    // One byte less than the 64 the CT needs, so the single-volume modes refuse it as well.
    toolkit::VolumeCache::shared().setMaximumSizeBytes(63);
    DisplaySetService::shared().selectDisplaySet(*series("1.2.3.10"));
    for (ToolbarButton *toggle : {toolbar().mprButton, toolbar().threeDButton})
        EXPECT_EQ(refusal([toggle] { toolbar().clickToggleButton(toggle); }),
                  std::make_pair(QString("volumeTooLarge/toast"),
                                 "Series 1.2.3.10 needs 64 bytes as a volume, more than the 63 bytes" + tail));
    // None of the refused clicks may leave a toggle pressed, and the grid has to be in the default
    // mode still.
    for (ToolbarButton *toggle : {toolbar().fusionButton, toolbar().mprButton, toolbar().threeDButton})
        EXPECT_FALSE(toggle->selected()) << toggle->key.toStdString();
    EXPECT_EQ(ViewportGridService::shared().currentViewportMode(), ViewportMode::Default);

    // In the user's language; at the budget the volume fits.
    Localisation::shared().setLocale(QStringLiteral("ja"));
    // Only the text is compared. It follows the locale set just before the click, while the two
    // sizes stay the same numbers.
    EXPECT_EQ(refusal([] { toolbar().clickToggleButton(toolbar().mprButton); }).second,
              "シリーズ 1.2.3.10 のボリュームには 64 bytes が必要で、ボリュームキャッシュの上限 63 bytes を超えるため、"
              "MPR・フュージョン・3D では表示できません。");
    Localisation::shared().setLocale(QStringLiteral("en"));
    toolkit::VolumeCache::shared().setMaximumSizeBytes(64);
    // With need and limit both at 64 the click goes through, so the limit itself is allowed.
    toolbar().clickToggleButton(toolbar().mprButton);
    EXPECT_EQ(ViewportGridService::shared().currentViewportMode(), ViewportMode::Mpr);
    // The second click leaves MPR again, so the shared grid is not left in a volume mode when the
    // test ends.
    toolbar().clickToggleButton(toolbar().mprButton);
    settle(50);
}

TEST_F(ToolbarServiceTest, tool_buttons_choose_the_primary_tool_of_the_current_mode) {
    // One click has two effects that must stay in step: the toolbar's chosen button and the
    // primary tool of the mode's group.
    toolbar().clickAnnotationButton(toolbar().lengthButton);
    EXPECT_EQ(toolbar().selectedAnnotationButton(), toolbar().lengthButton);
    EXPECT_EQ(ToolGroupService::shared().getToolGroup("normal")->primaryTool()->name(), "Length");
    sent.clear();
    toolbar().clickAnnotationButton(toolbar().lengthButton); // already chosen: reported, nothing else
    EXPECT_EQ(sent, QStringList{"Tool Click Key=Length"});
    // Entering or leaving 3D picks a tool by itself, so setting the mode already in force must not
    // count as a change and reset Length.
    setMode(ViewportMode::Default); // no change of mode: the choice stays
    EXPECT_EQ(toolbar().selectedAnnotationButton(), toolbar().lengthButton);
    // A tool no group of the mode holds is refused and the choice stays.
    EXPECT_EQ(refusal([] { toolbar().clickAnnotationButton(toolbar().crosshairsButton); }).first, "toolNotSupported/toast");
    // Crosshairs is disabled in the default mode, yet the click method can still be called
    // directly. It has to refuse by itself and leave Length chosen.
    EXPECT_EQ(toolbar().selectedAnnotationButton(), toolbar().lengthButton);
}

TEST_F(ToolbarServiceTest, the_layout_picker_opens_only_in_the_default_mode_and_closes_on_a_choice) {
    toolbar().clickLayoutButton();
    EXPECT_TRUE(toolbar().layoutButton->selected());
    // The arguments are row and then column: 2 and 3 become the cell {2, 3} and the report
    // col=3,row=2.
    toolbar().clickLayoutButtonItem(2, 3);
    EXPECT_FALSE(toolbar().layoutButton->selected());
    EXPECT_EQ(ViewportGridService::shared().currentGrid(ViewportMode::Default), (ViewportGridCell{2, 3}));
    // A search and not an equality, because the list may hold other reports from the same clicks.
    EXPECT_TRUE(sent.contains("Layout Change col=3,row=2"));
    toolbar().clickLayoutButton();
    // Closes the picker without a choice, the other way out besides picking a layout.
    toolbar().deSelectLayoutButton();
    EXPECT_FALSE(toolbar().layoutButton->selected());
    setMode(ViewportMode::Mpr);
    // The button is not disabled in MPR, so the refusal has to come from the click, and it must
    // not leave the picker open.
    EXPECT_EQ(refusal([] { toolbar().clickLayoutButton(); }),
              std::make_pair(QString("layoutNotSupported/toast"),
                             QString("Switching layouts is not supported in this mode for the time being!")));
    EXPECT_FALSE(toolbar().layoutButton->selected());
}

TEST_F(ToolbarServiceTest, toggles_switch_reference_lines_and_the_link) {
    // ReferenceLines starts Disabled in the normal group, so the first click enables it and the
    // second takes it back.
    toolbar().clickToggleButton(toolbar().referenceLinesButton);
    EXPECT_EQ(ToolGroupService::shared().getToolGroup("normal")->tool("ReferenceLines")->mode, toolkit::ToolMode::Enabled);
    toolbar().clickToggleButton(toolbar().referenceLinesButton);
    EXPECT_EQ(ToolGroupService::shared().getToolGroup("normal")->tool("ReferenceLines")->mode, toolkit::ToolMode::Disabled);
    QList<bool> linked;
    QObject::connect(&toolbar(), &ToolbarService::linkedChanged, &events, [&](bool on) { linked << on; });
    // The link starts switched on, so two clicks announce false and then true, which also leaves
    // it on for whatever runs next.
    toolbar().clickToggleButton(toolbar().linkButton);
    toolbar().clickToggleButton(toolbar().linkButton);
    EXPECT_EQ(linked, (QList<bool>{false, true}));
}

TEST_F(ToolbarServiceTest, each_rotate_click_turns_the_selected_viewport_a_further_quarter) {
    // Rotation needs a live viewport, so a real view is built on the grid's item and shown, not
    // just selected by id as in the tests above.
    StackView view(ViewportGridService::shared().getViewport("default-1-1"));
    view.resize(300, 300);
    view.show();
    auto *item = static_cast<StackViewportItem *>(view.item().get());
    // The viewport and its image arrive some time after show(). The null test comes first because
    // stackViewport() may not be there yet, and the ASSERT stops the test if the image never
    // comes.
    ASSERT_TRUE(waitUntil([&] { return item->stackViewport() && item->stackViewport()->currentImage(); }));
    // Action buttons work on the selected viewport, so this has to come before the clicks.
    ViewportGridService::shared().selectViewport(view.item());
    // Each click is waited for before the next one starts, so the second turn builds on the first:
    // 90 + 90 = 180.
    blockOn(toolbar().clickActionButton(toolbar().rotateButton));
    blockOn(toolbar().clickActionButton(toolbar().rotateButton));
    // The remainder drops whole turns, so a camera that keeps counting up, say to 540, compares
    // the same as 180.
    EXPECT_EQ(std::fmod(item->stackViewport()->camera().rotation, 360.0), 180.0);
    sent.clear();
    blockOn(toolbar().clickActionButton(toolbar().helpButton)); // help is not reported
    EXPECT_TRUE(sent.isEmpty());
}

} // namespace
