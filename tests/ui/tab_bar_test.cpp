// The tab bar on the running viewer, driven by mouse and keyboard events through its window:
// the layout picker, refused and disabled clicks, the language menu and the shortcuts.
#include "analytics/AnalyticsService.h"
#include "app/Profile.h"
#include "displaysets/DisplaySetService.h"
#include "host/Composition.h"
#include "host/MainWindow.h"
#include "i18n/Localisation.h"
#include "imaging/ViewportGridService.h"
#include "store/DicomStore.h"
#include "support/DicomFixture.h"
#include "support/TestSupport.h"
#include "toolkit/rendering/StackViewport.h"
#include "toolservices/ToolbarService.h"
#include "ui/App.h"
#include "ui/DialogService.h"
#include "ui/Palette.h"
#include "ui/main/MainScreen.h"
#include "ui/tabbar/I18Button.h"
#include "ui/tabbar/TabBar.h"
#include "ui/tabbar/TabBarButtons.h"
#include "ui/viewing/StackView.h"
#include "ui/viewing/ViewportOverlay.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace tavorin;
using namespace tavorin::test;

namespace {

class TabBarTest : public ::testing::Test {
protected:
    void SetUp() override {
        Localisation::shared().setLocale("en");
        start();
        QObject::connect(&AnalyticsService::shared(), &AnalyticsService::eventSent, &analytics,
                         [this](const QString &name, const QJsonObject &) { events << name; });
    }

    // Opens the viewer's window and waits for its services and main screen.
    void start() {
        window = std::make_unique<MainWindow>(servicesInStartupOrder());
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        window->windowHandle()->installEventFilter(&realPointer);
        window->app()->start();
        ASSERT_TRUE(waitUntil([&] { return window->findChild<TabBar *>() != nullptr; }, 15000));
        bar = window->findChild<TabBar *>();
        QTest::mouseMove(window->windowHandle(), QPoint(600, 600)); // the pointer starts away from the bar
    }

    QPoint inWindow(QWidget *w, QPoint at) const { return w->mapTo(window.get(), at); }
    QPoint inWindow(QWidget *w) const { return inWindow(w, w->rect().center()); }
    void hover(QWidget *w, QPoint at) { QTest::mouseMove(window->windowHandle(), inWindow(w, at)); }
    void hover(QWidget *w) { hover(w, w->rect().center()); }
    void click(QWidget *w, QPoint at) { QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, inWindow(w, at)); }
    void click(QWidget *w) { click(w, w->rect().center()); }
    void key(Qt::Key k) { QTest::keyClick(window->windowHandle(), k); }

    // Stores one file of `frames` frames and waits until the first viewport shows it.
    StackViewportItem *storeAndShow(int frames) {
        blockOn(DicomStore::shared().init());
        DicomFixture f;
        f.frames(QByteArray::number(frames), frames);
        blockOn(DicomStore::shared().addDicomBinary(f.bytes()));
        blockOn(DisplaySetService::shared().refreshDataAndWait());
        auto *item = static_cast<StackViewportItem *>(ViewportGridService::shared().getViewport("default-1-1").get());
        return waitUntil([&] { return item->stackViewport() && item->stackViewport()->currentImage(); }) ? item : nullptr;
    }

    LayoutPicker *picker() const { return bar->layoutButton()->picker(); }
    bool pickerOpen() const { return ToolbarService::shared().layoutButton->selected() && picker()->isVisible(); }
    QString shownTooltip() const { return bar->tooltip()->isVisible() ? bar->tooltip()->text() : QString(); }
    QWidget *viewingArea() const { return window->findChild<StackGrid *>(); }

    // Cells drawn in `primary`, read from the picker's pixels.
    int highlightedCells() const {
        const QImage shot = picker()->grab().toImage();
        int count = 0;
        for (int r = 1; r <= 3; ++r)
            for (int c = 1; c <= 3; ++c)
                count += QColor(shot.pixel(LayoutPicker::cellRect(r, c).center())) == palette::primary;
        return count;
    }

