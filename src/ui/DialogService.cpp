#include "ui/DialogService.h"

#include "app/Log.h"

namespace tavorin {

DialogService &DialogService::shared() {
    static DialogService *instance = new DialogService;
    return *instance;
}

QCoro::Task<> DialogService::init() { co_return; }

void DialogService::showErrorToast(const QString &text) { qCInfo(lcUi).noquote() << "error toast:" << text; }

} // namespace tavorin
