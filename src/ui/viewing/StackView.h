#pragma once

#include "imaging/ViewportItem.h"
#include "ui/viewing/ViewportOverlay.h"

#include <QSlider>
#include <QWidget>

namespace tavorin {

class ObservableValue;

// The host element of a stack viewport: paints what the viewport renders and the overlays.
class StackCanvas : public QWidget {
    Q_OBJECT
public:
    StackCanvas(ViewportItemPtr item, QWidget *parent);
    ObservableValue *currentImage = nullptr;
    ObservableValue *zoom = nullptr;
    ObservableValue *window = nullptr;
    ObservableValue *markers = nullptr;
    ObservableValue *loading = nullptr;
    ObservableValue *invert = nullptr;
    bool inverted() const;
    // Where the read-outs and orientation letters go at the current size.
    ViewportOverlayLayout overlayLayout() const;

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;

private:
    ViewportItemPtr m_item;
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
    QWidget *colorMapList() const { return m_colorMaps; }
    void select();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void updateSlider();
    void updateLook();

    ViewportItemPtr m_item;
    StackCanvas *m_canvas = nullptr;
    QSlider *m_slider = nullptr;
    QWidget *m_colorMapButton = nullptr;
    QWidget *m_colorMaps = nullptr;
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