    IgnoreRealPointer realPointer;
    RecordingSink sink;
    QObject analytics;
    QStringList events;
    std::unique_ptr<MainWindow> window;
    TabBar *bar = nullptr;
};

TEST_F(TabBarTest, every_picker_choice_reaches_the_grid_with_its_highlight_under_the_pointer) {
    for (int rows = 1; rows <= 3; ++rows)
        for (int cols = 1; cols <= 3; ++cols) {
            SCOPED_TRACE(testing::Message() << rows << " x " << cols);
            click(bar->layoutButton());
            ASSERT_TRUE(pickerOpen());
            EXPECT_EQ(picker()->geometry().topLeft(), bar->layoutButton()->mapTo(picker()->parentWidget(), QPoint(2, 40)));
            hover(picker(), LayoutPicker::cellRect(rows, cols).center());
            EXPECT_EQ(highlightedCells(), rows * cols);
            click(picker(), LayoutPicker::cellRect(rows, cols).center());
            EXPECT_FALSE(pickerOpen());
            EXPECT_EQ(ViewportGridService::shared().currentGrid(ViewportMode::Default), (ViewportGridCell{rows, cols}));
            EXPECT_TRUE(waitUntil([&] { return viewingArea()->findChildren<StackView *>().size() == rows * cols; }));
        }
    // Between the cells nothing is highlighted, and a click there chooses nothing.
    click(bar->layoutButton());
    hover(picker(), LayoutPicker::cellRect(2, 2).topLeft() - QPoint(1, 1));
    EXPECT_EQ(highlightedCells(), 0);
    click(picker(), LayoutPicker::cellRect(2, 2).topLeft() - QPoint(1, 1));
    EXPECT_TRUE(pickerOpen());
    EXPECT_EQ(ViewportGridService::shared().currentGrid(ViewportMode::Default), (ViewportGridCell{3, 3}));
    EXPECT_TRUE(sink.toasts.isEmpty());
}

TEST_F(TabBarTest, the_picker_stays_open_on_its_button_and_closes_on_any_other_click_or_escape) {
    TabBarButton *layout = bar->layoutButton();
    hover(layout);
    EXPECT_EQ(shownTooltip(), "Layout");
    click(layout);
    ASSERT_TRUE(pickerOpen());
    EXPECT_EQ(shownTooltip(), ""); // no tooltip over the button while its picker is open

    click(layout); // seen as an outside click first, then the button opens it again
    EXPECT_TRUE(pickerOpen());
    click(viewingArea());
    EXPECT_FALSE(pickerOpen());

    click(layout);
    click(bar->button("Length"));
    EXPECT_FALSE(pickerOpen());
    EXPECT_EQ(ToolbarService::shared().selectedAnnotationButton()->key, "Length"); // the click still lands

    click(layout);
    key(Qt::Key_Escape);
    EXPECT_FALSE(pickerOpen());
    EXPECT_EQ(ViewportGridService::shared().currentGrid(ViewportMode::Default), (ViewportGridCell{1, 1}));
}

