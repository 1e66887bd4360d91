/*
 * Fills the viewing area with one view per visible viewport item and connects each stack view to
 * its item's viewport. StackGrid listens to the ViewportGridService and brings its child views
 * into line with the current items, keeping those it can. In a StackView the canvas paints the
 * viewport, while the slider follows the image read-out and sends the user's moves back to the
 * viewport. Clicks, wheel turns and drops select the view, and a dropped series is loaded into its
 * item through the StackViewportService.
 */
#include "ui/viewing/StackView.h"
#include "ui/viewing/VolumeView.h"

#include "app/Async.h"
#include "displaysets/DisplaySetService.h"
#include "i18n/Localisation.h"
#include "imaging/StackViewportService.h"
#include "imaging/SyncGroupService.h"
#include "ui/Palette.h"
#include "ui/kit/SvgIcon.h"
#include "imaging/ViewportGridService.h"
#include "toolkit/rendering/StackViewport.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>

namespace tavorin {

void StackCanvas::paintViewport(QPainter &painter, const QList<QRectF> &reserved) {
    // The item may have no viewport yet, in which case nothing is painted.
    if (auto *viewport = static_cast<StackViewportItem *>(m_item.get())->stackViewport()) {
        // Catches a viewport that appeared after the canvas's last resizeEvent, which had nothing
        // to resize then. The size must be right before the text room is set and the image
        // painted.
        if (viewport->size() != size())
            viewport->resize(size(), true);
        viewport->setTextRoom(QSizeF(size()), reserved);
        viewport->paint(painter);
    }
}

void StackCanvas::resizeEvent(QResizeEvent *) {
    if (auto *viewport = static_cast<StackViewportItem *>(m_item.get())->stackViewport())
        viewport->resize(size(), true);
}

StackView::StackView(ViewportItemPtr item, QWidget *parent) : QWidget(parent), m_item(std::move(item)) {
    setObjectName(m_item->id());
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_canvas = new StackCanvas(m_item, this);
    row->addWidget(m_canvas, 1);
    // The slice slider: a 15 px strip, 1 at the top.
    auto *strip = new QWidget(this);
    strip->setObjectName(QStringLiteral("sliceStrip"));
    strip->setFixedWidth(15);
    strip->setAttribute(Qt::WA_StyledBackground);
    strip->setStyleSheet(QStringLiteral("#sliceStrip { background: #191c21; }"
                                        "QSlider::groove:vertical { background: transparent; width: 5px; }"
                                        "QSlider::handle:vertical { background: #3c404b; height: 20px; width: 15px; margin: 0 -5px; }"));
    auto *stripLayout = new QVBoxLayout(strip);
    stripLayout->setContentsMargins(0, 14, 0, 14);
    m_slider = new QSlider(Qt::Vertical, strip);
    m_slider->setObjectName(QStringLiteral("sliceSlider"));
    // A vertical QSlider has its minimum at the bottom; inverting the appearance puts image 1 at
    // the top, and inverting the controls makes wheel-up lead towards image 1 as well.
    m_slider->setInvertedAppearance(true);
    m_slider->setInvertedControls(true);
    m_slider->setMinimum(1);
    m_slider->setCursor(Qt::OpenHandCursor);
    stripLayout->addWidget(m_slider);
    row->addWidget(strip);
    // Read-out updates set the value with signals blocked: every change seen here is the user's.
    connect(m_slider, &QSlider::valueChanged, this, [this](int v) {
        // The slider counts from 1 and the viewport from 0, so slider value 1 is index 0.
        if (auto *viewport = static_cast<StackViewportItem *>(m_item.get())->stackViewport())
            viewport->jumpToIndex(v - 1, 50);
    });

    m_colorMaps = new ColorMapChooser(m_canvas, [this](const ColorMapEntry &entry) {
        StackViewportService::shared().applyColorMap(m_item, entry);
    });

    StackViewportService &service = StackViewportService::shared();
    m_canvas->followReadouts(service, m_item, this);
    connect(m_canvas->currentImage, &ObservableValue::changed, this, &StackView::updateSlider);
    connect(m_canvas->invert, &ObservableValue::changed, this, &StackView::updateLook);
    // The connections above report only later changes, so the present state is applied once by
    // hand.
    updateSlider();
    updateLook();
    SyncGroupService::shared().useStackViewportSync(m_item, this);
    service.useViewportElement(m_item, m_canvas);
    // Without this Qt sends the view no drag events, and dropEvent would never run.
    setAcceptDrops(true);
}

void StackView::updateSlider() {
    const bool known = !m_canvas->currentImage->isNone();
    const auto info = known ? m_canvas->currentImage->as<CurrentImageInfo>() : CurrentImageInfo{};
    // Hidden while no image is known, and also for a read-out that counts no images.
    m_slider->setVisible(known && info.imageCount > 0);
    if (!known)
        return;
    // Both setters can emit valueChanged, which would send the viewport a jump the user never
    // made: going from image 100 of 120 to a stack of 30, setMaximum alone moves the value to 30.
    const QSignalBlocker block(m_slider);
    // The maximum goes first because setValue clamps to the range: on going from 30 images to
    // image 100 of 120, the value would otherwise stop at 30. The lower bound of 1 keeps the range
    // valid against the slider's minimum.
    m_slider->setMaximum(std::max(info.imageCount, 1));
    m_slider->setValue(std::max(info.imageNumber, 1));
}

void StackView::updateLook() { m_canvas->update(); }

void StackView::select() { selectViewportAndDisplaySet(m_item); }

void StackView::wheelEvent(QWheelEvent *event) {
    select();
    // Accepting keeps the wheel event from going on to the parent widgets.
    event->accept();
}

void StackView::dragEnterEvent(QDragEnterEvent *event) {
    // Qt delivers the drop only if the drag was accepted on entry, so this format must be the one
    // dropEvent reads.
    if (event->mimeData()->hasFormat(QStringLiteral("firstImageId")))
        event->acceptProposedAction();
}

void StackView::dropEvent(QDropEvent *event) {
    // The view selects itself and the series; a different series replaces what it shows.
    const QString imageId = QString::fromUtf8(event->mimeData()->data(QStringLiteral("firstImageId")));
    const SeriesPtr series = DisplaySetService::shared().getDisplaySetWithImageId(imageId);
    // An id that belongs to no known series leaves the drop unaccepted and the selection as it
    // was.
    if (!series)
        return;
    event->acceptProposedAction();
    ViewportGridService::shared().selectViewport(m_item);
    DisplaySetService::shared().selectDisplaySet(*series);
    const DisplaySet *shown = m_item->displaySet();
    // Dropping the series already shown still selects the view and the series, but does not load
    // it again.
    if (shown && shown->id == series->id)
        return;
    // The item and the series are passed as parameters, not captured: parameters live in the
    // coroutine's own frame, while captures would die with this temporary lambda at the end of the
    // statement, possibly before the loading ends.
    runForView([](ViewportItemPtr item, SeriesPtr s) -> QCoro::Task<> {
        QCoro::Task<> loading = StackViewportService::shared().loadViewport(std::move(item), std::move(s));
        co_await loading;
    }(m_item, series));
}

void StackView::mousePressEvent(QMouseEvent *) { select(); }

// Qt sends the first press of a double click as an ordinary press, so select() runs before the
// mode changes, and single viewer mode shows the selected viewport.
void StackView::mouseDoubleClickEvent(QMouseEvent *) { ViewportGridService::shared().toggleSingleViewerMode(); }

StackGrid::StackGrid(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("stackGrid"));
    auto *layout = new QGridLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    ViewportGridService &grid = ViewportGridService::shared();
    connect(&grid, &ViewportGridService::currentViewportsChanged, this, &StackGrid::rebuild);
    connect(&grid, &ViewportGridService::singleViewerModeChanged, this, &StackGrid::rebuild);
    // A new selection only needs a repaint; the other two signals can change which views exist or
    // where they sit.
    connect(&grid, &ViewportGridService::selectedViewportChanged, this, &StackGrid::updateSelection);
    rebuild();
}

