/*
 * Builds the application's dialogs on one shared frame. BaseDialog lays itself over a host widget
 * and centres a box, and each subclass fills the box's body in its constructor and renames or adds
 * buttons. User input leaves as signals: the buttons and Escape end in confirmed() or cancelled(),
 * which CloseQuestionDialog folds into one answered(). Nothing here hides a dialog in response, so
 * the listener has to call close(). Texts go through bindText, and buttons take theirs by
 * setTitle() so that a busy button keeps its busy text.
 */
#include "ui/dialogs/Dialogs.h"

#include "i18n/Localisation.h"
#include "ui/kit/SvgIcon.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTimer>
#include <QVBoxLayout>

namespace tavorin {

// Holds bare declarations without selector or braces, because users insert it with arg() inside a
// rule of their own. It ends in a semicolon so that further declarations can follow it.
const QString kFieldStyle = QStringLiteral(
    "background: rgb(32, 35, 42); border: 1px solid rgb(69, 74, 105); border-radius: 3px; color: rgb(211, 214, 222);"
    "font-size: 14px;");

QLineEdit *lineField(QWidget *parent, const QString &objectName) {
    auto *field = new QLineEdit(parent);
    field->setObjectName(objectName);
    // The focus rule changes the border colour alone; width and radius still come from
    // kFieldStyle.
    field->setStyleSheet(QStringLiteral("QLineEdit { %1 } QLineEdit:focus { border-color: rgb(0, 191, 255); }").arg(kFieldStyle));
    return field;
}

Button::Button(const QString &title, Type type, QWidget *parent) : QPushButton(title, parent), m_type(type), m_title(title) {
    setFixedHeight(28);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(type == Type::Confirm
                      ? QStringLiteral("QPushButton { border: 1px solid rgb(90, 204, 230); color: rgb(90, 204, 230);"
                                       " background: rgb(34, 34, 34); border-radius: 2px; font-size: 12px; font-weight: 700;"
                                       " padding: 0 14px; }"
                                       "QPushButton:hover { background: rgb(90, 204, 230); color: rgb(60, 64, 75); }")
                      : QStringLiteral("QPushButton { border: 1px solid rgb(83, 88, 103); color: rgb(169, 172, 184);"
                                       " background: transparent; border-radius: 2px; font-size: 12px; font-weight: 700;"
                                       " padding: 0 14px; }"
                                       "QPushButton:hover { border-color: rgb(98, 109, 126); color: rgb(211, 215, 224); }"));
}

// While the button is loading, the new title is only remembered. setLoading(false) puts it on the
// button, so a language change during a long task does not wipe out the busy text.
void Button::setTitle(const QString &title) {
    m_title = title;
    if (!m_loading)
        setText(title);
}

// Disabling the button is what stops clicks and keyboard presses. Ending the loading state enables
// the button whatever its state was before.
void Button::setLoading(bool loading) {
    m_loading = loading;
    setEnabled(!loading);
    setCursor(loading ? Qt::ForbiddenCursor : Qt::PointingHandCursor);
    setText(loading ? QStringLiteral("…") : m_title);
}

// The host must not be null: it is the parent, gives the size and is watched for resizing. Widgets
// that subclasses create on the dialog move into the box once they are added to the body layout,
// and so pick up its label colour.
BaseDialog::BaseDialog(QWidget *host, int width) : QWidget(host) {
    setObjectName(QStringLiteral("dialogBackdrop"));
    m_box = new QFrame(this);
    m_box->setObjectName(QStringLiteral("dialogBox"));
    m_box->setFixedWidth(width);
    // The id selector confines the background to the box. A plain QFrame selector would also paint
    // the labels inside, since QLabel is a QFrame.
    m_box->setStyleSheet(QStringLiteral("#dialogBox { background: rgb(47, 58, 99); border-radius: 6px; }"
                                        "#dialogBox QLabel { color: white; }"));
    auto *column = new QVBoxLayout(m_box);
    column->setContentsMargins(10, 12, 10, 12);
    column->setSpacing(0);
    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    m_icon = new SvgIcon({.name = QString(), .color = QStringLiteral("#ffffff"), .width = 16}, m_box);
    m_icon->hide();
    m_title = new QLabel(m_box);
    m_title->setStyleSheet(QStringLiteral("font-size: 12px; font-weight: 700;"));
    titleRow->addWidget(m_icon);
    titleRow->addWidget(m_title, 1);
    column->addLayout(titleRow);
    m_body = new QVBoxLayout;
    m_body->setContentsMargins(0, 12, 0, 0);
    column->addLayout(m_body);
    auto *buttons = m_buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 24, 0, 0);
    buttons->setSpacing(12);
    m_cancel = new Button(QString(), Button::Type::Cancel, m_box);
    bindText(m_cancel, QStringLiteral("common.cancel"), [b = m_cancel](const QString &t) { b->setTitle(t); });
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    m_confirm = new Button(QString(), Button::Type::Confirm, m_box);
    bindText(m_confirm, QStringLiteral("common.confirm"), [b = m_confirm](const QString &t) { b->setTitle(t); });
    m_confirm->setObjectName(QStringLiteral("confirmButton"));
    buttons->addStretch();
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_confirm);
    column->addLayout(buttons);
    connect(m_cancel, &QPushButton::clicked, this, &BaseDialog::cancelled);
    // A disabled confirm only mutes this signal; the button looks the same and can still be
    // pressed.
    connect(m_confirm, &QPushButton::clicked, this, [this] {
        if (!m_disableConfirm)
            emit confirmed();
    });
    // The dialog is not in a layout of the host, so it learns of size changes by watching the
    // host's events.
    host->installEventFilter(this);
    // An explicit hide is needed: Qt shows a child together with its parent unless the child was
    // hidden by a call, and isOpen() would then report the dialog as open.
    hide();
}

