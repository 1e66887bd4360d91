/*
 * Draws a viewport's picture with its read-outs over it, and puts a button with a list of choices
 * in the canvas's top-right corner. A paint works out the overlay first, tells paintViewport which
 * areas it will cover, and then draws the texts, the loading note and the selection frame on top.
 * The read-out pointers start out null and are dereferenced while painting, so followReadouts must
 * run before the first paint. A chooser's button and list are children of the canvas, and the
 * chooser filters the canvas's events to keep them in place; a visible button in turn pushes
 * overlay texts aside.
 */
#include "ui/viewing/ViewportCanvas.h"

#include "displaysets/DisplaySetService.h"
#include "i18n/Localisation.h"
#include "imaging/ColorMapTable.h"
#include "imaging/ObservableValue.h"
#include "imaging/ViewportGridService.h"
#include "imaging/ViewportReadouts.h"
#include "ui/Palette.h"
#include "ui/kit/SvgIcon.h"

#include <QEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace tavorin {

namespace {

// Joins date and time and cuts the result by position: "20240131" and "093005.25" become
// "2024-01-31 09:30:05". The fraction falls away because only the first 14 characters are read.
QString formatSeriesDateTime(const DicomTagRecord &r) {
    if (!r.SeriesDate || !r.SeriesTime)
        return {};
    const QString t = *r.SeriesDate + *r.SeriesTime;
    // A time without seconds, such as "0930", gives only 12 characters; the line then stays empty
    // instead of showing a half-filled pattern.
    if (t.size() < 14)
        return {};
    return QStringLiteral("%1-%2-%3 %4:%5:%6")
        .arg(t.mid(0, 4), t.mid(4, 2), t.mid(6, 2), t.mid(8, 2), t.mid(10, 2), t.mid(12, 2));
}

// A missing value and NaN both give an empty text, so the label stays with nothing after it. Other
// values keep six significant digits: 1234.5678 shows as 1234.57.
QString number(const std::optional<double> &v) {
    return v && !std::isnan(*v) ? QString::number(*v) : QString();
}

} // namespace

// Without a display set only the viewport selection changes; the selected display set stays as it
// was.
void selectViewportAndDisplaySet(const ViewportItemPtr &item) {
    ViewportGridService::shared().selectViewport(item);
    if (const DisplaySet *set = item->displaySet())
        DisplaySetService::shared().selectDisplaySet(*set);
}

ViewportCanvas::ViewportCanvas(ViewportItemPtr item, QWidget *parent) : QWidget(parent), m_item(std::move(item)) {
    setObjectName(QStringLiteral("viewportElement"));
    // Qt does not clear the background under this attribute, so paintEvent has to fill the whole
    // rectangle itself or old pixels would remain.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(32, 32);
    // Hover highlights annotations; a click gives the keyboard to the image for Delete.
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
    // The read-outs are translated as they are painted: a new language needs a new paint.
    connect(&Localisation::shared(), &Localisation::localeChanged, this, qOverload<>(&QWidget::update));
}

// followReadouts calls this last because the six pointers must be set by then: a null sender would
// get no connection, and its changes would never cause a repaint.
void ViewportCanvas::repaintOnChanges() {
    for (ObservableValue *value : {currentImage, zoom, window, markers, loading, invert})
        connect(value, &ObservableValue::changed, this, qOverload<>(&QWidget::update));
}

// A null pointer and a value of none both count as not inverted.
bool ViewportCanvas::inverted() const { return invert && !invert->isNone() && invert->as<bool>(); }

