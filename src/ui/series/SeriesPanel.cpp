/*
 * Builds the study and series list at the side of the main window from the tree in
 * DisplaySetService, with its search, order and import menu. Data flows one way: user actions call
 * the services, whose signals come back as rebuild(), which fits the widgets to the tree, or as
 * refresh(), which redraws the existing ones. SeriesCells are pooled by Series Instance UID during
 * a rebuild, so they move between StudyCells with their thumbnails. A deletion blanks its cell and
 * holds the layout first, then changes the tree; the postponed rebuild runs when the pointer
 * moves.
 */
#include "ui/series/SeriesPanel.h"

#include "app/Async.h"
#include "app/ErrorRouting.h"
#include "app/Errors.h"
#include "displaysets/DisplaySetService.h"
#include "i18n/Localisation.h"
#include "imaging/ImagingEngineService.h"
#include "imaging/MPRViewportService.h"
#include "imaging/ThreeDViewportService.h"
#include "ui/TourService.h"
#include "imaging/StackViewportService.h"
#include "imaging/ViewportGridService.h"
#include "toolkit/loading/Image.h"
#include "toolkit/loading/Metadata.h"
#include "ui/DialogService.h"
#include "ui/Palette.h"
#include "ui/kit/ProgressRing.h"
#include "ui/kit/PanelParts.h"
#include "ui/kit/SvgIcon.h"

#include <QApplication>
#include <QComboBox>
#include <QDrag>
#include <QElapsedTimer>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

namespace tavorin {

namespace {

// Compared with StudyInstanceUID: this study gets a translated title, and its series a translated
// description followed by the modality, in place of what the data says.
const QString kDemoStudy = QStringLiteral("14884");
constexpr int kHandleClearance = 16; // the fold handle's width at the panel's right edge

QString css(const QColor &c) { return palette::hex(c); }

// A small busy spinner for the list before the store has been read.
class Spinner : public QWidget {
public:
    // The timer is a child of the widget and ends with it. It advances 30 degrees every 80 ms, so
    // a full turn takes 12 ticks, just under a second.
    explicit Spinner(QWidget *parent) : QWidget(parent) {
        setFixedHeight(32);
        auto *timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this] {
            m_angle = (m_angle + 30) % 360;
            update();
        });
        timer->start(80);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The origin moves to the centre before the rotation, so the arc turns about its own
        // middle whatever the widget's width.
        p.translate(width() / 2.0, height() / 2.0);
        p.rotate(m_angle);
        p.setPen(QPen(palette::primary, 3, Qt::SolidLine, Qt::RoundCap));
        // QPainter counts angles in sixteenths of a degree: 270 * 16 is three quarters of a
        // circle, and the gap makes the turning visible.
        p.drawArc(QRectF(-12, -12, 24, 24), 0, 270 * 16);
    }

private:
    int m_angle = 0;
};

