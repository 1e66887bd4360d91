#include "ui/main/MainScreen.h"

#include "app/Async.h"
#include "imaging/ViewportGridService.h"
#include "ui/Palette.h"
#include "ui/main/FoldablePanel.h"
#include "ui/series/SeriesPanel.h"
#include "ui/viewing/StackView.h"

#include <QHBoxLayout>
#include <QPushButton>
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

    // The tab bar; its buttons arrive with the toolbar. Until then it holds the grid layouts.
    auto *tabBar = new QWidget(m_screen);
    tabBar->setObjectName(QStringLiteral("tour-tab"));
    tabBar->setFixedHeight(kTabBarHeight);
    tabBar->setAttribute(Qt::WA_StyledBackground);
    tabBar->setStyleSheet(QStringLiteral("#tour-tab { background: %1; border-bottom: 1px solid %2; }"
                                         "QPushButton { color: %3; background: %4; border: 1px solid %5; padding: 4px 10px; }"
                                         "QPushButton:hover { color: %6; }")
                              .arg(palette::hex(palette::panelPrimary), palette::hex(palette::tabBarBorder),
                                   palette::hex(palette::labelPrimary), palette::hex(palette::cellDefault),
                                   palette::hex(palette::tooltipBorder), palette::hex(palette::buttonHover)));
    auto *bar = new QHBoxLayout(tabBar);
    bar->setContentsMargins(12, 6, 12, 6);
    for (int n = 1; n <= 3; ++n) {
        auto *button = new QPushButton(QStringLiteral("%1 x %1").arg(n), tabBar);
        button->setObjectName(QStringLiteral("layout%1x%1").arg(n));
        connect(button, &QPushButton::clicked, this, guarded([n](bool) { ViewportGridService::shared().updateGrid({n, n}); }));
        bar->addWidget(button);
    }
    bar->addStretch();
    column->addWidget(tabBar);

    auto *lower = new QHBoxLayout;
    lower->setSpacing(0);
    m_left = new FoldablePanel(FoldablePanel::Side::Left, 235, m_screen);
    m_left->setObjectName(QStringLiteral("tour-left-panel"));
    m_left->setContent(new SeriesPanel(m_left));
    auto *middle = new QWidget(m_screen);
    middle->setObjectName(QStringLiteral("tour-middle-panel"));
    auto *middleLayout = new QVBoxLayout(middle);
    middleLayout->setContentsMargins(0, 0, 0, 0);
    middleLayout->addWidget(new StackGrid(middle));
    m_right = new FoldablePanel(FoldablePanel::Side::Right, 250, m_screen);
    m_right->setObjectName(QStringLiteral("tour-right-panel"));
    m_right->setContent(new QWidget(m_right)); // the measurement panel arrives with its issue
    lower->addWidget(m_left);
    lower->addWidget(middle, 1);
    lower->addWidget(m_right);
    column->addLayout(lower, 1);
}

void MainScreen::resizeEvent(QResizeEvent *) {
    m_screen->setGeometry(0, 0, std::max(width(), kMinimumWidth), height());
}

} // namespace tavorin
