// The PACS dialogs against a real Orthanc on loopback: a server set up in the dialog, a search,
// a retrieve into the tree, and a wrong password named in a toast.
#include "displaysets/DisplaySetService.h"
#include "store/DicomStore.h"
#include "store/pacs/PacsServer.h"
#include "support/DicomFixture.h"
#include "support/TestSupport.h"
#include "ui/DialogService.h"
#include "ui/dialogs/ImportLoading.h"

#include <QComboBox>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

using namespace tavorin;
using namespace tavorin::test;

namespace {

const QString kUser = QStringLiteral("alice");
const QString kPassword = QStringLiteral("pw-right-7f3a");

// One Orthanc for the file's tests, holding one study of three CT images, with basic
// authentication.
class PacsDialogTest : public ::testing::Test {
protected:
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
        orthanc->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        orthanc->start(QStringLiteral("/usr/bin/python3"),
                       {QStringLiteral(TAVORIN_ORTHANC_SERVE), work->path(), kUser, kPassword, work->filePath(QStringLiteral("upload"))});
        waitUntil([] { return orthanc->canReadLine() || orthanc->state() == QProcess::NotRunning; }, 30000);
        httpPort = QJsonDocument::fromJson(orthanc->readLine()).object().value(QStringLiteral("http")).toInt();
    }
    static void TearDownTestSuite() {
        orthanc->closeWriteChannel();
        orthanc->waitForFinished(15000);
        delete orthanc;
        delete work;
    }

    void SetUp() override {
        if (httpPort == 0)
            GTEST_SKIP() << "no test Orthanc (exit code " << orthanc->exitCode() << ")";
        blockOn(DicomStore::shared().init());
        host.resize(1200, 900);
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
        DialogService::shared().setOverlayHost(&host);
    }
    void TearDown() override { DialogService::shared().setOverlayHost(nullptr); }

    // Fills and saves the server dialog as a user would.
    static void addServer(const QString &password) {
        auto &dialogs = DialogService::shared();
        dialogs.showPacsServerDialog();
        PacsServerDialog *d = dialogs.pacsServerDialog();
        ASSERT_TRUE(d->isOpen());
        d->chooser()->setCurrentIndex(0);
        d->reload();
        d->nameField()->setText(QStringLiteral("local"));
        d->urlField()->setText(QStringLiteral("http://127.0.0.1:%1/dicom-web").arg(httpPort));
        d->authBox()->setCurrentIndex(1);
        d->userField()->setText(kUser);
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

    static inline QTemporaryDir *work = nullptr;
    static inline QProcess *orthanc = nullptr;
    static inline int httpPort = 0;
    QWidget host;
};

TEST_F(PacsDialogTest, a_server_added_in_the_dialog_is_searched_and_a_study_retrieved_into_the_tree) {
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
    search->modalityField()->setText(QStringLiteral("ct"));
    search->searchButton()->click();
    ASSERT_TRUE(waitUntil([&] { return searched.size() == 2; }, 15000));
    ASSERT_EQ(search->results()->topLevelItemCount(), 1);
    QTreeWidgetItem *study = search->results()->topLevelItem(0);
    EXPECT_EQ(study->text(5), QStringLiteral("1"));
    EXPECT_EQ(study->text(6), QStringLiteral("3"));
    study->setExpanded(true);
    ASSERT_TRUE(waitUntil([&] { return searched.size() == 3; }, 15000));
    ASSERT_EQ(study->childCount(), 1);
    study->child(0)->setCheckState(0, Qt::Checked);

    QSignalSpy retrieved(&dialogs, &DialogService::pacsRetrieveFinished);
    search->confirmButton()->click();
    EXPECT_FALSE(search->isOpen());
    ASSERT_TRUE(waitUntil([&] { return retrieved.size() == 1; }, 30000));
    EXPECT_EQ(retrieved.first().at(0).toInt(), 3);
    EXPECT_EQ(retrieved.first().at(1).toInt(), 0);
    EXPECT_FALSE(dialogs.importOverlayShown());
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
    addServer(QStringLiteral("pw-wrong-91c2"));
    auto &dialogs = DialogService::shared();
    dialogs.showPacsSearchDialog();
    PacsSearchDialog *search = dialogs.pacsSearchDialog();
    QSignalSpy searched(&dialogs, &DialogService::pacsSearchFinished);
    search->searchButton()->click();
    ASSERT_TRUE(waitUntil([&] { return searched.size() == 1; }, 15000));
    ASSERT_FALSE(toastTexts().isEmpty());
    const QString toast = toastTexts().last();
    EXPECT_TRUE(toast.contains(QStringLiteral("local (http://127.0.0.1:"))) << toast.toStdString();
    EXPECT_TRUE(toast.contains(QStringLiteral("credentials"))) << toast.toStdString();
    EXPECT_FALSE(toast.contains(QStringLiteral("pw-wrong-91c2")));
    EXPECT_FALSE(log.contains(QStringLiteral("pw-wrong-91c2")));
    EXPECT_EQ(search->results()->topLevelItemCount(), 0);
    search->cancelButton()->click();
}

} // namespace