// An empty title hides the label as well, so that it takes no room in the title row.
void BaseDialog::setTitle(const QString &title) {
    m_title->setText(title);
    m_title->setVisible(!title.isEmpty());
}

void BaseDialog::bindTitle(const QString &key) {
    bindText(this, key, [this](const QString &t) { setTitle(t); });
}

// Without a value the icon is hidden but keeps its last properties; the next value replaces them.
void BaseDialog::setIcon(const std::optional<QString> &icon) {
    m_icon->setVisible(icon.has_value());
    if (icon)
        m_icon->setProps({.name = *icon, .color = QStringLiteral("#ffffff"), .width = 16});
}

// Safe to repeat while open, which is how the box is fitted again after a change. The box is in no
// layout, so it is sized by hand before it is placed. It sits a third of the way down the free
// height, at least 40 px from the top: in a 900 x 600 host a 300 x 180 box lands at x 300, y 140,
// while one 520 high would get 26 and is moved to 40.
void BaseDialog::open() {
    setGeometry(parentWidget()->rect());
    m_box->adjustSize();
    m_box->move((width() - m_box->width()) / 2, std::max(40, (height() - m_box->height()) / 3));
    show();
    raise();
    // Without the focus, key presses would keep going to the widget behind, and Escape would not
    // reach keyPressEvent().
    setFocus();
}

void BaseDialog::close() { hide(); }

// The position is looked up at each call, so a second extra button lands between the first one and
// Cancel.
void BaseDialog::insertButton(Button *button) {
    button->setParent(m_box);
    m_buttons->insertWidget(m_buttons->indexOf(m_cancel), button);
}

// Also receives Escape from a focused field inside the box, as Qt passes a key that a child
// ignores on to its parent. Other keys get the default handling.
void BaseDialog::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Escape) {
        emit cancelled();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Runs for each event of the host, so it first narrows them down to a resize while the dialog is
// open. The event is not consumed; the host still handles it.
bool BaseDialog::eventFilter(QObject *watched, QEvent *event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize && isOpen())
        open();
    return QWidget::eventFilter(watched, event);
}

void BaseDialog::paintEvent(QPaintEvent *) {
    QPainter(this).fillRect(rect(), QColor(0, 0, 0, 128)); // clicks here do nothing
}

RemarkDialog::RemarkDialog(QWidget *host) : BaseDialog(host, 520) {
    setObjectName(QStringLiteral("remarkDialog"));
    bindTitle(QStringLiteral("message.inputRemark"));
    m_field = new QPlainTextEdit(this);
    m_field->setObjectName(QStringLiteral("remarkField"));
    m_field->setStyleSheet(QStringLiteral("QPlainTextEdit { %1 }").arg(kFieldStyle));
    body()->addWidget(m_field);
}