ViewportOverlayLayout ViewportCanvas::overlayLayout() const {
    ViewportOverlayInput input;
    input.size = size();
    input.lineFont = font();
    // The sizes 12 and 14 must match those paintEvent sets before drawing; otherwise the boxes
    // would be laid out for one font and the texts drawn in another.
    input.lineFont.setPixelSize(12);
    input.letterFont = font();
    input.letterFont.setPixelSize(14);
    if (!currentImage->isNone()) {
        const auto info = currentImage->as<CurrentImageInfo>();
        const QString position = QStringLiteral("%1 / %2").arg(info.imageNumber).arg(info.imageCount);
        const auto tr = [](const char *key) { return Localisation::shared().translate(QLatin1String(key)); };
        const QString zoomText = zoom->isNone() ? QString() : QString::number(zoom->as<int>());
        const auto w = window->isNone() ? std::optional<WindowLevelInfo>() : std::optional<WindowLevelInfo>(window->as<WindowLevelInfo>());
        // Width and centre share priority 8, so they give way together, after the zoom (6) and
        // before the position (9). Values not yet known leave the label standing without a number.
        const QList<OverlayLine> zoomAndWindow{
            {tr("middlePanel.zoomRadio") + QStringLiteral(": ") + zoomText + QLatin1Char('%'), 6},
            {tr("middlePanel.windowWidth") + QStringLiteral(": ") + (w ? QString::number(w->windowWidth) : QString()), 8},
            {tr("middlePanel.windowCenter") + QStringLiteral(": ") + (w ? QString::number(w->windowCenter) : QString()), 8}};
        if (info.instance) {
            const DicomTagRecord &r = *info.instance;
            // Priorities: what tells the image and its window apart stays longest.
            input.topLeft = {{formatSeriesDateTime(r), 1},
                             {QStringLiteral("SeriesNumber: ") + number(r.SeriesNumber), 3},
                             {QStringLiteral("InstanceNumber: ") + number(r.InstanceNumber), 2},
                             {position, 9},
                             {r.Modality.value_or(QString()), 5}};
            // The empty line of priority 0 is a gap between the image's details and the zoom and
            // window lines, and the first line to go when space is short.
            input.bottomLeft = {
                {QStringLiteral("SliceLocation: ") + number(r.SliceLocation), 4},
                {QStringLiteral("SliceThickness: ") + number(r.SliceThickness), 1},
                {tr("middlePanel.resolution") + QStringLiteral(": ") + number(r.Rows) + QStringLiteral("\u00D7\uFE0F") + number(r.Columns), 2},
                {QString(), 0}};
            input.bottomLeft += zoomAndWindow;
        } else {
            input.topLeft = {{position, 9}};
            input.bottomLeft = zoomAndWindow;
        }
    }
    // This drops the whole block, so the date, series, instance and modality lines go along with
    // the position.
    if (!showsPosition)
        input.topLeft.clear();
    if (showsLetters && !markers->isNone()) {
        const auto m = markers->as<OrientationMarkers>();
        input.topLetter = m.top;
        input.leftLetter = m.left;
    }
    input.obstacles = cornerButtons();
    return layoutViewportOverlay(input);
}

// Only direct children count, which is why CornerChooser creates its button on the canvas itself.
// isVisible() is also false while a parent is hidden, so a canvas not yet shown reports no
// buttons.
QList<QRect> ViewportCanvas::cornerButtons() const {
    QList<QRect> buttons;
    for (const QToolButton *child : findChildren<QToolButton *>(QString(), Qt::FindDirectChildrenOnly))
        if (child->isVisible())
            buttons << child->geometry();
    return buttons;
}

// Each block becomes the union of its lines, so a short line reserves the width of the longest
// one. A block that gave way entirely leaves an empty union and adds nothing.
QList<QRectF> ViewportCanvas::reservedAreas(const ViewportOverlayLayout &layout) const {
    QList<QRectF> areas;
    for (const QList<PlacedText> &block : {layout.topLeft, layout.bottomLeft}) {
        QRect united;
        for (const PlacedText &line : block)
            united |= line.rect;
        if (!united.isEmpty())
            areas << QRectF(united);
    }
    for (const std::optional<PlacedText> &letter : {layout.top, layout.left})
        if (letter)
            areas << QRectF(letter->rect);
    for (const QRect &button : cornerButtons())
        areas << QRectF(button);
    return areas;
}

void ViewportCanvas::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.fillRect(rect(), inverted() ? QColor(Qt::white) : QColor(Qt::black));
    // One layout serves both the reserved areas and the drawing below, so the picture's text boxes
    // avoid exactly the places where the read-outs land.
    const ViewportOverlayLayout overlay = overlayLayout();
    paintViewport(painter, reservedAreas(overlay));
    // Light text with a dark halo, or on the inverted white surround dark text with a light one.
    const QColor text = inverted() ? QColor(34, 34, 34) : QColor(211, 215, 224);
    const QColor halo = inverted() ? QColor(255, 255, 255, 200) : QColor(0, 0, 0, 200);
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
    // The selection is read at paint time and is not among the values repaintOnChanges follows, so
    // moving the frame takes a repaint asked for elsewhere.
    if (ViewportGridService::shared().selectedViewport() == m_item) {
        painter.setPen(QPen(palette::primary, 1));
        // A one-pixel pen draws the right and bottom edges just past the rectangle's size. On a
        // canvas 200 wide the reduced width of 199 puts the right edge at x = 199, the last
        // visible column.
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
}

namespace {

// A corner list: the wheel over it scrolls it, and at either end goes no further (not to the
// image beneath).
class ChoiceList : public QScrollArea {
public:
    using QScrollArea::QScrollArea;

protected:
    void wheelEvent(QWheelEvent *event) override {
        QScrollArea::wheelEvent(event);
        // This has to follow the base call, which can leave the event ignored when the bar cannot
        // move; an ignored wheel event would travel on to the canvas.
        event->accept();
    }
};

} // namespace

