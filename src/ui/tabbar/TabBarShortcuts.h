#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QWidget;

#include <functional>

namespace tavorin {

class TabBar;

// A letter that stands for a toolbar button: pressing it does what a click on that button
// does, with the same rules (a disabled button ignores it).
struct ToolbarShortcut {
    Qt::Key key;
    QString buttonKey;
};

// The letters of the toolbar: the tools by their first letters where they are unambiguous,
// R for reset and I for invert.
const QList<ToolbarShortcut> &toolbarShortcuts();
// The letter of the button with this key, or an empty string.
QString shortcutLetter(const QString &buttonKey);

// The viewer's keys, watched application-wide while the tab bar lives: Up / Page Up and Down /
// Page Down scroll the selected viewport one image, Home and End go to its first and last
// image, the letters of toolbarShortcuts press their buttons, Escape closes the layout picker
// or the language menu. None applies while a text field has the focus or a dialog is open, nor
// in another window; Escape only when it closes something.
class TabBarShortcuts : public QObject {
    Q_OBJECT

public:
    explicit TabBarShortcuts(TabBar *bar);

    // Whether `focus` is a text field, or a dialog, overlay or popup takes the keys.
    static bool keysTakenElsewhere(const QWidget *focus);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // A key without modifiers other than Escape; whether it was a shortcut.
    bool handle(int key, bool autoRepeat);

    QPointer<TabBar> m_bar;
};

} // namespace tavorin
