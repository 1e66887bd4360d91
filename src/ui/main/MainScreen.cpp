/*
 * Builds the main page once, in the constructor: a tab bar above a row of series panel, viewing
 * area and measurement panel, all on an inner screen widget. That inner widget is in no layout, so
 * resizeEvent() alone sizes it, and its own layouts then spread the parts.
 */
#include "ui/main/MainScreen.h"

#include "ui/DialogService.h"
#include "ui/Palette.h"
#include "ui/main/FoldablePanel.h"
#include "ui/measurements/MeasurementPanel.h"
#include "ui/series/SeriesPanel.h"
#include "ui/tabbar/TabBar.h"
#include "ui/viewing/StackView.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace tavorin {

MainScreen::MainScreen(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("index"));
    m_screen = new QWidget(this);
    m_screen->setObjectName(QStringLiteral("screen"));
    m_screen->setAutoFillBackground(true);
    QPalette p = m_screen->palette();
    p.setColor(QPalette::Window, palette::panelSecondary);
    p.setColor(QPalette::WindowText, Qt::white);
    m_screen->setPalette(p);
    auto *column = new QVBoxLayout(m_screen);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The tab bar; its tooltip, grid picker and language menu lie on the screen, above the panels.
    m_tabBar = new TabBar(m_screen);
    m_tabBar->setFixedHeight(kTabBarHeight);
    DialogService::shared().keepToastsBelow(m_tabBar); // no toast covers the toolbar's buttons
    column->addWidget(m_tabBar);

    auto *lower = new QHBoxLayout;
    lower->setSpacing(0);
    m_left = new FoldablePanel(FoldablePanel::Side::Left, 235, m_screen);
    // TourOverlay looks its targets up by object name, so a tour step anchored to this name stops
    // finding the panel if the string changes.
    m_left->setObjectName(QStringLiteral("tour-left-panel"));
    m_left->setContent(new SeriesPanel(m_left));
    auto *middle = new QWidget(m_screen);
    middle->setObjectName(QStringLiteral("tour-middle-panel"));
    auto *middleLayout = new QVBoxLayout(middle);
    middleLayout->setContentsMargins(0, 0, 0, 0);
    middleLayout->addWidget(new StackGrid(middle));
    m_right = new FoldablePanel(FoldablePanel::Side::Right, 250, m_screen);
    m_right->setObjectName(QStringLiteral("tour-right-panel"));
    m_right->setContent(new MeasurementPanel(m_right));
    lower->addWidget(m_left);
    // The only stretch in the row: the middle takes the width the side panels leave, and gains
    // what a folding panel gives up.
    lower->addWidget(middle, 1);
    lower->addWidget(m_right);
    column->addLayout(lower, 1);
}

// In an 800 px window the screen is still 1024 px wide, and the last 224 px lie outside this
// widget.
void MainScreen::resizeEvent(QResizeEvent *) {
    m_screen->setGeometry(0, 0, std::max(width(), kMinimumWidth), height());
}

} // namespace tavorin
