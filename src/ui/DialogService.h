#pragma once

#include "ui/dialogs/Dialogs.h"
#include "ui/dialogs/PacsDialogs.h"
#include "ui/kit/Toasts.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace tavorin {

class ImportQueue;
struct RetrieveResult;

// Opens the dialogs, shows the toasts and runs the file import with its progress overlay.
// One instance for the whole run, reached through shared(); UI thread only.
class DialogService : public QObject {
    Q_OBJECT

public:
    static DialogService &shared();

    // Runs once at start-up, in the fixed order of the service registry.
    QCoro::Task<> init();

    // Shows `text` in an error or success toast at the top centre of the overlay host (and in the
    // diagnostic log). An error toast of the same text already on screen is not shown again: its
    // count starts again.
    void showErrorToast(const QString &text);
    void showSuccessToast(const QString &text);
    // The same in amber: something to know that stopped nothing.
    void showWarningToast(const QString &text);
    // A success toast with an "Undo" button: `undo` runs when it is pressed, `expire` when the
    // toast closes any other way (its time runs out, a click, its close button).
    // The toast, or none when there is no overlay host (then `expire` has run already).
    Toast *showUndoToast(const QString &text, std::function<void()> undo, std::function<void()> expire);
    ToastStack *toasts() const { return m_toasts; }
    // The toasts stand below `bar` (the toolbar) while it shows.
    void keepToastsBelow(QWidget *bar);
    // Opens the list of every file of the last batch that failed (the toast names a few; its
    // "Show all" opens this), copyable.
    void showFailureList(const QStringList &lines);
    FailureListDialog *failureListDialog() const { return m_failureList; }

    // Asks for a remark (icon: the tool's). Gives the text (none when nothing was typed) or fails
    // with AppError "dialogCancel" (action "none"). Opening it again cancels the pending request,
    // so every opening ends in exactly one answer.
    QCoro::Task<std::optional<QString>> showRemarkDialog(std::optional<QString> icon = std::nullopt);
    // Asks for a name, the same way.
    QCoro::Task<std::optional<QString>> showTitleDialog();
    // Asks whether to save the measurements before the window closes. Without an overlay host
    // there is nobody to ask: the answer is Stay, so nothing is lost unasked.
    QCoro::Task<CloseAnswer> showCloseQuestion();
    // Opens the help dialog; its feedback goes to the settings' "feedback/baseUrl" (logged when
    // none is set, without the address or text). Its switch turns usage analytics on and off.
    void showHelpDialog();
    RemarkDialog *remarkDialog() const { return m_remark; }
    TitleDialog *titleDialog() const { return m_title; }
    HelpDialog *helpDialog() const { return m_help; }
    CloseQuestionDialog *closeQuestion() const { return m_closeQuestion; }
    // Whether a dialog or the import overlay is up (they take the keyboard).
    bool anyDialogOpen() const;

    // The widget that overlays and dialogs cover (the root view's dialog layer).
    void setOverlayHost(QWidget *host);

    // Creates the file picker for `view`; it lives as long as the view.
    void useFileAdd(QWidget *view);
    // Opens the system's file dialog (several files; all files shown at first, since DICOM files
    // often have no extension, and a DICOM filter); does nothing while no picker exists.
    // Cancelling it changes nothing.
    void showFilesSelectDialog();
    // Opens the system's folder dialog, the same way; the chosen folder goes to importFolder().
    void showFolderSelectDialog();
    // What the picker does with the chosen files: starts a pipeline for each, except the
    // names it ignores.
    void importFiles(const QStringList &paths);
    // Imports every file under the folder at any depth as one batch of importFiles(), walked off
    // the UI thread behind the import overlay. A folder without files is a warning toast naming it.
    QCoro::Task<> importFolder(QString path);

    // Imports the demo data set behind the import overlay and rebuilds the tree; finishes when
    // the import has ended. The bucket comes from the settings of the moment. A failure goes to the application error handler (logged, no toast)
    // and keeps what was stored before it.
    QCoro::Task<> addDemoFiles();

    // The PACS dialogs. Test, search and series rows run their requests at once; a failure is an
    // error toast with the server and the reason. Series rows and Retrieve go to the server that
    // answered the search. Retrieve closes the search dialog and runs retrievePacs().
    void showPacsServerDialog();
    void showPacsSearchDialog();
    PacsServerDialog *pacsServerDialog() const { return m_pacsServers; }
    PacsSearchDialog *pacsSearchDialog() const { return m_pacsSearch; }
    // Retrieves behind the import overlay, with its progress and a Cancel button, then rebuilds
    // the tree as a file import does. What arrived stays stored whatever happened; a failure, a
    // partly failed retrieve or a cancel is a toast naming the server. While one runs, another
    // is refused with a toast (and the search dialog stays open with its checks).
    QCoro::Task<> retrievePacs(PacsServer server, QList<RetrieveTarget> targets);

    void showImportLoading(const QString &title = {});
    void hideImportLoading();

    // Import progress 0..100, none while no import runs.
    std::optional<int> importLoadingProgress() const { return m_importLoadingProgress; }
    int fileTotalNum() const { return m_fileTotalNum; }
    int fileLoadedNum() const { return m_fileLoadedNum; }
    bool importOverlayShown() const { return m_pageLoader != nullptr; }
    QWidget *importOverlay() const { return m_pageLoader; }
    QWidget *filePickerView() const { return m_picker; }

signals:
    void importLoadingProgressChanged(std::optional<int> progress);
    // A batch completed; `failures` lists "file: reason" for the files that were not stored.
    void importBatchFinished(int total, const QStringList &failures);
    // A PACS search or series listing has filled the search dialog (or failed), a retrieve ended.
    void pacsSearchFinished();
    void pacsRetrieveFinished(qint64 stored, qint64 failed);

private:
    DialogService();
    void setProgress(std::optional<int> progress);
    void fileFinished(const QString &path, const QString &failure);

    std::optional<int> m_importLoadingProgress;
    int m_fileTotalNum = 0;
    int m_fileLoadedNum = 0;
    QStringList m_failures;
    QStringList m_failedPaths; // m_failures' lines by full path: a disc repeats names across folders
    int m_replaced = 0; // files of the batch that replaced other content of their SOP Instance UID
    QPointer<QWidget> m_pageLoader;
    QPointer<QWidget> m_overlayHost;
    QPointer<ToastStack> m_toasts;
    QPointer<RemarkDialog> m_remark;
    QPointer<TitleDialog> m_title;
    QPointer<HelpDialog> m_help;
    QPointer<CloseQuestionDialog> m_closeQuestion;
    QPointer<FailureListDialog> m_failureList;
    QPointer<QWidget> m_toastBar;
    std::shared_ptr<class DialogAnswer> m_remarkAnswer;
    std::shared_ptr<class DialogAnswer> m_titleAnswer;
    void sendFeedback();
    QCoro::Task<> testPacs(PacsServer server);
    QCoro::Task<> searchPacs(QString studyInstanceUid);
    std::optional<PacsServer> chosenPacs();
    std::optional<PacsServer> answeringPacs();
    // A toast and true while a retrieve runs.
    bool refuseSecondRetrieve();
    std::optional<QString> m_retrievingFrom; // the server of the retrieve under way
    QPointer<PacsServerDialog> m_pacsServers;
    QPointer<PacsSearchDialog> m_pacsSearch;
    QPointer<QWidget> m_picker;
    ImportQueue *m_queue = nullptr;
};

} // namespace tavorin
