// The PACS dialogs against a real Orthanc on loopback: a server set up in the dialog, a search,
// a retrieve into the tree, and a wrong password named in a toast. What Orthanc cannot be made
// to do on cue (hold an answer, cut a transfer half-way, send a broken file) comes from a
// scripted DICOMweb peer on loopback.
#include "app/Profile.h"
#include "displaysets/DisplaySetService.h"
#include "i18n/Localisation.h"
#include "store/DicomStore.h"
#include "store/pacs/PacsServer.h"
#include "support/DicomFixture.h"
#include "support/TestSupport.h"
#include "ui/DialogService.h"
#include "ui/dialogs/ImportLoading.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

using namespace tavorin;
using namespace tavorin::test;

namespace {

// The same two values go to the Orthanc helper as its login and into the dialog as the user's
// input, so a search succeeds only while both sides share them.
const QString kUser = QStringLiteral("alice");
// LogCapture is searched for this text, so it has to be a string that no ordinary log line would
// contain.
const QString kPassword = QStringLiteral("pw-right-7f3a");

// The DICOMweb root at a loopback port.
QUrl loopbackUrl(int port) { return QUrl(QStringLiteral("http://127.0.0.1:%1/dicom-web").arg(port)); }

// A DICOMweb peer on loopback that answers only as the test says: each request head goes to
// `respond` (when set) with its socket. Without `respond` it accepts and never answers.
class ScriptedPeer : public QObject {
public:
    // Wires each accepted connection to read(). The peer itself is the context of both
    // connections, so the lambdas holding `this` are cut off when it is destroyed.
    ScriptedPeer() {
        // Without a port argument the system picks a free one, which url() then reads back from
        // the server.
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal may stand for several waiting connections, hence the loop
            // until nextPendingConnection() returns null.
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        });
    }
    QUrl url() const { return loopbackUrl(m_server.serverPort()); }

    struct Request {
        // Becomes null when the socket is deleted. A test may hold a request for a long time, and
        // whoever answers it late needs the connection to be still there.
        QPointer<QTcpSocket> socket;
        // Starts with the request line and lacks the closing blank line, so a responder can tell
        // requests apart by prefix.
        QByteArray head;
    };
    // In order of arrival over all connections. A test that reads requests[0] clears the list
    // first, so that the entry belongs to its current round.
    QList<Request> requests;
    // Called after the request has been appended. It is looked up anew for each head, so a test
    // can replace it between two requests on the same peer.
    std::function<void(QTcpSocket *, const QByteArray &head)> respond;

private:
    // Collects bytes per connection until a head is complete. TCP may deliver "GET /x HT" now and
    // the rest later, and the first piece then waits in the buffer without a call to `respond`.
    // Requests must come without a body, because whatever follows the blank line is read as the
    // start of the next head.
    void read(QTcpSocket *socket) {
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        // One chunk may hold several heads. Each round takes the bytes before the first blank line
        // and drops those plus the four bytes of the delimiter, so the next head starts at index
        // 0.
        for (qsizetype end; (end = buffer.indexOf("\r\n\r\n")) >= 0;) {
            const QByteArray head = buffer.left(end);
            buffer.remove(0, end + 4);
            requests.append({socket, head});
            if (respond)
                respond(socket, head);
        }
    }
    QTcpServer m_server;
    // Keyed by socket so that half-received heads of parallel connections do not mix.
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

// An HTTP 200 answer of which only the first `sent` bytes of the body go out (all when -1).
void answer(QTcpSocket *socket, const QByteArray &type, const QByteArray &body, qsizetype sent = -1) {
    // Content-Length states the size of the whole body even when less is sent. With a body of 1000
    // bytes and `sent` 500, the client still expects 500 more: it waits while the connection is
    // open and sees a broken transfer once it closes. With `sent` 0 it gets the header alone.
    socket->write("HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + QByteArray::number(body.size()) +
                  "\r\n\r\n" + (sent < 0 ? body : body.left(sent)));
}

// A study search's answer: one study row.
QByteArray studyRow(const QByteArray &studyUid, int instances) {
    // DICOM JSON with the Study Instance UID, the patient's name and the number of instances in
    // the study. The count goes in as a bare number, the UID between the quotes that end and start
    // the raw strings. The name is what tells this row from one of the real Orthanc.
    return R"([{"0020000D":{"vr":"UI","Value":[")" + studyUid +
           R"("]},"00100010":{"vr":"PN","Value":[{"Alphabetic":"SCRIPTED^PEER"}]},"00201208":{"vr":"IS","Value":[)" +
           QByteArray::number(instances) + "]}}]";
}

// The parts of a multipart/related answer, each a whole file.
QByteArray part(const QByteArray &file) { return "--tvb\r\nContent-Type: application/dicom\r\n\r\n" + file + "\r\n"; }
// The boundary has to match the delimiters written by part() and kLastDelimiter, or the client
// finds no parts in the body.
const QByteArray kMultipartType = R"(multipart/related; type="application/dicom"; boundary=tvb)";
// Goes after the last part, whose own trailing line break puts this delimiter at the start of a
// line.
const QByteArray kLastDelimiter = "--tvb--\r\n";