// Button and list belong to no layout. The event filter places the button on each canvas resize,
// and placeList places the list on each toggle and while it is open.
CornerChooser::CornerChooser(QWidget *canvas, const QString &name, const QStringList &labels,
                             std::function<void(int)> choose, int listHeight)
    : QObject(canvas), m_canvas(canvas) {
    m_button = new QToolButton(canvas);
    m_button->setObjectName(name + QStringLiteral("Button"));
    m_button->setIcon(SvgIcon::icon({.name = QStringLiteral("tool-window-level"), .color = QStringLiteral("#d3d7e0"), .width = 18}));
    m_button->setStyleSheet(QStringLiteral("QToolButton { padding: 4px; border-radius: 3px; background: transparent; }"
                                           "QToolButton:hover, QToolButton:checked { background: #B0C4DE; }"));
    m_button->setCheckable(true);
    const QString listName = name + QStringLiteral("List");
    auto *scroll = new ChoiceList(canvas);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    m_list = scroll;
    auto *frame = new QWidget(scroll);
    scroll->setWidget(frame);
    m_list->setObjectName(listName);
    m_list->setAttribute(Qt::WA_StyledBackground);
    frame->setObjectName(listName + QStringLiteral("Entries"));
    // Both selectors come from the same name: "colorMap" gives #colorMapList and
    // #colorMapListEntries, so the frame's object name must keep the "Entries" ending.
    m_list->setStyleSheet(QStringLiteral("#%1 { border: 1px solid rgb(90, 204, 230); background: rgb(26, 31, 58); }"
                                         "#%1Entries { background: rgb(26, 31, 58); }"
                                         "QPushButton { color: rgb(211, 215, 224); font-size: 12px; font-weight: 700;"
                                         " background: rgb(26, 31, 58); border: none; padding: 6px 4px; text-align: left; }"
                                         "QPushButton:hover { background: rgb(47, 58, 99); }")
                              .arg(listName));
    auto *layout = new QVBoxLayout(frame);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSpacing(0);
    for (int n = 0; n < labels.size(); ++n) {
        auto *entry = new QPushButton(labels[n], frame);
        // The index and the callback are captured by value because they must outlive the
        // constructor. The list is closed before the callback runs.
        connect(entry, &QPushButton::clicked, this, [this, n, choose] {
            m_list->hide();
            m_button->setChecked(false);
            choose(n);
        });
        layout->addWidget(entry);
    }
    // Without an explicit hide the list would appear together with the canvas when that is first
    // shown.
    m_list->hide();
    m_listHeight = listHeight;
    // Placing comes before showing, so the list opens at the right size even if the canvas was
    // resized while it was closed.
    connect(m_button, &QToolButton::toggled, this, [this](bool open) {
        placeList();
        m_list->setVisible(open);
        m_list->raise();
    });
    canvas->installEventFilter(this);
}

// Labels and callback both go by colorMapTable() order: the second entry gives n = 1 and applies
// colorMapTable().at(1). Sorting or filtering the labels alone would apply the wrong map.
ColorMapChooser::ColorMapChooser(QWidget *canvas, std::function<void(const ColorMapEntry &)> apply)
    : CornerChooser(
          canvas, QStringLiteral("colorMap"),
          [] {
              QStringList labels;
              for (const ColorMapEntry &entry : colorMapTable())
                  labels << entry.description;
              return labels;
          }(),
          [apply](int n) { apply(colorMapTable().at(n)); }) {}

void CornerChooser::placeList() {
    // As high as asked (or as its entries), but never past the canvas's bottom: the rest
    // scrolls.
    auto *scroll = static_cast<QScrollArea *>(m_list);
    QWidget *frame = scroll->widget();
    frame->adjustSize();
    const int natural = frame->sizeHint().height() + 2 * scroll->frameWidth();
    // With a canvas 400 high and a button of 30, the room is 400 - 46 - 8 = 346: a requested 300
    // stays 300, while 500 pixels of entries are cut to 346. At a canvas height of 200 both become
    // 146.
    const int room = m_canvas->height() - (8 + m_button->height() + 8) - 8;
    const int height = std::max(40, std::min(m_listHeight > 0 ? m_listHeight : natural, room));
    // The scroll bar's width is added only when the entries do not fit, so that it does not take
    // space from the labels; there is no horizontal bar to reach them.
    const int bar = height < natural ? m_list->style()->pixelMetric(QStyle::PM_ScrollBarExtent) : 0;
    m_list->resize(frame->sizeHint().width() + bar + 2, height);
    m_list->move(m_canvas->width() - m_list->width() - 8, 8 + m_button->height() + 8);
}

// The base class returns false, so the canvas still receives both events: a press that closes the
// list also does its usual work.
bool CornerChooser::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_canvas && event->type() == QEvent::Resize) {
        m_button->move(m_canvas->width() - m_button->sizeHint().width() - 8, 8);
        if (m_list->isVisible()) // an open list follows its canvas
            placeList();
    }
    if (watched == m_canvas && event->type() == QEvent::MouseButtonPress && m_list->isVisible()) {
        m_list->hide(); // a click outside the list closes it
        // If the button stayed checked, the next click would only uncheck it instead of opening
        // the list.
        m_button->setChecked(false);
    }
    return QObject::eventFilter(watched, event);
}

} // namespace tavorin