// A plain page with lines: what a series without images shows in place of a thumbnail.
QPixmap documentPicture(QSize size, qreal ratio) {
    // Allocated in device pixels and then given the ratio, so the painting below works in logical
    // units and stays sharp: a size of 40 x 40 at ratio 2 makes an 80 x 80 pixmap.
    QPixmap picture(size * ratio);
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF page(size.width() * 0.22, size.height() * 0.12, size.width() * 0.56, size.height() * 0.76);
    p.setPen(QPen(palette::labelSecondary, 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(page, 2, 2);
    for (int i = 1; i <= 4; ++i) {
        // Four lines at 1/5.5 to 4/5.5 of the page's height, which leaves a larger gap at the
        // bottom. For a 40 px picture the page runs from y 4.8 to 35.2 and the lines from about
        // 10.3 to 26.9; the last one ends 6 px earlier, like the end of a paragraph.
        const qreal y = page.top() + page.height() * i / 5.5;
        p.drawLine(QPointF(page.left() + 4, y), QPointF(page.right() - (i == 4 ? 10 : 4), y));
    }
    return picture;
}

} // namespace

// ---- SeriesCell ----

SeriesCell::SeriesCell(SeriesPtr series, QWidget *parent) : QFrame(parent), m_series(std::move(series)) {
    setObjectName(QStringLiteral("seriesCell"));
    setAttribute(Qt::WA_StyledBackground);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(5, 6, 5, 6);
    outer->setSpacing(5);

    auto *row1 = new QHBoxLayout;
    row1->setSpacing(8);
    auto *box = new QWidget(this);
    box->setFixedSize(40, 40);
    m_thumbnail = new QLabel(box);
    m_thumbnail->setObjectName(QStringLiteral("thumbnail"));
    m_thumbnail->setFixedSize(40, 40);
    // Shares the fixed box with the thumbnail and is created after it, so it is stacked on top;
    // neither is in a layout, which is what lets them overlap.
    m_ring = new ProgressRing(40, palette::progress, QColor(255, 255, 255, 40), box);
    row1->addWidget(box, 0, Qt::AlignTop);

    auto *right = new QVBoxLayout;
    right->setSpacing(8);
    auto *line = new QHBoxLayout;
    line->setSpacing(24);
    m_number = panelLabel(this, QStringLiteral("seriesNumber"), 13, true, palette::primary);
    auto *countBox = new QHBoxLayout;
    countBox->setSpacing(2);
    m_countIcon = new SvgIcon({.name = QStringLiteral("image_count"), .color = css(palette::primary), .width = 16}, this);
    countBox->addWidget(m_countIcon);
    m_count = panelLabel(this, QStringLiteral("imageCount"), 13, true, palette::primary);
    countBox->addWidget(m_count);
    m_tick = new SvgIcon({.name = QStringLiteral("ds_un_selected"), .color = css(palette::labelSecondary), .width = 12}, this);
    m_tick->setObjectName(QStringLiteral("tick"));
    m_tick->setCursor(Qt::PointingHandCursor);
    // The icon's clicks are handled in eventFilter(), as are those of the delete icon below.
    m_tick->installEventFilter(this);
    line->addWidget(m_number);
    line->addLayout(countBox);
    line->addWidget(m_tick);
    line->addStretch();
    right->addLayout(line);
    m_description = panelLabel(this, QStringLiteral("description"), 11, false, palette::labelPrimary);
    m_description->setWordWrap(true);
    right->addWidget(m_description);
    row1->addLayout(right, 1);
    outer->addLayout(row1);

    auto *row2 = new QHBoxLayout;
    m_modality = panelLabel(this, QStringLiteral("modality"), 12, true, palette::primary);
    m_delete = panelIcon(this, QStringLiteral("delete"), 12);
    m_delete->installEventFilter(this);
    row2->addWidget(m_modality);
    row2->addStretch();
    row2->addWidget(m_delete);
    outer->addLayout(row2);

    // The thumbnail: asked for once in the cell's life.
    if (!m_series->imageIdList.isEmpty()) {
        // Only the first image stands for the series. The picture arrives through the changed
        // signal, so until then the label stays empty.
        m_imageString = ImagingEngineService::shared().useImageString(m_series->imageIdList.first(), this);
        connect(m_imageString, &ImageString::changed, this, [this](const QString &url) {
            const QString prefix = QStringLiteral("data:image/png;base64,");
            // The data URL's prefix is cut off by length and the rest decoded as PNG. If that
            // fails, the image stays null and letterboxedThumbnail() returns a plain black square.
            QImage rendering;
            rendering.loadFromData(QByteArray::fromBase64(url.mid(prefix.size()).toLatin1()), "PNG");
            // The whole image, letterboxed: its proportions from the loaded image's geometry.
            const QString first = m_series->imageIdList.first();
            // The size as it should look, which can differ from the pixel counts: 512 columns at
            // 0.5 mm and 256 rows at 1 mm give 256 x 256, a square. A missing spacing counts as 1.
            // Without plane metadata the first instance's pixel counts serve, and if those are
            // missing too the size stays invalid and the whole rendering is used.
            QSizeF physical;
            if (const auto plane = toolkit::Metadata::get<toolkit::ImagePlaneModule>(toolkit::modules::imagePlane, first);
                plane && plane->rows && plane->columns)
                physical = QSizeF(plane->columns * plane->columnPixelSpacing.value_or(1),
                                  plane->rows * plane->rowPixelSpacing.value_or(1));
            else if (!m_series->instanceList.isEmpty() && m_series->instanceList.first().hasPixels())
                physical = QSizeF(*m_series->instanceList.first().Columns, *m_series->instanceList.first().Rows);
            // In device pixels, for the same reason as in documentPicture(): a 40 px label at
            // ratio 1.5 needs a side of 60.
            const int side = int(std::lround(m_thumbnail->width() * devicePixelRatioF()));
            QPixmap picture = QPixmap::fromImage(letterboxedThumbnail(rendering, physical, side));
            picture.setDevicePixelRatio(devicePixelRatioF());
            m_thumbnail->setPixmap(picture);
        });
    }
    // The demo description is translated text, so a change of language has to redraw the cell.
    connect(&Localisation::shared(), &Localisation::localeChanged, this, &SeriesCell::refresh);
    refresh();
}

// Gives the cell another object for its series, as each rebuild does, and also brings a ghost back
// to life. The thumbnail is not asked for again, which relies on the caller passing the same
// series by UID.
void SeriesCell::setSeries(SeriesPtr series) {
    m_series = std::move(series);
    if (m_ghost) { // its deletion was undone
        m_ghost = false;
        setAttribute(Qt::WA_TransparentForMouseEvents, false);
        setMinimumHeight(0);
        // setFixedHeight() in becomeGhost() set both the minimum and the maximum, so both must be
        // lifted or the cell would keep its old height.
        setMaximumHeight(QWIDGETSIZE_MAX);
        // Shows every child, even those that do not apply to this series; the refresh() below
        // hides the ring or tick again, so it has to come after.
        for (QWidget *child : findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
            child->show();
    }
    refresh();
}

// Turns the cell into an invisible placeholder of the same height, so the cells below do not move
// up under the pointer. It lasts until setSeries() revives it or a rebuild deletes it; meanwhile
// refresh(), dragging, opening and deleting do nothing.
void SeriesCell::becomeGhost() {
    m_ghost = true;
    // Clicks go through it: the second click of a double click must not open what was deleted.
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    // Must come before the children are hidden: hidden widgets take no room in a layout, so the
    // cell would otherwise collapse.
    setFixedHeight(height());
    for (QWidget *child : findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        child->hide();
    // Drops the half opacity of a series that was still caching.
    setGraphicsEffect(nullptr);
    // Goes through applyLook() so that m_look knows the blank look; the next refresh() then sees a
    // difference and restores the real one.
    applyLook(QStringLiteral("background: transparent; border: 1px solid transparent;"), Qt::ArrowCursor);
}

// Takes bare declarations and wraps them in a rule for #seriesCell, so that the border and
// background do not spread to the labels inside.
void SeriesCell::applyLook(const QString &look, Qt::CursorShape cursorShape) {
    // A style sheet re-polishes the cell and all its children: set only when the look changes.
    if (look != m_look) {
        m_look = look;
        setStyleSheet(QStringLiteral("#seriesCell { %1 }").arg(look));
    }
    if (cursor().shape() != cursorShape)
        setCursor(cursorShape);
}

// Deletes the series with a way to undo it. The order matters: blank the cell, hold the layout,
// change the tree, then offer the undo with the ticket the service returned. An exception from the
// service is passed on after the cell has been restored.
void SeriesCell::clickDelete() {
    // One timer for every cell: the second click of a double click lands on another cell.
    static QElapsedTimer lastDeletion;
    // The timer is invalid until the first deletion, so that one always passes. With an interval
    // of 400 ms, a click 250 ms after a deletion is dropped and one after 450 ms is accepted.
    if (m_ghost || (lastDeletion.isValid() && lastDeletion.elapsed() < QApplication::doubleClickInterval()))
        return;
    lastDeletion.start();
    // A copy of the pointer, because the cell and its m_series may be gone once the tree has
    // changed.
    const SeriesPtr series = m_series;
    // The layout is held before the tree changes: the rebuild waits, and this cell stays (blank).
    SeriesPanel *panel = nullptr;
    // Walks up the parents to the panel. A cell used elsewhere finds none, and then there is no
    // layout to hold and no ghost.
    for (QWidget *w = parentWidget(); w && !panel; w = w->parentWidget())
        panel = qobject_cast<SeriesPanel *>(w);
    if (panel) {
        becomeGhost();
        panel->holdLayoutUntilPointerMoves(QCursor::pos());
    }
    quint64 ticket = 0;
    try {
        // Outside a panel the tree change may delete this cell: nothing of it is used after.
        ticket = DisplaySetService::shared().deleteDisplaySet(*series);
    } catch (...) {
        if (panel) { // nothing was deleted: the cell comes back as it was
            // The cell is revived before the layout is released, because releasing may run a
            // postponed rebuild at once, and that can move or delete the cell.
            setSeries(series);
            panel->releaseLayout();
        }
        throw;
    }
    if (ticket == 0)
        return; // it was no longer in the tree: gone at once, nothing to undo
    // The callbacks capture the ticket alone, not the cell or the series, so they still work after
    // a rebuild has deleted this cell.
    QPointer<Toast> toast = DialogService::shared().showUndoToast(
        Localisation::shared().translate(QStringLiteral("message.seriesDeleted")),
        [ticket] { DisplaySetService::shared().undoDeletion(ticket); },
        [ticket] { DisplaySetService::shared().commitDeletion(ticket); });
    // Committed another way (a new tree was read): its Undo goes.
    if (toast)
        QObject::connect(&DisplaySetService::shared(), &DisplaySetService::deletionCommitted, toast,
                         [toast, ticket](quint64 committed) {
                             // The signal reports every commit, including those of other
                             // deletions, so each toast reacts to its own ticket alone. The toast
                             // is also the connection's context, which ends the connection with
                             // it.
                             if (committed == ticket && toast)
                                 toast->dismiss();
                         });
}

// Redraws everything from the series and is cheap to call often, since the style sheet, the tick
// and the opacity effect are touched only when needed. A ghost returns early, or any signal from
// the service would make it visible again.
void SeriesCell::refresh() {
    if (m_ghost)
        return;
    const SeriesDisplaySet &s = *m_series;
    const bool demo = s.StudyInstanceUID == kDemoStudy;
    // What a file leaves out reads as "-", not as a blank that looks like a fault.
    const QString none = QStringLiteral("-");
    // The number is an optional floating-point value. NaN is caught first because converting it to
    // an integer is undefined; 3.0 is shown as "S:3".
    m_number->setText(QStringLiteral("S:") + (s.SeriesNumber && !std::isnan(*s.SeriesNumber)
                                                  ? QString::number(qint64(*s.SeriesNumber))
                                                  : none));
    m_count->setText(QString::number(s.imageCount()));
    m_description->setText(demo ? Localisation::shared().translate(QStringLiteral("demo.seriesTitle")) + QLatin1Char(' ') + s.Modality
                                : s.description.value_or(none));
    m_modality->setText(s.Modality);
    if (!s.hasImages()) {
        // A report, waveform or RT object: listed as what it is, nothing to cache, open or tick.
        m_thumbnail->setPixmap(documentPicture(m_thumbnail->size(), devicePixelRatioF()));
        m_ring->setVisible(false);
        m_count->setVisible(false);
        m_countIcon->setVisible(false);
        m_tick->setVisible(false);
        // Such a series can be the selected one, but it is marked by the background alone, without
        // the border that a selected series with images gets.
        const bool current = DisplaySetService::shared().selectedDisplaySetId() == s.id;
        applyLook(QStringLiteral("background: %1; border: 1px solid transparent;")
                      .arg(css(current || m_hovered ? palette::cellHover : palette::cellDefault)),
                  Qt::ArrowCursor);
        setProperty("look", "withoutImages");
        setGraphicsEffect(nullptr);
        return;
    }
    m_ring->setVisible(!s.cachedDone());
    m_ring->setPercent(s.cachedProgress);
    // m_tickShown remembers the state the icon was last drawn with, so the frequent refreshes
    // during caching do not set the icon anew.
    if (m_tickShown != int(s.selected)) {
        m_tickShown = int(s.selected);
        m_tick->setProps({.name = s.selected ? QStringLiteral("ds_selected") : QStringLiteral("ds_un_selected"),
                          .color = css(s.selected ? palette::primary : palette::labelSecondary),
                          .width = 12});
    }

    // A series still caching opens too (its frames load on demand): it shows as current when it is.
    const bool current = DisplaySetService::shared().selectedDisplaySetId() == s.id;
    if (current)
        applyLook(QStringLiteral("background: %1; border: 1px solid %2;").arg(css(palette::cellSelected), css(palette::selectedBorder)),
                  Qt::ArrowCursor);
    else
        applyLook(QStringLiteral("background: %1; border: 1px solid transparent;")
                      .arg(css(m_hovered ? palette::cellHover : palette::cellDefault)),
                  Qt::PointingHandCursor);
    // Names the state in a word. Caching wins over current here, though a current series that is
    // still caching does have the current colours: the property and the style sheet can differ.
    setProperty("look", !s.cachedDone() ? "caching" : current ? "current" : "resting");
    if (!s.cachedDone()) {
        // The effect is reused while caching goes on, since refresh() runs for each batch of
        // progress. The widget owns it: setGraphicsEffect(nullptr) below deletes it and brings
        // back full opacity.
        auto *effect = qobject_cast<QGraphicsOpacityEffect *>(graphicsEffect());
        if (!effect) {
            effect = new QGraphicsOpacityEffect(this);
            setGraphicsEffect(effect);
        }
        effect->setOpacity(0.5);
    } else {
        setGraphicsEffect(nullptr);
    }
}

// Ticks choose the series for fusion, so they are frozen while fusion is shown. They also need a
// fully cached series, unlike opening.
void SeriesCell::clickTick() {
    if (ViewportGridService::shared().currentViewportMode() == ViewportMode::Fusion || !m_series->cachedDone() ||
        !m_series->hasImages())
        return;
    DisplaySetService::shared().setSelected(m_series, !m_series->selected);
}

// Selects the series, then loads it the way the selected viewport's type calls for. The check for
// images comes first, so a refused series does not become the selected one. Without a selected
// viewport the selection still stands, but nothing is loaded.
void SeriesCell::openSeries() {
    if (!m_series->hasImages())
        throw AppError(QStringLiteral("seriesWithoutImages"), AppError::Toast);
    // Not waiting for the prefetch: the viewport loads the frames it shows ahead of it.
    DisplaySetService::shared().selectDisplaySet(*m_series);
    const ViewportItemPtr selected = ViewportGridService::shared().selectedViewport();
    if (!selected)
        return;
    if (std::dynamic_pointer_cast<StackViewportItem>(selected)) {
        // The lambda is a coroutine and captures nothing: the temporary lambda is gone before the
        // coroutine ends, so captures would dangle. Parameters are kept in the coroutine's own
        // frame, which keeps the item and series alive while loading.
        runForView([](ViewportItemPtr item, SeriesPtr series) -> QCoro::Task<> {
            QCoro::Task<> loading = StackViewportService::shared().loadViewport(std::move(item), std::move(series));
            co_await loading;
        }(selected, m_series));
        return;
    }
    if (std::dynamic_pointer_cast<MPRViewportItem>(selected)) {
        runForView(MPRViewportService::shared().loadMPRViewports(m_series));
        return;
    }
    if (std::dynamic_pointer_cast<ThreeDViewportItem>(selected)) {
        runForView(ThreeDViewportService::shared().loadViewport(selected, m_series));
        return;
    }
    // Fusion shows the ticked series, so opening one loads nothing. If the series is not among
    // them, a toast says so. The comparison is by id, since the same series may be held by another
    // object.
    if (std::dynamic_pointer_cast<FusionViewportItem>(selected)) {
        const QList<SeriesPtr> ticked = DisplaySetService::shared().getSelectedDisplaySets();
        const bool isTicked = std::any_of(ticked.cbegin(), ticked.cend(), [&](const SeriesPtr &s) { return s->id == m_series->id; });
        if (!isTicked)
            routeAppError(AppError(QStringLiteral("notAllowChangeMode"), AppError::Toast));
    }
}

// The first image's id stands for the whole series in a drag. It is empty for a series without
// images, and mouseMoveEvent() then starts no drag.
QString SeriesCell::dragPayload() const {
    if (m_series->imageIdList.isEmpty())
        return {};
    return m_series->imageIdList.first();
}

void SeriesCell::mouseDoubleClickEvent(QMouseEvent *) {
    // openSeries() throws for a series without images, and Qt's event loop does not support
    // exceptions passing through it, so the call goes through guarded().
    if (!m_ghost)
        guarded([this] { openSeries(); })();
}

void SeriesCell::mousePressEvent(QMouseEvent *event) { m_pressAt = event->position().toPoint(); }

void SeriesCell::mouseMoveEvent(QMouseEvent *event) {
    // A drag starts once the left button is held and the pointer is far enough from the press,
    // counted as horizontal plus vertical distance. With a start distance of 10, a move of 6 by 3
    // is still a click and 6 by 4 is a drag.
    if (m_ghost || !(event->buttons() & Qt::LeftButton) ||
        (event->position().toPoint() - m_pressAt).manhattanLength() < QApplication::startDragDistance())
        return;
    const QString payload = dragPayload();
    if (payload.isEmpty())
        return; // nothing to carry: no viewport accepts the drag
    auto *drag = new QDrag(this);
    auto *mime = new QMimeData;
    mime->setData(kDragFormat, payload.toUtf8());
    drag->setMimeData(mime);
    // A copy of the cell, 218 px wide, held at its top-left corner.
    const QPixmap copy = grab();
    drag->setPixmap(copy.scaledToWidth(218, Qt::SmoothTransformation));
    drag->setHotSpot(QPoint(0, 0));
    // Returns when the drag has ended, while other events are still handled in between. The tree
    // may change in that time, so nothing of the cell is used afterwards.
    drag->exec(Qt::CopyAction);
}

// Handles clicks on the tick and delete icons. Returning true stops the event there, so a click on
// an icon does not also act on the cell.
bool SeriesCell::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_tick && event->type() == QEvent::MouseButtonRelease) {
        clickTick();
        return true;
    }
    if (watched == m_delete) {
        // A double click on the icon never reaches the cell.
        if (event->type() == QEvent::MouseButtonDblClick || event->type() == QEvent::MouseButtonPress)
            return true;
        // A double click brings two releases here, so clickDelete() is called twice; its ghost
        // check and its timer make the second one do nothing.
        if (event->type() == QEvent::MouseButtonRelease) {
            guarded([this] { clickDelete(); })();
            return true;
        }
    }
    return QFrame::eventFilter(watched, event);
}

void SeriesCell::enterEvent(QEnterEvent *) {
    m_hovered = true;
    refresh();
}

void SeriesCell::leaveEvent(QEvent *) {
    m_hovered = false;
    refresh();
}

// ---- StudyCell ----

StudyCell::StudyCell(StudyPtr study, QWidget *parent) : QWidget(parent), m_study(std::move(study)) {
    setObjectName(QStringLiteral("studyCell"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(6);
    m_header = sectionHeader(this, QStringLiteral("studyHeader"));
    m_header->installEventFilter(this);
    auto *header = new QVBoxLayout(m_header);
    // The right margin of 24 keeps the texts clear of the caret, which is in no layout and is
    // moved to 24 px from the header's right edge.
    header->setContentsMargins(6, 6, 24, 6);
    header->setSpacing(6);
    m_title = panelLabel(m_header, QStringLiteral("studyTitle"), 12, true, palette::labelTitle);
    m_title->setWordWrap(true);
    m_time = panelLabel(m_header, QStringLiteral("studyTime"), 12, false, palette::labelSecondary);
    m_patient = panelLabel(m_header, QStringLiteral("studyPatient"), 12, false, palette::labelSecondary);
    m_patient->setWordWrap(true);
    header->addWidget(m_title);
    header->addWidget(m_patient);
    header->addWidget(m_time);
    m_caret = new Caret(m_header);
    outer->addWidget(m_header);
    m_cells = new QVBoxLayout;
    m_cells->setSpacing(8);
    outer->addLayout(m_cells);
    connect(&Localisation::shared(), &Localisation::localeChanged, this, &StudyCell::refresh);
    rebuildCells();
}

// With a pool, cells released by other studies can be taken over and the leftovers are the
// caller's to delete. Without one, the study reuses its own cells and deletes the rest.
void StudyCell::setStudy(StudyPtr study, QHash<QString, SeriesCell *> *pool) {
    m_study = std::move(study);
    rebuildCells(pool);
}

// Hands the cells over to the pool, hidden and parented to keeper. The change of parent matters: a
// widget deletes its children, so a cell left here would die with its study cell while the pool
// still pointed to it.
void StudyCell::releaseCells(QHash<QString, SeriesCell *> &pool, QWidget *keeper) {
    for (SeriesCell *cell : cells()) {
        m_cells->removeWidget(cell);
        cell->hide();
        cell->setParent(keeper);
        pool.insert(cell->series()->SeriesInstanceUID, cell);
    }
}

// Sets the state without building anything, for a caller that goes on to setStudy(), so the cells
// are built once with the right state.
void StudyCell::presetCollapsed(bool collapsed) {
    m_collapsed = collapsed;
    m_caret->setUp(collapsed);
}

// Folding deletes the series cells instead of hiding them, because rebuildCells() takes none back
// while collapsed. Unfolding makes new ones, which ask for their thumbnails again.
void StudyCell::setCollapsed(bool collapsed) {
    m_collapsed = collapsed;
    m_caret->setUp(collapsed);
    rebuildCells();
}

QList<SeriesCell *> StudyCell::cells() const { return findChildren<SeriesCell *>(QString(), Qt::FindDirectChildrenOnly); }

void StudyCell::rebuildCells(QHash<QString, SeriesCell *> *pool) {
    // Cells are matched by Series Instance UID: present ones stay with their thumbnails.
    QHash<QString, SeriesCell *> own;
    QHash<QString, SeriesCell *> &old = pool ? *pool : own;
    releaseCells(old, this);
    if (!m_collapsed) {
        for (const SeriesPtr &series : m_study->seriesList) {
            // take() removes the cell from the hash, so a cell is used once and what remains
            // belongs to no listed series.
            SeriesCell *cell = old.take(series->SeriesInstanceUID);
            if (cell) {
                cell->setParent(this);
                cell->setSeries(series);
            } else {
                cell = new SeriesCell(series, this);
            }
            // The cells were all taken out of the layout before, so appending them one by one
            // gives the order of seriesList, even where kept and new cells mix.
            m_cells->addWidget(cell);
            cell->show();
        }
    }
    // Only its own leftovers are deleted here. Cells left in a shared pool may still be wanted by
    // a study further down the list.
    if (!pool)
        qDeleteAll(own); // with a pool, what is left goes when the whole list is rebuilt
    refresh();
}

void StudyCell::refresh() {
    // A study without a description goes by its date, else by a name that says it has none.
    const Localisation &texts = Localisation::shared();
    m_title->setText(m_study->StudyInstanceUID == kDemoStudy ? texts.translate(QStringLiteral("demo.studyTitle"))
                     : m_study->description                 ? *m_study->description
                     : m_study->date                        ? *m_study->date
                                                            : texts.translate(QStringLiteral("leftPanel.unnamedStudy")));
    m_time->setText(m_study->time.value_or(QString()));
    m_time->setVisible(m_study->time.has_value()); // no blank line under the title
    // Who the study is for, as the search finds it: the name's components apart by blanks.
    QStringList patient;
    // The components of a DICOM person name are separated by carets. They become blanks, and
    // simplified() removes doubled and outer ones: "LAST^FIRST^^" reads "LAST FIRST".
    if (m_study->patientName)
        patient << QString(*m_study->patientName).replace(QLatin1Char('^'), QLatin1Char(' ')).simplified();
    if (m_study->patientId)
        patient << *m_study->patientId;
    m_patient->setText(patient.join(QStringLiteral("  ")));
    m_patient->setVisible(!patient.isEmpty());
    // Placed by hand here and again in eventFilter() when the header is resized, because its width
    // changes with the panel.
    m_caret->move(m_header->width() - 24, 14);
    for (SeriesCell *cell : cells())
        cell->refresh();
}

// Watches the header: a release folds or unfolds the study, and a resize keeps the caret at the
// right edge. The resize is passed on, since the header still has to lay out its labels.
bool StudyCell::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_header && event->type() == QEvent::MouseButtonRelease) {
        setCollapsed(!m_collapsed);
        return true;
    }
    if (watched == m_header && event->type() == QEvent::Resize)
        m_caret->move(m_header->width() - 24, 14);
    return QWidget::eventFilter(watched, event);
}

// ---- SeriesPanel ----

SeriesPanel::SeriesPanel(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("seriesPanel"));
    // First use: the start tour, once the panel is on screen.
    TourService::shared().useStartTour(this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto *heading = new QWidget(this);
    heading->setObjectName(QStringLiteral("displaySetTabInfo"));
    auto *row = new QHBoxLayout(heading);
    row->setContentsMargins(6, 12, 20, 12);
    auto *title = panelLabel(heading, QStringLiteral("displaySetTitle"), 14, true, palette::labelPrimary);
    bindText(title, QStringLiteral("leftPanel.displaySetTitle"), [title](const QString &t) { title->setText(t); });
    auto *import = new SvgIcon({.name = QStringLiteral("import"), .color = css(palette::labelSecondary), .width = 18}, heading);
    import->setObjectName(QStringLiteral("importIcon"));
    import->setCursor(Qt::PointingHandCursor);
    DialogService::shared().useFileAdd(heading);
    row->addWidget(title);
    row->addStretch();
    row->addWidget(import);
    outer->addWidget(heading);

    // The search: its field, then the count found and the order.
    auto *search = new QWidget(this);
    search->setObjectName(QStringLiteral("studySearchRow"));
    auto *searchLayout = new QVBoxLayout(search);
    // The right margin comes to 20, the same as the list's 4 inside and 16 outside, so the field
    // ends in line with the series cells.
    searchLayout->setContentsMargins(6, 0, kHandleClearance + 4, 8);
    searchLayout->setSpacing(6);
    const QString fieldStyle = QStringLiteral("background: %1; color: %2; border: 1px solid %3; border-radius: 4px; "
                                              "font-size: 12px;")
                                   .arg(palette::hex(palette::panelPrimary), palette::hex(palette::labelPrimary),
                                        palette::hex(palette::tooltipBorder));
    m_search = new QLineEdit(search);
    m_search->setObjectName(QStringLiteral("studySearch"));
    m_search->setClearButtonEnabled(true);
    m_search->setStyleSheet(QStringLiteral("QLineEdit { %1 padding: 3px 6px; }").arg(fieldStyle));
    bindText(m_search, QStringLiteral("leftPanel.searchPlaceholder"), [this](const QString &t) {
        m_search->setPlaceholderText(t);
        m_search->setToolTip(t);
    });
    searchLayout->addWidget(m_search);
    auto *countRow = new QHBoxLayout;
    m_count = panelLabel(search, QStringLiteral("studyCount"), 12, false, palette::labelSecondary);
    m_orderBox = new QComboBox(search);
    m_orderBox->setObjectName(QStringLiteral("studyOrder"));
    m_orderBox->setStyleSheet(QStringLiteral("QComboBox { %1 padding: 1px 4px; }").arg(fieldStyle));
    // In StudyOrder's order: the index is the order.
    const char *orders[] = {"leftPanel.orderTree", "leftPanel.orderNewest", "leftPanel.orderOldest", "leftPanel.orderName"};
    for (int i = 0; i < 4; ++i) {
        // Added blank because bindText() writes the text by index, so the item has to exist first.
        m_orderBox->addItem(QString());
        bindText(m_orderBox, QString::fromLatin1(orders[i]), [this, i](const QString &t) { m_orderBox->setItemText(i, t); });
    }
    countRow->addWidget(m_count);
    countRow->addStretch();
    countRow->addWidget(m_orderBox);
    searchLayout->addLayout(countRow);
    outer->addWidget(search);
    // Connected after the combo box is filled: the first addItem() moves the current index from -1
    // to 0, and that signal would run rebuild() before the list's widgets exist.
    connect(m_search, &QLineEdit::textChanged, this, &SeriesPanel::searchAgain);
    connect(m_orderBox, &QComboBox::currentIndexChanged, this, &SeriesPanel::searchAgain);
    // The count is a translated sentence with numbers in it, so it is put together again from the
    // last two numbers.
    connect(&Localisation::shared(), &Localisation::localeChanged, this, [this] { showCount(m_shown, m_total); });

    // A click on the icon opens the import menu: files, a folder, or a PACS.
    auto *menu = new QMenu(import);
    menu->setObjectName(QStringLiteral("importMenu"));
    menu->setStyleSheet(QStringLiteral("QMenu { background: %1; color: %2; border: 1px solid %3; font-size: 12px; }"
                                       "QMenu::item { padding: 6px 16px; } QMenu::item:selected { background: %4; }")
                            .arg(palette::hex(palette::panelPrimary), palette::hex(palette::labelPrimary),
                                 palette::hex(palette::tooltipBorder), palette::hex(palette::cellSelected)));
    const QList<QPair<const char *, void (DialogService::*)()>> entries{
        {"leftPanel.importFiles", &DialogService::showFilesSelectDialog},
        {"leftPanel.importFolder", &DialogService::showFolderSelectDialog},
        {"pacs.search", &DialogService::showPacsSearchDialog},
        {"pacs.servers", &DialogService::showPacsServerDialog}};
    // Each entry pairs a text key with a DialogService method, called on the shared instance when
    // the action is triggered. A new entry needs just another pair in the list.
    for (const auto &[key, open] : entries) {
        QAction *action = menu->addAction(QString());
        action->setObjectName(QString::fromLatin1(key));
        bindText(menu, QString::fromLatin1(key), [action](const QString &t) { action->setText(t); });
        connect(action, &QAction::triggered, this, [open] { (DialogService::shared().*open)(); });
    }
    class Clicks : public QObject {
    public:
        // Parented to the icon, so the filter lives as long as what it watches, and so does the
        // menu.
        Clicks(QWidget *icon, QMenu *menu) : QObject(icon), m_icon(icon), m_menu(menu) {}
        bool eventFilter(QObject *, QEvent *event) override {
            // Opens below the icon, at its left edge. popup() returns at once, and the event goes
            // on to the icon because the filter returns false.
            if (event->type() == QEvent::MouseButtonRelease)
                m_menu->popup(m_icon->mapToGlobal(QPoint(0, m_icon->height())));
            return false;
        }

    private:
        QWidget *m_icon;
        QMenu *m_menu;
    };
    import->installEventFilter(new Clicks(import, menu));

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("studyDisplaySetList"));
    styleThinScrollArea(m_scroll, QStringLiteral("studyList"));
    m_list = new QWidget;
    m_list->setObjectName(QStringLiteral("studyList"));
    m_listLayout = new QVBoxLayout(m_list);
    // 20 px on the list's right in all: 4 inside the scroll area, and 16 outside it, where the
    // fold handle sits, so the handle never covers the scroll bar.
    m_listLayout->setContentsMargins(0, 0, 4, 0);
    m_listLayout->setSpacing(16);
    // The spinner and the empty state stay in the layout for good; rebuild() shows the one that
    // fits, or neither.
    m_spinner = new Spinner(m_list);
    m_spinner->setObjectName(QStringLiteral("spinner"));
    m_empty = new QWidget(m_list);
    m_empty->setObjectName(QStringLiteral("emptyState"));
    auto *emptyLayout = new QVBoxLayout(m_empty);
    emptyLayout->setContentsMargins(0, 40, 0, 0);
    emptyLayout->setSpacing(12);
    auto *emptyPicture = new QLabel(m_empty);
    emptyPicture->setObjectName(QStringLiteral("emptyPicture"));
    emptyPicture->setPixmap(QIcon(QStringLiteral(":/app/empty.svg")).pixmap(QSize(104, 65), devicePixelRatioF()));
    emptyLayout->addWidget(emptyPicture, 0, Qt::AlignHCenter);
    auto *emptyButton = new QPushButton(m_empty);
    emptyButton->setObjectName(QStringLiteral("emptyImportButton"));
    emptyButton->setFixedSize(100, 28);
    emptyButton->setCursor(Qt::PointingHandCursor);
    emptyButton->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 4px; }"
                                              "QPushButton:hover { background: %3; }")
                                   .arg(palette::hex(palette::primary), palette::hex(palette::panelSecondary),
                                        palette::hex(palette::buttonHover)));
    bindText(emptyButton, QStringLiteral("leftPanel.importFiles"), [emptyButton](const QString &t) { emptyButton->setText(t); });
    connect(emptyButton, &QPushButton::clicked, this, [] { DialogService::shared().showFilesSelectDialog(); });
    emptyLayout->addWidget(emptyButton, 0, Qt::AlignHCenter);
    m_listLayout->addSpacing(24);
    m_listLayout->addWidget(m_spinner);
    m_listLayout->addWidget(m_empty);
    // This stretch must stay the last item: it pushes the studies to the top, and rebuild()
    // inserts new ones just before it.
    m_listLayout->addStretch();
    m_scroll->setWidget(m_list);
    auto *listRow = new QHBoxLayout;
    listRow->setContentsMargins(0, 0, kHandleClearance, 0);
    listRow->addWidget(m_scroll);
    outer->addLayout(listRow, 1);

    DisplaySetService &sets = DisplaySetService::shared();
    // A change of which series there are needs a rebuild; changed content or another selection
    // needs no more than a redraw of the existing cells.
    connect(&sets, &DisplaySetService::allSeriesChanged, this, &SeriesPanel::rebuild);
    connect(&sets, &DisplaySetService::contentChanged, this, &SeriesPanel::refresh);
    // Progress comes per image while the prefetch runs: only the series' own cell follows, at
    // most once a frame.
    m_progressFlush.setSingleShot(true);
    m_progressFlush.setInterval(kProgressFrameMs);
    connect(&m_progressFlush, &QTimer::timeout, this, &SeriesPanel::refreshProgress);
    connect(&sets, &DisplaySetService::seriesProgressChanged, this, [this](const QString &seriesId) {
        // The ids are gathered in a set, so many images of one series cost one redraw. A running
        // timer is not restarted, or a steady stream of images would put the redraw off until it
        // stopped.
        m_progressed.insert(seriesId);
        if (!m_progressFlush.isActive())
            m_progressFlush.start();
    });
    connect(&sets, &DisplaySetService::selectedDisplaySetIdChanged, this, &SeriesPanel::refresh);
    // Comes last, as it needs the list, the count label and the search state; it shows what the
    // service already holds, without waiting for a signal.
    rebuild();
}