// The peer answers every study search with study 1.2.3 of `parts.size()` files, and the
// retrieve of that study with the parts, of which only `sent` bytes go out; then `cut` closes
// the connection, otherwise the peer waits.
void serveStudy(ScriptedPeer &peer, const QList<QByteArray> &parts, qsizetype sent = -1, bool cut = false) {
    // The parts are captured by value, so the peer can go on answering after the caller's list has
    // gone. A request that matches neither prefix is recorded in `requests` but gets no answer.
    peer.respond = [parts, sent, cut](QTcpSocket *socket, const QByteArray &head) {
        if (head.startsWith("GET /dicom-web/studies?")) {
            // The announced number of instances is the number of parts, also when the retrieve
            // will deliver fewer whole files.
            answer(socket, "application/dicom+json", studyRow("1.2.3", int(parts.size())));
        } else if (head.startsWith("GET /dicom-web/studies/1.2.3 ")) {
            // `sent` counts bytes of the joined body, part headers included. The size of part 0
            // plus half the size of part 1 therefore ends inside the second file. The space that
            // ends the prefix above keeps out longer paths such as /studies/1.2.3/series.
            answer(socket, kMultipartType, parts.join() + kLastDelimiter, sent);
            // disconnectFromHost() first lets the bytes already written go out, so the client gets
            // exactly the `sent` bytes before the connection ends.
            if (cut)
                socket->disconnectFromHost();
        }
    };
}

// Two small CT files of study 1.2.3 in series `seriesUid`, as parts.
QList<QByteArray> twoParts(const QByteArray &seriesUid) {
    // The series UID is the caller's, so two calls with different UIDs give files that end up as
    // two series in the tree.
    QList<QByteArray> parts;
    for (const QByteArray &file : axialSeries(seriesUid, "1.2.3.9", spaced(2, 0, 2)))
        parts << part(file);
    return parts;
}

