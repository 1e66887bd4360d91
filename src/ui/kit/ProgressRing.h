#pragma once

#include <QColor>
#include <QWidget>

namespace tavorin {

// A circular progress indicator: a faint track, an arc from the top clockwise for the value
// and the value with "%" in the middle.
class ProgressRing : public QWidget {
    Q_OBJECT

public:
    // `size` is the ring's side in pixels; `track` is the colour of the part not yet done.
    explicit ProgressRing(int size, const QColor &stroke, const QColor &track, QWidget *parent = nullptr);
    void setPercent(int percent);
    int percent() const { return m_percent; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    int m_percent = 0;
    QColor m_stroke;
    QColor m_track;
};

} // namespace tavorin
