/*
 * Puts dialogs, toasts and the import overlay on top of one host widget and joins them to the work
 * behind them: file, folder and demo import, feedback, and PACS search and retrieval.
 * setOverlayHost() builds the widgets and wires their signals; without a host, toasts are only
 * logged and dialogs do not open. The remark and title questions are coroutines that wait on a
 * shared DialogAnswer, which the confirm and cancel handlers complete. Imports share one overlay
 * and one optional percentage, where no value means that no import is under way. The host can be
 * replaced while a coroutine waits, so widgets needed after an await are held by QPointer and
 * tested again.
 */
#include "ui/DialogService.h"

#include "ui/kit/Toasts.h"

#include "app/Async.h"
#include "app/ErrorRouting.h"
#include "app/Profile.h"
#include "i18n/Localisation.h"

#include <QCheckBox>
#include <QCoroSignal>
#include <QJsonDocument>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPlainTextEdit>
#include <QScopeGuard>
#include <QTimer>

#include <algorithm>

namespace tavorin {

// One pending answer of a dialog: a text (or none), or cancelled.
class DialogAnswer : public QObject {
    Q_OBJECT
public:
    // The state is stored before finished() is emitted, because wait() reads it once the signal
    // has resumed it.
    void succeed(std::optional<QString> text) {
        m_text = std::move(text);
        m_done = true;
        emit finished();
    }
    void cancel() {
        m_cancelled = true;
        m_done = true;
        emit finished();
    }
    // Takes the shared pointer by value, so the coroutine's frame keeps the answer alive after the
    // service has let go of it. An answer that is already there is returned without suspending:
    // its finished() has been emitted, and waiting for another would not end. A cancelled answer
    // becomes a thrown AppError, so the code after the caller's co_await does not run.
    static QCoro::Task<std::optional<QString>> wait(std::shared_ptr<DialogAnswer> answer) {
        if (!answer->m_done)
            co_await qCoro(answer.get(), &DialogAnswer::finished);
        if (answer->m_cancelled)
            throw AppError(QStringLiteral("dialogCancel"), AppError::None);
        co_return answer->m_text;
    }
signals:
    void finished();

private:
    std::optional<QString> m_text;
    bool m_done = false;
    bool m_cancelled = false;
};

} // namespace tavorin


#include "analytics/AnalyticsService.h"
#include "app/ErrorRouting.h"
#include "app/Errors.h"
#include "app/Log.h"
#include "displaysets/DisplaySetService.h"
#include "i18n/Localisation.h"
#include "store/DemoImport.h"
#include "store/FileImport.h"
#include "store/pacs/PacsRetrieval.h"
#include "ui/dialogs/ImportLoading.h"

#include <QClipboard>
#include <QCoroFuture>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QtConcurrent>