TEST_F(TabBarTest, outside_the_default_mode_the_layout_button_gives_its_toast_and_disabled_buttons_do_nothing) {
    ViewportGridService::shared().setModel(ViewportMode::Mpr);
    ASSERT_TRUE(waitUntil([] { return std::dynamic_pointer_cast<MPRViewportItem>(ViewportGridService::shared().selectedViewport()) != nullptr; }));

    click(bar->layoutButton());
    EXPECT_EQ(sink.toasts, QStringList{"Switching layouts is not supported in this mode for the time being!"});
    EXPECT_FALSE(pickerOpen());

    // Disabled in MPR: Magnify by the mode, rotate by the MPR viewport, reference lines by the
    // mode. Their clicks report nothing and refuse nothing; their tooltips still show.
    sink.toasts.clear();
    events.clear();
    for (const char *key : {"Magnify", "rotate", "reference-line"}) {
        SCOPED_TRACE(key);
        TabBarButton *button = bar->button(key);
        ASSERT_TRUE(button->isOff());
        EXPECT_EQ(button->cursor().shape(), Qt::ForbiddenCursor);
        hover(button);
        EXPECT_EQ(shownTooltip(), button->tooltipText());
        click(button);
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(sink.toasts.isEmpty());
    EXPECT_TRUE(sink.events.empty());
    EXPECT_TRUE(events.isEmpty()) << events.join(", ").toStdString();
    EXPECT_EQ(ToolbarService::shared().selectedAnnotationButton()->key, "Crosshairs"); // MPR's own choice
    EXPECT_FALSE(ToolbarService::shared().referenceLinesButton->selected());

    // Back in the default mode Magnify is a tool again.
    ViewportGridService::shared().setModel(ViewportMode::Default);
    click(bar->button("Magnify"));
    EXPECT_EQ(ToolbarService::shared().selectedAnnotationButton()->key, "Magnify");
}

// Every text of the bar, as the user would read it.
QStringList barTexts(TabBar *bar) {
    QStringList texts{bar->languageButton()->label()};
    for (TabBarButton *b : bar->buttons())
        texts << b->tooltipText();
    return texts;
}

TEST_F(TabBarTest, a_language_chosen_in_the_menu_changes_every_text_at_once_and_outlives_a_restart) {
    const QStringList english = barTexts(bar);
    EXPECT_EQ(english.first(), "English");
    EXPECT_TRUE(english.contains("Length (L)"));
    EXPECT_TRUE(english.contains("Reset (R)"));
    EXPECT_TRUE(english.contains("Angle")); // no letter of its own

    I18Button *language = bar->languageButton();
    hover(bar->button("Length"));
    EXPECT_EQ(shownTooltip(), "Length (L)");
    hover(language);
    ASSERT_TRUE(language->isMenuOpen());
    EXPECT_EQ(shownTooltip(), "");
    EXPECT_EQ(language->menu()->entries(), (QStringList{"日本語", "中文"}));
    // Down over the gap to the list, the menu stays.
    QPushButton *japanese = language->menu()->findChild<QPushButton *>("language-ja");
    hover(language->menu(), QPoint(10, 2));
    hover(japanese);
    QCoreApplication::processEvents();
    ASSERT_TRUE(language->isMenuOpen());
    click(japanese);

    EXPECT_EQ(Localisation::shared().locale(), "ja");
    EXPECT_FALSE(language->isMenuOpen());
    EXPECT_EQ(language->label(), "日本語");
    EXPECT_EQ(language->menu()->entries(), (QStringList{"English", "中文"}));
    const QStringList japaneseTexts = barTexts(bar);
    for (qsizetype i = 0; i < english.size(); ++i) {
        if (english[i] != "MPR" && english[i] != "3D") // the same in every language
            EXPECT_NE(japaneseTexts[i], english[i]) << english[i].toStdString();
    }
    EXPECT_TRUE(japaneseTexts.contains("長さ (L)"));
    hover(bar->button("Length"));
    EXPECT_EQ(shownTooltip(), "長さ (L)");
    // A tooltip on screen follows a change made elsewhere at once.
    Localisation::shared().setLocale("zh");
    EXPECT_EQ(shownTooltip(), "长度 (L)");
    EXPECT_EQ(language->label(), "中文");
    Localisation::shared().setLocale("ja");

    // Stored in the profile, so the next start is in Japanese.
    QSettings stored(QDir(Profile::shared().dir()).filePath("settings.ini"), QSettings::IniFormat);
    EXPECT_EQ(stored.value(Localisation::localeStorageKey).toString(), "ja");
    window.reset();
    Localisation::shared().loadStartupLocale();
    start();
    EXPECT_EQ(barTexts(bar), japaneseTexts);

    // A locale that is none of the options (a system's zh-CN): no label, all three offered.
    Localisation::shared().setLocale("zh-CN");
    EXPECT_EQ(bar->languageButton()->label(), "");
    EXPECT_EQ(bar->languageButton()->menu()->entries(), (QStringList{"English", "日本語", "中文"}));

    // The pointer leaving closes the menu; Escape does too.
    hover(bar->languageButton());
    ASSERT_TRUE(bar->languageButton()->isMenuOpen());
    hover(viewingArea());
    EXPECT_TRUE(waitUntil([&] { return !bar->languageButton()->isMenuOpen(); }));
    hover(bar->languageButton());
    key(Qt::Key_Escape);
    EXPECT_FALSE(bar->languageButton()->isMenuOpen());
}

// The entry of the open language menu that offers `locale`, when it shows (an old entry may wait
// for its deletion).
QPushButton *shownEntry(I18Button *language, const QString &locale) {
    for (QPushButton *entry : language->menu()->findChildren<QPushButton *>("language-" + locale))
        if (entry->isVisible())
            return entry;
    return nullptr;
}

TEST_F(TabBarTest, after_every_change_the_language_menu_shows_the_other_languages_to_choose) {
    I18Button *language = bar->languageButton();
    const std::pair<QString, QString> choices[] = {{"ja", "日本語"}, {"zh", "中文"}, {"en", "English"}, {"zh", "中文"}};
    for (const auto &[locale, label] : choices) {
        SCOPED_TRACE(locale.toStdString());
        hover(language);
        ASSERT_TRUE(language->isMenuOpen());
        QPushButton *entry = shownEntry(language, locale);
        ASSERT_TRUE(entry);
        // Two entries, each as high as its text: no thin empty frame.
        EXPECT_GE(entry->height(), entry->fontMetrics().height());
        EXPECT_GE(language->menu()->height(), LanguageMenu::kListGap + 2 * entry->height());
        EXPECT_EQ(language->menu()->entries().size(), 2);
        hover(language->menu(), QPoint(10, 2));
        hover(entry);
        QCoreApplication::processEvents();
        ASSERT_TRUE(language->isMenuOpen());
        click(entry);
        EXPECT_EQ(Localisation::shared().locale(), locale);
        EXPECT_EQ(language->label(), label);
        EXPECT_FALSE(language->isMenuOpen());
        hover(viewingArea());
    }
}

// What a canvas shows of its read-outs: the texts it last painted whole, by where they stand.
class PaintedTexts : public QObject {
public:
    explicit PaintedTexts(ViewportCanvas *canvas) : m_canvas(canvas) { canvas->installEventFilter(this); }
    QStringList texts() const { return m_shown.values(); }
    bool shows(const QString &start) const {
        const QStringList all = texts();
        return std::any_of(all.cbegin(), all.cend(), [&](const QString &t) { return t.startsWith(start); });
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint) {
            const QRegion region = static_cast<QPaintEvent *>(event)->region();
            for (const PlacedText &text : placedTexts(m_canvas->overlayLayout()))
                if (region.intersected(text.rect) == QRegion(text.rect))
                    m_shown[{text.rect.x(), text.rect.y()}] = text.text;
        }
        return false;
    }

private:
    ViewportCanvas *m_canvas;
    QMap<std::pair<int, int>, QString> m_shown;
};

