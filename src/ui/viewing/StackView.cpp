#include "ui/viewing/StackView.h"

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

namespace {

QString formatSeriesDateTime(const DicomTagRecord &r) {
    if (!r.SeriesDate || !r.SeriesTime)
        return {};
    const QString t = *r.SeriesDate + *r.SeriesTime;
    if (t.size() < 14)
        return {};
    return QStringLiteral("%1-%2-%3 %4:%5:%6")
        .arg(t.mid(0, 4), t.mid(4, 2), t.mid(6, 2), t.mid(8, 2), t.mid(10, 2), t.mid(12, 2));
}

QString number(const std::optional<double> &v) {
    return v && !std::isnan(*v) ? QString::number(*v) : QString();
}

} // namespace

StackCanvas::StackCanvas(ViewportItemPtr item, QWidget *parent) : QWidget(parent), m_item(std::move(item)) {
    setObjectName(QStringLiteral("viewportElement"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(32, 32);
    // Hover highlights annotations; a click gives the keyboard to the image for Delete.
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
}

bool StackCanvas::inverted() const { return !invert->isNone() && invert->as<bool>(); }

ViewportOverlayLayout StackCanvas::overlayLayout() const {
    ViewportOverlayInput input;
    input.size = size();
    input.lineFont = font();
    input.lineFont.setPixelSize(12);
    input.letterFont = font();
    input.letterFont.setPixelSize(14);
    if (!currentImage->isNone()) {
        const auto info = currentImage->as<CurrentImageInfo>();
        const DicomTagRecord &r = info.instance;
        // Priorities: what tells the image and its window apart stays longest.
        input.topLeft = {{formatSeriesDateTime(r), 1},
                         {QStringLiteral("SeriesNumber: ") + number(r.SeriesNumber), 3},
                         {QStringLiteral("InstanceNumber: ") + number(r.InstanceNumber), 2},
                         {QStringLiteral("%1 / %2").arg(info.imageNumber).arg(info.imageCount), 9},
                         {r.Modality.value_or(QString()), 5}};
        const auto tr = [](const char *key) { return Localisation::shared().translate(QLatin1String(key)); };
        const QString zoomText = zoom->isNone() ? QString() : QString::number(zoom->as<int>());
        const auto w = window->isNone() ? std::optional<WindowLevelInfo>() : std::optional<WindowLevelInfo>(window->as<WindowLevelInfo>());
        input.bottomLeft = {
            {QStringLiteral("SliceLocation: ") + number(r.SliceLocation), 4},
            {QStringLiteral("SliceThickness: ") + number(r.SliceThickness), 1},
            {tr("middlePanel.resolution") + QStringLiteral(": ") + number(r.Rows) + QStringLiteral("\u00D7\uFE0F") + number(r.Columns), 2},
            {QString(), 0},
            {tr("middlePanel.zoomRadio") + QStringLiteral(": ") + zoomText + QLatin1Char('%'), 6},
            {tr("middlePanel.windowWidth") + QStringLiteral(": ") + (w ? QString::number(w->windowWidth) : QString()), 8},
            {tr("middlePanel.windowCenter") + QStringLiteral(": ") + (w ? QString::number(w->windowCenter) : QString()), 8}};
    }
    if (!markers->isNone()) {
        const auto m = markers->as<OrientationMarkers>();
        input.topLetter = m.top;
        input.leftLetter = m.left;
    }
    for (const QWidget *child : findChildren<QWidget *>(QStringLiteral("colorMapButton"), Qt::FindDirectChildrenOnly))
        if (child->isVisible())
            input.obstacles << child->geometry();
    return layoutViewportOverlay(input);
}

void StackCanvas::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    auto *viewport = static_cast<StackViewportItem *>(m_item.get())->stackViewport();
    painter.fillRect(rect(), inverted() ? QColor(Qt::white) : QColor(Qt::black));
    if (viewport) {
        if (viewport->size() != size())
            viewport->resize(size(), true);
        viewport->paint(painter);
    }
    // Light text with a dark halo, or on the inverted white surround dark text with a light one.
    const QColor text = inverted() ? QColor(34, 34, 34) : QColor(211, 215, 224);
    const QColor halo = inverted() ? QColor(255, 255, 255, 200) : QColor(0, 0, 0, 200);
    const ViewportOverlayLayout overlay = overlayLayout();
    QFont f = font();
    f.setPixelSize(12);
    painter.setFont(f);
    for (const PlacedText &line : overlay.topLeft + overlay.bottomLeft)
        drawHaloText(painter, line, text, halo);
    f.setPixelSize(14);
    painter.setFont(f);
    for (const std::optional<PlacedText> &letter : {overlay.top, overlay.left})
        if (letter)
            drawHaloText(painter, *letter, text, halo);
    if (!loading->isNone() && loading->as<bool>()) {
        painter.setPen(palette::primary);
        painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("loading...."));
    }
    if (ViewportGridService::shared().selectedViewport() == m_item) {
        painter.setPen(QPen(palette::primary, 1));
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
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
    m_slider->setInvertedAppearance(true);
    m_slider->setInvertedControls(true);
    m_slider->setMinimum(1);
    m_slider->setCursor(Qt::OpenHandCursor);
    stripLayout->addWidget(m_slider);
    row->addWidget(strip);
    // Read-out updates set the value with signals blocked: every change seen here is the user's.
    connect(m_slider, &QSlider::valueChanged, this, [this](int v) {
        if (auto *viewport = static_cast<StackViewportItem *>(m_item.get())->stackViewport())
            viewport->jumpToIndex(v - 1, 50);
    });

    // The colour-map list in the top-right corner.
    auto *button = new QToolButton(m_canvas);
    button->setObjectName(QStringLiteral("colorMapButton"));
    button->setIcon(SvgIcon::icon({.name = QStringLiteral("tool-window-level"), .color = QStringLiteral("#d3d7e0"), .width = 18}));
    button->setStyleSheet(QStringLiteral("QToolButton { padding: 4px; border-radius: 3px; background: transparent; }"
                                         "QToolButton:hover, QToolButton:checked { background: #B0C4DE; }"));
    button->setCheckable(true);
    m_colorMapButton = button;
    m_colorMaps = new QWidget(m_canvas);
    m_colorMaps->setObjectName(QStringLiteral("colorMapList"));
    m_colorMaps->setAttribute(Qt::WA_StyledBackground);
    m_colorMaps->setStyleSheet(QStringLiteral("#colorMapList { border: 1px solid rgb(90, 204, 230); background: rgb(26, 31, 58); }"
                                              "QPushButton { color: rgb(211, 215, 224); font-size: 12px; font-weight: 700;"
                                              " background: rgb(26, 31, 58); border: none; padding: 6px 4px; text-align: left; }"
                                              "QPushButton:hover { background: rgb(47, 58, 99); }"));
    auto *list = new QVBoxLayout(m_colorMaps);
    list->setContentsMargins(1, 1, 1, 1);
    list->setSpacing(0);
    for (const ColorMapEntry &entry : colorMapTable()) {
        auto *choice = new QPushButton(entry.description, m_colorMaps);
        connect(choice, &QPushButton::clicked, this, [this, entry, button] {
            m_colorMaps->hide();
            button->setChecked(false);
            StackViewportService::shared().applyColorMap(m_item, entry);
        });
        list->addWidget(choice);
    }
    m_colorMaps->hide();
    connect(button, &QToolButton::toggled, this, [this](bool open) {
        m_colorMaps->adjustSize();
        m_colorMaps->move(m_canvas->width() - m_colorMaps->width() - 8, 8 + m_colorMapButton->height() + 8);
        m_colorMaps->setVisible(open);
        m_colorMaps->raise();
    });
    m_canvas->installEventFilter(this);

    StackViewportService &service = StackViewportService::shared();
    m_canvas->currentImage = service.useViewportCurrentImage(m_item, this);
    m_canvas->zoom = service.useViewportZoom(m_item, this);
    m_canvas->window = service.useWindowLevel(m_item, this);
    m_canvas->markers = service.useViewportOrientationMarkers(m_item, this);
    m_canvas->loading = service.useViewportLoading(m_item, this);
    m_canvas->invert = service.useViewportInvert(m_item, this);
    for (ObservableValue *value : {m_canvas->currentImage, m_canvas->zoom, m_canvas->window, m_canvas->markers,
                                   m_canvas->loading, m_canvas->invert})
        connect(value, &ObservableValue::changed, m_canvas, qOverload<>(&QWidget::update));
    connect(m_canvas->currentImage, &ObservableValue::changed, this, &StackView::updateSlider);
    connect(m_canvas->invert, &ObservableValue::changed, this, &StackView::updateLook);
    updateSlider();
    updateLook();
    SyncGroupService::shared().useStackViewportSync(m_item, this);
    service.useViewportElement(m_item, m_canvas);
    setAcceptDrops(true);
}

void StackView::updateSlider() {
    const bool known = !m_canvas->currentImage->isNone();
    const auto info = known ? m_canvas->currentImage->as<CurrentImageInfo>() : CurrentImageInfo{};
    m_slider->setVisible(known && info.imageCount > 0);
    if (!known)
        return;
    const QSignalBlocker block(m_slider);
    m_slider->setMaximum(std::max(info.imageCount, 1));
    m_slider->setValue(std::max(info.imageNumber, 1));
}

void StackView::updateLook() { m_canvas->update(); }

void StackView::select() {
    ViewportGridService::shared().selectViewport(m_item);
    if (const DisplaySet *set = m_item->displaySet())
        DisplaySetService::shared().selectDisplaySet(*set);
}

bool StackView::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_canvas && event->type() == QEvent::Resize)
        m_colorMapButton->move(m_canvas->width() - m_colorMapButton->sizeHint().width() - 8, 8);
    if (watched == m_canvas && event->type() == QEvent::MouseButtonPress && m_colorMaps->isVisible()) {
        m_colorMaps->hide(); // a click outside the list closes it
        static_cast<QToolButton *>(m_colorMapButton)->setChecked(false);
    }
    return QWidget::eventFilter(watched, event);
}

void StackView::wheelEvent(QWheelEvent *event) {
    select();
    event->accept();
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

void StackView::mousePressEvent(QMouseEvent *) { select(); }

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
    // Rows of equal height, views of equal width.
    for (int i = 0; i < 3; ++i) {
        const bool used = !grid.isSingleViewerMode() || i == 0;
        layout->setRowStretch(i, used && i < rows.size() ? 1 : 0);
        layout->setColumnStretch(i, used && !rows.isEmpty() && i < rows.first().size() ? 1 : 0);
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
        view->canvas()->update();
}

} // namespace tavorin