namespace tavorin {

DialogService &DialogService::shared() {
    static DialogService *instance = new DialogService;
    return *instance;
}

DialogService::DialogService() {
    m_queue = new ImportQueue(this);
    // Stored and failed files meet in fileFinished(), where an empty failure text is what marks a
    // stored one. A failure reported without a text would be counted as a success.
    connect(m_queue, &ImportQueue::fileStored, this, [this](const QString &path) { fileFinished(path, {}); });
    connect(m_queue, &ImportQueue::fileFailed, this, &DialogService::fileFinished);
    // Counted before the file's fileStored ends the batch; the queue logs each file by name.
    connect(m_queue, &ImportQueue::fileReplaced, this, [this] { ++m_replaced; });
}

QCoro::Task<> DialogService::init() { co_return; }

void DialogService::showErrorToast(const QString &text) {
    qCInfo(lcUi).noquote() << "error toast:" << text;
    if (!m_toasts)
        return;
    // One failure met by several views at once (the three MPR views share one volume) is shown
    // once; met again, the toast on screen stays its full time, so that the news of the later
    // failure is not gone a moment after it.
    const QList<Toast *> shown = m_toasts->toasts();
    // Only error toasts are compared, so a warning with the same words does not keep an error from
    // being shown.
    const auto same = std::find_if(shown.cbegin(), shown.cend(),
                                   [&](Toast *t) { return t->kind() == Toast::Kind::Error && t->text() == text; });
    if (same != shown.cend())
        (*same)->restart();
    else
        m_toasts->show(Toast::Kind::Error, text);
}

void DialogService::showWarningToast(const QString &text) {
    qCInfo(lcUi).noquote() << "warning toast:" << text;
    if (m_toasts)
        m_toasts->show(Toast::Kind::Warning, text);
}

void DialogService::showSuccessToast(const QString &text) {
    qCInfo(lcUi).noquote() << "success toast:" << text;
    if (m_toasts)
        m_toasts->show(Toast::Kind::Success, text);
}

// Ends in one of two ways: the user takes the undo, or `expire` runs when the toast closes without
// its action. Without a toast stack `expire` runs before this returns and the result is null,
// which callers have to allow for.
Toast *DialogService::showUndoToast(const QString &text, std::function<void()> undo, std::function<void()> expire) {
    qCInfo(lcUi).noquote() << "success toast with undo:" << text;
    if (!m_toasts) {
        expire(); // nowhere to offer the undo
        return nullptr;
    }
    Toast *toast = m_toasts->show(Toast::Kind::Success, text);
    toast->addAction(Localisation::shared().translate(QStringLiteral("common.undo")), std::move(undo));
    connect(toast, &Toast::closed, this, [expire = std::move(expire)](Toast *t) {
        if (!t->tookAction())
            expire();
    });
    return toast;
}

void DialogService::keepToastsBelow(QWidget *bar) {
    // Remembered even when there is no stack, since setOverlayHost() applies it to the one it
    // builds later.
    m_toastBar = bar;
    if (m_toasts)
        m_toasts->keepBelow(bar);
}

void DialogService::showFailureList(const QStringList &lines) {
    if (!m_failureList)
        return;
    m_failureList->setLines(lines);
    m_failureList->open();
}

// Can be called again with another host, or with null to take everything down. Deleting the old
// widgets also ends the connections made to them here, so a later call does not leave old handlers
// beside the new ones.
void DialogService::setOverlayHost(QWidget *host) {
    m_overlayHost = host;
    delete m_failureList;
    delete m_toasts;
    delete m_remark;
    delete m_title;
    delete m_help;
    delete m_closeQuestion;
    delete m_pacsServers;
    delete m_pacsSearch;
    m_toasts = host ? new ToastStack(host) : nullptr;
    if (!host)
        return;
    // A bar that belongs to an earlier host is passed over: isAncestorOf() holds only for a widget
    // inside this host and in the same window.
    if (m_toastBar && host->isAncestorOf(m_toastBar))
        m_toasts->keepBelow(m_toastBar);
    m_failureList = new FailureListDialog(host);
    connect(m_failureList, &BaseDialog::cancelled, m_failureList, &BaseDialog::close);
    connect(m_failureList, &BaseDialog::confirmed, m_failureList, [list = m_failureList] {
        QGuiApplication::clipboard()->setText(list->list()->toPlainText());
        list->close();
    });
    m_remark = new RemarkDialog(host);
    m_title = new TitleDialog(host);
    m_help = new HelpDialog(host);
    m_closeQuestion = new CloseQuestionDialog(host);
    m_pacsServers = new PacsServerDialog(host);
    m_pacsSearch = new PacsSearchDialog(host);
    connect(m_pacsServers, &PacsServerDialog::testRequested, this, [this](const PacsServer &s) { runForView(testPacs(s)); });
    connect(m_pacsServers, &PacsServerDialog::serversChanged, this, [this] { m_pacsSearch->reloadServers(); });
    // An empty study UID makes searchPacs() look for studies, a filled one for the series of that
    // study.
    connect(m_pacsSearch, &PacsSearchDialog::searchRequested, this, [this] { runForView(searchPacs({})); });
    connect(m_pacsSearch, &PacsSearchDialog::seriesRequested, this, [this](const QString &study) { runForView(searchPacs(study)); });
    connect(m_pacsSearch, &BaseDialog::confirmed, this, [this] {
        // Refused before the dialog closes, so that its checks are still there afterwards.
        if (refuseSecondRetrieve())
            return;
        const QList<RetrieveTarget> targets = m_pacsSearch->checkedTargets();
        if (targets.isEmpty()) {
            showWarningToast(t(QStringLiteral("pacs.nothingChecked")));
            return;
        }
        // The checked targets come from results already on screen, so they are fetched from the
        // server that gave those results, even if another one has been chosen in the dialog since.
        const std::optional<PacsServer> server = answeringPacs();
        if (!server)
            return;
        m_pacsSearch->close();
        runForView(retrievePacs(*server, targets));
    });
    // Remark and name: confirm gives the text, cancel fails; each clears the field.
    connect(m_remark, &BaseDialog::confirmed, this, [this] {
        m_remark->close();
        const QString text = m_remark->field()->toPlainText();
        m_remark->field()->clear();
        m_remark->setIcon(std::nullopt);
        // The slot is emptied before the answer completes, so a waiter that asks again straight
        // away stores its new answer in a free slot, and no answer is completed twice. An empty
        // text arrives as no value, which still differs from cancelling, where the waiter gets an
        // exception.
        if (auto answer = std::exchange(m_remarkAnswer, nullptr))
            answer->succeed(text.isEmpty() ? std::nullopt : std::optional<QString>(text));
    });
    connect(m_remark, &BaseDialog::cancelled, this, [this] {
        m_remark->close();
        m_remark->field()->clear();
        m_remark->setIcon(std::nullopt);
        if (auto answer = std::exchange(m_remarkAnswer, nullptr))
            answer->cancel();
    });
    connect(m_title, &BaseDialog::confirmed, this, [this] {
        m_title->close();
        const QString text = m_title->field()->text();
        m_title->field()->clear();
        if (auto answer = std::exchange(m_titleAnswer, nullptr))
            answer->succeed(text.isEmpty() ? std::nullopt : std::optional<QString>(text));
    });
    connect(m_title, &BaseDialog::cancelled, this, [this] {
        m_title->close();
        m_title->field()->clear();
        if (auto answer = std::exchange(m_titleAnswer, nullptr))
            answer->cancel();
    });
    // The analytics switch takes effect at once, whether the dialog is then confirmed or not.
    connect(m_help->analyticsSwitch(), &QCheckBox::toggled, this,
            [](bool on) { AnalyticsService::shared().setEnabled(on); });
    // For an incomplete form sendFeedback() throws and leaves the dialog open with what was typed;
    // once the form passes, it closes the dialog and clears the fields itself.
    connect(m_help, &BaseDialog::confirmed, this, guarded([this] { sendFeedback(); }));
    connect(m_help, &BaseDialog::cancelled, this, [this] {
        m_help->close();
        m_help->email()->clear();
        m_help->content()->clear();
    });
}

QCoro::Task<std::optional<QString>> DialogService::showRemarkDialog(std::optional<QString> icon) {
    // Only one remark question can be pending. A new one cancels the one before, whose caller then
    // gets the dialogCancel error instead of waiting for an answer that can no longer come.
    if (auto previous = std::exchange(m_remarkAnswer, nullptr))
        previous->cancel();
    auto answer = std::make_shared<DialogAnswer>();
    m_remarkAnswer = answer;
    if (m_remark) {
        m_remark->setIcon(icon);
        m_remark->open();
        m_remark->field()->setFocus();
    }
    QCoro::Task<std::optional<QString>> waiting = DialogAnswer::wait(answer);
    std::optional<QString> text = co_await waiting;
    co_return text;
}

QCoro::Task<std::optional<QString>> DialogService::showTitleDialog() {
    if (auto previous = std::exchange(m_titleAnswer, nullptr))
        previous->cancel();
    auto answer = std::make_shared<DialogAnswer>();
    m_titleAnswer = answer;
    if (m_title) {
        m_title->open();
        // The zero timer sets the focus once control is back in the event loop, after open() has
        // returned. The field is the context object, so the call is dropped if the field is
        // deleted first.
        QTimer::singleShot(0, m_title->field(), qOverload<>(&QWidget::setFocus));
    }
    QCoro::Task<std::optional<QString>> waiting = DialogAnswer::wait(answer);
    std::optional<QString> text = co_await waiting;
    co_return text;
}

// A dialog that does not exist counts as closed; an import overlay counts as an open dialog.
bool DialogService::anyDialogOpen() const {
    const auto open = [](const BaseDialog *d) { return d && d->isOpen(); };
    return open(m_remark) || open(m_title) || open(m_help) || open(m_closeQuestion) || open(m_pacsServers) ||
           open(m_pacsSearch) || importOverlayShown();
}

QCoro::Task<CloseAnswer> DialogService::showCloseQuestion() {
    // setOverlayHost() can delete the dialog while the question is waiting, hence the QPointer and
    // the second test before close(). With no dialog to ask, the answer is Stay.
    QPointer<CloseQuestionDialog> dialog = m_closeQuestion;
    if (!dialog)
        co_return CloseAnswer::Stay;
    dialog->open();
    const CloseAnswer answer = co_await qCoro(dialog.data(), &CloseQuestionDialog::answered);
    if (dialog)
        dialog->close();
    co_return answer;
}

void DialogService::showHelpDialog() {
    if (!m_help)
        return;
    // Set before opening, so that the switch shows the present setting. If this changes the box,
    // its toggled handler runs and writes the same value back.
    m_help->analyticsSwitch()->setChecked(AnalyticsService::shared().isEnabled());
    m_help->open();
    QTimer::singleShot(0, m_help->email(), qOverload<>(&QWidget::setFocus));
}

void DialogService::sendFeedback() {
    const QString email = m_help->email()->text();
    const QString content = m_help->content()->toPlainText();
    // Tests only that an @ and a dot are present, in any order: an address without a dot is
    // refused, one whose only dot stands before the @ passes. Both checks throw before the dialog
    // closes or a field is cleared, so the user can correct the form.
    if (email.isEmpty() || !email.contains(QLatin1Char('@')) || !email.contains(QLatin1Char('.')))
        throw AppError(QStringLiteral("helpNoEmail"), AppError::Toast);
    if (content.isEmpty())
        throw AppError(QStringLiteral("helpNoContent"), AppError::Toast);
    const QJsonObject record{{"distinctId", AnalyticsService::shared().getDistinctId()}, {"email", email}, {"content", content}};
    m_help->close();
    // The origin that serves the interface: a setting here, since nothing serves it.
    const QString base = Profile::shared().value(QStringLiteral("feedback/baseUrl"));
    if (base.isEmpty()) {
        // Only the length is logged, neither the text nor the address.
        qCInfo(lcUi) << "feedback not sent (no feedback/baseUrl set):" << content.size() << "characters";
    } else {
        static QNetworkAccessManager *network = new QNetworkAccessManager; // lives for the run
        QNetworkRequest request(QUrl(base + QStringLiteral("/api/feedback/createFeedback")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        request.setRawHeader("Accept", "application/json");
        QNetworkReply *reply = network->post(request, QJsonDocument(record).toJson(QJsonDocument::Compact));
        // The post outlives this call. A failure then has no caller left to catch it, so it is
        // wrapped as an exception and given to the handler for unhandled failures. The reply is
        // freed on either outcome.
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply] {
            if (reply->error() != QNetworkReply::NoError)
                handleUnhandledFailure(std::make_exception_ptr(Error(reply->errorString(), QStringLiteral("FeedbackError"))));
            reply->deleteLater();
        });
    }
    AnalyticsService::shared().createFeedback(record);
    m_help->email()->clear();
    m_help->content()->clear();
    showSuccessToast(Localisation::shared().translate(QStringLiteral("help.sendSuccess")));
}

// Names the widget whose window the file dialogs open over; until it is set, the two select
// methods return without opening anything.
void DialogService::useFileAdd(QWidget *view) { m_picker = view; }

namespace {

// A file dialog over the picker's window that deletes itself when it closes.
QFileDialog *newPickerDialog(QWidget *picker, const QString &name, QFileDialog::FileMode mode) {
    // The callers use open(), which returns at once, so the dialog cannot live on their stack.
    auto *dialog = new QFileDialog(picker->window(), QString(), QString());
    dialog->setObjectName(name);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(mode);
    return dialog;
}

} // namespace

void DialogService::showFilesSelectDialog() {
    if (!m_picker)
        return;
    QFileDialog *dialog = newPickerDialog(m_picker, QStringLiteral("filePicker"), QFileDialog::ExistingFiles);
    dialog->setMimeTypeFilters({QStringLiteral("application/dicom"), QStringLiteral("application/octet-stream")});
    // Files from a CD or a modality mostly have no extension: the DICOM filter would hide them.
    dialog->selectMimeTypeFilter(QStringLiteral("application/octet-stream"));
    connect(dialog, &QFileDialog::filesSelected, this, &DialogService::importFiles);
    dialog->open();
}

void DialogService::showFolderSelectDialog() {
    if (!m_picker)
        return;
    QFileDialog *dialog = newPickerDialog(m_picker, QStringLiteral("folderPicker"), QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString &folder) { detach(importFolder(folder)); });
    dialog->open();
}

