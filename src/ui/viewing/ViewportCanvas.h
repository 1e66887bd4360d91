#pragma once

#include "imaging/ViewportItem.h"
#include "ui/viewing/ViewportOverlay.h"

#include <QRectF>
#include <QWidget>

#include <functional>

class QToolButton;

namespace tavorin {

class ObservableValue;
struct ColorMapEntry;

// Selects the item and the display set it shows (as a press on its view does).
void selectViewportAndDisplaySet(const ViewportItemPtr &item);

// The host element of an engine viewport: paints what the viewport renders (paintViewport), then
// the read-outs, the orientation letters, the loading note and the selection frame. The views
// fill in the read-outs from their mode's service.
class ViewportCanvas : public QWidget {
    Q_OBJECT
public:
    ViewportCanvas(ViewportItemPtr item, QWidget *parent);
    ObservableValue *currentImage = nullptr;
    ObservableValue *zoom = nullptr;
    ObservableValue *window = nullptr;
    ObservableValue *markers = nullptr;
    ObservableValue *loading = nullptr;
    ObservableValue *invert = nullptr;
    // The top-left block (the image or slice position); a projection has none.
    bool showsPosition = true;
    // The orientation letters at the top and left; a 3D rendering has its marker instead.
    bool showsLetters = true;
    // Takes the six read-outs from the mode's service, owned by `owner`, and repaints on each change.
    template <typename Service>
    void followReadouts(Service &service, const ViewportItemPtr &item, QObject *owner) {
        currentImage = service.useViewportCurrentImage(item, owner);
        zoom = service.useViewportZoom(item, owner);
        window = service.useWindowLevel(item, owner);
        markers = service.useViewportOrientationMarkers(item, owner);
        loading = service.useViewportLoading(item, owner);
        invert = service.useViewportInvert(item, owner);
        repaintOnChanges();
    }
    bool inverted() const;
    // Where the read-outs and orientation letters go at the current size. Without an instance
    // (a reconstructed plane) only the slice number, zoom and window show.
    ViewportOverlayLayout overlayLayout() const;

    // What the canvas draws over the image itself, in canvas pixels: each read-out block as one
    // rectangle, the orientation letters and the corner buttons. Annotation text boxes keep
    // clear of them.
    QList<QRectF> reservedAreas(const ViewportOverlayLayout &layout) const;

protected:
    void paintEvent(QPaintEvent *) override;
    void repaintOnChanges();
    // Paints what the engine viewport renders; `reserved` is reservedAreas() of the overlay about
    // to be drawn over it.
    virtual void paintViewport(QPainter &painter, const QList<QRectF> &reserved) = 0;

    ViewportItemPtr m_item;

private:
    // The visible buttons in the canvas's corners (colour map, presets).
    QList<QRect> cornerButtons() const;
};

// A button in a canvas's top-right corner and the list of choices it opens (colour maps, rendering
// presets); a choice closes the list and goes to `choose` with its index, a click elsewhere on the
// canvas closes it. The button and list are named `name` + "Button" and `name` + "List". The list
// is as high as its entries, or `listHeight` when given, and never reaches past the canvas's
// bottom: what does not fit scrolls, and the wheel over the list scrolls the list alone.
class CornerChooser : public QObject {
    Q_OBJECT
public:
    CornerChooser(QWidget *canvas, const QString &name, const QStringList &labels, std::function<void(int)> choose,
                  int listHeight = 0);
    QWidget *list() const { return m_list; }
    QToolButton *button() const { return m_button; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Sizes the list for the canvas as it is now and puts it under the button.
    void placeList();

    QWidget *m_canvas;
    QToolButton *m_button;
    QWidget *m_list; // a QScrollArea holding the entries
    int m_listHeight = 0;
};

// The colour-map list of the stack and MPR views, in table order.
class ColorMapChooser : public CornerChooser {
    Q_OBJECT
public:
    ColorMapChooser(QWidget *canvas, std::function<void(const ColorMapEntry &)> apply);
};

} // namespace tavorin
