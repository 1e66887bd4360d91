/*
 * Shows the measurements of MeasurementService as foldable groups of cells, with buttons to save
 * and export them. Data flows one way: the service's signals reach the panel, which replaces the
 * list's data, refreshes a single cell or repaints the selection. Clicks on a cell call the
 * service and leave the display to those signals. Group cells are reused by key when the data
 * changes, while the measurement cells inside them are built anew. Saving and exporting are
 * coroutines that report their result as a toast.
 */
#include "ui/measurements/MeasurementPanel.h"

#include "app/Async.h"
#include "app/Errors.h"
#include "displaysets/DisplaySetService.h"
#include "i18n/Localisation.h"
#include "imaging/ViewportGridService.h"
#include "imaging/ViewportServiceBase.h"
#include "toolservices/MeasurementExport.h"
#include "ui/DialogService.h"
#include "ui/Palette.h"
#include "ui/dialogs/Dialogs.h"
#include "ui/kit/PanelParts.h"
#include "ui/measurements/CloseQuestion.h"
#include "ui/kit/SvgIcon.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QVBoxLayout>

namespace tavorin {

namespace {

QString css(const QColor &c) { return palette::hex(c); }

// Takes every item out of `layout`; widgets go later, since one of them may be handling the
// event that caused the change.
void clearLayout(QLayout *layout) {
    // Takes the first item until none is left, so no index shifts during the loop.
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            // The widget remains a child of its parent until it is really deleted, so without
            // hiding it would stay visible at its old place.
            w->hide();
            w->deleteLater();
        } else if (QLayout *inner = item->layout()) {
            // A nested layout is emptied first, since deleting it would not delete the widgets in
            // it. Each key and label line of a cell is such a layout.
            clearLayout(inner);
        }
        delete item;
    }
}

// The widgets of type T in `layout`, in order.
template <typename T>
QList<T *> widgetsIn(QLayout *layout) {
    // Spacers and nested layouts have no widget, and the cast of null gives null, so they are
    // skipped. Widgets that clearLayout() took out are not found either, even while they still
    // await deletion.
    QList<T *> list;
    for (int i = 0; i < layout->count(); ++i)
        if (auto *w = qobject_cast<T *>(layout->itemAt(i)->widget()))
            list << w;
    return list;
}

} // namespace

// ---- MeasurementCell ----

MeasurementCell::MeasurementCell(MeasurementPtr measurement, QWidget *parent)
    : QFrame(parent), m_measurement(std::move(measurement)) {
    setObjectName(QStringLiteral("measurementCell"));
    setAttribute(Qt::WA_StyledBackground);
    setCursor(Qt::PointingHandCursor);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(5, 6, 5, 6);
    outer->setSpacing(0);
    m_rows = new QVBoxLayout;
    m_rows->setSpacing(8);
    outer->addLayout(m_rows);
    m_delete = panelIcon(this, QStringLiteral("delete"), 12);
    m_delete->installEventFilter(this);
    outer->addWidget(m_delete, 0, Qt::AlignRight);
    refresh();
}

// Compares uids and not pointers, so another object for the same measurement still counts as
// selected.
bool MeasurementCell::isSelected() const {
    const MeasurementPtr selected = MeasurementService::shared().selectedMeasurement();
    return selected && selected->uid == m_measurement->uid;
}

// Rebuilds all the rows from keyLabels(), as their number and their words may both have changed. A
// row with the key "Length" is shown as "Length:" followed by its label.
void MeasurementCell::refresh() {
    clearLayout(m_rows);
    for (const KeyLabel &row : m_measurement->keyLabels()) {
        auto *line = new QHBoxLayout;
        line->setSpacing(8);
        QLabel *key = panelLabel(this, QStringLiteral("rowKey"), 12, false, palette::labelSecondary);
        key->setText(row.key + QLatin1Char(':'));
        QLabel *label = panelLabel(this, QStringLiteral("rowLabel"), 12, false, palette::labelPrimary);
        label->setText(row.label);
        label->setWordWrap(true);
        // A long word (a UID, say) must not widen the column past its view: it is cut instead.
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        // A label of 25 characters or more gets its whole text as the tooltip, one of 24 gets
        // none.
        label->setToolTip(row.label.size() > 24 ? row.label : QString());
        line->addWidget(key, 0, Qt::AlignTop);
        line->addWidget(label, 1);
        m_rows->addLayout(line);
    }
    refreshLook();
}

