#include "ui/tabbar/TabBarShortcuts.h"

#include "imaging/ViewportGridService.h"
#include "toolkit/rendering/StackViewport.h"
#include "ui/DialogService.h"
#include "ui/TourService.h"
#include "ui/tabbar/TabBar.h"
#include "ui/tabbar/TabBarButtons.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>

namespace tavorin {

const QList<ToolbarShortcut> &toolbarShortcuts() {
    // Angle, CobbAngle, Crosshairs and RectangleROI share their first letters with other tools
    // or with R, and have none.
    static const QList<ToolbarShortcut> table{
        {Qt::Key_W, QStringLiteral("WindowLevel")},
        {Qt::Key_L, QStringLiteral("Length")},
        {Qt::Key_B, QStringLiteral("Bidirectional")},
        {Qt::Key_A, QStringLiteral("ArrowAnnotate")},
        {Qt::Key_C, QStringLiteral("CircleROI")},
        {Qt::Key_E, QStringLiteral("EllipticalROI")},
        {Qt::Key_F, QStringLiteral("PlanarFreehandROI")},
        {Qt::Key_D, QStringLiteral("DragProbe")},
        {Qt::Key_Z, QStringLiteral("Zoom")},
        {Qt::Key_M, QStringLiteral("Magnify")},
        {Qt::Key_P, QStringLiteral("Pan")},
        {Qt::Key_S, QStringLiteral("StackScroll")},
        {Qt::Key_T, QStringLiteral("TrackballRotate")},
        {Qt::Key_R, QStringLiteral("reset")},
        {Qt::Key_I, QStringLiteral("invert")},
    };
    return table;
}

QString shortcutLetter(const QString &buttonKey) {
    for (const ToolbarShortcut &s : toolbarShortcuts())
        if (s.buttonKey == buttonKey)
            return QKeySequence(s.key).toString();
    return {};
}

TabBarShortcuts::TabBarShortcuts(TabBar *bar) : QObject(bar), m_bar(bar) { qApp->installEventFilter(this); }

bool TabBarShortcuts::keysTakenElsewhere(const QWidget *focus) {
    if (QApplication::activeModalWidget() || QApplication::activePopupWidget())
        return true;
    const DialogService &dialogs = DialogService::shared();
    if (dialogs.anyDialogOpen())
        return true;
    // A tour's box has the keys while it shows.
    if (TourService::shared().overlay())
        return true;
    // A text field: line edits and text edits take input-method text; a spin box or a choice
    // box takes the arrows.
    return focus && (focus->testAttribute(Qt::WA_InputMethodEnabled) || qobject_cast<const QAbstractSpinBox *>(focus) ||
                     qobject_cast<const QComboBox *>(focus));
}

bool TabBarShortcuts::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType() || !m_bar || !m_bar->isVisible())
        return false;
    // Only keys of the bar's window, at their first delivery (to the window's focus widget, or
    // to the window when none has the focus), not again on their way up to the parents.
    auto *widget = static_cast<QWidget *>(watched);
    QWidget *window = m_bar->window();
    QWidget *focus = window->focusWidget();
    if (widget->window() != window || widget != (focus ? focus : window))
        return false;
    auto *key = static_cast<QKeyEvent *>(event);
    // Keypad arrows and digits carry KeypadModifier, which is ignored here. Any other modifier
    // rules the key out, so Ctrl+C does not select the circle tool.
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    // Comes before the focus check, so Escape can close a popup of the bar even while a text field
    // has the focus.
    if (key->key() == Qt::Key_Escape)
        return m_bar->closePopups();
    return !keysTakenElsewhere(focus) && handle(key->key(), key->isAutoRepeat());
}

bool TabBarShortcuts::handle(int key, bool autoRepeat) {
    ViewportGridService &grid = ViewportGridService::shared();
    // The cast gives null both when nothing is selected and when the selected item is not a stack,
    // and the navigation keys then move nothing.
    const auto *selected = dynamic_cast<const StackViewportItem *>(grid.selectedViewport().get());
    toolkit::StackViewport *stack = selected ? selected->stackViewport() : nullptr;
    switch (key) {
    case Qt::Key_Up:
    case Qt::Key_PageUp:
    case Qt::Key_Down:
    case Qt::Key_PageDown:
        if (stack)
            stack->scroll(key == Qt::Key_Up || key == Qt::Key_PageUp ? -1 : 1);
        // Consumed even without a stack, so the arrows do not fall through to the focused widget.
        return true;
    case Qt::Key_Home:
    case Qt::Key_End:
        // An empty stack is left out, as End would otherwise ask for index -1. With 20 images End
        // goes to index 19.
        if (stack && !stack->imageIds().isEmpty())
            stack->jumpToIndex(key == Qt::Key_Home ? 0 : int(stack->imageIds().size()) - 1);
        return true;
    default:
        break;
    }
    for (const ToolbarShortcut &s : toolbarShortcuts()) {
        if (s.key != key)
            continue;
        // Held down, a letter presses its button once.
        if (!autoRepeat)
            if (TabBarButton *button = m_bar->button(s.buttonKey))
                button->trigger();
        // Repeats are consumed as well, and so is a letter whose button is not on the bar.
        return true;
    }
    return false;
}

} // namespace tavorin
