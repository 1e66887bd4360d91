#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;

namespace tavorin {

class SvgIcon;

// One language the interface offers.
struct LanguageOption {
    QString label;
    QString locale;
};

// English, 日本語, 中文 (en, ja, zh), in the menu's order.
const QList<LanguageOption> &languageOptions();

// The language menu's list: every option but the current locale's, 50 px wide (wider when a
// label needs it), framed in `primary`. Lies on the overlay host 15 px below the top of its
// button; the space between belongs to it, so the pointer can travel from the button to the list.
class LanguageMenu : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDrop = 15;
    static constexpr int kListGap = 8;
    static constexpr int kListWidth = 50;
    explicit LanguageMenu(QWidget *host);
    // The labels of the entries it shows when open, top to bottom.
    QStringList entries() const;
    // Rebuilds the entries for the current locale.
    void rebuild();

signals:
    void chosen();

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QWidget *m_list = nullptr;
};

// The language menu's button: the globe and the current language's label (blank when the
// current locale is none of the options). The menu opens while the pointer is over the button
// or the menu, and a choice sets the locale, stores it under Localisation's storage key and
// closes the menu; every translated text follows at once.
class I18Button : public QWidget {
    Q_OBJECT

public:
    I18Button(QWidget *overlayHost, QWidget *parent);
    ~I18Button() override;

    QString label() const;
    LanguageMenu *menu() const { return m_menu; }
    bool isMenuOpen() const;
    void closeMenu();

protected:
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void openMenu();
    void closeUnlessHovered();
    void updateLook();

    SvgIcon *m_icon = nullptr;
    QLabel *m_label = nullptr;
    QPointer<LanguageMenu> m_menu;
};

} // namespace tavorin
