// Starts the viewer like the program does, on the profile of TAVORIN_PROFILE_DIR, drives it
// into one of the main screen's states and saves the window as a PNG. Run under an X server
// (scripts/screenshots.sh runs it under Xvfb with prepared profiles).
//
//   tavorin-screenshots STATE OUT.png [FILE...]
//   tavorin-screenshots --list      the states below, one a line
//     empty          the screen as it starts (an empty store shows the import placeholder)
//     ct             the CT of the store scrolled to its middle, in a 1 x 1 grid
//     grid-2x2       the same in a 2 x 2 grid
//     grid-3x3       a 3 x 3 grid filled from the store
//     small-white    a 1024 x 700 window, 3 x 3 grid, the series described "WHITE" in the first
//                    viewport: the overlay of a small viewport on a white image
//     error-toast    after importing FILE... (one of them broken): the error toast naming it
//     error-toast-many  the same for many broken files
//     help           the help dialog with a message typed in
//     import-overlay the import overlay while FILE... are being stored
//     annotations-ct the CT's middle image with one drawing of each annotation tool, each with
//                    its text box, drawn with the mouse as a user would
//     annotations-pt the same on the PT (values in SUV)
//     magnify        the CT with the loupe held over it
//     drag-probe     the PT with the probe held over it
//     tabbar-en, tabbar-ja, tabbar-zh
//                    the tab bar in that language, the pointer over Length showing its tooltip
//     language-menu  the language menu open
//     layout-picker  the layout picker open, the pointer over row 2, column 3
//     disabled-tooltip  the pointer over Crosshairs (disabled in the default mode)
//     fusion-on, mpr-on, 3d-on
//                    the mode's toggle clicked on (fusion with the demo's CT and PT marked
//                    and cached)
//     3d-ct-aaa, 3d-ct-bone, 3d-ct-mip
//                    the CT in the 3D mode with that rendering preset, turned a little
//     3d-presets     the same with "CT-AAA" and the preset list open
//     tour-start-1, tour-start-4
//                    the start tour of a first use at its first step (the series panel) and at
//                    its fourth (the tab bar)
//     tour-presets   the presets tour over the first 3D view
//     fusion         the demo's CT and PT in the fusion mode, the four views rendered
//     fusion-mip-turned  the same with the projection turned by three wheel steps (30 degrees)
//     fusion-other-patient  the demo's CT and another patient's PT marked, the fusion toggle
//                    clicked: refused with a toast
//     mpr            the CT in the mpr mode: its axial, coronal and sagittal planes side by side
//     mpr-crosshairs, mpr-oblique, mpr-coronal-measurement
//                    the same with the crosshairs moved, then turned 30 degrees; or with a
//                    length and an ellipse drawn on the coronal view
//     measurements-panel  the CT with one drawing of each tool, listed in the right panel, one
//                    row clicked (selected, its image shown)
//     measurements-folded-sections  the same with two sections folded
//     remark-dialog  a length just drawn on the CT, the remark dialog asking, a remark typed
//     close-question the drawings unsaved and the window asked to close
#include "app/Async.h"
#include "app/DiagnosticLog.h"
#include "app/Profile.h"
#include "displaysets/DisplaySetService.h"
#include "host/Application.h"
#include "host/Composition.h"
#include "host/MainWindow.h"
#include "i18n/Localisation.h"
#include "imaging/StackViewportService.h"
#include "imaging/ViewportGridService.h"
#include "toolkit/loading/DecodeWorkers.h"
#include "toolkit/rendering/StackViewport.h"
#include "toolkit/rendering/VolumeViewport.h"
#include "toolservices/MeasurementService.h"
#include "toolservices/ToolGroupService.h"
#include "toolservices/ToolbarService.h"
#include "ui/App.h"
#include "ui/DialogService.h"
#include "ui/TourService.h"
#include "ui/dialogs/Dialogs.h"
#include "ui/main/MainScreen.h"
#include "ui/measurements/MeasurementPanel.h"
#include "ui/tabbar/I18Button.h"
#include "ui/tabbar/TabBar.h"
#include "imaging/ObservableValue.h"
#include "ui/viewing/StackView.h"
#include "ui/viewing/VolumeView.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>