// A loopback port that nothing listens on.
int closedPort() {
    // The system assigns a free port, which is read while the probe still listens. The probe's
    // destructor then closes it, so a later connection there is refused.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

// Leaves every other field at its default. Callers that need a user, password or token set it on
// the result before saving.
PacsServer webServer(const QString &name, const QUrl &url) {
    PacsServer s;
    s.name = name;
    s.baseUrl = url;
    return s;
}

// One Orthanc for the file's tests, holding one study of three CT images, with basic
// authentication.
class PacsDialogTest : public ::testing::Test {
protected:
    // Runs once before the first test. It writes the images into an upload folder, starts the
    // helper script on them and reads the two ports from the first line the script prints. If that
    // fails, httpPort stays 0 and SetUp skips the tests.
    static void SetUpTestSuite() {
        work = new QTemporaryDir;
        QDir(work->path()).mkdir(QStringLiteral("upload"));
        int i = 0;
        for (const QByteArray &file : axialSeries("1.2.3.4", "1.2.3.9", spaced(3, 0, 2))) {
            QFile out(work->filePath(QStringLiteral("upload/%1.dcm").arg(i++)));
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(file);
        }
        orthanc = new QProcess;
        // The script's error output goes straight to the test's own, which leaves standard output
        // to the line with the ports.
        orthanc->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        orthanc->start(QStringLiteral("/usr/bin/python3"),
                       {QStringLiteral(TAVORIN_ORTHANC_SERVE), work->path(), kUser, kPassword, work->filePath(QStringLiteral("upload"))});
        // Ends on a printed line or on the end of the process, so a helper that cannot run does
        // not cost the full 30 seconds. The result needs no check: without a line the JSON object
        // is empty and both ports become 0.
        waitUntil([] { return orthanc->canReadLine() || orthanc->state() == QProcess::NotRunning; }, 30000);
        const QJsonObject ports = QJsonDocument::fromJson(orthanc->readLine()).object();
        httpPort = ports.value(QStringLiteral("http")).toInt();
        dicomPort = ports.value(QStringLiteral("dicom")).toInt();
    }
    static void TearDownTestSuite() {
        // The closed input is the one sign given to the script that it should end. If it is still
        // running after the 15 seconds, deleting the QProcess kills it. The work folder goes last
        // because the script was started on it.
        orthanc->closeWriteChannel();
        orthanc->waitForFinished(15000);
        delete orthanc;
        delete work;
    }

    void SetUp() override {
        // Port 0 means that no ports were read. The skip comes before the store and the window are
        // touched.
        if (httpPort == 0)
            GTEST_SKIP() << "no test Orthanc (exit code " << orthanc->exitCode() << ")";
        blockOn(DicomStore::shared().init());
        host.resize(1200, 900);
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
        // Set after the window is exposed, so the dialogs and toasts appear over a window that is
        // really on screen.
        DialogService::shared().setOverlayHost(&host);
    }
    // `host` is a member of the fixture and is destroyed soon after this, while DialogService is
    // shared by all tests, so the pointer has to be taken back here.
    void TearDown() override { DialogService::shared().setOverlayHost(nullptr); }

    static QUrl orthancUrl() { return loopbackUrl(httpPort); }

    // Fills and saves the server dialog as a user would.
    static void addServer(const QString &password) {
        // Returns with the server saved and the dialog closed. Saving does not try the password,
        // so a wrong one gets through here as well and shows up at the first search.
        auto &dialogs = DialogService::shared();
        dialogs.showPacsServerDialog();
        PacsServerDialog *d = dialogs.pacsServerDialog();
        ASSERT_TRUE(d->isOpen());
        // The dialog object is shared and may still show another server, so the form is set back
        // to a new entry before it is filled.
        d->chooser()->setCurrentIndex(0);
        d->reload();
        d->nameField()->setText(QStringLiteral("local"));
        d->urlField()->setText(orthancUrl().toString());
        // Index 1 is the choice that goes with the user and password fields filled next.
        d->authBox()->setCurrentIndex(1);
        d->userField()->setText(kUser);
        // Key events rather than setText(), since QLineEdit emits textEdited only for input by the
        // user.
        QTest::keyClicks(d->passwordField(), password);
        d->confirmButton()->click();
        ASSERT_FALSE(d->isOpen()) << d->problem()->text().toStdString();
    }
    static QStringList toastTexts() {
        QStringList texts;
        for (Toast *toast : DialogService::shared().toasts()->toasts())
            texts << toast->text();
        return texts;
    }
    static bool anyToast(const std::function<bool(const QString &)> &holds) {
        // Held in a local so that both iterators come from the same list, as each call of
        // toastTexts() builds a new one.
        const QStringList texts = toastTexts();
        return std::any_of(texts.cbegin(), texts.cend(), holds);
    }
    static bool anyToastContains(const QString &text) {
        return anyToast([&](const QString &t) { return t.contains(text); });
    }
    // Opens the search dialog, chooses `server` and searches.
    static PacsSearchDialog *searchOn(const QString &server) {
        // Returns as soon as the search has been started. The answer arrives through the event
        // loop, so the caller creates its signal spy first and waits on that.
        auto &dialogs = DialogService::shared();
        dialogs.showPacsSearchDialog();
        PacsSearchDialog *search = dialogs.pacsSearchDialog();
        // Looks the server up by the name stored as item data, not by the label shown. An unknown
        // name gives -1, which leaves no server chosen.
        search->serverBox()->setCurrentIndex(search->serverBox()->findData(server));
        search->searchButton()->click();
        return search;
    }
    // Saves `peer` as "scripted", searches it, checks the one study it answers with and presses
    // Retrieve.
    static void retrieveTheStudyOf(const ScriptedPeer &peer) {
        // Saving again under this name replaces the entry, which lets a test use a new peer on
        // another port in each round. A fatal assertion in here leaves just this helper, so
        // callers wrap the call in ASSERT_NO_FATAL_FAILURE. The spy for the retrieve has to exist
        // before the call.
        PacsServers::save(webServer(QStringLiteral("scripted"), peer.url()));
        QSignalSpy searched(&DialogService::shared(), &DialogService::pacsSearchFinished);
        PacsSearchDialog *search = searchOn(QStringLiteral("scripted"));
        ASSERT_TRUE(waitUntil([&] { return searched.size() == 1; }, 15000));
        ASSERT_EQ(search->results()->topLevelItemCount(), 1);
        // The study row is checked without being expanded, so the whole study is requested at
        // once, which is the path serveStudy() answers.
        search->results()->topLevelItem(0)->setCheckState(0, Qt::Checked);
        search->confirmButton()->click();
    }
    // One entry for each display set: {1} is a single series with one image, {1, 1} two series
    // with one image each. Comparing the whole list therefore also catches a series too many.
    static QList<int> imageCounts() {
        QList<int> counts;
        for (const SeriesPtr &s : DisplaySetService::shared().allSeriesDisplaySets())
            counts << s->imageCount();
        return counts;
    }
    // Looks for files and folders alike whose name starts with "pacs-" in the profile folder,
    // where a retrieve would leave its unfinished downloads.
    static bool noTemporaryFiles() {
        const QDir profile(Profile::shared().dir());
        return profile.entryList({QStringLiteral("pacs-*")}, QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty();
    }

    static inline QTemporaryDir *work = nullptr;
    static inline QProcess *orthanc = nullptr;
    // Both ports stay 0 until the helper has reported them, and 0 is what SetUp takes as "no
    // server".
    static inline int httpPort = 0;
    static inline int dicomPort = 0;
    QWidget host;
};

// Walks the whole path of a user in one go: save, test, search, expand, check a series, retrieve.
// The `searched` spy counts on through the steps, so each wait names the next total instead of a
// fresh 1.
TEST_F(PacsDialogTest, a_server_added_in_the_dialog_is_searched_and_a_study_retrieved_into_the_tree) {
    // Starts before the password is entered, so the check at the end covers saving, testing,
    // searching and retrieving.
    LogCapture log;
    addServer(kPassword);
    const std::optional<PacsServer> saved = PacsServers::find(QStringLiteral("local"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->password, kPassword);
    // Shown again, the password field is empty and the stored one is kept.
    auto &dialogs = DialogService::shared();
    dialogs.showPacsServerDialog();
    PacsServerDialog *servers = dialogs.pacsServerDialog();
    EXPECT_EQ(servers->chooser()->currentData().toString(), QStringLiteral("local"));
    EXPECT_TRUE(servers->passwordField()->text().isEmpty());
    // server() fills in the stored password although the field is empty, which is what lets Test
    // work without typing it again.
    EXPECT_EQ(servers->server().password, kPassword);
    servers->testButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !toastTexts().isEmpty(); }, 15000));
    EXPECT_TRUE(toastTexts().last().contains(QStringLiteral("local"))) << toastTexts().last().toStdString();
    servers->cancelButton()->click();

    dialogs.showPacsSearchDialog();
    PacsSearchDialog *search = dialogs.pacsSearchDialog();
    ASSERT_TRUE(search->isOpen());
    QSignalSpy searched(&dialogs, &DialogService::pacsSearchFinished);
    search->modalityField()->setText(QStringLiteral("MR"));
    search->searchButton()->click();
    ASSERT_TRUE(waitUntil([&] { return searched.size() == 1; }, 15000));
    EXPECT_EQ(search->results()->topLevelItemCount(), 0); // nothing of that modality
    // Typed in lower case on purpose of the check: the images are CT, and the search has to find
    // them all the same.
    search->modalityField()->setText(QStringLiteral("ct"));
    search->searchButton()->click();
    ASSERT_TRUE(waitUntil([&] { return searched.size() == 2; }, 15000));
    ASSERT_EQ(search->results()->topLevelItemCount(), 1);
    QTreeWidgetItem *study = search->results()->topLevelItem(0);
    // Columns 5 and 6 hold the numbers of series and of images, here one series of three.
    EXPECT_EQ(study->text(5), QStringLiteral("1"));
    EXPECT_EQ(study->text(6), QStringLiteral("3"));
    // The series rows are fetched on expanding. That query also ends in pacsSearchFinished, which
    // makes it the third.
    study->setExpanded(true);
    ASSERT_TRUE(waitUntil([&] { return searched.size() == 3; }, 15000));
    ASSERT_EQ(study->childCount(), 1);
    study->child(0)->setCheckState(0, Qt::Checked);

    QSignalSpy retrieved(&dialogs, &DialogService::pacsRetrieveFinished);
    search->confirmButton()->click();
    EXPECT_FALSE(search->isOpen());
    ASSERT_TRUE(waitUntil([&] { return retrieved.size() == 1; }, 30000));
    // The first argument is the number of files that arrived, the second the number that failed.
    EXPECT_EQ(retrieved.first().at(0).toInt(), 3);
    EXPECT_EQ(retrieved.first().at(1).toInt(), 0);
    EXPECT_FALSE(dialogs.importOverlayShown());
    // The end of the retrieve does not mean that the tree is already up to date, so the display
    // sets are polled until one has all three images.
    ASSERT_TRUE(waitUntil([] {
        for (const SeriesPtr &s : DisplaySetService::shared().allSeriesDisplaySets())
            if (s->imageIdList.size() == 3)
                return true;
        return false;
    }));
    EXPECT_FALSE(log.contains(kPassword));
}

