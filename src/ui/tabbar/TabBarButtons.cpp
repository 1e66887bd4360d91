/*
 * Builds, paints and operates the toolbar's buttons from their models. Input comes in through
 * trigger(), from a mouse click or a shortcut letter, and passes to the subclass's activate(),
 * which hands it to the ToolbarService. The result comes back separately: the model's signals and
 * observables cause a repaint, and paintEvent takes its colours from the virtual look(). The
 * layout button also opens and closes the grid picker as the model's selected flag changes, and
 * filters the application's events while the picker is open.
 */
#include "ui/tabbar/TabBarButtons.h"

#include "app/Async.h"
#include "i18n/Localisation.h"
#include "imaging/ObservableValue.h"
#include "toolservices/ToolbarService.h"
#include "ui/Palette.h"
#include "ui/kit/SvgIcon.h"
#include "ui/tabbar/TabBarShortcuts.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

namespace tavorin {

TabBarButton::TabBarButton(ToolbarButton *model, QWidget *parent) : QAbstractButton(parent), m_model(model) {
    setFixedSize(kSize, kSize);
    // Without focus on click, pressing a button leaves the keyboard focus with the widget that had
    // it.
    setFocusPolicy(Qt::NoFocus);
    setObjectName(model->key == QLatin1String("import-demo") ? QStringLiteral("tour-btn-import-demo")
                                                              : QStringLiteral("tab-") + model->key);
    bindText(this, model->nameKey, [this](const QString &name) { setAccessibleName(name); });
    connect(this, &QAbstractButton::clicked, this, [this] { trigger(); });
}

// A null m_disabled, as on the layout button, counts as enabled.
bool TabBarButton::isOff() const { return m_disabled && m_disabled->as<bool>(); }

// For the key "Length" this gives the translated name followed by " (L)"; a key with no letter
// gives the bare name.
QString TabBarButton::tooltipText() const {
    const QString letter = shortcutLetter(m_model->key);
    return letter.isEmpty() ? m_model->name() : QStringLiteral("%1 (%2)").arg(m_model->name(), letter);
}

// Mouse clicks and TabBarShortcuts both come through here. The off state must be checked by hand,
// because the widget stays enabled and Qt goes on emitting clicked.
void TabBarButton::trigger() {
    if (isOff())
        return;
    // guarded() returns a callable, so the trailing parentheses are what runs it.
    guarded([this] { activate(); })();
}

// The overrides start from this look and change parts of it, so the hover box and the dimming are
// decided here once.
TabBarButton::Look TabBarButton::look() const {
    Look l;
    l.icon = Qt::white;
    if (m_hovered)
        l.background = palette::buttonHover;
    if (isOff()) {
        l.opacity = 0.4;
        l.cursor = Qt::ForbiddenCursor;
    }
    return l;
}

void TabBarButton::redrawOn(ObservableValue *value) { connect(value, &ObservableValue::changed, this, &TabBarButton::refresh); }

// The cursor belongs to the widget and not to the painting, so a repaint alone would leave the old
// one in place.
void TabBarButton::refresh() {
    setCursor(look().cursor);
    update();
    emit tooltipStateChanged();
}

void TabBarButton::paintEvent(QPaintEvent *) {
    const Look l = look();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Set before anything is drawn, so that the box and the icon fade together.
    painter.setOpacity(l.opacity);
    if (l.background) {
        QPainterPath box;
        box.addRoundedRect(QRectF(rect()), 2, 2);
        painter.fillPath(box, *l.background);
    }
    const SvgIcon::Props props{.name = m_model->icon, .color = palette::hex(l.icon), .width = kIconSize};
    const QImage icon = SvgIcon::render(props, devicePixelRatioF());
    // (32 - 20) / 2 = 6 logical pixels on each side; drawImage fits the image into that 20 x 20
    // square whatever its pixel size.
    const int inset = (kSize - kIconSize) / 2;
    painter.drawImage(QRectF(inset, inset, kIconSize, kIconSize), icon);
}

void TabBarButton::enterEvent(QEnterEvent *) {
    // Set before the signal, so that a slot asking isHovered() gets the new answer.
    m_hovered = true;
    update();
    emit hoverChanged(true);
}

void TabBarButton::leaveEvent(QEvent *) {
    m_hovered = false;
    update();
    emit hoverChanged(false);
}

// Tool buttons.

TabBarAnnotationButtonItem::TabBarAnnotationButtonItem(ToolbarButton *model, QWidget *parent) : TabBarButton(model, parent) {
    ToolbarService &toolbar = ToolbarService::shared();
    m_disabled = toolbar.useButtonDisable(model, this);
    m_selectedKey = toolbar.useSelectedAnnotationButton(this);
    redrawOn(m_disabled);
    // Every tool button follows the same key, so choosing another tool redraws both the one left
    // and the one chosen.
    redrawOn(m_selectedKey);
    // The base constructor runs before m_disabled is set, and redrawOn only reacts to later
    // changes, so the first cursor is set here.
    setCursor(look().cursor);
}

bool TabBarAnnotationButtonItem::isSelected() const { return m_selectedKey->as<QString>() == model()->key; }

TabBarButton::Look TabBarAnnotationButtonItem::look() const {
    Look l = TabBarButton::look();
    // Off wins over selected: a disabled tool keeps the dimmed base look even while its key is the
    // selected one.
    if (!isOff() && isSelected()) {
        l.background = palette::primary;
        l.icon = Qt::black;
    }
    return l;
}

void TabBarAnnotationButtonItem::activate() { ToolbarService::shared().clickAnnotationButton(model()); }

// Action buttons.

TabBarActionButtonItem::TabBarActionButtonItem(ToolbarButton *model, QWidget *parent) : TabBarButton(model, parent) {
    m_disabled = ToolbarService::shared().useButtonDisable(model, this);
    redrawOn(m_disabled);
    setCursor(look().cursor);
}

void TabBarActionButtonItem::activate() { runForView(ToolbarService::shared().clickActionButton(model())); }

// Toggle buttons.

TabBarToggleButtonItem::TabBarToggleButtonItem(ToolbarButton *model, QWidget *parent) : TabBarButton(model, parent) {
    m_disabled = ToolbarService::shared().useButtonDisable(model, this);
    redrawOn(m_disabled);
    // Being selected affects neither the cursor nor the tooltip, so a plain repaint is enough;
    // qOverload<> picks the update() without arguments.
    connect(model, &ToolbarButton::selectedChanged, this, qOverload<>(&QWidget::update));
    setCursor(look().cursor);
}

TabBarButton::Look TabBarToggleButtonItem::look() const {
    Look l = TabBarButton::look();
    if (!isOff() && model()->selected()) {
        l.icon = palette::primary;
        // A switch that is on shows it by the icon's colour alone, so the hover box is dropped
        // too.
        l.background.reset();
    }
    return l;
}

void TabBarToggleButtonItem::activate() { ToolbarService::shared().clickToggleButton(model()); }

// The grid picker.

LayoutPicker::LayoutPicker(QWidget *host) : QWidget(host) {
    setObjectName(QStringLiteral("layoutPicker"));
    setFixedSize(kExtent, kExtent);
    // Without tracking, move events would come only while a mouse button is held, and the
    // highlight would not follow the pointer.
    setMouseTracking(true);
    setCursor(Qt::PointingHandCursor);
    hide();
}

// Cells start every 41 px: cell (2, 3) has x = 1 + 2 * 41 = 83 and y = 1 + 41 = 42, and ends at x
// = 122, leaving pixel 123 for the frame.
QRect LayoutPicker::cellRect(int row, int col) {
    return {1 + (col - 1) * (kCell + 1), 1 + (row - 1) * (kCell + 1), kCell, kCell};
}

std::optional<std::pair<int, int>> LayoutPicker::cellAt(QPointF at) const {
    // Rounding down, not towards zero, keeps a position of -0.5 outside at -1. A position of x =
    // 41.7 becomes 41, the gap between the first two columns, and gives no cell.
    const QPoint pixel(qFloor(at.x()), qFloor(at.y()));
    for (int r = 1; r <= 3; ++r)
        for (int c = 1; c <= 3; ++c)
            if (cellRect(r, c).contains(pixel))
                return std::pair{r, c};
    return std::nullopt;
}

bool LayoutPicker::isHighlighted(int row, int col) const {
    // With the pointer on (2, 3), rows 1 and 2 light up across all three columns, six cells in
    // all.
    return m_hovered && row <= m_hovered->first && col <= m_hovered->second;
}

void LayoutPicker::setHovered(std::optional<std::pair<int, int>> cell) {
    // Moves within one cell stop here, so the picker repaints only when the cell changes.
    if (cell == m_hovered)
        return;
    m_hovered = cell;
    update();
}

void LayoutPicker::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.fillRect(rect(), palette::tooltipBorder); // the frame and the gaps
    for (int r = 1; r <= 3; ++r)
        for (int c = 1; c <= 3; ++c)
            painter.fillRect(cellRect(r, c), isHighlighted(r, c) ? palette::primary : palette::cellDefault);
}

