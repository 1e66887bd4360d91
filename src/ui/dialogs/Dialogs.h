#pragma once

#include <QCoroTask>
#include <QFrame>
#include <QPushButton>
#include <QWidget>

#include <optional>

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QVBoxLayout;

namespace tavorin {

class SvgIcon;

// The look of the dialogs' input fields, for a style sheet.
extern const QString kFieldStyle;
// A single-line field of the dialogs: the accent border while it has focus.
QLineEdit *lineField(QWidget *parent, const QString &objectName);

// The application's push button: 28 px high, "confirm" or "cancel" colours; while loading it
// shows a busy text, a not-allowed pointer, and ignores clicks.
class Button : public QPushButton {
    Q_OBJECT

public:
    enum class Type { Confirm, Cancel };
    Button(const QString &title, Type type, QWidget *parent = nullptr);
    void setLoading(bool loading);
    bool isLoading() const { return m_loading; }
    void setTitle(const QString &title);

private:
    Type m_type;
    bool m_loading = false;
    QString m_title;
};

// The frame of every dialog: a modal box over a darkened host (a click outside does nothing),
// a title row (icon, title), the dialog's body, then Cancel and Confirm at the right. It never
// closes itself; Escape counts as Cancel.
class BaseDialog : public QWidget {
    Q_OBJECT

public:
    BaseDialog(QWidget *host, int width);
    void setTitle(const QString &title);
    // The title follows the interface language.
    void bindTitle(const QString &key);
    void setIcon(const std::optional<QString> &icon);
    void setDisableConfirm(bool disable) { m_disableConfirm = disable; }
    QVBoxLayout *body() const { return m_body; }
    void open();
    void close();
    bool isOpen() const { return !isHidden(); }
    Button *confirmButton() const { return m_confirm; }
    Button *cancelButton() const { return m_cancel; }

signals:
    void confirmed();
    void cancelled();

protected:
    // A further button, left of Cancel.
    void insertButton(Button *button);
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *) override;

private:
    QFrame *m_box = nullptr;
    QHBoxLayout *m_buttons = nullptr;
    SvgIcon *m_icon = nullptr;
    QLabel *m_title = nullptr;
    QVBoxLayout *m_body = nullptr;
    Button *m_cancel = nullptr;
    Button *m_confirm = nullptr;
    bool m_disableConfirm = false;
};

// The three dialogs, mounted on the overlay host for the life of the screen.
class RemarkDialog : public BaseDialog {
    Q_OBJECT
public:
    explicit RemarkDialog(QWidget *host);
    QPlainTextEdit *field() const { return m_field; }

private:
    QPlainTextEdit *m_field = nullptr;
};

class TitleDialog : public BaseDialog {
    Q_OBJECT
public:
    explicit TitleDialog(QWidget *host);
    QLineEdit *field() const { return m_field; }

private:
    QLineEdit *m_field = nullptr;
};

// The answers to the question before the window closes with unsaved measurements.
enum class CloseAnswer { Save, Discard, Stay };

// That question: Save (the confirm button), Don't Save, or Cancel (and Escape) to stay.
class CloseQuestionDialog : public BaseDialog {
    Q_OBJECT
public:
    explicit CloseQuestionDialog(QWidget *host);
    Button *discardButton() const { return m_discard; }

signals:
    void answered(tavorin::CloseAnswer answer);

private:
    Button *m_discard = nullptr;
};

class HelpDialog : public BaseDialog {
    Q_OBJECT
public:
    explicit HelpDialog(QWidget *host);
    QLineEdit *email() const { return m_email; }
    QPlainTextEdit *content() const { return m_content; }
    QLabel *counter() const { return m_counter; }
    // The switch for usage analytics; the dialog service keeps it in step with the setting.
    QCheckBox *analyticsSwitch() const { return m_analytics; }
    static constexpr int kMaxContent = 1000;

private:
    void check();
    QLineEdit *m_email = nullptr;
    QPlainTextEdit *m_content = nullptr;
    QLabel *m_counter = nullptr;
    QCheckBox *m_analytics = nullptr;
    QWidget *m_wechat = nullptr;
};

// The whole list of a batch's failed files, one "path: reason" a line, in a read-only text
// that can be selected; Copy puts it all on the clipboard, Close closes the dialog.
class FailureListDialog : public BaseDialog {
    Q_OBJECT
public:
    explicit FailureListDialog(QWidget *host);
    void setLines(const QStringList &lines);
    QPlainTextEdit *list() const { return m_list; }

private:
    QPlainTextEdit *m_list = nullptr;
};

} // namespace tavorin
