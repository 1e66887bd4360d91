#include "ui/viewing/StackView.h"

#include "app/Async.h"
#include "displaysets/DisplaySetService.h"
#include "imaging/StackViewportService.h"
#include "imaging/ViewportGridService.h"
#include "toolkit/rendering/StackViewport.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGridLayout>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>

namespace tavorin {

StackView::StackView(ViewportItemPtr item, QWidget *parent) : QWidget(parent), m_item(std::move(item)) {
    setObjectName(m_item->id());
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(32, 32);
    StackViewportService &service = StackViewportService::shared();
    m_currentImage = service.useViewportCurrentImage(m_item, this);
    m_zoom = service.useViewportZoom(m_item, this);
    m_window = service.useWindowLevel(m_item, this);
    for (ObservableValue *value : {m_currentImage, m_zoom, m_window})
        connect(value, &ObservableValue::changed, this, qOverload<>(&QWidget::update));
    service.useViewportElement(m_item, this);
    setAcceptDrops(true);
}

void StackView::dragEnterEvent(QDragEnterEvent *event) {
    if (event->mimeData()->hasFormat(QStringLiteral("firstImageId")))
        event->acceptProposedAction();
}

void StackView::dropEvent(QDropEvent *event) {
    // The view selects itself and the series; a different series replaces what it shows.
    const QString imageId = QString::fromUtf8(event->mimeData()->data(QStringLiteral("firstImageId")));
    const SeriesPtr series = DisplaySetService::shared().getDisplaySetWithImageId(imageId);
    if (!series)
        return;
    event->acceptProposedAction();
    ViewportGridService::shared().selectViewport(m_item);
    DisplaySetService::shared().selectDisplaySet(*series);
    const DisplaySet *shown = m_item->displaySet();
    if (shown && shown->id == series->id)
        return;
    runForView([](ViewportItemPtr item, SeriesPtr s) -> QCoro::Task<> {
        QCoro::Task<> loading = StackViewportService::shared().loadViewport(std::move(item), std::move(s));
        co_await loading;
    }(m_item, series));
}

void StackView::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    auto *viewport = static_cast<StackViewportItem *>(m_item.get())->stackViewport();
    painter.fillRect(rect(), viewport ? viewport->background() : QColor(Qt::black));
    if (!viewport)
        return;
    if (viewport->size() != size())
        viewport->resize(size(), true);
    viewport->paint(painter);
    // Read-outs: image number, zoom, window.
    painter.setPen(QColor(230, 230, 230));
    QStringList lines;
    if (!m_currentImage->isNone()) {
        const auto info = m_currentImage->as<CurrentImageInfo>();
        lines << tr("Image: %1/%2").arg(info.imageNumber).arg(info.imageCount);
    }
    lines << tr("Zoom: %1%").arg(m_zoom->as<int>());
    if (!m_window->isNone()) {
        const auto window = m_window->as<WindowLevelInfo>();
        lines << tr("W: %1 L: %2").arg(window.windowWidth).arg(window.windowCenter);
    }
    painter.drawText(rect().adjusted(8, 0, -8, -8), Qt::AlignLeft | Qt::AlignBottom, lines.join(QLatin1Char('\n')));
    if (ViewportGridService::shared().selectedViewport() == m_item) {
        painter.setPen(QPen(QColor(26, 57, 255), 2));
        painter.drawRect(rect().adjusted(1, 1, -1, -1));
    }
}

void StackView::resizeEvent(QResizeEvent *) {
    if (auto *viewport = static_cast<StackViewportItem *>(m_item.get())->stackViewport())
        viewport->resize(size(), true);
}

void StackView::mousePressEvent(QMouseEvent *) { ViewportGridService::shared().selectViewport(m_item); }

void StackView::mouseDoubleClickEvent(QMouseEvent *) { ViewportGridService::shared().toggleSingleViewerMode(); }

StackGrid::StackGrid(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("stackGrid"));
    auto *layout = new QGridLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    ViewportGridService &grid = ViewportGridService::shared();
    connect(&grid, &ViewportGridService::currentViewportsChanged, this, &StackGrid::rebuild);
    connect(&grid, &ViewportGridService::singleViewerModeChanged, this, &StackGrid::rebuild);
    connect(&grid, &ViewportGridService::selectedViewportChanged, this, &StackGrid::updateSelection);
    rebuild();
}

void StackGrid::rebuild() {
    auto *layout = static_cast<QGridLayout *>(this->layout());
    ViewportGridService &grid = ViewportGridService::shared();
    const QList<QList<ViewportItemPtr>> rows = grid.currentViewports();
    // Views of items no longer on screen go away (saving their status); the others stay.
    QHash<QString, StackView *> kept;
    for (StackView *view : findChildren<StackView *>(QString(), Qt::FindDirectChildrenOnly)) {
        bool wanted = false;
        for (const auto &row : rows)
            for (const ViewportItemPtr &item : row)
                wanted |= item == view->item();
        if (wanted && !(grid.isSingleViewerMode() && view->item() != grid.selectedViewport())) {
            kept.insert(view->item()->id(), view);
            layout->removeWidget(view);
        } else {
            delete view;
        }
    }
    for (int r = 0; r < rows.size(); ++r) {
        for (int c = 0; c < rows[r].size(); ++c) {
            const ViewportItemPtr &item = rows[r][c];
            if (item->mode != ViewportMode::Default)
                continue;
            if (grid.isSingleViewerMode() && item != grid.selectedViewport())
                continue;
            StackView *view = kept.value(item->id());
            if (!view)
                view = new StackView(item, this);
            layout->addWidget(view, grid.isSingleViewerMode() ? 0 : r, grid.isSingleViewerMode() ? 0 : c);
        }
    }
}

void StackGrid::updateSelection() {
    for (StackView *view : findChildren<StackView *>())
        view->update();
}

} // namespace tavorin
