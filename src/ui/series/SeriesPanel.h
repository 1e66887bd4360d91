#pragma once

#include "displaysets/DisplaySet.h"
#include "displaysets/StudyFilter.h"

#include <QFrame>
#include <QHash>
#include <QImage>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;
class QVBoxLayout;
class QScrollArea;

namespace tavorin {

class Caret;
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
    // What a click on the delete icon does: deletes the series with an undo toast, unless it
    // comes within a double-click interval of the last deletion (the second click of a double
    // click lands on the cell that moved up).
    void clickDelete();
    // Deleted under a still pointer: the cell keeps its place, blank, until the pointer moves.
    bool isGhost() const { return m_ghost; }

protected:
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;

private:
    void becomeGhost();
    // Sets the cell's style sheet (its `look` rules) and cursor, each only when it differs.
    void applyLook(const QString &look, Qt::CursorShape cursorShape);

    SeriesPtr m_series;
    bool m_ghost = false;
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
    QString m_look;      // the rules last set in the style sheet
    int m_tickShown = -1; // the tick's state last drawn (-1 before the first)
};

// One study: its header (title, time, caret; a click collapses) and its series cells.
class StudyCell : public QWidget {
    Q_OBJECT

public:
    explicit StudyCell(StudyPtr study, QWidget *parent = nullptr);
    // `pool`: cells taken out of the whole list, by Series Instance UID; the study takes the
    // ones of its series from it, so a series keeps its cell (and thumbnail) across studies.
    void setStudy(StudyPtr study, QHash<QString, SeriesCell *> *pool = nullptr);
    const StudyPtr &study() const { return m_study; }
    // Moves this study's cells into `pool`, out of the study (parented to `keeper`, hidden).
    void releaseCells(QHash<QString, SeriesCell *> &pool, QWidget *keeper);
    bool isCollapsed() const { return m_collapsed; }
    void setCollapsed(bool collapsed);
    // The state the next setStudy builds with; nothing changes before it.
    void presetCollapsed(bool collapsed);
    QList<SeriesCell *> cells() const;
    void refresh();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void rebuildCells(QHash<QString, SeriesCell *> *pool = nullptr);

    StudyPtr m_study;
    bool m_collapsed = false;
    QFrame *m_header = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_time = nullptr;
    QLabel *m_patient = nullptr;
    Caret *m_caret = nullptr;
    QVBoxLayout *m_cells = nullptr;
};

// The left panel's content: the heading row with the import icon, the search field with the
// count of studies found and their order, and the list of studies (spinner before the first
// read, the empty state with its import button, else the studies the search finds). Every new
// tree is searched again with the text in the field.
class SeriesPanel : public QWidget {
    Q_OBJECT

public:
    explicit SeriesPanel(QWidget *parent = nullptr);
    QList<StudyCell *> studyCells() const;
    // After a deletion by the pointer at `globalPos`: the list keeps its layout (the deleted
    // cell a blank) until the pointer moves, so no other delete icon slides under it.
    void holdLayoutUntilPointerMoves(QPoint globalPos);
    bool layoutHeld() const { return m_hold; }
    // Ends the hold now; a rebuild that waited for it runs.
    void releaseLayout();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void rebuild();
    void refresh();
    // The cells of the series whose progress changed since the last call.
    void refreshProgress();
    // The field's text or the order changed: the list is searched again.
    void searchAgain();
    void showCount(qsizetype shown, qsizetype total);

    StudyFilter m_filter;
    StudyOrder m_order = StudyOrder::Tree;
    bool m_viewChanged = false; // headers then keep their collapsed state by study, not by place
    bool m_hold = false;
    bool m_rebuildPending = false;
    QPoint m_holdAt;

    QScrollArea *m_scroll = nullptr;
    QWidget *m_list = nullptr;
    QVBoxLayout *m_listLayout = nullptr;
    QWidget *m_spinner = nullptr;
    QWidget *m_empty = nullptr;
    QLineEdit *m_search = nullptr;
    QComboBox *m_orderBox = nullptr;
    QLabel *m_count = nullptr;
    qsizetype m_shown = 0;
    qsizetype m_total = -1; // none before the first tree
    // Series ids whose progress changed; their cells refresh when m_progressFlush fires.
    QSet<QString> m_progressed;
    QTimer m_progressFlush;
    static constexpr int kProgressFrameMs = 16; // one frame at 60 Hz
};

// The thumbnail box's picture from a fitted rendering (the image centred on black in
// `rendering`): the image's own area, letterboxed into a `side` x `side` square on black.
// `imageSize` is the image's physical size (columns x column spacing, rows x row spacing).
QImage letterboxedThumbnail(const QImage &rendering, QSizeF imageSize, int side);

} // namespace tavorin
