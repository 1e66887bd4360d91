#pragma once

#include <QWidget>

class QPropertyAnimation;

namespace tavorin {

class SvgIcon;

// A side panel of the main screen: a fixed width, 20 px when folded, with the fold handle at
// half its height (at the right edge on the left, 2 px from the left edge on the right). Folding
// hides `content` without discarding it; width and handle turn are animated over 0.2 s.
class FoldablePanel : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int panelWidth READ panelWidth WRITE setPanelWidth)

public:
    enum class Side { Left, Right };
    FoldablePanel(Side side, int width, QWidget *parent = nullptr);

    void setContent(QWidget *content);
    bool isFolded() const { return m_folded; }
    void toggleFolded();

    int panelWidth() const { return width(); }
    void setPanelWidth(int w) { setFixedWidth(w); }

    static constexpr int kFoldedWidth = 20;
    static constexpr int kAnimationMs = 200;

signals:
    void foldedChanged(bool folded);

protected:
    void resizeEvent(QResizeEvent *) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void placeHandle();
    void turnHandle(bool animate);

    Side m_side;
    int m_width;
    bool m_folded = false;
    QWidget *m_content = nullptr;
    SvgIcon *m_handle = nullptr;
    qreal m_handleAngle = 0;
    QPropertyAnimation *m_animation = nullptr;
};

} // namespace tavorin
