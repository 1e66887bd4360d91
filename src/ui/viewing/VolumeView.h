#pragma once

#include "imaging/ViewportItem.h"
#include "ui/viewing/ViewportCanvas.h"

#include <QWidget>

namespace tavorin {

// The host element of a volume viewport.
class VolumeCanvas : public ViewportCanvas {
    Q_OBJECT
public:
    using ViewportCanvas::ViewportCanvas;

protected:
    void paintViewport(QPainter &painter, const QList<QRectF> &reserved) override;
    void resizeEvent(QResizeEvent *) override;

private:
    void followSize(toolkit::VolumeViewport &viewport);
};

// The view of one MPR, fusion or 3D item: the host element of its volume viewport, with the slice
// number, zoom, window and orientation read-outs (the instance's details only on acquired planes)
// and a colour-map list (MPR) or the rendering-preset list (3D, which has no position block or
// orientation letters and takes dropped series). The item's tool group takes the mouse and the
// wheel on the canvas (window, pan, zoom, slices, turning); a press or the wheel selects the
// item, a double click toggles single-viewer mode. Its item loads whenever the mode turns to its
// own.
class VolumeView : public QWidget {
    Q_OBJECT

public:
    explicit VolumeView(ViewportItemPtr item, QWidget *parent = nullptr);

    const ViewportItemPtr &item() const { return m_item; }
    VolumeCanvas *canvas() const { return m_canvas; }
    // The colour-map list of an MPR view; none in fusion views.
    QWidget *colorMapList() const { return m_colorMaps ? m_colorMaps->list() : nullptr; }
    // The rendering-preset list of the 3D view; none in the others.
    CornerChooser *presetChooser() const { return m_presets; }
    void select();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    ViewportItemPtr m_item;
    VolumeCanvas *m_canvas = nullptr;
    ColorMapChooser *m_colorMaps = nullptr;
    CornerChooser *m_presets = nullptr;
};

} // namespace tavorin
