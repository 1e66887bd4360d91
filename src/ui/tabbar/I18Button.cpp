/*
 * Switches the interface language from a menu that opens on hover. Entering the button shows the
 * menu, and a leave from either widget queues a check that closes it once the pointer is over
 * neither. A click on an entry sets the locale first and then emits `chosen`, which closes the
 * menu. Separately, `localeChanged` makes the menu rebuild its entries and the button redraw its
 * label, so both also follow a locale set elsewhere.
 */
#include "ui/tabbar/I18Button.h"

#include "i18n/Localisation.h"
#include "ui/Palette.h"
#include "ui/kit/SvgIcon.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace tavorin {

// Built on the first call and then shared, so the returned reference stays valid. The `locale`
// strings are compared exactly with `Localisation::locale()`.
const QList<LanguageOption> &languageOptions() {
    static const QList<LanguageOption> options{
        {QStringLiteral("English"), QStringLiteral("en")},
        {QStringLiteral("日本語"), QStringLiteral("ja")},
        {QStringLiteral("中文"), QStringLiteral("zh")},
    };
    return options;
}

LanguageMenu::LanguageMenu(QWidget *host) : QWidget(host) {
    setObjectName(QStringLiteral("languageMenu"));
    m_list = new QWidget(this);
    m_list->setObjectName(QStringLiteral("languageList"));
    m_list->setStyleSheet(QStringLiteral("QPushButton { color: %1; font-size: 12px; font-weight: 700; background: %2;"
                                         " border: none; padding: 6px 4px; text-align: left; }"
                                         "QPushButton:hover { background: %3; }")
                              .arg(palette::hex(palette::labelPrimary), palette::hex(palette::cellDefault),
                                   palette::hex(palette::cellSelected)));
    auto *column = new QVBoxLayout(m_list);
    column->setContentsMargins(1, 1, 1, 1); // the frame is drawn in this band
    column->setSpacing(0);
    hide();
    rebuild();
    connect(&Localisation::shared(), &Localisation::localeChanged, this, &LanguageMenu::rebuild);
}

void LanguageMenu::rebuild() {
    auto *column = static_cast<QVBoxLayout *>(m_list->layout());
    // Entries go later: this may run inside an entry's own click.
    for (QPushButton *old : m_list->findChildren<QPushButton *>(QString(), Qt::FindDirectChildrenOnly)) {
        // Leaving the layout at once keeps an old entry out of `entries()` and out of the size
        // computed below, although it stays a child of `m_list` until the deferred delete runs.
        column->removeWidget(old);
        old->hide();
        old->deleteLater();
    }
    const QString current = Localisation::shared().locale();
    int widest = 0;
    for (const LanguageOption &option : languageOptions()) {
        if (option.locale == current)
            continue;
        auto *entry = new QPushButton(option.label, m_list);
        entry->setObjectName(QStringLiteral("language-") + option.locale);
        entry->setFocusPolicy(Qt::NoFocus);
        entry->setCursor(Qt::PointingHandCursor);
        // The lambda holds its own copy of the locale, as the loop's `option` is gone by the time
        // of a click.
        connect(entry, &QPushButton::clicked, this, [this, locale = option.locale] {
            Localisation::shared().setLocale(locale); // stored under the locale's storage key
            emit chosen();
        });
        column->addWidget(entry);
        // Shown at once: a child made while the menu is on screen (a choice rebuilds it inside
        // its own click) would otherwise stay hidden for good, leaving an empty frame.
        entry->show();
        widest = std::max(widest, entry->sizeHint().width());
    }
    // 50 px, or wider where a bold label would not fit ("English" in the CJK face).
    const int width = std::max(kListWidth, widest + 2);
    // The width is fixed before `adjustSize()`, which then settles the height for the new number
    // of entries.
    m_list->setFixedWidth(width);
    m_list->adjustSize();
    m_list->move(0, kListGap);
    // The widget includes the gap above the list: a list 60 px high makes it 68 px. The pointer
    // crossing that strip is therefore already over the menu.
    setFixedSize(width, kListGap + m_list->height());
}