TEST_F(PacsDialogTest, a_wrong_password_gives_a_toast_naming_the_server_and_the_reason) {
    LogCapture log;
    // The server is saved without complaint, because the refusal comes from Orthanc at the first
    // request.
    addServer(QStringLiteral("pw-wrong-91c2"));
    auto &dialogs = DialogService::shared();
    dialogs.showPacsSearchDialog();
    PacsSearchDialog *search = dialogs.pacsSearchDialog();
    QSignalSpy searched(&dialogs, &DialogService::pacsSearchFinished);
    search->searchButton()->click();
    // A failed search ends in pacsSearchFinished too, so this wait works for success and failure
    // alike, and the toast is there when it returns.
    ASSERT_TRUE(waitUntil([&] { return searched.size() == 1; }, 15000));
    ASSERT_FALSE(toastTexts().isEmpty());
    const QString toast = toastTexts().last();
    // The expected text stops at the colon because the port differs from run to run.
    EXPECT_TRUE(toast.contains(QStringLiteral("local (http://127.0.0.1:"))) << toast.toStdString();
    EXPECT_TRUE(toast.contains(QStringLiteral("credentials"))) << toast.toStdString();
    EXPECT_FALSE(toast.contains(QStringLiteral("pw-wrong-91c2")));
    EXPECT_FALSE(log.contains(QStringLiteral("pw-wrong-91c2")));
    EXPECT_EQ(search->results()->topLevelItemCount(), 0);
    search->cancelButton()->click();
}