TEST_F(TabBarTest, the_corner_read_outs_follow_a_language_chosen_in_the_menu_at_once) {
    StackViewportItem *item = storeAndShow(3);
    ASSERT_TRUE(item);
    ViewportCanvas *canvas = window->findChild<StackView *>("default-1-1")->canvas();
    PaintedTexts painted(canvas);
    canvas->update();
    ASSERT_TRUE(waitUntil([&] { return painted.shows("Zoom Ratio: ") && painted.shows("Resolution: "); }));

    I18Button *language = bar->languageButton();
    const struct {
        const char *locale;
        QStringList texts, gone;
    } choices[] = {{"ja", {"ズーム倍率: ", "ウィンドウ幅: ", "ウィンドウセンター: ", "解像度: "}, {"Zoom Ratio", "Window Width", "Resolution"}},
                   {"zh", {"缩放比例: ", "窗宽: ", "窗位: ", "分辨率: "}, {"ズーム倍率", "ウィンドウ幅", "解像度"}}};
    for (const auto &c : choices) {
        SCOPED_TRACE(c.locale);
        hover(language);
        QPushButton *entry = shownEntry(language, c.locale);
        ASSERT_TRUE(entry);
        hover(language->menu(), QPoint(10, 2));
        hover(entry);
        click(entry);
        ASSERT_EQ(Localisation::shared().locale(), c.locale);
        hover(viewingArea()); // no scroll, no other change of the image
        EXPECT_TRUE(waitUntil([&] {
            return std::all_of(c.texts.cbegin(), c.texts.cend(), [&](const QString &t) { return painted.shows(t); });
        })) << painted.texts().join(" | ").toStdString();
        for (const QString &old : c.gone)
            EXPECT_FALSE(painted.shows(old)) << old.toStdString();
    }
}

