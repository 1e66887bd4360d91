#pragma once

#include "imaging/ViewportItem.h"

#include <QWidget>

namespace tavorin {

class ObservableValue;

// The view of one stack viewport item: the host element of its engine viewport. It paints what
// the viewport renders, keeps the viewport at its size, selects its item on a press and toggles
// single-viewer mode on a double click; its item is filled automatically while it lives.
class StackView : public QWidget {
    Q_OBJECT

public:
    explicit StackView(ViewportItemPtr item, QWidget *parent = nullptr);

    const ViewportItemPtr &item() const { return m_item; }

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    ViewportItemPtr m_item;
    ObservableValue *m_currentImage = nullptr;
    ObservableValue *m_zoom = nullptr;
    ObservableValue *m_window = nullptr;
};

// The current grid of stack views (or the selected one alone in single-viewer mode), rebuilt
// when the grid changes.
class StackGrid : public QWidget {
    Q_OBJECT

public:
    explicit StackGrid(QWidget *parent = nullptr);

private:
    void rebuild();
    void updateSelection();
};

} // namespace tavorin