TitleDialog::TitleDialog(QWidget *host) : BaseDialog(host, 300) {
    setObjectName(QStringLiteral("titleDialog"));
    bindTitle(QStringLiteral("message.inputName"));
    m_field = lineField(this, QStringLiteral("titleField"));
    body()->addWidget(m_field);
    connect(m_field, &QLineEdit::returnPressed, this, &BaseDialog::confirmed);
}

CloseQuestionDialog::CloseQuestionDialog(QWidget *host) : BaseDialog(host, 360) {
    setObjectName(QStringLiteral("closeQuestionDialog"));
    bindTitle(QStringLiteral("message.closeQuestionTitle"));
    auto *text = new QLabel(this);
    text->setObjectName(QStringLiteral("closeQuestionText"));
    text->setWordWrap(true);
    text->setStyleSheet(QStringLiteral("font-size: 12px;"));
    bindText(text, QStringLiteral("message.closeQuestionText"), [text](const QString &t) { text->setText(t); });
    body()->addWidget(text);
    m_discard = new Button(QString(), Button::Type::Cancel, this);
    m_discard->setObjectName(QStringLiteral("discardButton"));
    bindText(m_discard, QStringLiteral("message.closeQuestionDiscard"), [b = m_discard](const QString &t) { b->setTitle(t); });
    insertButton(m_discard);
    bindText(confirmButton(), QStringLiteral("message.closeQuestionSave"), [b = confirmButton()](const QString &t) { b->setTitle(t); });
    // These three connections are the whole mapping from input to answer. Escape needs none of its
    // own, because the base already turns it into cancelled().
    connect(this, &BaseDialog::confirmed, this, [this] { emit answered(CloseAnswer::Save); });
    connect(m_discard, &QPushButton::clicked, this, [this] { emit answered(CloseAnswer::Discard); });
    connect(this, &BaseDialog::cancelled, this, [this] { emit answered(CloseAnswer::Stay); });
}

