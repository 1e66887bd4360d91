#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QPointer>

#include <optional>

namespace tavorin {

class ObservableValue;
class ToolbarButton;

// One toolbar button of the tab bar: a 32 x 32 box (6 px around a 20 px icon, corners of 2 px)
// drawn from its model. The views own no toolbar state: the look follows the model's
// observables, and a click goes to the ToolbarService, unless the model says the button is
// disabled (then it does nothing). Refused clicks reach the application error handler.
class TabBarButton : public QAbstractButton {
    Q_OBJECT

public:
    static constexpr int kSize = 32;
    static constexpr int kIconSize = 20;

    ToolbarButton *model() const { return m_model; }
    bool isHovered() const { return m_hovered; }
    // Disabled by the toolbar model (the widget itself stays enabled, so its tooltip shows).
    bool isOff() const;
    // The tooltip: the model's name in the current language, with its key when it has one.
    QString tooltipText() const;
    // Whether the tooltip stays hidden while the pointer is over the button.
    virtual bool hidesTooltip() const { return false; }
    // Does what a click does (nothing while disabled).
    void trigger();

    struct Look {
        std::optional<QColor> background;
        QColor icon;
        qreal opacity = 1;
        Qt::CursorShape cursor = Qt::PointingHandCursor;
    };
    virtual Look look() const;

    QSize sizeHint() const override { return {kSize, kSize}; }

signals:
    void hoverChanged(bool hovered);
    // The tooltip's place or visibility may have changed.
    void tooltipStateChanged();

protected:
    TabBarButton(ToolbarButton *model, QWidget *parent);
    // The ToolbarService's operation for a click on an enabled button.
    virtual void activate() = 0;
    // Follows `value` (a model observable) with a redraw.
    void redrawOn(ObservableValue *value);

    void paintEvent(QPaintEvent *) override;
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;

    ObservableValue *m_disabled = nullptr; // none for the layout button

private:
    void refresh();

    ToolbarButton *m_model;
    bool m_hovered = false;
};

// A tool button: selected while its tool drives the primary mouse button.
class TabBarAnnotationButtonItem : public TabBarButton {
    Q_OBJECT
public:
    TabBarAnnotationButtonItem(ToolbarButton *model, QWidget *parent);
    bool isSelected() const;
    Look look() const override;

protected:
    void activate() override;

private:
    ObservableValue *m_selectedKey = nullptr;
};

// A one-shot action on the selected viewport (or the demo import, help); started, not awaited.
class TabBarActionButtonItem : public TabBarButton {
    Q_OBJECT
public:
    TabBarActionButtonItem(ToolbarButton *model, QWidget *parent);

protected:
    void activate() override;
};

// An on/off switch: reference lines, the link, the viewing modes.
class TabBarToggleButtonItem : public TabBarButton {
    Q_OBJECT
public:
    TabBarToggleButtonItem(ToolbarButton *model, QWidget *parent);
    Look look() const override;

protected:
    void activate() override;
};

// The 3 x 3 grid picker of the layout button: 40 px cells 1 px apart in a 1 px frame. The
// pointer over the cell (r, c) highlights every cell up to row r and column c; a click on a
// cell sets an r x c grid. Lives on the overlay host, above the views around it.
class LayoutPicker : public QWidget {
    Q_OBJECT

public:
    static constexpr int kCell = 40;
    static constexpr int kExtent = 3 * kCell + 4; // three cells, two gaps, two frame lines

    explicit LayoutPicker(QWidget *host);

    // The cell (row, column) under the pointer, numbered from 1; none over a gap or the frame.
    std::optional<std::pair<int, int>> hoveredCell() const { return m_hovered; }
    bool isHighlighted(int row, int col) const;
    // The rectangle of the cell (row, column), in the picker's coordinates.
    static QRect cellRect(int row, int col);

protected:
    void paintEvent(QPaintEvent *) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *) override;
    void hideEvent(QHideEvent *) override;

private:
    std::optional<std::pair<int, int>> cellAt(QPointF at) const;
    void setHovered(std::optional<std::pair<int, int>> cell);

    std::optional<std::pair<int, int>> m_hovered;
    std::optional<std::pair<int, int>> m_pressed;
};

// The layout button: opens the grid picker (the model's `selected`), which any click outside
// the grid closes; that click is seen before it lands, so a click on the button itself closes
// the picker and opens it again. Outside the default mode the click is refused with a toast.
class TabBarLayoutButton : public TabBarButton {
    Q_OBJECT

public:
    // `host` carries the picker, above its neighbours.
    TabBarLayoutButton(ToolbarButton *model, QWidget *host, QWidget *parent);
    ~TabBarLayoutButton() override;

    LayoutPicker *picker() const { return m_picker; }
    bool hidesTooltip() const override;
    Look look() const override;

protected:
    void activate() override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void follow(bool open);

    QPointer<LayoutPicker> m_picker;
};

// The view of a model, by its btnType.
TabBarButton *createTabBarButton(ToolbarButton *model, QWidget *overlayHost, QWidget *parent);

} // namespace tavorin
