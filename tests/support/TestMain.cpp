// Test entry: a fresh profile per process, the viewer's QApplication and assembly, then GoogleTest.
#include "host/Application.h"
#include "host/Composition.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>


int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) // discovery needs no display
        return RUN_ALL_TESTS();

    QTemporaryDir profile;
    qputenv("TAVORIN_PROFILE_DIR", profile.path().toUtf8());
    tavorin::Application app(argc, argv);
    tavorin::assembleViewer(); // as the viewer runs; a test may install a sink of its own
    return RUN_ALL_TESTS();
}
