#pragma once

#include "ui/kit/Toasts.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <QString>
#include <QStringList>

#include <optional>

namespace tavorin {

class ImportQueue;

// Opens the dialogs, shows the toasts and runs the file import with its progress overlay.
// One instance for the whole run, reached through shared(); UI thread only.
class DialogService : public QObject {
    Q_OBJECT

public:
    static DialogService &shared();

    // Runs once at start-up, in the fixed order of the service registry.
    QCoro::Task<> init();

    // Shows `text` in an error or success toast at the top centre of the overlay host (and in the
    // diagnostic log).
    void showErrorToast(const QString &text);
    void showSuccessToast(const QString &text);
    ToastStack *toasts() const { return m_toasts; }

    // The widget that overlays and dialogs cover (the root view's dialog layer).
    void setOverlayHost(QWidget *host);

    // Creates the file picker for `view`; it lives as long as the view.
    void useFileAdd(QWidget *view);
    // Opens the system's file dialog (several files, DICOM filter and all files); does nothing
    // while no picker exists. Cancelling it changes nothing.
    void showFilesSelectDialog();
    // What the picker does with the chosen files: starts a pipeline for each, except the
    // names it ignores.
    void importFiles(const QStringList &paths);

    void showImportLoading(const QString &title = {});
    void hideImportLoading();

    // Import progress 0..100, none while no import runs.
    std::optional<int> importLoadingProgress() const { return m_importLoadingProgress; }
    int fileTotalNum() const { return m_fileTotalNum; }
    int fileLoadedNum() const { return m_fileLoadedNum; }
    bool importOverlayShown() const { return m_pageLoader != nullptr; }
    QWidget *filePickerView() const { return m_picker; }

signals:
    void importLoadingProgressChanged(std::optional<int> progress);
    // A batch completed; `failures` lists "file: reason" for the files that were not stored.
    void importBatchFinished(int total, const QStringList &failures);

private:
    DialogService();
    void setProgress(std::optional<int> progress);
    void fileFinished(const QString &path, const QString &failure);

    std::optional<int> m_importLoadingProgress;
    int m_fileTotalNum = 0;
    int m_fileLoadedNum = 0;
    QStringList m_failures;
    QPointer<QWidget> m_pageLoader;
    QPointer<QWidget> m_overlayHost;
    QPointer<ToastStack> m_toasts;
    QPointer<QWidget> m_picker;
    ImportQueue *m_queue = nullptr;
};

} // namespace tavorin