// Each case starts from the same stored server, changes one field and then presses Test and
// Confirm. A secret belongs to its address and user, while the name is just a label, so of the
// four edits the rename alone may carry the old secret along.
TEST_F(PacsDialogTest, a_stored_secret_follows_a_new_name_but_is_asked_for_again_at_another_address_or_user) {
    const QUrl elsewhere = loopbackUrl(closedPort());
    struct Case {
        const char *what;
        bool bearer;
        std::function<void(PacsServerDialog *)> edit;
        // Whether the stored secret still counts after the edit. It decides which half of the loop
        // body runs.
        bool kept;
    };
    const QList<Case> cases{
        {"a new name", false, [](PacsServerDialog *d) { d->nameField()->setText(QStringLiteral("renamed")); }, true},
        {"another URL", false, [&](PacsServerDialog *d) { d->urlField()->setText(elsewhere.toString()); }, false},
        {"another user", false, [](PacsServerDialog *d) { d->userField()->setText(QStringLiteral("mallory")); }, false},
        {"a token at another URL", true, [&](PacsServerDialog *d) { d->urlField()->setText(elsewhere.toString()); }, false},
    };
    auto &dialogs = DialogService::shared();
    PacsServerDialog *d = dialogs.pacsServerDialog();
    QList<PacsServer> tested;
    // Records what Test would send. A refused test emits nothing, so the list stays empty and
    // shows that the old secret did not go out.
    QObject::connect(d, &PacsServerDialog::testRequested, &host, [&](const PacsServer &s) { tested << s; });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The first case leaves its server under the name "renamed", and the later ones change
        // "local", so each round starts with an empty list.
        for (const PacsServer &s : PacsServers::all())
            PacsServers::remove(s.name);
        PacsServer saved = webServer(QStringLiteral("local"), orthancUrl());
        (c.bearer ? saved.token : saved.password) = kPassword;
        // With a token the user stays empty, so the case depends on the token and the address
        // alone.
        saved.user = c.bearer ? QString() : kUser;
        PacsServers::save(saved);
        tested.clear();
        dialogs.showPacsServerDialog();
        d->reload(QStringLiteral("local"));
        c.edit(d);
        QLineEdit *secretField = c.bearer ? d->tokenField() : d->passwordField();
        // The placeholder stands for a stored secret. It has to disappear on the edit itself,
        // before a button is pressed, so the user sees that the secret is wanted again.
        EXPECT_EQ(secretField->placeholderText().isEmpty(), !c.kept);

        // Test and Confirm both send or store the old secret only where it still counts.
        d->testButton()->click();
        d->confirmButton()->click();
        const QString name = d->nameField()->text();
        if (c.kept) {
            ASSERT_EQ(tested.size(), 1);
            EXPECT_EQ(c.bearer ? tested[0].token : tested[0].password, kPassword);
            EXPECT_FALSE(d->isOpen()) << d->problem()->text().toStdString();
            const std::optional<PacsServer> renamed = PacsServers::find(name);
            ASSERT_TRUE(renamed);
            EXPECT_EQ(renamed->password, kPassword);
            // A rename moves the entry. If the old name were still found, the secret would be
            // stored twice.
            EXPECT_FALSE(PacsServers::find(QStringLiteral("local")));
            continue;
        }
        EXPECT_TRUE(tested.isEmpty());
        EXPECT_TRUE(d->isOpen());
        EXPECT_TRUE(d->problem()->isVisible());
        EXPECT_EQ(d->problem()->text(), t(QStringLiteral("pacs.secretAgain")));
        // The refused Confirm must not have saved half of the edit: address and user are still
        // those from before.
        const std::optional<PacsServer> unchanged = PacsServers::find(QStringLiteral("local"));
        ASSERT_TRUE(unchanged);
        EXPECT_EQ(unchanged->baseUrl, orthancUrl());
        EXPECT_EQ(unchanged->user, saved.user);
        // Typed again, the new secret goes with the new address.
        QTest::keyClicks(secretField, QStringLiteral("pw-new-55e1"));
        d->confirmButton()->click();
        EXPECT_FALSE(d->isOpen()) << d->problem()->text().toStdString();
        // These cases change the address or the user but not the name, so the edited server is
        // found under "local" again.
        const std::optional<PacsServer> edited = PacsServers::find(QStringLiteral("local"));
        ASSERT_TRUE(edited);
        EXPECT_EQ(c.bearer ? edited->token : edited->password, QStringLiteral("pw-new-55e1"));
    }
}

// A rename onto another server's name, or a new server under it, would silently replace that
// server and its secret.
TEST_F(PacsDialogTest, a_name_that_another_server_holds_is_refused_and_both_servers_stay) {
    auto &dialogs = DialogService::shared();
    PacsServerDialog *d = dialogs.pacsServerDialog();
    // "a" loads the existing server for a rename, and the empty name stands for a new server.
    for (const char *from : {"a", ""}) {
        SCOPED_TRACE(*from ? "a rename" : "a new server");
        for (const PacsServer &s : PacsServers::all())
            PacsServers::remove(s.name);
        PacsServer a = webServer(QStringLiteral("a"), orthancUrl());
        a.user = kUser;
        a.password = kPassword;
        PacsServers::save(a);
        PacsServer b = webServer(QStringLiteral("b"), loopbackUrl(closedPort()));
        // A secret that `a` does not have, so an overwritten `b` would show in the token as well
        // as in the URL.
        b.token = QStringLiteral("token-of-b");
        PacsServers::save(b);
        dialogs.showPacsServerDialog();
        d->reload(QLatin1String(from));
        d->nameField()->setText(QStringLiteral("b"));
        // The new server needs an address of its own, while the rename has the one loaded from
        // `a`. Either way the name is the one thing left to refuse.
        if (!*from)
            d->urlField()->setText(orthancUrl().toString());
        d->confirmButton()->click();
        EXPECT_TRUE(d->isOpen());
        EXPECT_EQ(d->problem()->text(), t(QStringLiteral("pacs.nameTaken")).arg("b"));
        const std::optional<PacsServer> stillB = PacsServers::find(QStringLiteral("b"));
        ASSERT_TRUE(stillB);
        EXPECT_EQ(stillB->token, QStringLiteral("token-of-b"));
        EXPECT_EQ(stillB->baseUrl, b.baseUrl);
        EXPECT_TRUE(PacsServers::find(QStringLiteral("a")));
        // A refusal leaves the dialog open, so it is closed here for the next round to show it
        // afresh.
        d->close();
    }
}

