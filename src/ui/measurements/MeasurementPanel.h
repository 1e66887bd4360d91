#pragma once

#include "toolservices/MeasurementService.h"

#include <QCoroTask>
#include <QFrame>
#include <QScrollArea>
#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace tavorin {

class Button;
class Caret;
class SvgIcon;

// One measurement: a line per key and label, the delete icon at the bottom right. A click on the
// box selects the measurement and brings its image on screen; a click on the icon deletes it.
class MeasurementCell : public QFrame {
    Q_OBJECT

public:
    explicit MeasurementCell(MeasurementPtr measurement, QWidget *parent = nullptr);

    const MeasurementPtr &measurement() const { return m_measurement; }
    bool isSelected() const;
    SvgIcon *deleteIcon() const { return m_delete; }
    // Redraws the rows and the selected look from the service.
    void refresh();
    // Redraws only the selected or hovered look.
    void refreshLook();

    // What a click on the box does. Throws AppError "measurementNotExist" (toast) when the
    // measurement's image or series is gone, and whatever the mode's jump throws.
    void jump();
    void clickDelete();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    MeasurementPtr m_measurement;
    QVBoxLayout *m_rows = nullptr;
    SvgIcon *m_delete = nullptr;
    bool m_hovered = false;
    bool m_pressed = false;
    bool m_deletePressed = false;
};

// One tool's section: its header (name, caret; a click folds) and its measurements, newest first.
class MeasurementGroupCell : public QWidget {
    Q_OBJECT

public:
    explicit MeasurementGroupCell(MeasurementGroup group, QWidget *parent = nullptr);

    const MeasurementGroup &group() const { return m_group; }
    void setGroup(MeasurementGroup group);
    bool isFolded() const { return m_folded; }
    void setFolded(bool folded);
    QWidget *header() const { return m_header; }
    QList<MeasurementCell *> cells() const;
    void refresh();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void rebuildCells();

    MeasurementGroup m_group;
    bool m_folded = false;
    QFrame *m_header = nullptr;
    QLabel *m_name = nullptr;
    Caret *m_caret = nullptr;
    QVBoxLayout *m_cells = nullptr;
};

// The sections, one per tool with visible measurements; empty without any.
class MeasurementGroupList : public QScrollArea {
    Q_OBJECT

public:
    explicit MeasurementGroupList(QList<MeasurementGroup> data, QWidget *parent = nullptr);

    // A section keeps its view, and so its folded state, for as long as its tool has measurements.
    void setData(const QList<MeasurementGroup> &data);
    QList<MeasurementGroupCell *> groupCells() const;
    // Every measurement's view, sections in order.
    QList<MeasurementCell *> cells() const;
    MeasurementCell *cellOf(const QString &uid) const;

private:
    QWidget *m_list = nullptr;
    QVBoxLayout *m_layout = nullptr;
};

// The right panel's title.
class RightPanelHead : public QWidget {
    Q_OBJECT

public:
    explicit RightPanelHead(QWidget *parent = nullptr);
    QLabel *title() const { return m_title; }

private:
    QLabel *m_title = nullptr;
};

// The right panel's content: title, the measurement sections, the save button and the time of the
// last save. Folding is its column's (the main screen's foldable panel hides it whole).
class MeasurementPanel : public QWidget {
    Q_OBJECT

public:
    explicit MeasurementPanel(QWidget *parent = nullptr);

    RightPanelHead *head() const { return m_head; }
    MeasurementGroupList *list() const { return m_list; }
    Button *saveButton() const { return m_save; }
    QLabel *saveTimeLabel() const { return m_saveTime; }
    bool isSaving() const { return m_saving; }

    // What a click on the save button does: saves the report once (a click while saving finds the
    // button loading), then a success toast. A failure leaves the time and is rethrown.
    QCoro::Task<> save();

    enum class ExportFormat { Csv, StructuredReport };
    Button *exportButton() const { return m_export; }
    // What the export button does once the save dialog has given a path: writes the listed
    // measurements, then a success toast. A failure leaves any earlier file as it was and
    // becomes AppError "measurementExportFailed" (toast) with the reason.
    QCoro::Task<> exportTo(QString path, ExportFormat format);

private:
    void setSaving(bool saving);
    void showSaveTime();
    // Asks for a file with the save dialog, then exports to it.
    void chooseExportFile();

    RightPanelHead *m_head = nullptr;
    MeasurementGroupList *m_list = nullptr;
    Button *m_save = nullptr;
    Button *m_export = nullptr;
    QLabel *m_saveTime = nullptr;
    bool m_saving = false;
};

} // namespace tavorin