// The path is taken by value because it is used again after the await, when a reference to the
// signal's argument could be gone.
QCoro::Task<> DialogService::importFolder(QString path) {
    // Tests for a value, not for its size: at 0 an import is already under way and its overlay is
    // kept.
    if (!m_importLoadingProgress) {
        showImportLoading();
        setProgress(0);
    }
    // A patient CD or a network share can take a while to walk.
    QFuture<QStringList> walking = QtConcurrent::run([path] { return collectImportFiles({path}); });
    // Other imports can start or end during the walk. If one has ended, it took the overlay down
    // and importFiles() puts it up again; if one is still going, m_fileTotalNum is above 0 and the
    // empty case below leaves the overlay to it.
    const QStringList files = co_await walking;
    if (files.isEmpty()) {
        if (m_fileTotalNum == 0) { // no other batch holds the overlay
            setProgress(std::nullopt);
            hideImportLoading();
        }
        showWarningToast(t(QStringLiteral("error.importFolderEmpty")).arg(QDir::toNativeSeparators(path)));
        co_return;
    }
    importFiles(files);
}

// Files added while a batch runs join it: with 3 of 10 done, 5 more make it 3 of 15, and the batch
// ends once, at 15. Ignored names are not counted, and a list with nothing else in it neither
// shows the overlay nor starts a batch.
void DialogService::importFiles(const QStringList &paths) {
    QStringList accepted;
    for (const QString &path : paths)
        if (!isIgnoredFileName(QFileInfo(path).fileName()))
            accepted << path;
    if (accepted.isEmpty())
        return;
    if (!m_importLoadingProgress) {
        showImportLoading();
        setProgress(0);
    }
    // The whole batch is counted before any file starts: a file can fail at once (while it is
    // being queued), and the batch must not end after it.
    m_fileTotalNum += int(accepted.size());
    for (const QString &path : accepted)
        m_queue->enqueue(path);
}

