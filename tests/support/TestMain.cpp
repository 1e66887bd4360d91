// Test entry: a fresh profile per process (unless a restarting test names one), the viewer's QApplication and assembly, then GoogleTest.
#include "host/Application.h"
#include "host/Composition.h"
#include "app/Profile.h"
#include "toolkit/loading/DecodeWorkers.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>


int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) // discovery needs no display
        return RUN_ALL_TESTS();

    // A test that restarts the program runs itself again on the profile it names here.
    QTemporaryDir profile;
    const QByteArray kept = qgetenv("TAVORIN_TEST_KEEP_PROFILE");
    qputenv("TAVORIN_PROFILE_DIR", kept.isEmpty() ? profile.path().toUtf8() : kept);
    tavorin::Application app(argc, argv);
    tavorin::toolkit::DecodeWorkersDrain workers; // a test may end with decodes still running
    // A fresh profile has seen its tours: they would cover the widgets the tests drive. The tour's
    // own tests clear the marks.
    if (kept.isEmpty())
        for (const char *mark : {"start-tour", "tour-presets"})
            tavorin::Profile::shared().setValue(QString::fromLatin1(mark), QStringLiteral("loaded"));
    tavorin::assembleViewer(); // as the viewer runs; a test may install a sink of its own
    return workers.exit(RUN_ALL_TESTS());
}