TEST_F(PacsDialogTest, the_server_dialog_saves_reloads_and_echoes_a_dimse_peer) {
    auto &dialogs = DialogService::shared();
    dialogs.showPacsServerDialog();
    PacsServerDialog *d = dialogs.pacsServerDialog();
    d->reload();
    d->nameField()->setText(QStringLiteral("orthanc-dimse"));
    // Index 1 is the DIMSE kind, as the saved entry confirms below.
    d->kindBox()->setCurrentIndex(1);
    d->peerAeField()->setText(QStringLiteral("ORTHANC"));
    d->hostField()->setText(QStringLiteral("127.0.0.1"));
    d->portBox()->setValue(dicomPort);
    d->localAeField()->setText(QStringLiteral("TAVDLG"));
    // 0 means no local port. That is fine without C-MOVE, which is why the same form is accepted
    // once the box is unchecked.
    d->localPortBox()->setValue(0);
    // C-MOVE without a port of ours for the server to send to is refused, and nothing is saved.
    d->moveBox()->setChecked(true);
    d->confirmButton()->click();
    EXPECT_TRUE(d->isOpen());
    EXPECT_TRUE(d->problem()->text().contains(QStringLiteral("C-MOVE"))) << d->problem()->text().toStdString();
    EXPECT_FALSE(PacsServers::find(QStringLiteral("orthanc-dimse")));
    d->moveBox()->setChecked(false);
    d->confirmButton()->click();
    ASSERT_FALSE(d->isOpen()) << d->problem()->text().toStdString();
    const std::optional<PacsServer> saved = PacsServers::find(QStringLiteral("orthanc-dimse"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->kind, PacsServer::Kind::Dimse);
    EXPECT_EQ(saved->peerAeTitle, QStringLiteral("ORTHANC"));
    EXPECT_EQ(saved->host, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(saved->port, dicomPort);
    EXPECT_EQ(saved->localAeTitle, QStringLiteral("TAVDLG"));
    EXPECT_FALSE(saved->useMove);

    // Shown again from the settings, the fields say the same, and Test echoes over DIMSE.
    d->reload(QStringLiteral("orthanc-dimse"));
    d->open();
    EXPECT_EQ(d->kindBox()->currentIndex(), 1);
    EXPECT_EQ(d->peerAeField()->text(), QStringLiteral("ORTHANC"));
    EXPECT_EQ(d->portBox()->value(), dicomPort);
    EXPECT_EQ(d->localAeField()->text(), QStringLiteral("TAVDLG"));
    EXPECT_FALSE(d->moveBox()->isChecked());
    d->testButton()->click();
    // Built from the same translation key as the dialog's own message and with the server's name,
    // so another toast cannot pass for the echo's success.
    const QString answers = t(QStringLiteral("pacs.answers")).arg(QStringLiteral("orthanc-dimse"));
    EXPECT_TRUE(waitUntil([&] { return anyToastContains(answers); }, 15000)) << toastTexts().join('\n').toStdString();
}

TEST_F(PacsDialogTest, series_rows_and_retrieve_go_to_the_server_that_answered_not_the_one_chosen_since) {
    addServer(kPassword);
    // Nothing listens at this address. If the series query or the retrieve went to the server now
    // chosen, it would fail instead of returning rows or files.
    PacsServers::save(webServer(QStringLiteral("down"), loopbackUrl(closedPort())));
    auto &dialogs = DialogService::shared();
    QSignalSpy searched(&dialogs, &DialogService::pacsSearchFinished);
    PacsSearchDialog *search = searchOn(QStringLiteral("local"));
    ASSERT_TRUE(waitUntil([&] { return searched.size() == 1; }, 15000));
    ASSERT_EQ(search->results()->topLevelItemCount(), 1);
    // Changes the choice after "local" has answered. The rows on show still belong to "local".
    search->serverBox()->setCurrentIndex(search->serverBox()->findData(QStringLiteral("down")));
    QTreeWidgetItem *study = search->results()->topLevelItem(0);
    study->setExpanded(true);
    ASSERT_TRUE(waitUntil([&] { return searched.size() == 2; }, 15000));
    ASSERT_EQ(study->childCount(), 1) << toastTexts().join('\n').toStdString();
    study->child(0)->setCheckState(0, Qt::Checked);

    QSignalSpy retrieved(&dialogs, &DialogService::pacsRetrieveFinished);
    search->confirmButton()->click();
    ASSERT_TRUE(waitUntil([&] { return retrieved.size() == 1; }, 30000));
    EXPECT_EQ(retrieved.first().at(0).toInt(), 3);
    EXPECT_TRUE(anyToastContains(t(QStringLiteral("pacs.retrieved")).arg(3).arg(QStringLiteral("local"))))
        << toastTexts().join('\n').toStdString();

    // When the answering server has another address since, its rows are not retrieved from it.
    PacsServers::save(webServer(QStringLiteral("local"), loopbackUrl(closedPort())));
    dialogs.showPacsSearchDialog();
    search->confirmButton()->click();
    EXPECT_TRUE(search->isOpen());
    EXPECT_TRUE(anyToastContains(t(QStringLiteral("pacs.searchAgain"))));
    // Still the one retrieve from before, so the refused click started nothing.
    EXPECT_EQ(retrieved.size(), 1);
}

// Runs two rounds. In the first the search is cancelled and its answer comes before the next
// search. In the second the next search starts over the running one and the first answer comes
// last. Both must end with the row from "local".
TEST_F(PacsDialogTest, a_search_cancelled_or_overtaken_drops_its_late_answer_and_the_dialog_is_usable_at_once) {
    addServer(kPassword);
    ScriptedPeer peer; // holds every request until told
    PacsServers::save(webServer(QStringLiteral("slow"), peer.url()));
    auto &dialogs = DialogService::shared();
    // Reads requests[0] when called, not when defined. Since the list is cleared at the start of
    // each round, this is that round's held search.
    const auto answerLate = [&] { answer(peer.requests[0].socket, "application/dicom+json", studyRow("9.8.7", 1)); };
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "overtaken");
        peer.requests.clear();
        QSignalSpy searched(&dialogs, &DialogService::pacsSearchFinished);
        PacsSearchDialog *search = searchOn(QStringLiteral("slow"));
        // Waits until the request has reached the peer, otherwise there would be nothing to answer
        // late.
        ASSERT_TRUE(waitUntil([&] { return peer.requests.size() == 1; }, 5000));
        EXPECT_TRUE(search->isSearching());
        EXPECT_EQ(search->searchButton()->text(), t(QStringLiteral("common.cancel")));
        EXPECT_TRUE(search->searchButton()->isEnabled());
        if (cancel) {
            // Usable at once; the answer that still comes is dropped.
            search->searchButton()->click();
            // Checked right after the click without running the event loop, so the dialog may not
            // wait for the connection to end.
            EXPECT_FALSE(search->isSearching());
            EXPECT_EQ(search->searchButton()->text(), t(QStringLiteral("pacs.find")));
            answerLate();
            // A cancelled search still ends in one pacsSearchFinished, which is why the next
            // search brings the count to 2.
            ASSERT_TRUE(waitUntil([&] { return searched.size() == 1; }, 15000));
            EXPECT_EQ(search->results()->topLevelItemCount(), 0);
            EXPECT_FALSE(search->answeredBy());
        }
        // The next search on another server: by the button after a cancel, by Enter while the
        // first still runs.
        search->serverBox()->setCurrentIndex(search->serverBox()->findData(QStringLiteral("local")));
        if (cancel)
            search->searchButton()->click();
        else
            QTest::keyClick(search->patientNameField(), Qt::Key_Return);
        // After a cancel the first search has already been counted, giving 2. When overtaken it is
        // still held by the peer, so the answer from "local" is the first, giving 1.
        ASSERT_TRUE(waitUntil([&] { return searched.size() == (cancel ? 2 : 1); }, 15000));
        ASSERT_EQ(search->results()->topLevelItemCount(), 1);
        EXPECT_FALSE(search->isSearching());
        if (!cancel) {
            // The first search's answer comes last and is dropped, with its server.
            answerLate();
            ASSERT_TRUE(waitUntil([&] { return searched.size() == 2; }, 15000));
            ASSERT_EQ(search->results()->topLevelItemCount(), 1);
        }
        EXPECT_NE(search->results()->topLevelItem(0)->text(0), QStringLiteral("SCRIPTED^PEER"));
        // value_or() turns a missing server into an empty name, so the check fails with a message
        // instead of reading an empty optional.
        EXPECT_EQ(search->answeredBy().value_or(PacsServer{}).name, QStringLiteral("local"));
        EXPECT_FALSE(search->isSearching());
        search->close();
    }
}