QList<StudyCell *> SeriesPanel::studyCells() const {
    return m_list->findChildren<StudyCell *>(QString(), Qt::FindDirectChildrenOnly);
}

// Fits the widgets to the tree, the search and the order. All series cells go into one pool first,
// then each study takes its own back, and what nobody took is deleted at the end.
void SeriesPanel::rebuild() {
    if (m_hold) {
        m_rebuildPending = true; // once the pointer moves
        return;
    }
    m_rebuildPending = false;
    // A null tree means the store has not been read, which shows the spinner; an empty one shows
    // the import button. If the search finds nothing in a filled tree, neither appears and the
    // count tells it.
    const std::shared_ptr<StudyList> &tree = DisplaySetService::shared().data();
    m_spinner->setVisible(!tree);
    m_empty->setVisible(tree && tree->isEmpty());
    const StudyList shown = tree ? findStudies(*tree, m_filter, m_order) : StudyList();
    // Series cells are matched by Series Instance UID across the whole list, so a study that
    // moves (a re-import reorders the store) keeps its cells and thumbnails.
    QHash<QString, SeriesCell *> pool;
    QList<StudyCell *> cells = studyCells();
    QSet<QString> collapsed;
    for (StudyCell *cell : cells) {
        if (cell->isCollapsed())
            collapsed.insert(cell->study()->StudyInstanceUID);
        // Must be done for every study before any is deleted below, since the pooled cells now
        // belong to m_list and outlive their old study cell.
        cell->releaseCells(pool, m_list);
    }
    // Headers are matched by position: the header at a place keeps its collapsed state. When
    // the search or the order changed what stands at each place, the state stays with its study.
    const bool byStudy = std::exchange(m_viewChanged, false);
    // The flag was cleared just above, past the check for a held layout, so a search made during a
    // hold still counts when the postponed rebuild runs.
    const qsizetype wanted = shown.size();
    while (cells.size() > wanted)
        delete cells.takeLast();
    for (qsizetype i = 0; i < wanted; ++i) {
        StudyCell *cell = i < cells.size() ? cells[i] : nullptr;
        if (!cell) {
            cell = new StudyCell(shown.at(i), m_list);
            // At count() - 1, which is before the closing stretch, so new studies follow the
            // existing ones in order.
            m_listLayout->insertWidget(m_listLayout->count() - 1, cell);
        }
        // Set before setStudy(), which builds the cells according to it. The set holds just the
        // studies that were listed until now, so one that the search had left out comes back
        // unfolded.
        if (byStudy)
            cell->presetCollapsed(collapsed.contains(shown.at(i)->StudyInstanceUID));
        cell->setStudy(shown.at(i), &pool);
    }
    // What is left are cells of series no longer shown: deleted, filtered out or in a collapsed
    // study.
    qDeleteAll(pool);
    // A total of -1 stands for a store not yet read; like 0, it hides the count.
    showCount(shown.size(), tree ? tree->size() : -1);
}