namespace {

using namespace tavorin;

bool save(QWidget *window, const QString &path) {
    if (!window->grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

void showMiddle(const QString &modality = QStringLiteral("CT")) {
    for (const SeriesPtr &series : DisplaySetService::shared().allSeriesDisplaySets()) {
        if (series->Modality == modality && !series->imageIdList.isEmpty()) {
            StackViewportService::shared().jumpToImage(series->imageIdList.at(series->imageCount() / 2));
            return;
        }
    }
}

void showCtMiddle() { showMiddle(); }

// The selected viewport's canvas and engine viewport.
std::pair<StackCanvas *, toolkit::StackViewport *> selectedCanvas(QWidget &window) {
    const ViewportItemPtr item = ViewportGridService::shared().selectedViewport();
    auto *stack = item ? static_cast<StackViewportItem *>(item.get())->stackViewport() : nullptr;
    auto *view = item ? window.findChild<StackView *>(item->id()) : nullptr;
    return {view ? view->canvas() : nullptr, stack};
}

void mouse(QWidget *canvas, QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
    QMouseEvent event(type, at, canvas->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(canvas, &event);
    settle(20);
}

// A press at the first point, a move through the others with the button held, a release at the
// last; image coordinates as fractions of the image's width and height.
void stroke(QWidget *canvas, toolkit::StackViewport *viewport, const QList<QPointF> &fractions) {
    const toolkit::ImagePtr image = viewport->currentImage();
    const QTransform toCanvas = viewport->imageToCanvas();
    QList<QPointF> points;
    for (const QPointF &f : fractions)
        points << toCanvas.map(QPointF(f.x() * image->columns, f.y() * image->rows));
    mouse(canvas, QEvent::MouseButtonPress, points.first(), Qt::LeftButton);
    for (const QPointF &p : points.mid(1))
        mouse(canvas, QEvent::MouseMove, p, Qt::LeftButton);
    mouse(canvas, QEvent::MouseButtonRelease, points.last(), Qt::NoButton);
}

// One drawing of each annotation tool, spread over the image.
void drawEveryTool(QWidget &window) {
    auto [canvas, viewport] = selectedCanvas(window);
    if (!canvas || !viewport || !viewport->currentImage())
        return;
    ToolGroupService &tools = ToolGroupService::shared();
    const auto use = [&](const char *tool) { tools.setPrimaryToolActiveForCurrentMode(QLatin1String(tool)); };
    use("Length");
    stroke(canvas, viewport, {{0.18, 0.22}, {0.30, 0.30}, {0.36, 0.34}});
    use("Bidirectional");
    stroke(canvas, viewport, {{0.58, 0.18}, {0.68, 0.26}, {0.74, 0.32}});
    use("ArrowAnnotate");
    stroke(canvas, viewport, {{0.50, 0.46}, {0.44, 0.40}, {0.40, 0.38}});
    use("CircleROI");
    stroke(canvas, viewport, {{0.30, 0.52}, {0.33, 0.55}, {0.35, 0.57}});
    use("EllipticalROI");
    stroke(canvas, viewport, {{0.55, 0.40}, {0.62, 0.45}, {0.68, 0.48}});
    use("RectangleROI");
    stroke(canvas, viewport, {{0.22, 0.68}, {0.28, 0.72}, {0.32, 0.76}});
    use("PlanarFreehandROI");
    QList<QPointF> outline;
    for (int i = 0; i <= 40; ++i)
        outline << QPointF(0.62 + 0.06 * std::cos(i * 0.157), 0.64 + 0.05 * std::sin(i * 0.157) + 0.015 * std::sin(i * 0.6));
    stroke(canvas, viewport, outline);
    use("Angle");
    stroke(canvas, viewport, {{0.42, 0.80}, {0.46, 0.86}, {0.48, 0.88}});
    {
        const QTransform toCanvas = viewport->imageToCanvas();
        const toolkit::ImagePtr image = viewport->currentImage();
        const QPointF third = toCanvas.map(QPointF(0.56 * image->columns, 0.84 * image->rows));
        mouse(canvas, QEvent::MouseMove, third, Qt::NoButton);
        mouse(canvas, QEvent::MouseButtonPress, third, Qt::LeftButton);
        mouse(canvas, QEvent::MouseButtonRelease, third, Qt::NoButton);
    }
    use("CobbAngle");
    stroke(canvas, viewport, {{0.72, 0.86}, {0.80, 0.87}, {0.86, 0.88}});
    stroke(canvas, viewport, {{0.72, 0.95}, {0.80, 0.93}, {0.86, 0.91}});
    use("Probe");
    stroke(canvas, viewport, {{0.45, 0.75}});
    // The pointer rests away from the drawings, so that none shows highlighted.
    mouse(canvas, QEvent::MouseMove, QPointF(4, 4), Qt::NoButton);
}

// Presses with `tool` at the image's centre and keeps the button down for the picture.
void holdAtCentre(QWidget &window, const char *tool) {
    auto [canvas, viewport] = selectedCanvas(window);
    if (!canvas || !viewport || !viewport->currentImage())
        return;
    ToolGroupService::shared().setPrimaryToolActiveForCurrentMode(QLatin1String(tool));
    const toolkit::ImagePtr image = viewport->currentImage();
    const QPointF at = viewport->imageToCanvas().map(QPointF(image->columns * 0.45, image->rows * 0.5));
    mouse(canvas, QEvent::MouseButtonPress, at, Qt::LeftButton);
    mouse(canvas, QEvent::MouseMove, at + QPointF(6, 4), Qt::LeftButton);
}

// The pointer moved, or a click made, through the window as the window system does.
void pointAt(QWidget &window, QWidget *target, QPoint at) {
    QTest::mouseMove(window.windowHandle(), target->mapTo(&window, at));
    settle(200);
}
void pointAt(QWidget &window, QWidget *target) { pointAt(window, target, target->rect().center()); }
void clickOn(QWidget &window, QWidget *target) {
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, target->mapTo(&window, target->rect().center()));
    settle(200);
}

// Lists every drawing at once, some with a remark, as if each remark dialog had been answered.
void answerRemarks() {
    MeasurementService::shared().setRemarkPrompt([](std::optional<QString>) -> QCoro::Task<std::optional<QString>> {
        static int asked = 0;
        static const QStringList remarks{QStringLiteral("Lesion, left lobe"), QString(), QString(),
                                         QStringLiteral("Compare with prior")};
        const QString remark = remarks.at(asked++ % remarks.size());
        co_return remark.isEmpty() ? std::nullopt : std::optional<QString>(remark);
    });
}

// Marks the first CT and the first PT (of another patient's study for "fusion-other-patient"),
// waits for their caches and clicks the fusion toggle; for the views, waits until all four
// have rendered.
bool fusionState(QWidget &window, const QString &state) {
    const bool otherPatient = state == QLatin1String("fusion-other-patient");
    if (!otherPatient && state != QLatin1String("fusion") && state != QLatin1String("fusion-mip-turned"))
        return false;
    settle(1500);
    SeriesPtr ct, pt;
    for (const SeriesPtr &series : DisplaySetService::shared().allSeriesDisplaySets()) {
        if (!ct && series->Modality == QLatin1String("CT"))
            ct = series;
        // The other patient's PT comes in a study of its own, stored after the demo.
        if (series->Modality == QLatin1String("PT") && (!pt || otherPatient))
            pt = series;
    }
    if (!ct || !pt)
        return false;
    DisplaySetService::shared().setSelected(ct, true);
    DisplaySetService::shared().setSelected(pt, true);
    waitUntil([&] { return ct->cachedDone() && pt->cachedDone(); }, 120000);
    TabBar *bar = window.findChild<TabBar *>();
    if (!bar)
        return false;
    clickOn(window, bar->button(QStringLiteral("fusion")));
    pointAt(window, bar, QPoint(bar->width() - 4, bar->height() / 2));
    if (otherPatient) {
        settle(800);
        return true;
    }
    waitUntil([&] {
        const QList<VolumeView *> views = window.findChildren<VolumeView *>();
        return views.size() == 4 && std::none_of(views.cbegin(), views.cend(), [](VolumeView *v) {
                   return v->canvas()->loading->isNone() || v->canvas()->loading->as<bool>();
               });
    }, 60000);
    if (state == QLatin1String("fusion-mip-turned"))
        if (auto *mip = window.findChild<VolumeView *>(QStringLiteral("fusion-2-2"))) {
            QWidget *canvas = mip->canvas();
            QWheelEvent turn(canvas->rect().center(), canvas->mapToGlobal(canvas->rect().center()), {}, {0, -360},
                             Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(canvas, &turn);
        }
    settle(800);
    return true;
}

// The CT shown and its series selected, then the tab bar's toggle of a volume mode clicked; false
// without a tab bar.
bool toggleVolumeModeOnCt(QWidget &window, const char *toggle) {
    // The mode takes the series of the selected viewport, as after a click on it.
    showCtMiddle();
    settle(2500);
    if (const ViewportItemPtr &item = ViewportGridService::shared().selectedViewport())
        if (const DisplaySet *set = item->displaySet())
            DisplaySetService::shared().selectDisplaySet(*set);
    TabBar *bar = window.findChild<TabBar *>();
    if (!bar)
        return false;
    clickOn(window, bar->button(QLatin1String(toggle)));
    pointAt(window, bar, QPoint(bar->width() - 4, bar->height() / 2)); // away from the buttons
    return true;
}

// The phantom CT in the mpr mode, entered from the tab bar with the series selected.
bool enterMpr(QWidget &window) {
    if (!toggleVolumeModeOnCt(window, "mpr"))
        return false;
    waitUntil([&] {
        const QList<VolumeView *> views = window.findChildren<VolumeView *>();
        return views.size() == 3 && std::none_of(views.cbegin(), views.cend(), [](VolumeView *v) {
                   return v->canvas()->loading->isNone() || v->canvas()->loading->as<bool>();
               });
    }, 60000);
    settle(800);
    return true;
}

// The 3D states: the CT entered as for mpr, through the 3D toggle, with the preset the state
// names chosen from the list (or the list left open), the view turned a little with the trackball.
bool threeDState(QWidget &window, const QString &state) {
    if (!toggleVolumeModeOnCt(window, "3d"))
        return false;
    VolumeView *view = nullptr;
    waitUntil([&] {
        view = window.findChild<VolumeView *>(QStringLiteral("threeD-1-1"));
        return view && !view->canvas()->loading->isNone() && !view->canvas()->loading->as<bool>();
    }, 60000);
    if (!view || !view->presetChooser())
        return false;
    // A short drag with the trackball (the primary tool in 3D), so the view is not square on.
    VolumeCanvas *canvas = view->canvas();
    const QPoint centre = canvas->rect().center();
    QTest::mousePress(canvas, Qt::LeftButton, {}, centre);
    for (int step = 1; step <= 5; ++step) {
        QMouseEvent move(QEvent::MouseMove, centre + QPoint(-step * 8, -step * 4), canvas->mapToGlobal(centre + QPoint(-step * 8, -step * 4)),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(canvas, &move);
    }
    QTest::mouseRelease(canvas, Qt::LeftButton, {}, centre + QPoint(-40, -20));
    if (state == QLatin1String("tour-presets"))
        return true; // the list stays shut under the tour
    clickOn(window, view->presetChooser()->button());
    if (state != QLatin1String("3d-presets")) {
        const QString wanted = state == QLatin1String("3d-ct-bone") ? QStringLiteral("CT-Bone")
                               : state == QLatin1String("3d-ct-mip") ? QStringLiteral("CT-MIP")
                                                                     : QStringLiteral("CT-AAA");
        for (QPushButton *entry : view->presetChooser()->list()->findChildren<QPushButton *>())
            if (entry->text() == wanted)
                entry->click();
    }
    settle(1500);
    return true;
}

toolkit::VolumeViewport *mprViewport(const char *id) {
    const ViewportItemPtr item = ViewportGridService::shared().getViewport(QLatin1String(id));
    return item ? static_cast<VolumeViewportItem *>(item.get())->volumeViewport() : nullptr;
}

// The mpr states past entering: "mpr" as entered; "mpr-crosshairs" with the crosshairs' centre
// moved off the middle; "mpr-oblique" with the planes then turned 30 degrees in the axial view;
// "mpr-coronal-measurement" with a length and an ellipse drawn on the coronal view.
bool mprState(QWidget &window, const QString &state) {
    if (state == QLatin1String("mpr"))
        return true;
    toolkit::VolumeViewport *axial = mprViewport("mpr-1-1"), *coronal = mprViewport("mpr-1-2"),
                            *sagittal = mprViewport("mpr-1-3");
    auto *axialView = window.findChild<VolumeView *>(QStringLiteral("mpr-1-1"));
    auto *coronalView = window.findChild<VolumeView *>(QStringLiteral("mpr-1-2"));
    if (!axial || !coronal || !sagittal || !axialView || !coronalView)
        return false;
    ToolGroupService &tools = ToolGroupService::shared();
    if (state == QLatin1String("mpr-crosshairs") || state == QLatin1String("mpr-oblique")) {
        tools.setPrimaryToolActiveForCurrentMode(QStringLiteral("Crosshairs"));
        QWidget *canvas = axialView->canvas();
        const QPointF centre = axial->worldToCanvas(
            {sagittal->camera().focalPoint[0], coronal->camera().focalPoint[1], axial->camera().focalPoint[2]});
        const QPointF moved = centre + QPointF(canvas->width() * 0.06, canvas->height() * 0.05);
        mouse(canvas, QEvent::MouseButtonPress, centre, Qt::LeftButton);
        mouse(canvas, QEvent::MouseMove, moved, Qt::LeftButton);
        mouse(canvas, QEvent::MouseButtonRelease, moved, Qt::NoButton);
        if (state == QLatin1String("mpr-oblique")) {
            // The coronal plane's line, grabbed right of the centre and turned 30 degrees.
            const double r = 70;
            const QPointF from = moved + QPointF(r, 0), to = moved + QPointF(r * std::cos(M_PI / 6), r * std::sin(M_PI / 6));
            mouse(canvas, QEvent::MouseButtonPress, from, Qt::LeftButton);
            mouse(canvas, QEvent::MouseMove, (from + to) / 2, Qt::LeftButton);
            mouse(canvas, QEvent::MouseMove, to, Qt::LeftButton);
            mouse(canvas, QEvent::MouseButtonRelease, to, Qt::NoButton);
        }
        mouse(canvas, QEvent::MouseMove, QPointF(4, 4), Qt::NoButton);
    } else if (state == QLatin1String("mpr-coronal-measurement")) {
        answerRemarks();
        QWidget *canvas = coronalView->canvas();
        const auto at = [&](double x, double y) { return QPointF(canvas->width() * x, canvas->height() * y); };
        const auto draw = [&](const char *tool, QPointF from, QPointF to) {
            tools.setPrimaryToolActiveForCurrentMode(QLatin1String(tool));
            mouse(canvas, QEvent::MouseButtonPress, from, Qt::LeftButton);
            mouse(canvas, QEvent::MouseMove, (from + to) / 2, Qt::LeftButton);
            mouse(canvas, QEvent::MouseMove, to, Qt::LeftButton);
            mouse(canvas, QEvent::MouseButtonRelease, to, Qt::NoButton);
        };
        draw("Length", at(0.30, 0.35), at(0.62, 0.62));
        draw("EllipticalROI", at(0.55, 0.25), at(0.70, 0.38));
        mouse(canvas, QEvent::MouseMove, QPointF(4, 4), Qt::NoButton);
    } else {
        return false;
    }
    settle(800);
    return true;
}

// Drives the measurement panel and its dialogs into `state`; false for a state that is not theirs.
bool measurementState(QWidget &window, const QString &state) {
    if (!state.startsWith(QLatin1String("measurements-")) && state != QLatin1String("remark-dialog") &&
        state != QLatin1String("close-question"))
        return false;
    showCtMiddle();
    settle(2500);
    if (state == QLatin1String("remark-dialog")) {
        auto [canvas, viewport] = selectedCanvas(window);
        if (!canvas || !viewport || !viewport->currentImage())
            return true;
        ToolGroupService::shared().setPrimaryToolActiveForCurrentMode(QStringLiteral("Length"));
        stroke(canvas, viewport, {{0.30, 0.70}, {0.45, 0.76}, {0.58, 0.80}}); // below the dialog
        settle(300);
        if (RemarkDialog *remark = DialogService::shared().remarkDialog())
            remark->field()->setPlainText(QStringLiteral("Nodule, 2 cm below the pleura"));
        settle(300);
        return true;
    }
    answerRemarks();
    drawEveryTool(window);
    settle(MeasurementService::kMergeDelayMs + 1000); // the statistics reach the rows
    auto *panel = window.findChild<MeasurementPanel *>();
    if (!panel)
        return true;
    if (state == QLatin1String("close-question")) {
        window.close();
    } else if (state == QLatin1String("measurements-folded-sections")) {
        // The first sections folded from the top down, each header still in view when clicked.
        const QList<MeasurementGroupCell *> groups = panel->list()->groupCells();
        for (MeasurementGroupCell *group : groups.mid(0, 4)) {
            clickOn(window, group->header());
            settle(100);
        }
        pointAt(window, panel->head());
    } else {
        const QList<MeasurementGroupCell *> groups = panel->list()->groupCells();
        for (MeasurementGroupCell *group : groups)
            if (group->group().groupKey == QLatin1String("EllipticalROI") && !group->cells().isEmpty()) {
                panel->list()->ensureWidgetVisible(group->cells().first());
                settle(100);
                clickOn(window, group->cells().first());
            }
        pointAt(window, panel->head()); // the pointer rests away from the rows
    }
    settle(800);
    return true;
}

// Drives the tab bar into `state`; false for a state that is not the tab bar's.
bool tabBarState(QWidget &window, const QString &state) {
    TabBar *bar = window.findChild<TabBar *>();
    if (!bar)
        return false;
    if (state.startsWith(QLatin1String("tabbar-"))) {
        Localisation::shared().setLocale(state.mid(7));
        pointAt(window, bar->button(QStringLiteral("Length")));
    } else if (state == QLatin1String("language-menu")) {
        pointAt(window, bar->languageButton());
    } else if (state == QLatin1String("layout-picker")) {
        clickOn(window, bar->layoutButton());
        LayoutPicker *picker = bar->layoutButton()->picker();
        pointAt(window, picker, LayoutPicker::cellRect(2, 3).center());
    } else if (state == QLatin1String("disabled-tooltip")) {
        pointAt(window, bar->button(QStringLiteral("Crosshairs")));
    } else if (state == QLatin1String("fusion-on") || state == QLatin1String("mpr-on") || state == QLatin1String("3d-on")) {
        if (state == QLatin1String("fusion-on")) {
            QList<SeriesPtr> marked;
            for (const SeriesPtr &series : DisplaySetService::shared().allSeriesDisplaySets())
                if ((series->Modality == QLatin1String("CT") || series->Modality == QLatin1String("PT")) && marked.size() < 2 &&
                    std::none_of(marked.cbegin(), marked.cend(), [&](const SeriesPtr &m) { return m->Modality == series->Modality; })) {
                    DisplaySetService::shared().setSelected(series, true);
                    marked << series;
                }
            waitUntil([&] { return std::all_of(marked.cbegin(), marked.cend(), [](const SeriesPtr &m) { return m->cachedDone(); }); }, 120000);
        }
        clickOn(window, bar->button(state.chopped(3)));
        pointAt(window, bar, QPoint(bar->width() - 4, bar->height() / 2)); // away from the buttons
        settle(1500);
    } else {
        return false;
    }
    settle(300);
    return true;
}

// Every state this program knows, in the order scripts/screenshots.sh takes them.
constexpr const char *kStates[] = {
    "empty", "ct", "grid-2x2", "error-toast", "error-toast-many", "grid-3x3", "small-white", "help",
    "annotations-ct", "annotations-pt", "magnify", "drag-probe", "tabbar-en", "tabbar-ja", "tabbar-zh",
    "language-menu", "layout-picker", "disabled-tooltip", "fusion-on", "mpr-on", "3d-on", "measurements-panel",
    "measurements-folded-sections", "remark-dialog", "close-question", "mpr", "mpr-crosshairs", "mpr-oblique",
    "mpr-coronal-measurement", "3d-ct-aaa", "3d-ct-bone", "3d-ct-mip", "3d-presets", "tour-presets",
    "tour-start-1", "tour-start-4", "fusion", "fusion-mip-turned", "fusion-other-patient", "import-overlay"};

bool knownState(const char *state) {
    return std::any_of(std::begin(kStates), std::end(kStates), [&](const char *s) { return std::strcmp(s, state) == 0; });
}

} // namespace

int main(int argc, char *argv[]) {
    // Read before the application starts: listing needs no display, and an unknown state is
    // refused before the viewer loads its store.
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const char *state : kStates)
            std::printf("%s\n", state);
        return 0;
    }
    if (argc < 3 || !knownState(argv[1])) {
        if (argc >= 3)
            std::fprintf(stderr, "unknown state %s\n", argv[1]);
        std::fprintf(stderr, "usage: tavorin-screenshots STATE OUT.png [FILE...]\n"
                             "       tavorin-screenshots --list   (the states, one a line)\n");
        return 2;
    }
    Application application(argc, argv);
    toolkit::DecodeWorkersDrain workers;
    const QStringList args = QCoreApplication::arguments().mid(1);
    // Each tour shows only in its own pictures.
    const QString first = args.isEmpty() ? QString() : args.first();
    if (!first.startsWith(QLatin1String("tour-start")))
        Profile::shared().setValue(QStringLiteral("start-tour"), QStringLiteral("loaded"));
    if (first != QLatin1String("tour-presets"))
        Profile::shared().setValue(QStringLiteral("tour-presets"), QStringLiteral("loaded"));
    const QString state = args.at(0), out = args.at(1);
    const QStringList files = args.mid(2);
    installDiagnosticLog({QDir(Profile::shared().dir()).filePath(QStringLiteral("logs"))});
    Localisation::shared();
    assembleViewer();

    MainWindow window(servicesInStartupOrder());
    window.show();
    QTimer::singleShot(0, window.app(), [&window] { window.app()->start(); });
    if (!waitUntil([] { return DisplaySetService::shared().data() != nullptr; }, 30000)) {
        std::fprintf(stderr, "the viewer did not read its store\n");
        return 1;
    }
    settle(1500);

    DialogService &dialogs = DialogService::shared();
    if (state == QLatin1String("ct") || state == QLatin1String("grid-2x2")) {
        if (state == QLatin1String("grid-2x2")) {
            ToolbarService::shared().clickLayoutButtonItem(2, 2);
            settle(1000);
        }
        showCtMiddle();
        settle(2500);
    } else if (state == QLatin1String("grid-3x3") || state == QLatin1String("small-white")) {
        if (state == QLatin1String("small-white"))
            window.resize(1024, 700);
        settle(500);
        ToolbarService::shared().clickLayoutButtonItem(3, 3);
        settle(1500);
        if (state == QLatin1String("small-white"))
            for (const SeriesPtr &series : DisplaySetService::shared().allSeriesDisplaySets())
                if (series->description == QStringLiteral("WHITE") && series->hasImages()) {
                    StackViewportService::shared().jumpToImage(series->imageIdList.first());
                    break;
                }
        settle(3000);
    } else if (state == QLatin1String("error-toast") || state == QLatin1String("error-toast-many")) {
        dialogs.importFiles(files);
        waitUntil([&] { return !dialogs.importOverlayShown(); }, 30000);
        settle(800);
    } else if (state == QLatin1String("help")) {
        dialogs.showHelpDialog();
        if (HelpDialog *help = dialogs.helpDialog()) {
            help->email()->setText(QStringLiteral("reader@example.org"));
            help->content()->setPlainText(QStringLiteral("The fused PET/CT of the demo study looks great. "
                                                         "Could the colour bar show SUV ticks?"));
        }
        settle(500);
    } else if (state == QLatin1String("import-overlay")) {
        bool saved = false;
        QObject::connect(&dialogs, &DialogService::importLoadingProgressChanged, &window, [&](std::optional<int> p) {
            if (!saved && p && *p >= 40) {
                saved = true;
                save(&window, out);
            }
        });
        dialogs.importFiles(files);
        waitUntil([&] { return !dialogs.importOverlayShown(); }, 60000);
        return saved ? 0 : 1;
    } else if (state == QLatin1String("annotations-ct") || state == QLatin1String("annotations-pt") ||
               state == QLatin1String("magnify") || state == QLatin1String("drag-probe")) {
        const bool pt = state == QLatin1String("annotations-pt") || state == QLatin1String("drag-probe");
        showMiddle(pt ? QStringLiteral("PT") : QStringLiteral("CT"));
        settle(2500);
        if (state.startsWith(QLatin1String("annotations")))
            drawEveryTool(window);
        else
            holdAtCentre(window, state == QLatin1String("magnify") ? "Magnify" : "DragProbe");
        settle(500);
    } else if (state.startsWith(QLatin1String("fusion")) && state != QLatin1String("fusion-on")) {
        if (!fusionState(window, state)) {
            std::fprintf(stderr, "unknown state %s\n", qPrintable(state));
            return 2;
        }
    } else if (state == QLatin1String("tour-start-1") || state == QLatin1String("tour-start-4")) {
        waitUntil([] { return TourService::shared().overlay() != nullptr; }, 20000);
        if (TourOverlay *tour = TourService::shared().overlay(); tour && state.endsWith(QLatin1Char('4')))
            for (int step = 0; step < 3; ++step)
                tour->button()->click();
        settle(800);
    } else if (state == QLatin1String("tour-presets")) {
        if (!threeDState(window, state)) {
            std::fprintf(stderr, "unknown state %s\n", qPrintable(state));
            return 2;
        }
        waitUntil([] { return TourService::shared().overlay() != nullptr; }, 10000);
        settle(800);
    } else if (state.startsWith(QLatin1String("3d-")) && state != QLatin1String("3d-on")) {
        if (!threeDState(window, state)) {
            std::fprintf(stderr, "unknown state %s\n", qPrintable(state));
            return 2;
        }
    } else if (state.startsWith(QLatin1String("mpr")) && state != QLatin1String("mpr-on")) {
        if (!enterMpr(window) || !mprState(window, state)) {
            std::fprintf(stderr, "unknown state %s\n", qPrintable(state));
            return 2;
        }
    } else if (state != QLatin1String("empty") && !tabBarState(window, state) && !measurementState(window, state)) {
        std::fprintf(stderr, "unknown state %s\n", qPrintable(state));
        return 2;
    }
    return workers.exit(save(&window, out) ? 0 : 1);
}