TEST_F(PacsDialogTest, a_retrieve_cancelled_half_way_keeps_only_the_whole_files_and_refreshes_the_tree) {
    ScriptedPeer peer;
    const QList<QByteArray> parts = twoParts("1.2.3.7");
    // The first file whole, then half of the second, and the peer waits.
    serveStudy(peer, parts, parts[0].size() + parts[1].size() / 2);
    auto &dialogs = DialogService::shared();
    QSignalSpy retrieved(&dialogs, &DialogService::pacsRetrieveFinished);
    ASSERT_NO_FATAL_FAILURE(retrieveTheStudyOf(peer));
    // With two files announced, one whole file is 50 percent. The wait thus ends when the first
    // file has arrived, and the peer's pause keeps the second from completing. Before there is any
    // progress the value counts as 0.
    ASSERT_TRUE(waitUntil([&] { return dialogs.importLoadingProgress().value_or(0) >= 50; }, 15000));
    auto *overlay = qobject_cast<ImportLoadingOverlay *>(dialogs.importOverlay());
    ASSERT_TRUE(overlay && overlay->cancelButton());
    overlay->cancelButton()->click();
    ASSERT_TRUE(waitUntil([&] { return retrieved.size() == 1; }, 15000));
    // One file arrived and none failed: the half file is dropped by the cancel and does not count
    // as a failure.
    EXPECT_EQ(retrieved.first().at(0).toInt(), 1);
    EXPECT_EQ(retrieved.first().at(1).toInt(), 0);
    EXPECT_TRUE(anyToastContains(t(QStringLiteral("pacs.retrieveCancelled")).arg(QStringLiteral("scripted")).arg(1)))
        << toastTexts().join('\n').toStdString();
    EXPECT_FALSE(dialogs.importOverlayShown());
    // The tree is refreshed after the retrieve has ended, so this is polled. The result must be
    // one series holding just the whole file.
    EXPECT_TRUE(waitUntil([] { return imageCounts() == QList<int>{1}; })) << imageCounts().size();
    EXPECT_TRUE(noTemporaryFiles());
}

