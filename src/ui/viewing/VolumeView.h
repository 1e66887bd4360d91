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
    void paintViewport(QPainter &painter) override;
    void resizeEvent(QResizeEvent *) override;

private:
    void followSize(toolkit::VolumeViewport &viewport);
};

// The view of one MPR item: the host element of its volume viewport, with the slice number,
// zoom, window and orientation read-outs (the instance's details only on acquired planes) and a
// colour-map list. The item's tool group takes the mouse and the wheel on the canvas (window,
// pan, zoom, slices); a press or the wheel selects the item, a double click toggles
// single-viewer mode. Its item loads the selected series whenever the mode turns to mpr.
class VolumeView : public QWidget {
    Q_OBJECT

public:
    explicit VolumeView(ViewportItemPtr item, QWidget *parent = nullptr);

    const ViewportItemPtr &item() const { return m_item; }
    VolumeCanvas *canvas() const { return m_canvas; }
    // The colour-map list of an MPR view; none in fusion views.
    QWidget *colorMapList() const { return m_colorMaps ? m_colorMaps->list() : nullptr; }
    void select();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    ViewportItemPtr m_item;
    VolumeCanvas *m_canvas = nullptr;
    ColorMapChooser *m_colorMaps = nullptr;
};

} // namespace tavorin
