#pragma once

#include <QColor>
#include <QWidget>

class QFrame;
class QLabel;
class QScrollArea;

namespace tavorin {

class SvgIcon;

// The header of a foldable section: the section colour, a pointing hand; the owner fills it and
// watches its clicks.
QFrame *sectionHeader(QWidget *parent, const QString &objectName);

// A clickable icon of the side panels (pointing hand): the secondary label colour, the primary one
// under the pointer.
SvgIcon *panelIcon(QWidget *parent, const QString &name, int width);

// A label of the side panels: `px` pixels, bold or regular, in `color`, on no background.
QLabel *panelLabel(QWidget *parent, const QString &objectName, int px, bool bold, const QColor &color);

// The side panels' scroll bar: thin, in the panel's palette, without arrows. `contentName` is the
// object name of the scrolled widget, which stays transparent.
void styleThinScrollArea(QScrollArea *scroll, const QString &contentName);

// A caret pointing down; turned by 180 degrees while its section is folded.
class Caret : public QWidget {
    // Its own meta-object, so that findChild<Caret *> and qobject_cast tell it from other widgets.
    Q_OBJECT

public:
    explicit Caret(QWidget *parent);
    bool isUp() const { return m_up; }
    void setUp(bool up);

protected:
    void paintEvent(QPaintEvent *) override;

private:
    bool m_up = false;
};

} // namespace tavorin
