/*
 * Builds the bar from the language button and one widget for each model in `ToolbarService`,
 * keeping the service's groups. The buttons share a single tooltip: their hover signals go through
 * `followHover`, which shows it for the button entered and hides it when that button is left.
 * Tooltip and menus are given the overlay host rather than the bar, so they can extend beyond the
 * bar's own area.
 */
#include "ui/tabbar/TabBar.h"

#include "i18n/Localisation.h"
#include "toolservices/ToolbarService.h"
#include "ui/Palette.h"
#include "ui/tabbar/I18Button.h"
#include "ui/tabbar/TabBarButtons.h"
#include "ui/tabbar/TabBarShortcuts.h"

#include <QHBoxLayout>

namespace tavorin {

TabBarTooltip::TabBarTooltip(QWidget *host) : QLabel(host) {
    setObjectName(QStringLiteral("tabBarTooltip"));
    // The tooltip is raised above its surroundings; letting mouse events through keeps it from
    // taking the hover away from what lies beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAlignment(Qt::AlignCenter);
    setWordWrap(false);
    setFixedHeight(kHeight);
    setStyleSheet(QStringLiteral("QLabel { background: black; border: 1px solid %1; color: %2; font-size: 12px;"
                                 " padding: 0 6px; }")
                      .arg(palette::hex(palette::tooltipBorder), palette::hex(palette::labelPrimary)));
    hide();
    // Running `showFor` again with the remembered button refreshes text, width and position for
    // the new language, and stays hidden when there is no button.
    connect(&Localisation::shared(), &Localisation::localeChanged, this, [this] { showFor(m_button); });
}

void TabBarTooltip::showFor(TabBarButton *button) {
    // Remembered even when the button hides its tooltip, so a later state change or leave still
    // refers to the right one.
    m_button = button;
    if (!button || button->hidesTooltip()) {
        hide();
        return;
    }
    setText(button->tooltipText());
    // The height is fixed, so only the width follows the text.
    adjustSize();
    move(button->mapTo(parentWidget(), QPoint(0, button->height() + kGap)));
    show();
    raise();
}

TabBar::TabBar(QWidget *parent, QWidget *overlayHost) : QWidget(parent), m_host(overlayHost ? overlayHost : parent) {
    setObjectName(QStringLiteral("tour-tab"));
    setMinimumHeight(kHeight);
    // A QWidget subclass paints a style sheet background only with this attribute set.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#tour-tab { background: %1; color: white; border-bottom: 1px solid %2; }")
                      .arg(palette::hex(palette::panelPrimary), palette::hex(palette::tabBarBorder)));
    // The buttons keep their size: a bar narrower than its content cuts it off at the right,
    // as the screen does below its minimum width.
    m_content = new QWidget(this);
    auto *row = new QHBoxLayout(m_content);
    row->setContentsMargins(18, 0, 18, 0);
    row->setSpacing(24);
    m_language = new I18Button(m_host, m_content);
    row->addWidget(m_language, 0, Qt::AlignVCenter);
    for (const QList<ToolbarButton *> &group : ToolbarService::shared().allButtons()) {
        auto *groupRow = new QHBoxLayout;
        groupRow->setSpacing(2);
        for (ToolbarButton *model : group) {
            TabBarButton *button = createTabBarButton(model, m_host, m_content);
            if (auto *layout = qobject_cast<TabBarLayoutButton *>(button))
                m_layout = layout;
            connect(button, &TabBarButton::hoverChanged, this, [this, button](bool on) { followHover(button, on); });
            // A button that changes state without being hovered must not pull the shared tooltip
            // over to itself.
            connect(button, &TabBarButton::tooltipStateChanged, this, [this, button] {
                if (button->isHovered() && m_tooltip)
                    m_tooltip->showFor(button);
            });
            groupRow->addWidget(button, 0, Qt::AlignVCenter);
            m_buttons << button;
        }
        row->addLayout(groupRow);
    }
    row->addStretch();
    m_tooltip = new TabBarTooltip(m_host);
    m_shortcuts = new TabBarShortcuts(this);
}

// The host owns the tooltip as its parent, so the bar deletes it here; the pointer is null if the
// host was destroyed first.
TabBar::~TabBar() { delete m_tooltip.data(); }

void TabBar::resizeEvent(QResizeEvent *) {
    // `m_content` is in no layout, so it is sized here. With a hint of 1000 px, a bar 800 px wide
    // still gives it 1000 and the last 200 are clipped.
    m_content->setGeometry(0, 0, std::max(width(), m_content->sizeHint().width()), height() - 1); // above the border
}

// Returns null when no button's model has this key.
TabBarButton *TabBar::button(const QString &key) const {
    for (TabBarButton *b : m_buttons)
        if (b->model()->key == key)
            return b;
    return nullptr;
}

void TabBar::followHover(TabBarButton *button, bool hovered) {
    if (!m_tooltip)
        return;
    if (hovered)
        m_tooltip->showFor(button);
    else if (m_tooltip->button() == button)
        m_tooltip->showFor(nullptr);
}

// Closes both popups in one call if both are open, and returns false only when neither was.
bool TabBar::closePopups() {
    bool closed = false;
    if (ToolbarService::shared().layoutButton->selected()) {
        ToolbarService::shared().deSelectLayoutButton();
        closed = true;
    }
    if (m_language->isMenuOpen()) {
        m_language->closeMenu();
        closed = true;
    }
    return closed;
}

} // namespace tavorin
