#pragma once

#include "app/ServiceRegistry.h"

#include <QMainWindow>

namespace tavorin {

class App;

// The one window "main": titled "Tavorin", 1280 x 824 inside its frame, placed by the system,
// resizable, with the system's frame and buttons. Its content is the root view App. Files
// dropped from outside are not taken, and there is no page zoom. UI thread only.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    static constexpr QSize innerSize{1280, 824};

    explicit MainWindow(std::vector<ServiceInit> services, QWidget *parent = nullptr);

    App *app() const { return m_app; }

protected:
    // With unsaved measurements the window asks first and closes once the answer allows it.
    void closeEvent(QCloseEvent *event) override;

private:
    App *m_app = nullptr;
    bool m_asking = false;
    bool m_closeAllowed = false;
};

} // namespace tavorin