void LayoutPicker::mouseMoveEvent(QMouseEvent *event) { setHovered(cellAt(event->position())); }

void LayoutPicker::mousePressEvent(QMouseEvent *event) {
    m_pressed = event->button() == Qt::LeftButton ? cellAt(event->position()) : std::nullopt;
    event->accept(); // a click on the picker goes no further
}

void LayoutPicker::mouseReleaseEvent(QMouseEvent *event) {
    event->accept();
    // Any release ends the pending press. It counts as a click only if the left button comes up
    // over the cell where it went down, so dragging from (1, 1) to (2, 2) sets nothing.
    const auto pressed = std::exchange(m_pressed, std::nullopt);
    if (event->button() != Qt::LeftButton || !pressed || cellAt(event->position()) != pressed)
        return;
    guarded([cell = *pressed] { ToolbarService::shared().clickLayoutButtonItem(cell.first, cell.second); })();
}

void LayoutPicker::leaveEvent(QEvent *) { setHovered(std::nullopt); }

// The picker is hidden, not destroyed, between uses, so a leftover highlight or half-finished
// press would otherwise show up at the next opening.
void LayoutPicker::hideEvent(QHideEvent *) {
    m_hovered.reset();
    m_pressed.reset();
}

// The layout button.

TabBarLayoutButton::TabBarLayoutButton(ToolbarButton *model, QWidget *host, QWidget *parent)
    : TabBarButton(model, parent), m_picker(new LayoutPicker(host)) {
    connect(model, &ToolbarButton::selectedChanged, this, &TabBarLayoutButton::follow);
    // The signal reports only later changes, so the current state is applied once here. `host`
    // must be an ancestor of the button, because follow() maps the picker's place into it.
    follow(model->selected());
}

