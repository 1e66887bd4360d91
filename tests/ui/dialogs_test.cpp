// Remark, title and help dialogs: every opening ends in exactly one answer; the help checks.
#include "app/Async.h"
#include "app/Errors.h"
#include "app/Profile.h"
#include "i18n/Localisation.h"
#include "support/TestSupport.h"
#include "ui/DialogService.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QWidget>

#include <gtest/gtest.h>

using namespace tavorin;
using namespace tavorin::test;

namespace {

// The dialog service is shared by the whole process, so the fixture lends it a host widget for one
// test at a time. The tests play the user: they open a dialog through the service, then work its
// fields and buttons directly.
class DialogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        host.resize(1280, 800);
        DialogService::shared().setOverlayHost(&host);
    }
    // Members die after TearDown, so the service must let go of the pointer here, before host is
    // destroyed.
    void TearDown() override { DialogService::shared().setOverlayHost(nullptr); }

    // Starts a request and records how it ends.
    struct Outcome {
        int answers = 0;
        // Unset both after a cancel and after an empty answer, so cancelled is needed to tell the
        // two apart.
        std::optional<QString> text;
        bool cancelled = false;
    };
    // Runs detached and writes through the raw pointer after it resumes, so the Outcome must
    // outlive the request. The tests wait for answers before they return.
    static QCoro::Task<> record(QCoro::Task<std::optional<QString>> request, Outcome *outcome) {
        try {
            outcome->text = co_await request;
        } catch (const AppError &e) {
            // Another AppError would still count as an answer but leave cancelled false, which the
            // cancel checks then catch.
            outcome->cancelled = e.type() == "dialogCancel" && e.action() == AppError::None;
        }
        // Comes last on both paths, so once a test sees 1 the other two fields are settled.
        ++outcome->answers;
    }

    QWidget host;
};

TEST_F(DialogsTest, each_opening_ends_in_exactly_one_confirm_or_cancel) {
    DialogService &dialogs = DialogService::shared();
    Outcome first, second, third, fourth;
    // detach lets the test go on while the request is pending. The dialog is expected to be open
    // as soon as this returns, without a turn of the event loop.
    detach(record(dialogs.showRemarkDialog(QStringLiteral("tool-length")), &first));
    EXPECT_TRUE(dialogs.remarkDialog()->isOpen());
    dialogs.remarkDialog()->field()->setPlainText("a note");
    dialogs.remarkDialog()->confirmButton()->click();
    ASSERT_TRUE(waitUntil([&] { return first.answers == 1; }));
    EXPECT_EQ(first.text, QString("a note"));
    EXPECT_FALSE(dialogs.remarkDialog()->isOpen());
    // Confirming empties the field, so the old note does not stay behind for the next opening.
    EXPECT_TRUE(dialogs.remarkDialog()->field()->toPlainText().isEmpty());

    // Opening again while a request is pending cancels that one.
    detach(record(dialogs.showRemarkDialog(), &second));
    detach(record(dialogs.showRemarkDialog(), &third));
    ASSERT_TRUE(waitUntil([&] { return second.answers == 1; }));
    EXPECT_TRUE(second.cancelled);
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // Sent straight to the dialog, so the test does not depend on keyboard focus.
    QCoreApplication::sendEvent(dialogs.remarkDialog(), &escape);
    ASSERT_TRUE(waitUntil([&] { return third.answers == 1; }));
    EXPECT_TRUE(third.cancelled);
    dialogs.remarkDialog()->confirmButton()->click(); // nothing pending: no second answer
    // Gives a late second answer the chance to arrive before the count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(third.answers, 1);

    // The name dialog: an empty answer is an answer; Enter confirms.
    detach(record(dialogs.showTitleDialog(), &fourth));
    emit dialogs.titleDialog()->field()->returnPressed();
    ASSERT_TRUE(waitUntil([&] { return fourth.answers == 1; }));
    EXPECT_FALSE(fourth.cancelled);
    // An empty field comes back as an unset optional, not as an empty string.
    EXPECT_FALSE(fourth.text);
}

TEST_F(DialogsTest, the_help_dialog_checks_its_fields_and_then_thanks) {
    RecordingSink sink;
    DialogService &dialogs = DialogService::shared();
    dialogs.showHelpDialog();
    HelpDialog *help = dialogs.helpDialog();
    ASSERT_TRUE(help->isOpen());
    // The WeChat note and the contact picture show in Chinese only.
    auto *wechat = help->findChild<QWidget *>("helpWechat");
    ASSERT_TRUE(wechat);
    // isHidden reports the widget's own flag. isVisible would not do, because the fixture never
    // shows the host window.
    EXPECT_TRUE(wechat->isHidden());
    Localisation::shared().setLocale("zh-CN");
    EXPECT_FALSE(wechat->isHidden());
    auto *picture = help->findChild<QLabel *>("helpContactImage");
    ASSERT_TRUE(picture);
    // Measured in device-independent pixels, so a 200 x 200 pixmap with a ratio of 2 also passes.
    EXPECT_EQ(picture->pixmap().deviceIndependentSize(), QSizeF(100, 100));
    Localisation::shared().setLocale("en");
    EXPECT_TRUE(wechat->isHidden());
    // One field is wrong at a time: first a bad address with valid content, then a good address
    // without content. Each new toast therefore belongs to one check, and the sink's counts are
    // running totals.
    help->email()->setText("someone-at-example.com");
    help->content()->setPlainText("Hello");
    EXPECT_EQ(help->counter()->text(), "5/1000");
    help->confirmButton()->click();
    ASSERT_EQ(sink.toasts.size(), 1); // no at sign
    EXPECT_TRUE(help->isOpen());
    help->email()->setText("someone@example.com");
    help->content()->clear();
    help->confirmButton()->click();
    ASSERT_EQ(sink.toasts.size(), 2); // no content
    EXPECT_TRUE(help->isOpen());
    help->content()->setPlainText(QString(1200, 'x'));
    // The limit also holds for text set by code: 1200 characters are cut to 1000.
    EXPECT_EQ(help->content()->toPlainText().size(), 1000);
    help->confirmButton()->click();
    EXPECT_FALSE(help->isOpen());
    EXPECT_TRUE(help->email()->text().isEmpty());
    EXPECT_TRUE(help->content()->toPlainText().isEmpty());
    // The two failed checks went to the sink, so the only toast held here is the thanks.
    ASSERT_EQ(dialogs.toasts()->toasts().size(), 1);
    EXPECT_EQ(dialogs.toasts()->toasts().first()->objectName(), "toast-success");
}

TEST_F(DialogsTest, feedback_that_cannot_be_delivered_is_reported_under_its_own_name) {
    RecordingSink sink;
    Profile::shared().setValue("feedback/baseUrl", "http://127.0.0.1:1"); // nothing listens
    DialogService &dialogs = DialogService::shared();
    dialogs.showHelpDialog();
    HelpDialog *help = dialogs.helpDialog();
    help->email()->setText("someone@example.com");
    help->content()->setPlainText("Hello");
    help->confirmButton()->click();
    // The profile is shared and outlives the test, so the address is reset at once. This relies on
    // the click having read it already, while the failure itself arrives later.
    Profile::shared().setValue("feedback/baseUrl", "");
    ASSERT_TRUE(waitUntil([&] { return !sink.events.empty(); }));
    EXPECT_EQ(sink.events.front().name, "FeedbackError");
    // Case is ignored and only one word is matched, so the rest of the message may vary.
    EXPECT_TRUE(sink.events.front().message.contains("refused", Qt::CaseInsensitive)) << sink.events.front().message.toStdString();
}

} // namespace