void SeriesPanel::searchAgain() {
    m_filter = parseStudyFilter(m_search->text());
    // The index is -1 when nothing is chosen; it then counts as 0, the first order.
    m_order = StudyOrder(std::max(0, m_orderBox->currentIndex()));
    m_viewChanged = true;
    rebuild();
}

// Keeps both numbers for a change of language. The first arg() fills the lowest-numbered place in
// the translated text and the second the next, so the text needs the shown number before the total
// in its numbering.
void SeriesPanel::showCount(qsizetype shown, qsizetype total) {
    m_shown = shown;
    m_total = total;
    m_count->setVisible(total > 0);
    m_count->setText(Localisation::shared().translate(QStringLiteral("leftPanel.studyCount")).arg(shown).arg(total));
}

// Stops rebuilds so that nothing shifts under a resting pointer after a deletion. A further call
// during a hold just moves the reference point, and the filter is installed once.
void SeriesPanel::holdLayoutUntilPointerMoves(QPoint globalPos) {
    m_holdAt = globalPos;
    if (m_hold)
        return;
    m_hold = true;
    // On the whole application, because mouse moves go to whichever widget is under the pointer
    // and not to the panel.
    qApp->installEventFilter(this);
}

void SeriesPanel::releaseLayout() {
    if (!m_hold)
        return;
    // Cleared before the rebuild, which would otherwise see the hold and postpone itself again.
    m_hold = false;
    qApp->removeEventFilter(this);
    if (m_rebuildPending)
        rebuild();
}

