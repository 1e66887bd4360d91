#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>

namespace tavorin {

// Opens the dialogs and shows the toasts.
// One instance for the whole run, reached through shared(); UI thread only.
class DialogService : public QObject {
    Q_OBJECT

public:
    static DialogService &shared();

    // Runs once at start-up, in the fixed order of the service registry.
    QCoro::Task<> init();

    // Shows `text` in an error toast. Until the toasts exist, the text goes to the diagnostic log.
    void showErrorToast(const QString &text);

private:
    DialogService() = default;
};

} // namespace tavorin