// The picker is a child of the host, not of this button, so it must be deleted here; if the host
// went first, the pointer is already null and the delete does nothing.
TabBarLayoutButton::~TabBarLayoutButton() { delete m_picker.data(); }

// The tooltip would cover the picker, which opens in the same place just below the button.
bool TabBarLayoutButton::hidesTooltip() const { return model()->selected(); }

TabBarButton::Look TabBarLayoutButton::look() const {
    Look l = TabBarButton::look();
    if (model()->selected())
        l.background = palette::buttonHover;
    return l;
}

void TabBarLayoutButton::activate() { ToolbarService::shared().clickLayoutButton(); }

// Shows or hides the picker to match the model; activate() only asks the service and never touches
// the picker itself.
void TabBarLayoutButton::follow(bool open) {
    update();
    emit tooltipStateChanged();
    if (!m_picker)
        return;
    if (open) {
        // 2 px right of the button's left edge, 8 px below its bottom.
        m_picker->move(mapTo(m_picker->parentWidget(), QPoint(2, height() + 8)));
        m_picker->show();
        m_picker->raise();
        // Installed only while the picker is open; installing the same filter twice does not make
        // Qt call it twice.
        qApp->installEventFilter(this);
    } else {
        qApp->removeEventFilter(this);
        m_picker->hide();
    }
}

bool TabBarLayoutButton::eventFilter(QObject *watched, QEvent *event) {
    // Any click outside the grid closes the picker, before it reaches what it lands on.
    const QEvent::Type type = event->type();
    // The second press of a double click arrives as its own event type, so both are checked. Qt
    // may also deliver the press to the window object, which isWidgetType() leaves out.
    if ((type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick) && watched->isWidgetType() && m_picker) {
        // The event's local position is relative to whichever widget it was sent to, so the global
        // one is mapped into the picker.
        const QPointF global = static_cast<QMouseEvent *>(event)->globalPosition();
        if (!m_picker->isVisible() || !m_picker->rect().contains(m_picker->mapFromGlobal(global).toPoint()))
            ToolbarService::shared().deSelectLayoutButton();
    }
    // The event is never consumed, so the click that closes the picker still reaches its target.
    return false;
}

// Any btnType not matched below gets a toggle button; only the layout button uses `overlayHost`.
TabBarButton *createTabBarButton(ToolbarButton *model, QWidget *overlayHost, QWidget *parent) {
    if (model->btnType == QLatin1String("layout"))
        return new TabBarLayoutButton(model, overlayHost, parent);
    if (model->btnType == QLatin1String("annotation"))
        return new TabBarAnnotationButtonItem(model, parent);
    if (model->btnType == QLatin1String("action"))
        return new TabBarActionButtonItem(model, parent);
    return new TabBarToggleButtonItem(model, parent);
}

} // namespace tavorin