// Only watches: returning false lets every event reach its widget. The hold ends on a real move or
// when the pointer has left the panel.
bool SeriesPanel::eventFilter(QObject *, QEvent *event) {
    if (m_hold) {
        if (event->type() == QEvent::MouseMove) {
            const auto *move = static_cast<QMouseEvent *>(event);
            // Small jitter does not count: a move of 1 px each way adds up to 2 and keeps the
            // hold, while 2 px and 1 px make 3 and end it.
            if ((move->globalPosition().toPoint() - m_holdAt).manhattanLength() > 2)
                releaseLayout();
        } else if (event->type() == QEvent::Leave && !underMouse()) {
            releaseLayout();
        }
    }
    return false;
}

// Redraws the cells in place without adding, removing or moving any, so it may run while the
// layout is held.
void SeriesPanel::refresh() {
    for (StudyCell *cell : studyCells())
        cell->refresh();
}

void SeriesPanel::refreshProgress() {
    // Taken and emptied in one step, so ids that arrive from now on wait for the next flush.
    // Series of collapsed studies have no cell and are passed over; their progress is read from
    // the series when the study is unfolded.
    const QSet<QString> progressed = std::exchange(m_progressed, {});
    for (StudyCell *study : studyCells())
        for (SeriesCell *cell : study->cells())
            if (progressed.contains(cell->series()->id))
                cell->refresh();
}

