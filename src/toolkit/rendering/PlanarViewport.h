#pragma once

#include "toolkit/loading/Image.h"
#include "toolkit/rendering/RenderingEngine.h"

#include <QList>
#include <QObject>
#include <QRectF>
#include <QTransform>

namespace tavorin::toolkit {

// A viewport that shows one plane at a time as an image, on which annotations are drawn in that
// image's coordinates (x along its columns, y along its rows, pixel centres at +0.5): a stack
// viewport's current image, a volume viewport's current plane. UI thread only.
class PlanarViewport : public QObject, public Viewport {
    Q_OBJECT

public:
    explicit PlanarViewport(const QString &id) : Viewport(id) {}

    // The host the viewport paints into.
    virtual QObject *element() const = 0;
    // The image of the plane shown; null while there is none.
    virtual ImagePtr planeImage() const = 0;
    // Its id, known without its pixels; empty while there is none.
    virtual QString planeImageId() const = 0;
    // The plane image's coordinates to canvas pixels.
    virtual QTransform planeToCanvas() const = 0;

    // The canvas's size and where its host draws texts and buttons of its own over it (the
    // read-out blocks, a corner button), in canvas pixels: text boxes keep clear of them where
    // there is room. The host sets them before each paint; an empty size leaves boxes unbounded.
    void setTextRoom(QSizeF canvas, QList<QRectF> reserved) {
        m_textCanvas = canvas;
        m_textReserved = std::move(reserved);
    }
    QSizeF textCanvas() const { return m_textCanvas; }
    const QList<QRectF> &textReserved() const { return m_textReserved; }

private:
    QSizeF m_textCanvas;
    QList<QRectF> m_textReserved;
};

} // namespace tavorin::toolkit