namespace {

// A toast names this many failed files at most; the log has every one.
constexpr qsizetype kFailuresNamed = 5;

// `notListed`: failures counted beyond the list.
QString importFailureDetail(const QStringList &failures, qsizetype notListed = 0) {
    // With 12 failures the first 5 are named and a last line reports 12 - 5 = 7 more; a
    // `notListed` of 20 would make that 27. With 5 or fewer and nothing unlisted, no such line is
    // added.
    QStringList lines = failures.mid(0, kFailuresNamed);
    if (const qsizetype more = failures.size() - lines.size() + notListed; more > 0)
        lines << t(QStringLiteral("error.importFailedMore")).arg(more);
    return lines.join(QLatin1Char('\n'));
}

} // namespace

void DialogService::fileFinished(const QString &path, const QString &failure) {
    if (!failure.isEmpty()) {
        qCWarning(lcUi).noquote() << "import failed:" << path << "-" << failure;
        // Each failure is kept twice: with the bare file name for the toast and the final signal,
        // and with the full path for the list behind the toast's button.
        m_failures << QStringLiteral("%1: %2").arg(QFileInfo(path).fileName(), failure);
        m_failedPaths << QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(path), failure);
    }
    // Failed files count as well; otherwise one bad file would keep the batch from reaching its
    // total and the overlay would stay up.
    ++m_fileLoadedNum;
    setProgress(importPercent(m_fileLoadedNum, m_fileTotalNum));
    if (m_fileLoadedNum != m_fileTotalNum)
        return;

    // The results are moved out and the counters go back to 0 before refreshData() and
    // importBatchFinished, so an import started from either begins a fresh batch.
    const int total = m_fileTotalNum;
    const QStringList failures = std::exchange(m_failures, {});
    const QStringList failedPaths = std::exchange(m_failedPaths, {});
    const int replaced = std::exchange(m_replaced, 0);
    AnalyticsService::shared().importDicomFilesDone(total);
    setProgress(std::nullopt);
    m_fileLoadedNum = 0;
    m_fileTotalNum = 0;
    DisplaySetService::shared().refreshData();
    hideImportLoading();
    if (!failures.isEmpty()) {
        qCWarning(lcUi).noquote() << QStringLiteral("import: %1 of %2 files failed").arg(failures.size()).arg(total);
        const AppError error(QStringLiteral("importFailed"), AppError::Toast, importFailureDetail(failures));
        // The loop below finds the toast again by its kind and text. The test of hasActions()
        // keeps a toast that already has the button, such as an equal one that was restarted, from
        // getting a second.
        routeAppError(error);
        // The toast names a few; its "Show all" opens every one, by its full path.
        if (m_toasts)
            for (Toast *toast : m_toasts->toasts())
                if (toast->kind() == Toast::Kind::Error && toast->text() == error.message() && !toast->hasActions())
                    toast->addAction(t(QStringLiteral("error.importFailedShowAll")),
                                     [this, failedPaths] { showFailureList(failedPaths); });
    }
    // The store keeps the file imported last; that it replaced other content is said, not refused.
    if (replaced > 0)
        showWarningToast(t(QStringLiteral("error.importReplaced")).arg(replaced));
    emit importBatchFinished(total, failures);
}

