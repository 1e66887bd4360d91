#pragma once

#include <QApplication>

namespace tavorin {

// The QApplication of the viewer and of the widget tests. Whatever escapes an event handler or
// a slot it triggers reaches the application error handler here instead of ending the program.
// A right-button click opens no context menu anywhere: the right button belongs to the tools.
class Application : public QApplication {
    Q_OBJECT

public:
    Application(int &argc, char **argv);

    bool notify(QObject *receiver, QEvent *event) override;

    // Sets the product name, version and identifier; no QApplication needed.
    static void setIdentity();
};

} // namespace tavorin