// The two cases differ in what counts as failed. A file that arrives complete but cannot be read
// is one failure, named by its part number. A file cut off by the connection is no file at all, so
// the count is 0 and the reason names the server instead.
TEST_F(PacsDialogTest, a_partly_failed_retrieve_names_the_server_and_the_reason_and_keeps_what_arrived) {
    struct Case {
        const char *what;
        QByteArray series;
        bool cut;      // the connection closes half-way through the second file
        int failed;
        QString reason;
    };
    const QList<Case> cases{
        {"a broken second file", "1.2.3.7", false, 1, QStringLiteral("part 2 of scripted/studies/1.2.3")},
        {"the transfer cut off", "1.2.3.8", true, 0, QStringLiteral("PACS scripted (http://127.0.0.1:")},
    };
    auto &dialogs = DialogService::shared();
    // The images of earlier rounds stay in the tree, and each case uses a series of its own. After
    // the second round the expected list is therefore {1, 1}.
    int kept = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer peer;
        QList<QByteArray> parts = twoParts(c.series);
        if (!c.cut)
            parts[1] = part("not a DICOM file, though it says so");
        serveStudy(peer, parts, c.cut ? parts[0].size() + parts[1].size() / 2 : -1, c.cut);
        QSignalSpy retrieved(&dialogs, &DialogService::pacsRetrieveFinished);
        ASSERT_NO_FATAL_FAILURE(retrieveTheStudyOf(peer));
        ASSERT_TRUE(waitUntil([&] { return retrieved.size() == 1; }, 30000));
        EXPECT_EQ(retrieved.first().at(0).toInt(), 1);
        EXPECT_EQ(retrieved.first().at(1).toInt(), c.failed);
        const QString headline = t(QStringLiteral("pacs.retrievePartly")).arg(QStringLiteral("scripted")).arg(1).arg(c.failed);
        // Headline and reason must be in the same toast. Two separate toasts with one each would
        // not do.
        EXPECT_TRUE(anyToast([&](const QString &text) { return text.startsWith(headline) && text.contains(c.reason); }))
            << toastTexts().join('\n').toStdString();
        ++kept;
        EXPECT_TRUE(waitUntil([&] { return imageCounts() == QList<int>(kept, 1); })) << imageCounts().size();
        EXPECT_TRUE(noTemporaryFiles());
    }
}

TEST_F(PacsDialogTest, an_unreachable_server_gives_a_toast_naming_the_server_and_the_reason) {
    PacsServers::save(webServer(QStringLiteral("web-down"), loopbackUrl(closedPort())));
    PacsServer dimse;
    dimse.name = QStringLiteral("dimse-down");
    dimse.kind = PacsServer::Kind::Dimse;
    dimse.peerAeTitle = QStringLiteral("ORTHANC");
    dimse.host = QStringLiteral("127.0.0.1");
    // Closed like the web server's port, so both kinds fail at connecting and must report it in
    // the same words.
    dimse.port = closedPort();
    PacsServers::save(dimse);
    auto &dialogs = DialogService::shared();
    for (const QString name : {QStringLiteral("web-down"), QStringLiteral("dimse-down")}) {
        SCOPED_TRACE(name.toStdString());
        QSignalSpy searched(&dialogs, &DialogService::pacsSearchFinished);
        PacsSearchDialog *search = searchOn(name);
        ASSERT_TRUE(waitUntil([&] { return searched.size() == 1; }, 15000));
        // The server's name is part of the condition, so a toast left from the first round cannot
        // satisfy the second.
        EXPECT_TRUE(anyToast([&](const QString &text) {
            return text.contains(name + QStringLiteral(" (")) && text.contains(QStringLiteral("cannot reach the server"));
        })) << toastTexts().join('\n').toStdString();
        EXPECT_FALSE(search->isSearching());
        EXPECT_EQ(search->results()->topLevelItemCount(), 0);
    }
}

// The peer first sends a header without a body, which keeps the first retrieve running for as long
// as the test needs. After the refusal is checked, that retrieve is cancelled and the same checked
// row is retrieved again.
TEST_F(PacsDialogTest, a_second_retrieve_while_one_runs_is_refused_and_the_dialog_keeps_its_checks) {
    ScriptedPeer peer;
    const QList<QByteArray> parts = twoParts("1.2.3.7");
    serveStudy(peer, parts, 0); // the first retrieve gets nothing and waits
    auto &dialogs = DialogService::shared();
    QSignalSpy retrieved(&dialogs, &DialogService::pacsRetrieveFinished);
    ASSERT_NO_FATAL_FAILURE(retrieveTheStudyOf(peer));
    PacsSearchDialog *search = dialogs.pacsSearchDialog();
    // The retrieve has to have reached the peer before the second click, so that it is held there
    // and cannot end in between.
    ASSERT_TRUE(waitUntil([&] {
        return std::any_of(peer.requests.cbegin(), peer.requests.cend(),
                           [](const ScriptedPeer::Request &r) { return r.head.startsWith("GET /dicom-web/studies/1.2.3 "); });
    }, 15000));

    dialogs.showPacsSearchDialog();
    search->confirmButton()->click();
    EXPECT_TRUE(search->isOpen());
    // The refusal keeps the check on the study, and the later click depends on it because nothing
    // is checked again in between.
    EXPECT_EQ(search->checkedTargets().size(), 1);
    EXPECT_TRUE(anyToastContains(t(QStringLiteral("pacs.retrieveRunning")).arg(QStringLiteral("scripted"))))
        << toastTexts().join('\n').toStdString();
    EXPECT_TRUE(retrieved.isEmpty());

    // Once the first has ended, the same click retrieves, with counts of its own.
    qobject_cast<ImportLoadingOverlay *>(dialogs.importOverlay())->cancelButton()->click();
    ASSERT_TRUE(waitUntil([&] { return retrieved.size() == 1; }, 15000));
    EXPECT_EQ(retrieved.last().at(0).toInt(), 0);
    // Replaces the responder before the next click, this time with the full body, so the second
    // retrieve can finish.
    serveStudy(peer, parts);
    dialogs.showPacsSearchDialog();
    search->confirmButton()->click();
    ASSERT_TRUE(waitUntil([&] { return retrieved.size() == 2; }, 15000));
    // 2 and 0 belong to the second retrieve alone. The cancelled one had reported 0 files in its
    // own signal.
    EXPECT_EQ(retrieved.last().at(0).toInt(), 2);
    EXPECT_EQ(retrieved.last().at(1).toInt(), 0);
}

} // namespace