QCoro::Task<> DialogService::addDemoFiles() {
    showImportLoading();
    setProgress(0);
    // Holds a failure until the overlay and the progress are gone, so that both outcomes share one
    // clean-up and the error is reported last. An exception from fromSettings() takes the same way
    // as one from the import itself.
    std::exception_ptr failure;
    try {
        const std::unique_ptr<DemoStorageClient> client = DemoStorageClient::fromSettings();
        QCoro::Task<DemoImportResult> importing =
            importDemoObjects(*client, [this](int percent) { setProgress(percent); });
        const DemoImportResult result = co_await importing;
        qCInfo(lcUi).noquote() << QStringLiteral("demo import: %1 listed, %2 downloaded, %3 already stored")
                                      .arg(result.listed)
                                      .arg(result.downloaded)
                                      .arg(result.skipped);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        DisplaySetService::shared().refreshData();
    hideImportLoading();
    setProgress(std::nullopt);
    if (failure)
        handleApplicationError(failure);
}

void DialogService::showPacsServerDialog() {
    if (!m_pacsServers)
        return;
    m_pacsServers->reload(m_pacsSearch ? m_pacsSearch->serverName() : QString());
    m_pacsServers->open();
}

void DialogService::showPacsSearchDialog() {
    if (!m_pacsSearch)
        return;
    // Reloaded first, so that the test of the name below goes by the present servers.
    m_pacsSearch->reloadServers();
    if (m_pacsSearch->serverName().isEmpty()) {
        showPacsServerDialog(); // nothing to search yet
        return;
    }
    m_pacsSearch->open();
    QTimer::singleShot(0, m_pacsSearch->patientNameField(), qOverload<>(&QWidget::setFocus));
}

std::optional<PacsServer> DialogService::chosenPacs() {
    // This is the server chosen now, for a new study search; answeringPacs() gives the one that
    // answered an earlier search. A name that is not found ends in the warning and an empty
    // result.
    std::optional<PacsServer> server = m_pacsSearch ? PacsServers::find(m_pacsSearch->serverName()) : std::nullopt;
    if (!server)
        showWarningToast(t(QStringLiteral("pacs.noServer")));
    return server;
}

std::optional<PacsServer> DialogService::answeringPacs() {
    std::optional<PacsServer> server = m_pacsSearch ? m_pacsSearch->answeredBy() : std::nullopt;
    if (!server)
        showWarningToast(t(QStringLiteral("pacs.searchAgain")));
    return server;
}

// True means refused, with the warning already shown. m_retrievingFrom holds a value only while a
// retrieval runs.
bool DialogService::refuseSecondRetrieve() {
    if (!m_retrievingFrom)
        return false;
    showWarningToast(t(QStringLiteral("pacs.retrieveRunning")).arg(*m_retrievingFrom));
    return true;
}

QCoro::Task<> DialogService::testPacs(PacsServer server) {
    // The button can go with its dialog while the server is being asked, so it is tested again
    // before its loading state is taken back. An Error is caught in between and does not skip that
    // step.
    QPointer<Button> button = m_pacsServers ? m_pacsServers->testButton() : nullptr;
    if (button)
        button->setLoading(true);
    try {
        QCoro::Task<> echoing = echoPacs(server);
        co_await echoing;
        showSuccessToast(t(QStringLiteral("pacs.answers")).arg(server.name));
    } catch (const Error &e) {
        showErrorToast(e.message());
    }
    if (button)
        button->setLoading(false);
}

QCoro::Task<> DialogService::searchPacs(QString studyInstanceUid) {
    QPointer<PacsSearchDialog> dialog = m_pacsSearch;
    const bool series = !studyInstanceUid.isEmpty();
    std::optional<PacsServer> server;
    PacsQuery query;
    query.level = PacsQuery::Level::Series;
    query.studyInstanceUid = studyInstanceUid;
    // The query prepared above is for series; a study search replaces it whole with what the
    // dialog gives. An Error thrown here is shown and then ends the search in the same way as a
    // missing server.
    try {
        // A study row's series come from the server that answered the row.
        server = !dialog ? std::nullopt : series ? answeringPacs() : chosenPacs();
        if (server && !series)
            query = dialog->query();
    } catch (const Error &e) {
        showErrorToast(e.message());
        server.reset();
    }
    // Without a dialog there is no server either, so `dialog` can be used unchecked from here to
    // the await. The finished signal goes out on this path too, so that a listener also hears of a
    // search that never started.
    if (!server) {
        emit pacsSearchFinished();
        co_return;
    }
    // A study search starts under a new number, while a series lookup uses the number of the
    // search in progress or last made. Results are handed over with it, so that answers to an
    // overtaken search can be told from present ones.
    const int search = series ? dialog->currentSearch() : dialog->startSearch(*server);
    try {
        QCoro::Task<QList<PacsMatch>> finding = findOnPacs(*server, query);
        const QList<PacsMatch> matches = co_await finding;
        if (dialog && series)
            dialog->setSeries(search, studyInstanceUid, matches);
        else if (dialog)
            dialog->setStudies(search, matches);
    } catch (const Error &e) {
        // A search cancelled or overtaken has nothing more to say.
        if (dialog && dialog->isCurrent(search))
            showErrorToast(e.message());
    }
    // Belongs to startSearch(), which a series lookup does not call, so a lookup must not end the
    // search either.
    if (dialog && !series)
        dialog->finishSearch(search);
    emit pacsSearchFinished();
}

QCoro::Task<> DialogService::retrievePacs(PacsServer server, QList<RetrieveTarget> targets) {
    // One at a time: a second would share the overlay, its progress and its Cancel with the first.
    if (refuseSecondRetrieve())
        co_return;
    // Stays set until the guard below clears it on any way out, exceptions included; left behind,
    // it would make refuseSecondRetrieve() turn down each later retrieval.
    m_retrievingFrom = server.name;
    const auto done = qScopeGuard([this] { m_retrievingFrom.reset(); });
    // Lives in the coroutine's frame, so it is there throughout the await, and its connections are
    // cut when it is destroyed: a later click on Cancel reaches nothing.
    PacsRetrieval retrieval;
    showImportLoading();
    setProgress(0);
    // Null when there is no host to carry an overlay; the retrieval then runs without a way to
    // cancel it from the overlay.
    if (auto *overlay = qobject_cast<ImportLoadingOverlay *>(m_pageLoader.data())) {
        overlay->offerCancel();
        connect(overlay, &ImportLoadingOverlay::cancelRequested, &retrieval, &PacsRetrieval::cancel);
    }
    connect(&retrieval, &PacsRetrieval::progress, this, [this](qint64 handled, qint64 expected) {
        // Until a total is known there is nothing to take a percentage of, so the last one stays.
        if (expected > 0)
            setProgress(importPercent(handled, expected));
    });
    QCoro::Task<RetrieveResult> retrieving = retrieveFromPacs(server, targets, &retrieval);
    const RetrieveResult r = co_await retrieving;
    // Goes by what was stored and not by success: objects stored before a cancel or an error have
    // to appear as well.
    if (r.stored > 0)
        DisplaySetService::shared().refreshData();
    setProgress(std::nullopt);
    hideImportLoading();
    qCInfo(lcUi).noquote() << QStringLiteral("PACS retrieve from %1: %2 received, %3 stored, %4 failed%5")
                                  .arg(server.describe())
                                  .arg(r.received)
                                  .arg(r.stored)
                                  .arg(r.failed)
                                  .arg(r.cancelled ? QStringLiteral(", cancelled") : QString());
    // A cancel is reported as a plain warning only when nothing else went wrong. Cancelled with 2
    // objects failed, for example, takes the last branch, which also gives the error and the
    // failures.
    if (r.ok()) {
        showSuccessToast(t(QStringLiteral("pacs.retrieved")).arg(r.stored).arg(server.name));
    } else if (r.cancelled && r.error.isEmpty() && r.failed == 0) {
        showWarningToast(t(QStringLiteral("pacs.retrieveCancelled")).arg(server.name).arg(r.stored));
    } else {
        QStringList lines{t(QStringLiteral("pacs.retrievePartly")).arg(server.name).arg(r.stored).arg(r.failed)};
        if (!r.error.isEmpty())
            lines << r.error;
        // With 8 failures in the list and 4 beyond it, the toast names 5 and counts 8 - 5 + 4 = 7
        // more.
        if (!r.failures.isEmpty())
            lines << importFailureDetail(r.failures, r.failuresNotListed);
        showErrorToast(lines.join(QLatin1Char('\n')));
    }
    // m_retrievingFrom is still set while this is emitted, so a directly connected slot that
    // starts another retrieval is refused.
    emit pacsRetrieveFinished(r.stored, r.failed);
}

void DialogService::setProgress(std::optional<int> progress) {
    // Two empty values compare equal, and 0 differs from empty. Many small steps that come to the
    // same percentage therefore emit one signal.
    if (progress == m_importLoadingProgress)
        return;
    m_importLoadingProgress = progress;
    // None comes just before the overlay goes: it keeps its last value meanwhile.
    if (auto *overlay = qobject_cast<ImportLoadingOverlay *>(m_pageLoader.data()); overlay && progress)
        overlay->content()->setProgress(progress);
    emit importLoadingProgressChanged(progress);
}

void DialogService::showImportLoading(const QString &) {
    // Removes an overlay that is still up, so that there is one at most. Without a host none is
    // made, and importLoadingProgressChanged still reports the progress.
    hideImportLoading();
    if (m_overlayHost)
        m_pageLoader = new ImportLoadingOverlay(m_overlayHost);
}

void DialogService::hideImportLoading() {
    // Deletion waits for the event loop, so a handler of the overlay's own signals that is still
    // running can finish. The pointer is cleared at once, so setProgress() no longer reaches an
    // overlay on its way out.
    if (m_pageLoader)
        m_pageLoader->deleteLater();
    m_pageLoader = nullptr;
}

} // namespace tavorin

#include "DialogService.moc"