TEST_F(TabBarTest, keys_scroll_the_selected_viewport_and_press_toolbar_buttons_unless_typing_or_in_a_dialog) {
    StackViewportItem *item = storeAndShow(6);
    ASSERT_TRUE(item);
    toolkit::StackViewport *stack = item->stackViewport();
    click(viewingArea()); // selects the viewport and gives it the keyboard
    ASSERT_EQ(ViewportGridService::shared().selectedViewport().get(), item);

    const std::pair<Qt::Key, int> moves[] = {
        {Qt::Key_Down, 1}, {Qt::Key_PageDown, 2}, {Qt::Key_Up, 1}, {Qt::Key_End, 5},
        {Qt::Key_Down, 5}, {Qt::Key_PageUp, 4},   {Qt::Key_Home, 0}, {Qt::Key_Up, 0},
    };
    for (const auto &[k, index] : moves) {
        key(k);
        EXPECT_TRUE(waitUntil([&] { return stack->currentImageIdIndex() == index; })) << QKeySequence(k).toString().toStdString();
    }

    ToolbarService &toolbar = ToolbarService::shared();
    key(Qt::Key_L);
    EXPECT_EQ(toolbar.selectedAnnotationButton()->key, "Length");
    key(Qt::Key_I);
    EXPECT_TRUE(waitUntil([&] { return stack->properties().invert; }));
    key(Qt::Key_R);
    EXPECT_TRUE(waitUntil([&] { return !stack->properties().invert; }));
    key(Qt::Key_T); // TrackballRotate: disabled in the default mode, so nothing and no toast
    EXPECT_EQ(toolbar.selectedAnnotationButton()->key, "Length");
    EXPECT_TRUE(sink.toasts.isEmpty());

    // Typing in a text field, and any key while a dialog is open, are not shortcuts.
    auto *field = new QLineEdit(window->app());
    field->setGeometry(10, 700, 200, 30);
    field->show();
    click(field);
    ASSERT_EQ(window->focusWidget(), field);
    for (Qt::Key k : {Qt::Key_Z, Qt::Key_I, Qt::Key_P})
        key(k);
    key(Qt::Key_Home);
    EXPECT_EQ(field->text(), "zip"); // the keys typed, not the tools
    EXPECT_EQ(toolbar.selectedAnnotationButton()->key, "Length");
    delete field;
    DialogService::shared().showHelpDialog();
    ASSERT_TRUE(DialogService::shared().anyDialogOpen());
    if (QWidget *focus = window->focusWidget())
        focus->clearFocus(); // not its text field: the open dialog alone holds the keys back
    for (Qt::Key k : {Qt::Key_W, Qt::Key_Down})
        key(k);
    EXPECT_EQ(toolbar.selectedAnnotationButton()->key, "Length");
    QCoreApplication::processEvents();
    EXPECT_EQ(stack->currentImageIdIndex(), 0);
}

} // namespace