// Selection wins over hovering. The unselected looks keep a transparent 1 px border, so the
// content does not shift when the cell is selected.
void MeasurementCell::refreshLook() {
    const bool selected = isSelected();
    const QString look = selected ? QStringLiteral("background: %1; border: 1px solid %2;").arg(css(palette::cellSelected), css(palette::selectedBorder))
                                  : QStringLiteral("background: %1; border: 1px solid transparent;")
                                        .arg(css(m_hovered ? palette::cellHover : palette::cellDefault));
    // The selector names the cell itself, so the border and background are not passed on to the
    // labels inside. It has to match the object name set in the constructor.
    setStyleSheet(QStringLiteral("#measurementCell { %1 }").arg(look));
    setProperty("look", selected ? "selected" : m_hovered ? "hovered" : "resting");
}

// Selects the measurement first, so it is selected even when its image turns out to be missing. It
// throws AppError in that case and therefore runs through guarded(), as Qt does not support
// exceptions leaving an event handler.
void MeasurementCell::jump() {
    MeasurementService::shared().selectMeasurement(m_measurement);
    const QString imageId = m_measurement->imageId();
    if (imageId.isEmpty())
        throw AppError(QStringLiteral("measurementNotExist"), AppError::Toast);
    // The series may have been deleted since the measurement was made.
    const SeriesPtr series = DisplaySetService::shared().getDisplaySetWithImageId(imageId);
    if (!series)
        throw AppError(QStringLiteral("measurementNotExist"), AppError::Toast);
    // The series is selected before the viewport service is fetched, so the jump goes to the
    // service that is current after the selection.
    DisplaySetService::shared().selectDisplaySet(*series);
    ViewportGridService::shared().getViewportService().jumpToImage(imageId);
}

// The cell does not remove itself; the panel replaces the list's data when the service emits
// dataChanged.
void MeasurementCell::clickDelete() { MeasurementService::shared().deleteMeasurement(m_measurement); }

void MeasurementCell::mousePressEvent(QMouseEvent *event) { m_pressed = event->button() == Qt::LeftButton; }

void MeasurementCell::mouseReleaseEvent(QMouseEvent *event) {
    // A click needs a left press that began on this cell and a left release still inside it, so
    // dragging away cancels it.
    const bool click = m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    m_pressed = false;
    if (click)
        guarded([this] { jump(); })();
}

// Hovering changes only the style; the rows are not rebuilt.
void MeasurementCell::enterEvent(QEnterEvent *) {
    m_hovered = true;
    refreshLook();
}

void MeasurementCell::leaveEvent(QEvent *) {
    m_hovered = false;
    refreshLook();
}

bool MeasurementCell::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_delete) {
        // The icon's clicks never reach the box.
        // A delete is a left press and a left release on the icon: not a right click, a drag
        // away, or the second half of a double click landing on the row that slid under it.
        const QEvent::Type type = event->type();
        if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick) {
            m_deletePressed = type == QEvent::MouseButtonPress && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton;
            return true;
        }
        if (type == QEvent::MouseButtonRelease) {
            const auto *release = static_cast<QMouseEvent *>(event);
            const bool click = m_deletePressed && release->button() == Qt::LeftButton &&
                               m_delete->rect().contains(release->position().toPoint());
            // Cleared before the deletion runs, because that may lead to this cell being hidden
            // and scheduled for deletion.
            m_deletePressed = false;
            if (click)
                guarded([this] { clickDelete(); })();
            return true;
        }
    }
    return QFrame::eventFilter(watched, event);
}

// ---- MeasurementGroupCell ----

