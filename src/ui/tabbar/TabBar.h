#pragma once

#include "ui/tabbar/TabBarButtons.h"

#include <QLabel>
#include <QPointer>
#include <QWidget>

namespace tavorin {

class I18Button;
class TabBarShortcuts;

// The tooltip of the tab bar's buttons: one line on black, its left edge on the button's, its
// top 5 px below the button; shown at once, for disabled buttons too.
class TabBarTooltip : public QLabel {
    Q_OBJECT
public:
    static constexpr int kHeight = 30;
    static constexpr int kGap = 5;
    explicit TabBarTooltip(QWidget *host);
    // Shows `button`'s tooltip (hides it when the button hides its tooltip), or hides it.
    void showFor(TabBarButton *button);
    TabBarButton *button() const { return m_button; }

private:
    QPointer<TabBarButton> m_button;
};

// The strip across the top of the main screen (tour anchor "tour-tab"): the language menu,
// then the toolbar's button groups in the ToolbarService's order. It owns no toolbar state.
// Its tooltip, grid picker and language menu lie on `overlayHost` (the parent unless given),
// above the views below the bar; the keyboard shortcuts live as long as it does.
class TabBar : public QWidget {
    Q_OBJECT

public:
    static constexpr int kHeight = 44;

    explicit TabBar(QWidget *parent, QWidget *overlayHost = nullptr);
    ~TabBar() override;

    I18Button *languageButton() const { return m_language; }
    TabBarLayoutButton *layoutButton() const { return m_layout; }
    const QList<TabBarButton *> &buttons() const { return m_buttons; }
    // The view of the model with this key, or null.
    TabBarButton *button(const QString &key) const;
    TabBarTooltip *tooltip() const { return m_tooltip; }

    // Escape: closes the grid picker or the language menu; whether either was open.
    bool closePopups();

protected:
    void resizeEvent(QResizeEvent *) override;

private:
    void followHover(TabBarButton *button, bool hovered);

    QWidget *m_host;
    QWidget *m_content = nullptr;
    I18Button *m_language = nullptr;
    TabBarLayoutButton *m_layout = nullptr;
    QList<TabBarButton *> m_buttons;
    QPointer<TabBarTooltip> m_tooltip;
    TabBarShortcuts *m_shortcuts = nullptr;
};

} // namespace tavorin
