// A termination request ends the viewer even when its UI thread never returns to the event loop
// (a long render, a shutdown that waits): the test runs itself again as that viewer.
#include "host/MainWindow.h"
#include "host/TerminationSignals.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

using namespace tavorin;

namespace {

constexpr char kChildVariable[] = "TAVORIN_TERMINATION_CHILD";

// The viewer side, run only in the child: its window up, then a UI thread that stays busy.
TEST(TerminationChild, DISABLED_hangs_on_its_ui_thread) {
    if (!qEnvironmentVariableIsSet(kChildVariable))
        GTEST_SKIP();
    quitOnTerminationSignals();
    MainWindow window{{}};
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1)); // never answers the event loop again
}

TEST(Termination, a_termination_request_ends_a_viewer_whose_ui_thread_is_busy) {
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        QProcess viewer;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(kChildVariable, "1");
        viewer.setProcessEnvironment(env);
        viewer.start(QCoreApplication::applicationFilePath(), {"--gtest_also_run_disabled_tests",
                                                               "--gtest_filter=TerminationChild.*"});
        ASSERT_TRUE(viewer.waitForStarted(30000));
        QByteArray output;
        ASSERT_TRUE(QTest::qWaitFor([&] {
            viewer.waitForReadyRead(100);
            output += viewer.readAllStandardOutput();
            return output.contains("ready\n") || viewer.state() == QProcess::NotRunning;
        }, 60000)) << output.constData();
        ASSERT_EQ(viewer.state(), QProcess::Running) << output.constData();
        viewer.terminate(); // SIGTERM
        const bool ended = viewer.waitForFinished(30000);
        if (!ended)
            viewer.kill();
        ASSERT_TRUE(ended);
        EXPECT_EQ(viewer.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(viewer.exitCode(), 0);
        EXPECT_TRUE(viewer.readAllStandardError().contains("a termination request was not answered in time"));
    }
}

} // namespace
