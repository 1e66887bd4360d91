#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace tavorin {

// Where a tour step's box stands against its target.
enum class TourSide { None, Right, Below, Left };

// One step as the overlay shows it: its words already translated.
struct TourStepView {
    QString text;
    QString anchor; // the object name of the target widget in the window
    TourSide side = TourSide::None;
    QString button;
};

// The dimmed layer of a running tour over a whole window: half-opaque black everywhere except an
// opening around the step's target (which stays visible and takes clicks, the rest does not),
// and a white box beside the target with the step's text, its number and one button. The box
// flips to the other side when there is no room and stays inside the window; without a side,
// or when the target is not on screen, it stands in the middle (then without an opening). The
// layer follows the window's and the target's moves and resizes (a panel folding). Right and
// left arrows go to the next and previous steps and Escape ends the tour while the box has the
// focus, which stays in the box. The layer and the box are children of `host` (the window, or
// the widget holding its screen), stacked under `below` when given (the dialogs' layer, so that a
// dialog opened during a tour stands above it). Owned by the host; UI thread only.
class TourOverlay : public QWidget {
    Q_OBJECT

public:
    TourOverlay(QWidget *host, QList<TourStepView> steps, QWidget *below = nullptr);
    ~TourOverlay() override;

    int currentStep() const { return m_step; }
    int stepCount() const { return int(m_steps.size()); }
    // The opening around the target, in the window's coordinates; empty when there is none.
    QRect opening() const { return m_opening; }
    QWidget *box() const { return m_box; }
    QPushButton *button() const { return m_button; }

    void showStep(int index);
    void next();
    void previous();
    // Ends the tour: the layer goes and the focus returns to where it was before.
    void finish(bool completed);

signals:
    void stepShown(int index);
    void ended(bool completed);

protected:
    void paintEvent(QPaintEvent *) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *target() const;
    void place();
    void stack();

    QWidget *m_window; // the host
    QPointer<QWidget> m_below;
    QList<TourStepView> m_steps;
    int m_step = -1;
    QRect m_opening;
    QPointer<QWidget> m_watched; // the target whose moves the layer follows
    QPointer<QWidget> m_focusBefore;
    QPointer<QWidget> m_box; // a sibling above the layer: the layer's mask would clip a child
    QWidget *m_repaint = nullptr; // a clear sheet over the layer, for repainting what is beneath
    QLabel *m_text = nullptr;
    QLabel *m_count = nullptr;
    QPushButton *m_button = nullptr;
    // The side the box ended on and the point its arrow touches, for painting the arrow.
    TourSide m_placedSide = TourSide::None;
    QPoint m_arrowTip;
    bool m_ended = false;
};

} // namespace tavorin
