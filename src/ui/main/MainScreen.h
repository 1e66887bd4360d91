#pragma once

#include <QWidget>

namespace tavorin {

class FoldablePanel;
class TabBar;

// The page "index": the tab bar across the top, then the series panel, the viewing area and the
// measurement panel. At least 1024 px wide: a narrower window cuts it off at the right, without
// scroll bars (the window itself keeps no minimum size).
class MainScreen : public QWidget {
    Q_OBJECT

public:
    explicit MainScreen(QWidget *parent = nullptr);

    static constexpr int kMinimumWidth = 1024;
    static constexpr int kTabBarHeight = 44;

    FoldablePanel *leftPanel() const { return m_left; }
    FoldablePanel *rightPanel() const { return m_right; }
    QWidget *screen() const { return m_screen; }
    TabBar *tabBar() const { return m_tabBar; }

protected:
    void resizeEvent(QResizeEvent *) override;

private:
    QWidget *m_screen = nullptr;
    TabBar *m_tabBar = nullptr;
    FoldablePanel *m_left = nullptr;
    FoldablePanel *m_right = nullptr;
};

} // namespace tavorin