QStringList LanguageMenu::entries() const {
    QStringList labels;
    auto *column = m_list->layout();
    for (int i = 0; i < column->count(); ++i)
        if (auto *entry = qobject_cast<QPushButton *>(column->itemAt(i)->widget()); entry && !entry->isHidden())
            labels << entry->text();
    return labels;
}

void LanguageMenu::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(palette::primary, 0.5));
    // The 0.5 px pen is centred on its path, so an inset of 0.25 px keeps the whole line inside
    // the list's edge.
    painter.drawRect(QRectF(m_list->geometry()).adjusted(0.25, 0.25, -0.25, -0.25));
}

I18Button::I18Button(QWidget *overlayHost, QWidget *parent) : QWidget(parent), m_menu(new LanguageMenu(overlayHost)) {
    setObjectName(QStringLiteral("i18nButton"));
    setCursor(Qt::PointingHandCursor);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    m_icon = new SvgIcon({.name = QStringLiteral("icon-i18n"), .width = 15}, this);
    m_label = new QLabel(this);
    m_label->setObjectName(QStringLiteral("i18nLabel"));
    m_label->setWordWrap(false);
    QFont f = m_label->font();
    f.setPixelSize(12);
    m_label->setFont(f);
    row->addWidget(m_icon);
    row->addWidget(m_label);
    // The menu is not a child of the button, so its leave events reach the button only through
    // this filter.
    m_menu->installEventFilter(this);
    connect(m_menu, &LanguageMenu::chosen, this, &I18Button::closeMenu);
    connect(&Localisation::shared(), &Localisation::localeChanged, this, &I18Button::updateLook);
    updateLook();
}

// The overlay host is the menu's parent, so the menu would outlive the button without this. If the
// host went first, the QPointer is null and the delete does nothing.
I18Button::~I18Button() { delete m_menu.data(); }

QString I18Button::label() const { return m_label->text(); }

bool I18Button::isMenuOpen() const { return m_menu && m_menu->isVisible(); }

void I18Button::updateLook() {
    QString text;
    for (const LanguageOption &option : languageOptions())
        if (option.locale == Localisation::shared().locale())
            text = option.label;
    m_label->setText(text);
    // The colour depends on whether the menu is visible, so `openMenu()` and `closeMenu()` call
    // this only after showing or hiding it.
    const QColor colour = underMouse() || isMenuOpen() ? palette::primary : palette::labelPrimary;
    m_icon->setColor(palette::hex(colour));
    QPalette p = m_label->palette();
    p.setColor(QPalette::WindowText, colour);
    m_label->setPalette(p);
}

void I18Button::openMenu() {
    if (!m_menu)
        return;
    // `mapTo` needs the menu's parent to be an ancestor of the button. The menu starts 15 px below
    // the button's top, which puts the list itself at 15 + 8 = 23 px.
    m_menu->move(mapTo(m_menu->parentWidget(), QPoint(0, LanguageMenu::kDrop)));
    m_menu->show();
    m_menu->raise();
    updateLook();
}

void I18Button::closeMenu() {
    if (m_menu)
        m_menu->hide();
    updateLook();
}

void I18Button::closeUnlessHovered() {
    // After the pointer's move has been dispatched: leaving the button for the menu (or the
    // menu for the button) keeps it open.
    QTimer::singleShot(0, this, [this] {
        if (!underMouse() && !(m_menu && m_menu->underMouse()))
            closeMenu();
    });
}

void I18Button::enterEvent(QEnterEvent *) { openMenu(); }

void I18Button::leaveEvent(QEvent *) { closeUnlessHovered(); }

bool I18Button::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_menu && event->type() == QEvent::Leave)
        closeUnlessHovered();
    // The leave is only observed; the base result lets the menu handle it as usual.
    return QWidget::eventFilter(watched, event);
}

} // namespace tavorin