namespace {

// The item of a view of the grid, or null for another child.
ViewportItemPtr itemOfView(QWidget *child) {
    if (auto *stack = qobject_cast<StackView *>(child))
        return stack->item();
    if (auto *volume = qobject_cast<VolumeView *>(child))
        return volume->item();
    return nullptr;
}

} // namespace

// Runs in three steps: sort the existing views into kept and deleted, set the stretches, then
// place a view for each item to be shown, creating those that are missing.
void StackGrid::rebuild() {
    auto *layout = static_cast<QGridLayout *>(this->layout());
    ViewportGridService &grid = ViewportGridService::shared();
    // A copy of the list, so the items stay alive and in order while views are deleted below.
    const QList<QList<ViewportItemPtr>> rows = grid.currentViewports();
    // Views of items no longer on screen go away (saving their status); the others stay.
    QHash<QString, QWidget *> kept;
    // Direct children only, so the canvases and sliders inside the views are not looked at. The
    // result is a separate list, which makes deleting during the loop possible.
    for (QWidget *view : findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        const ViewportItemPtr viewItem = itemOfView(view);
        if (!viewItem)
            continue;
        bool wanted = false;
        for (const auto &row : rows)
            for (const ViewportItemPtr &item : row)
                wanted |= item == viewItem;
        // In single viewer mode only the selected item's view survives; the others are built anew
        // when the mode ends.
        if (wanted && !(grid.isSingleViewerMode() && viewItem != grid.selectedViewport())) {
            kept.insert(viewItem->id(), view);
            // Taken out of its old cell because it is added again below, perhaps in another one;
            // the widget itself lives on.
            layout->removeWidget(view);
        } else {
            delete view;
        }
    }
    // Rows of equal height, views of equal width.
    for (int i = 0; i < 3; ++i) {
        const bool used = !grid.isSingleViewerMode() || i == 0;
        // All three possible rows and columns are set each time, since QGridLayout keeps the
        // stretch of an emptied one and would leave a blank band. Going from 3 x 3 to 1 x 2 resets
        // rows 1 and 2 and column 2 to 0; single viewer mode leaves only row 0 and column 0.
        layout->setRowStretch(i, used && i < rows.size() ? 1 : 0);
        layout->setColumnStretch(i, used && !rows.isEmpty() && i < rows.first().size() ? 1 : 0);
    }
    for (int r = 0; r < rows.size(); ++r) {
        for (int c = 0; c < rows[r].size(); ++c) {
            const ViewportItemPtr &item = rows[r][c];
            if (grid.isSingleViewerMode() && item != grid.selectedViewport())
                continue;
            // Null when no view was kept for this item; the item's mode then decides which kind is
            // created.
            QWidget *view = kept.value(item->id());
            if (!view && item->mode != ViewportMode::Default)
                view = new VolumeView(item, this);
            else if (!view)
                view = new StackView(item, this);
            // In single viewer mode the one view goes to cell (0, 0), wherever its item stands in
            // the grid.
            layout->addWidget(view, grid.isSingleViewerMode() ? 0 : r, grid.isSingleViewerMode() ? 0 : c);
        }
    }
}

void StackGrid::updateSelection() {
    // The search is recursive because the canvases sit inside the views. All of them are
    // repainted, so the view that lost the selection is redrawn along with the one that gained it.
    for (ViewportCanvas *canvas : findChildren<ViewportCanvas *>())
        canvas->update();
}

} // namespace tavorin
