#include "ui/DialogService.h"

#include "ui/kit/Toasts.h"

#include "analytics/AnalyticsService.h"
#include "app/ErrorRouting.h"
#include "app/Errors.h"
#include "app/Log.h"
#include "displaysets/DisplaySetService.h"
#include "i18n/Localisation.h"
#include "store/FileImport.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QVBoxLayout>

namespace tavorin {

namespace {

// A plain cover with the progress text until the real overlay arrives with the main screen.
class ImportOverlay : public QWidget {
public:
    explicit ImportOverlay(QWidget *host) : QWidget(host) {
        setObjectName(QStringLiteral("importOverlay"));
        setAttribute(Qt::WA_StyledBackground);
        setStyleSheet(QStringLiteral("#importOverlay { background: rgba(10, 12, 39, 200); }"));
        auto *layout = new QVBoxLayout(this);
        m_label = new QLabel(this);
        m_label->setObjectName(QStringLiteral("importProgress"));
        m_label->setAlignment(Qt::AlignCenter);
        m_label->setStyleSheet(QStringLiteral("color: #00BFFF; font-weight: bold; font-size: 14px;"));
        layout->addWidget(m_label);
        setGeometry(host->rect());
        host->installEventFilter(this);
        setProgress(0);
        show();
        raise();
        setFocus();
    }

    void setProgress(int percent) {
        m_label->setText(QStringLiteral("%1%\n%2...").arg(percent).arg(t(QStringLiteral("middlePanel.loading"))));
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Resize)
            setGeometry(static_cast<QWidget *>(watched)->rect());
        return false;
    }

private:
    QLabel *m_label;
};

} // namespace

DialogService &DialogService::shared() {
    static DialogService *instance = new DialogService;
    return *instance;
}

DialogService::DialogService() {
    m_queue = new ImportQueue(4, this);
    connect(m_queue, &ImportQueue::fileStored, this, [this](const QString &path) { fileFinished(path, {}); });
    connect(m_queue, &ImportQueue::fileFailed, this, &DialogService::fileFinished);
}

QCoro::Task<> DialogService::init() { co_return; }

void DialogService::showErrorToast(const QString &text) {
    qCInfo(lcUi).noquote() << "error toast:" << text;
    if (m_toasts)
        m_toasts->show(Toast::Kind::Error, text);
}

void DialogService::showSuccessToast(const QString &text) {
    qCInfo(lcUi).noquote() << "success toast:" << text;
    if (m_toasts)
        m_toasts->show(Toast::Kind::Success, text);
}

void DialogService::setOverlayHost(QWidget *host) {
    m_overlayHost = host;
    delete m_toasts;
    m_toasts = host ? new ToastStack(host) : nullptr;
}

void DialogService::useFileAdd(QWidget *view) { m_picker = view; }

void DialogService::showFilesSelectDialog() {
    if (!m_picker)
        return;
    auto *dialog = new QFileDialog(m_picker->window(), QString(), QString());
    dialog->setObjectName(QStringLiteral("filePicker"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setMimeTypeFilters({QStringLiteral("application/dicom"), QStringLiteral("application/octet-stream")});
    connect(dialog, &QFileDialog::filesSelected, this, &DialogService::importFiles);
    dialog->open();
}

void DialogService::importFiles(const QStringList &paths) {
    for (const QString &path : paths) {
        if (isIgnoredFileName(QFileInfo(path).fileName()))
            continue;
        if (!m_importLoadingProgress) {
            showImportLoading();
            setProgress(0);
        }
        ++m_fileTotalNum;
        m_queue->enqueue(path);
    }
}

void DialogService::fileFinished(const QString &path, const QString &failure) {
    if (!failure.isEmpty())
        m_failures << QStringLiteral("%1: %2").arg(QFileInfo(path).fileName(), failure);
    ++m_fileLoadedNum;
    setProgress(importPercent(m_fileLoadedNum, m_fileTotalNum));
    if (m_fileLoadedNum != m_fileTotalNum)
        return;

    const int total = m_fileTotalNum;
    const QStringList failures = std::exchange(m_failures, {});
    AnalyticsService::shared().importDicomFilesDone(total);
    setProgress(std::nullopt);
    m_fileLoadedNum = 0;
    m_fileTotalNum = 0;
    DisplaySetService::shared().refreshData();
    hideImportLoading();
    if (!failures.isEmpty())
        routeAppError(AppError(QStringLiteral("importFailed"), AppError::Toast, failures.join(QLatin1Char('\n'))));
    emit importBatchFinished(total, failures);
}

void DialogService::setProgress(std::optional<int> progress) {
    if (progress == m_importLoadingProgress)
        return;
    m_importLoadingProgress = progress;
    if (auto *overlay = static_cast<ImportOverlay *>(m_pageLoader.data()); overlay && progress)
        overlay->setProgress(*progress);
    emit importLoadingProgressChanged(progress);
}

void DialogService::showImportLoading(const QString &) {
    hideImportLoading();
    if (m_overlayHost)
        m_pageLoader = new ImportOverlay(m_overlayHost);
}

void DialogService::hideImportLoading() {
    if (m_pageLoader)
        m_pageLoader->deleteLater();
    m_pageLoader = nullptr;
}

} // namespace tavorin
