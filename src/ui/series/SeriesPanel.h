#pragma once

#include "displaysets/DisplaySet.h"

#include <QFrame>
#include <QPointer>
#include <QWidget>

class QLabel;
class QVBoxLayout;
class QScrollArea;

namespace tavorin {

class SvgIcon;
class ImageString;

class ProgressRing;

// One series: thumbnail (with the progress ring while caching), number, image count, tick,
// description, modality and delete. Double click opens it in the selected viewport; it can be
// dragged onto a viewport (payload "firstImageId").
class SeriesCell : public QFrame {
    Q_OBJECT

public:
    static inline const QString kDragFormat = QStringLiteral("firstImageId");

    explicit SeriesCell(SeriesPtr series, QWidget *parent = nullptr);

    const SeriesPtr &series() const { return m_series; }
    // A rebuilt tree gives a fresh object for the same series: the cell and its thumbnail stay.
    void setSeries(SeriesPtr series);
    void refresh();

    // What a click on the tick and a double click do (also reached by tests).
    void clickTick();
    void openSeries();
    // The payload of a drag from this cell; empty when nothing may be dragged.
    QString dragPayload() const;

protected:
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;

private:
    SeriesPtr m_series;
    QLabel *m_thumbnail = nullptr;
    ProgressRing *m_ring = nullptr;
    QLabel *m_number = nullptr;
    QLabel *m_count = nullptr;
    SvgIcon *m_countIcon = nullptr;
    SvgIcon *m_tick = nullptr;
    QLabel *m_description = nullptr;
    QLabel *m_modality = nullptr;
    SvgIcon *m_delete = nullptr;
    QPointer<ImageString> m_imageString;
    QPoint m_pressAt;
    bool m_hovered = false;
};

// One study: its header (title, time, caret; a click collapses) and its series cells.
class StudyCell : public QWidget {
    Q_OBJECT

public:
    explicit StudyCell(StudyPtr study, QWidget *parent = nullptr);
    void setStudy(StudyPtr study);
    bool isCollapsed() const { return m_collapsed; }
    void setCollapsed(bool collapsed);
    QList<SeriesCell *> cells() const;
    void refresh();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void rebuildCells();

    StudyPtr m_study;
    bool m_collapsed = false;
    QFrame *m_header = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_time = nullptr;
    QWidget *m_caret = nullptr;
    QVBoxLayout *m_cells = nullptr;
};

// The left panel's content: the heading row with the import icon and the list of studies
// (spinner before the first read, the empty state with its import button, else the studies).
class SeriesPanel : public QWidget {
    Q_OBJECT

public:
    explicit SeriesPanel(QWidget *parent = nullptr);
    QList<StudyCell *> studyCells() const;

private:
    void rebuild();
    void refresh();

    QScrollArea *m_scroll = nullptr;
    QWidget *m_list = nullptr;
    QVBoxLayout *m_listLayout = nullptr;
    QWidget *m_spinner = nullptr;
    QWidget *m_empty = nullptr;
};

} // namespace tavorin
