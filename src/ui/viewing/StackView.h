#pragma once

#include "imaging/ViewportItem.h"
#include "ui/viewing/ViewportCanvas.h"

#include <QSlider>
#include <QWidget>

namespace tavorin {

// The host element of a stack viewport.
class StackCanvas : public ViewportCanvas {
    Q_OBJECT
public:
    using ViewportCanvas::ViewportCanvas;

protected:
    void paintViewport(QPainter &painter, const QList<QRectF> &reserved) override;
    void resizeEvent(QResizeEvent *) override;
};

// The view of one stack viewport item: the host element of its engine viewport. It paints what
// the viewport renders, keeps the viewport at its size, selects its item on a press and toggles
// single-viewer mode on a double click; its item is filled automatically while it lives.
class StackView : public QWidget {
    Q_OBJECT

public:
    explicit StackView(ViewportItemPtr item, QWidget *parent = nullptr);

    const ViewportItemPtr &item() const { return m_item; }

    StackCanvas *canvas() const { return m_canvas; }
    QSlider *slider() const { return m_slider; }
    QWidget *colorMapList() const { return m_colorMaps->list(); }
    void select();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void updateSlider();
    void updateLook();

    ViewportItemPtr m_item;
    StackCanvas *m_canvas = nullptr;
    QSlider *m_slider = nullptr;
    ColorMapChooser *m_colorMaps = nullptr;
};

// The current grid of views (or the selected one alone in single-viewer mode): stack views in
// the default mode, volume views in mpr; rebuilt when the grid changes.
class StackGrid : public QWidget {
    Q_OBJECT

public:
    explicit StackGrid(QWidget *parent = nullptr);

private:
    void rebuild();
    void updateSelection();
};

} // namespace tavorin