MeasurementGroupCell::MeasurementGroupCell(MeasurementGroup group, QWidget *parent) : QWidget(parent), m_group(std::move(group)) {
    setObjectName(QStringLiteral("measurementGroup"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(6);
    m_header = sectionHeader(this, QStringLiteral("groupHeader"));
    m_header->installEventFilter(this);
    auto *header = new QHBoxLayout(m_header);
    header->setContentsMargins(8, 8, 8, 8);
    m_name = panelLabel(m_header, QStringLiteral("groupName"), 12, true, palette::labelTitle);
    m_caret = new Caret(m_header);
    header->addWidget(m_name, 1);
    header->addWidget(m_caret);
    outer->addWidget(m_header);
    m_cells = new QVBoxLayout;
    m_cells->setSpacing(8);
    outer->addLayout(m_cells);
    // A change of language renews the texts in place and keeps the cells, unlike setGroup().
    connect(&Localisation::shared(), &Localisation::localeChanged, this, &MeasurementGroupCell::refresh);
    rebuildCells();
}

// Leaves m_folded alone, so a folded group stays folded when new data arrives.
void MeasurementGroupCell::setGroup(MeasurementGroup group) {
    m_group = std::move(group);
    rebuildCells();
}

// Folding removes the cells and does not merely hide them; unfolding creates them again from
// m_group, with the texts and selection of that moment.
void MeasurementGroupCell::setFolded(bool folded) {
    m_folded = folded;
    m_caret->setUp(folded);
    rebuildCells();
}

// Empty while the group is folded.
QList<MeasurementCell *> MeasurementGroupCell::cells() const { return widgetsIn<MeasurementCell>(m_cells); }

// Also safe to call from a cell's own event, since clearLayout() defers the deletion of the old
// cells.
void MeasurementGroupCell::rebuildCells() {
    clearLayout(m_cells);
    if (!m_folded)
        for (const MeasurementPtr &measurement : m_group.measurements)
            m_cells->addWidget(new MeasurementCell(measurement, this));
    m_name->setText(m_group.groupName());
}

void MeasurementGroupCell::refresh() {
    m_name->setText(m_group.groupName());
    for (MeasurementCell *cell : cells())
        cell->refresh();
}

bool MeasurementGroupCell::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_header && event->type() == QEvent::MouseButtonRelease) {
        setFolded(!m_folded);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// ---- MeasurementGroupList ----

MeasurementGroupList::MeasurementGroupList(QList<MeasurementGroup> data, QWidget *parent) : QScrollArea(parent) {
    setObjectName(QStringLiteral("measurementGroupList"));
    styleThinScrollArea(this, QStringLiteral("measurementSections"));
    // Made without a parent; setWidget() below hands it to the scroll area, which then owns it.
    m_list = new QWidget;
    m_list->setObjectName(QStringLiteral("measurementSections"));
    m_layout = new QVBoxLayout(m_list);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(12);
    // The stretch takes the spare height and so keeps the groups at the top. It stays last because
    // setData() inserts the groups from index 0.
    m_layout->addStretch();
    setWidget(m_list);
    setData(data);
}

QList<MeasurementGroupCell *> MeasurementGroupList::groupCells() const { return widgetsIn<MeasurementGroupCell>(m_layout); }

// Matches the cells on screen to the new groups by groupKey, so a group that remains keeps its
// cell and its folded state. With A, B and C shown and the data C, D, the cell of C moves to place
// 0, D gets a new cell at place 1, and A and B go.
void MeasurementGroupList::setData(const QList<MeasurementGroup> &data) {
    QHash<QString, MeasurementGroupCell *> old;
    // groupCells() returns its own list, so taking cells out of the layout does not disturb the
    // loop.
    for (MeasurementGroupCell *cell : groupCells()) {
        m_layout->removeWidget(cell);
        old.insert(cell->group().groupKey, cell);
    }
    int at = 0;
    for (const MeasurementGroup &group : data) {
        // take() also removes the entry, so what is left in `old` afterwards is exactly the groups
        // no longer in the data. An unknown key gives null, and so does the second use of a
        // repeated one.
        MeasurementGroupCell *cell = old.take(group.groupKey);
        if (cell)
            cell->setGroup(group);
        else
            cell = new MeasurementGroupCell(group, m_list);
        m_layout->insertWidget(at++, cell);
        cell->show();
    }
    for (MeasurementGroupCell *gone : std::as_const(old)) {
        // Already out of the layout but still a child of m_list, so it would remain visible until
        // it is deleted.
        gone->hide();
        gone->deleteLater();
    }
}

// In the order shown, without the measurements of folded groups.
QList<MeasurementCell *> MeasurementGroupList::cells() const {
    QList<MeasurementCell *> list;
    for (MeasurementGroupCell *group : groupCells())
        list << group->cells();
    return list;
}

// Null for an unknown uid and for a measurement in a folded group. The latter needs no refresh,
// since its cell reads the measurement when it is built on unfolding.
MeasurementCell *MeasurementGroupList::cellOf(const QString &uid) const {
    for (MeasurementCell *cell : cells())
        if (cell->measurement()->uid == uid)
            return cell;
    return nullptr;
}

// ---- RightPanelHead ----

RightPanelHead::RightPanelHead(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("rightPanelHead"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 12, 0, 12);
    m_title = panelLabel(this, QStringLiteral("measurementTitle"), 14, true, palette::labelPrimary);
    m_title->setAlignment(Qt::AlignCenter);
    bindText(m_title, QStringLiteral("rightPanel.measurementTitle"), [t = m_title](const QString &text) { t->setText(text); });
    layout->addWidget(m_title);
}

// ---- MeasurementPanel ----

MeasurementPanel::MeasurementPanel(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("measurementPanel"));
    MeasurementService &service = MeasurementService::shared();
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_head = new RightPanelHead(this);
    column->addWidget(m_head);
    m_list = new MeasurementGroupList(service.data(), this);
    auto *listRow = new QHBoxLayout;
    listRow->setContentsMargins(20, 0, 12, 0);
    listRow->addWidget(m_list);
    // The stretch gives the list the height left over by the head, the buttons and the save time.
    column->addLayout(listRow, 1);
    m_save = new Button(QString(), Button::Type::Confirm, this);
    m_save->setObjectName(QStringLiteral("saveMeasurements"));
    bindText(m_save, QStringLiteral("rightPanel.saveRecord"), [b = m_save](const QString &t) { b->setTitle(t); });
    auto *saveRow = new QHBoxLayout;
    saveRow->setContentsMargins(20, 24, 20, 0);
    saveRow->addWidget(m_save);
    column->addLayout(saveRow);
    m_export = new Button(QString(), Button::Type::Cancel, this);
    m_export->setObjectName(QStringLiteral("exportMeasurements"));
    bindText(m_export, QStringLiteral("rightPanel.export"), [b = m_export](const QString &t) { b->setTitle(t); });
    auto *exportRow = new QHBoxLayout;
    exportRow->setContentsMargins(20, 8, 20, 0);
    exportRow->addWidget(m_export);
    column->addLayout(exportRow);
    m_saveTime = panelLabel(this, QStringLiteral("saveTime"), 12, false, palette::labelSecondary);
    m_saveTime->setAlignment(Qt::AlignCenter);
    m_saveTime->setContentsMargins(0, 12, 0, 0);
    column->addWidget(m_saveTime);
    showSaveTime();

    connect(m_save, &QPushButton::clicked, this, [this] { runForView(save()); });
    connect(m_export, &QPushButton::clicked, this, &MeasurementPanel::chooseExportFile);
    connect(&service, &MeasurementService::dataChanged, this, [this] { m_list->setData(MeasurementService::shared().data()); });
    connect(&service, &MeasurementService::measurementChanged, this, [this](const QString &uid) {
        if (MeasurementCell *cell = m_list->cellOf(uid))
            cell->refresh();
    });
    // Every cell is restyled, because the one that was selected has to lose its look as the new
    // one gains it.
    connect(&service, &MeasurementService::selectedMeasurementChanged, this, [this] {
        for (MeasurementCell *cell : m_list->cells())
            cell->refreshLook();
    });
    connect(&service, &MeasurementService::saveTimeChanged, this, &MeasurementPanel::showSaveTime);
}

// The flag, not the look of the button, is what makes save() refuse a second run.
void MeasurementPanel::setSaving(bool saving) {
    m_saving = saving;
    m_save->setLoading(saving);
}

// Without a save time the label is empty.
void MeasurementPanel::showSaveTime() { m_saveTime->setText(MeasurementService::shared().saveTime().value_or(QString())); }

QCoro::Task<> MeasurementPanel::save() {
    if (m_saving)
        co_return;
    setSaving(true);
    // The panel may be destroyed while the save is awaited, so after that its members are reached
    // only through this pointer.
    QPointer<MeasurementPanel> self(this);
    std::exception_ptr failure;
    try {
        QCoro::Task<> saving = MeasurementService::shared().saveReport();
        co_await saving;
    } catch (...) {
        // Kept for later, so that the loading state is ended in one place for success and failure
        // alike.
        failure = std::current_exception();
    }
    if (self)
        self->setSaving(false);
    if (failure) {
        // Uses only shared services, as does the success toast, so the outcome is reported even
        // when the panel is gone.
        reportSaveFailure(failure);
        co_return;
    }
    DialogService::shared().showSuccessToast(Localisation::shared().translate(QStringLiteral("rightPanel.saveSuccess")));
}

void MeasurementPanel::chooseExportFile() {
    Localisation &l10n = Localisation::shared();
    const QString csv = l10n.translate(QStringLiteral("rightPanel.exportCsv")) + QStringLiteral(" (*.csv)");
    const QString sr = l10n.translate(QStringLiteral("rightPanel.exportSr")) + QStringLiteral(" (*.dcm)");
    // Goes in as the preselected filter and comes back as the user's choice. It is compared with
    // `sr` below, so both must be the very strings handed to the dialog.
    QString chosenFilter = csv;
    QString path = QFileDialog::getSaveFileName(window(), l10n.translate(QStringLiteral("rightPanel.export")),
                                                QDir::home().filePath(QStringLiteral("measurements.csv")),
                                                csv + QStringLiteral(";;") + sr, &chosenFilter);
    if (path.isEmpty())
        return; // cancelled: nothing written
    const ExportFormat format = chosenFilter == sr ? ExportFormat::StructuredReport : ExportFormat::Csv;
    // The name follows the chosen kind, so a report is not left named ".csv".
    const QString suffix = format == ExportFormat::Csv ? QStringLiteral(".csv") : QStringLiteral(".dcm");
    // With the report kind chosen, "a.b.csv" becomes "a.b.dcm", and "scan.DCM" stays as it is
    // because case is ignored. With CSV, a bare "report" becomes "report.csv".
    const QFileInfo chosen(path);
    if (chosen.suffix().compare(suffix.mid(1), Qt::CaseInsensitive) != 0)
        path = chosen.dir().filePath(chosen.completeBaseName() + suffix);
    runForView(exportTo(path, format));
}

// `path` is taken by value, so the coroutine holds its own copy after chooseExportFile() has
// returned. Past the awaits no member of the panel is used.
QCoro::Task<> MeasurementPanel::exportTo(QString path, ExportFormat format) {
    QStringList leftOut;
    try {
        if (format == ExportFormat::Csv)
            co_await exportMeasurementsCsv(path);
        else
            leftOut = co_await exportMeasurementsSr(path);
    } catch (const Error &e) {
        // Turns an Error into an AppError shown as a toast, with the original message as its
        // detail; exceptions of other types pass through unchanged.
        throw AppError(QStringLiteral("measurementExportFailed"), AppError::Toast, e.message());
    }
    const QString done = Localisation::shared().translate(QStringLiteral("rightPanel.exportSuccess"));
    // Only the structured report can fill `leftOut`. The export still counts as done then, but the
    // toast becomes a warning that lists the entries under the success text, each starting on a
    // new line.
    if (leftOut.isEmpty())
        DialogService::shared().showSuccessToast(done);
    else
        DialogService::shared().showWarningToast(done + QLatin1Char('\n') + leftOut.join(QLatin1Char('\n')));
}

} // namespace tavorin