// Cuts the image out of a rendering that has its own margins and fits it into a black square.
// Example: a 200 x 100 rendering of a square image holds it in the middle 100 x 100, from x = 50;
// with a side of 40 that part fills the square, where the whole rendering would have come out as
// 40 x 20.
QImage letterboxedThumbnail(const QImage &rendering, QSizeF imageSize, int side) {
    QImage box(side, side, QImage::Format_RGB32);
    box.fill(Qt::black);
    if (rendering.isNull())
        return box;
    // Where the fitted rendering drew the image: centred, as large as fits.
    QRectF area(QPointF(0, 0), QSizeF(rendering.size()));
    // Without a usable size the area stays the whole rendering, and any margins in it are kept.
    if (imageSize.width() > 0 && imageSize.height() > 0) {
        const double scale = std::min(rendering.width() / imageSize.width(), rendering.height() / imageSize.height());
        const QSizeF drawn = imageSize * scale;
        area = QRectF(QPointF((rendering.width() - drawn.width()) / 2, (rendering.height() - drawn.height()) / 2), drawn);
    }
    // The smaller of the two ratios, so the part fits both ways and keeps its proportions. An area
    // of 200 x 100 in a side of 40 gets 0.2, is drawn 40 x 20 and leaves 10 px of black above and
    // below.
    const double scale = std::min(side / area.width(), side / area.height());
    const QSizeF target = area.size() * scale;
    QPainter painter(&box);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(QPointF((side - target.width()) / 2, (side - target.height()) / 2), target), rendering, area);
    return box;
}

} // namespace tavorin