HelpDialog::HelpDialog(QWidget *host) : BaseDialog(host, 460) {
    setObjectName(QStringLiteral("helpDialog"));
    bindTitle(QStringLiteral("help.title"));
    auto *description = new QLabel(this);
    // U+3000 is the full-width space; it indents the first line of the text. It is added in the
    // callback so that a newly set translation has it too.
    bindText(description, QStringLiteral("help.description"),
             [description](const QString &t) { description->setText(QStringLiteral("\u3000") + t); });
    description->setWordWrap(true);
    description->setTextInteractionFlags(Qt::TextSelectableByMouse);
    description->setStyleSheet(QStringLiteral("font-size: 12px;"));
    body()->addWidget(description);
    // Adds one labelled row to the body. The fixed label width lines up the left edges of the
    // fields, since the rows are separate layouts.
    const auto row = [this](const char *key, QWidget *field) {
        auto *line = new QHBoxLayout;
        line->setContentsMargins(0, 12, 0, 0);
        auto *label = new QLabel(this);
        bindText(label, QLatin1String(key), [label](const QString &t) { label->setText(t); });
        label->setFixedWidth(50);
        line->addWidget(label, 0, Qt::AlignTop);
        line->addWidget(field, 1);
        body()->addLayout(line);
    };
    m_email = lineField(this, QStringLiteral("helpEmail"));
    m_email->setFixedHeight(30);
    row("help.emailTitle", m_email);
    m_content = new QPlainTextEdit(this);
    m_content->setObjectName(QStringLiteral("helpContent"));
    m_content->setStyleSheet(QStringLiteral("QPlainTextEdit { %1 }").arg(kFieldStyle));
    row("help.contentTitle", m_content);
    m_counter = new QLabel(QStringLiteral("0/%1").arg(kMaxContent), this);
    m_counter->setObjectName(QStringLiteral("helpCounter"));
    m_counter->setAlignment(Qt::AlignRight);
    m_counter->setStyleSheet(QStringLiteral("font-size: 12px; color: rgb(169, 172, 184);"));
    body()->addSpacing(6);
    body()->addWidget(m_counter);
    // Keeps the content within kMaxContent UTF-16 units and the counter in step. Pasting 1003 into
    // an empty field leaves the first 1000 and shows "1000/1000".
    connect(m_content, &QPlainTextEdit::textChanged, this, [this] {
        QString text = m_content->toPlainText();
        if (text.size() > kMaxContent) {
            text.truncate(kMaxContent);
            // setPlainText() would emit textChanged and enter this handler again. It also puts the
            // cursor at the start, hence the move to the end after it.
            const QSignalBlocker block(m_content);
            m_content->setPlainText(text);
            m_content->moveCursor(QTextCursor::End);
        }
        // Uses the local copy, which is already cut, so the count is right on both paths.
        m_counter->setText(QStringLiteral("%1/%2").arg(text.size()).arg(kMaxContent));
    });
    m_analytics = new QCheckBox(this);
    m_analytics->setObjectName(QStringLiteral("helpAnalytics"));
    m_analytics->setStyleSheet(QStringLiteral("font-size: 12px; color: rgb(169, 172, 184);"));
    bindText(m_analytics, QStringLiteral("help.analytics"), [this](const QString &t) { m_analytics->setText(t); });
    body()->addSpacing(6);
    body()->addWidget(m_analytics);
    // The note and the contact picture below it, right-aligned, for Chinese users only.
    m_wechat = new QWidget(this);
    m_wechat->setObjectName(QStringLiteral("helpWechat"));
    auto *wechat = new QVBoxLayout(m_wechat);
    wechat->setContentsMargins(0, 6, 0, 0);
    wechat->setSpacing(8);
    // English: "if you are a user in China, scan the code to add my WeChat, noting: Tavorin"
    auto *note = new QLabel(QStringLiteral("如果您是中国用户,可以直接扫码添加我的微信,注明:Tavorin"), m_wechat);
    note->setStyleSheet(QStringLiteral("font-size: 12px;"));
    wechat->addWidget(note, 0, Qt::AlignRight);
    auto *picture = new QLabel(m_wechat);
    picture->setObjectName(QStringLiteral("helpContactImage"));
    picture->setFixedSize(100, 100);
    // Passing the pixel ratio keeps the picture sharp: at a ratio of 2 it is drawn with 200 x 200
    // pixels and still takes up 100 x 100.
    picture->setPixmap(QIcon(QStringLiteral(":/app/contact.svg")).pixmap(QSize(100, 100), devicePixelRatioF()));
    wechat->addWidget(picture, 0, Qt::AlignRight);
    body()->addWidget(m_wechat, 0, Qt::AlignRight);
    // The prefix test accepts any locale that begins with "zh", such as "zh-CN" or "zh-TW". It is
    // called once below for the current locale, as the signal reports only later changes.
    const auto language = [this] { m_wechat->setVisible(Localisation::shared().locale().startsWith(QLatin1String("zh"))); };
    connect(&Localisation::shared(), &Localisation::localeChanged, this, language);
    language();
}

FailureListDialog::FailureListDialog(QWidget *host) : BaseDialog(host, 560) {
    setObjectName(QStringLiteral("failureListDialog"));
    bindTitle(QStringLiteral("error.importFailed"));
    m_list = new QPlainTextEdit(this);
    m_list->setObjectName(QStringLiteral("failureList"));
    m_list->setReadOnly(true);
    m_list->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Must follow setReadOnly(), which resets these flags. Keyboard selection lets the user mark
    // the text without a mouse.
    m_list->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_list->setMinimumHeight(280);
    // The later font size wins over the 14px inside kFieldStyle.
    m_list->setStyleSheet(QStringLiteral("QPlainTextEdit { %1 font-size: 12px; }").arg(kFieldStyle));
    body()->addWidget(m_list);
    bindText(cancelButton(), QStringLiteral("error.importFailedClose"), [b = cancelButton()](const QString &t) { b->setTitle(t); });
    bindText(confirmButton(), QStringLiteral("error.importFailedCopy"), [b = confirmButton()](const QString &t) { b->setTitle(t); });
}

// Replaces the previous list; an empty one clears the text.
void FailureListDialog::setLines(const QStringList &lines) {
    m_list->setPlainText(lines.join(QLatin1Char('\n')));
}

} // namespace tavorin
