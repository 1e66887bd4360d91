// Starts the viewer like the program does, on the profile of TAVORIN_PROFILE_DIR, drives it
// into one of the main screen's states and saves the window as a PNG. Run under an X server
// (scripts/screenshots.sh runs it under Xvfb with prepared profiles).
//
//   tavorin-screenshots STATE OUT.png [FILE...]
//     empty          the screen as it starts (an empty store shows the import placeholder)
//     ct             the CT of the store scrolled to its middle, in a 1 x 1 grid
//     grid-2x2       the same in a 2 x 2 grid
//     grid-3x3       a 3 x 3 grid filled from the store
//     small-white    a 1024 x 700 window, 3 x 3 grid, the series described "WHITE" in the first
//                    viewport: the overlay of a small viewport on a white image
//     error-toast    after importing FILE... (one of them broken): the error toast naming it
//     error-toast-many  the same for many broken files
//     help           the help dialog with a message typed in
//     import-overlay the import overlay while FILE... are being stored
#include "app/Async.h"
#include "app/DiagnosticLog.h"
#include "app/Profile.h"
#include "displaysets/DisplaySetService.h"
#include "host/Application.h"
#include "host/Composition.h"
#include "host/MainWindow.h"
#include "i18n/Localisation.h"
#include "imaging/StackViewportService.h"
#include "ui/App.h"
#include "ui/DialogService.h"
#include "ui/dialogs/Dialogs.h"

#include <QAbstractButton>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

using namespace tavorin;

bool save(QWidget *window, const QString &path) {
    if (!window->grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

void showCtMiddle() {
    for (const SeriesPtr &series : DisplaySetService::shared().allSeriesDisplaySets()) {
        if (series->Modality == QLatin1String("CT") && !series->imageIdList.isEmpty()) {
            StackViewportService::shared().jumpToImage(series->imageIdList.at(series->imageCount() / 2));
            return;
        }
    }
}

} // namespace

int main(int argc, char *argv[]) {
    Application application(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: tavorin-screenshots empty|ct|grid-2x2|grid-3x3|small-white|error-toast|help|import-overlay OUT.png [FILE...]\n");
        return 2;
    }
    const QString state = args.at(0), out = args.at(1);
    const QStringList files = args.mid(2);
    installDiagnosticLog({QDir(Profile::shared().dir()).filePath(QStringLiteral("logs"))});
    Localisation::shared();
    assembleViewer();

    MainWindow window(applicationServices());
    window.show();
    QTimer::singleShot(0, window.app(), [&window] { window.app()->start(); });
    if (!waitUntil([] { return DisplaySetService::shared().data() != nullptr; }, 30000)) {
        std::fprintf(stderr, "the viewer did not read its store\n");
        return 1;
    }
    settle(1500);

    DialogService &dialogs = DialogService::shared();
    if (state == QLatin1String("ct") || state == QLatin1String("grid-2x2")) {
        if (state == QLatin1String("grid-2x2")) {
            if (auto *button = window.findChild<QAbstractButton *>(QStringLiteral("layout2x2")))
                button->click();
            settle(1000);
        }
        showCtMiddle();
        settle(2500);
    } else if (state == QLatin1String("grid-3x3") || state == QLatin1String("small-white")) {
        if (state == QLatin1String("small-white"))
            window.resize(1024, 700);
        settle(500);
        if (auto *button = window.findChild<QAbstractButton *>(QStringLiteral("layout3x3")))
            button->click();
        settle(1500);
        if (state == QLatin1String("small-white"))
            for (const SeriesPtr &series : DisplaySetService::shared().allSeriesDisplaySets())
                if (series->description == QStringLiteral("WHITE") && series->hasImages()) {
                    StackViewportService::shared().jumpToImage(series->imageIdList.first());
                    break;
                }
        settle(3000);
    } else if (state == QLatin1String("error-toast") || state == QLatin1String("error-toast-many")) {
        dialogs.importFiles(files);
        waitUntil([&] { return !dialogs.importOverlayShown(); }, 30000);
        settle(800);
    } else if (state == QLatin1String("help")) {
        dialogs.showHelpDialog();
        if (HelpDialog *help = dialogs.helpDialog()) {
            help->email()->setText(QStringLiteral("reader@example.org"));
            help->content()->setPlainText(QStringLiteral("The fused PET/CT of the demo study looks great. "
                                                         "Could the colour bar show SUV ticks?"));
        }
        settle(500);
    } else if (state == QLatin1String("import-overlay")) {
        bool saved = false;
        QObject::connect(&dialogs, &DialogService::importLoadingProgressChanged, &window, [&](std::optional<int> p) {
            if (!saved && p && *p >= 40) {
                saved = true;
                save(&window, out);
            }
        });
        dialogs.importFiles(files);
        waitUntil([&] { return !dialogs.importOverlayShown(); }, 60000);
        return saved ? 0 : 1;
    } else if (state != QLatin1String("empty")) {
        std::fprintf(stderr, "unknown state %s\n", qPrintable(state));
        return 2;
    }
    return save(&window, out) ? 0 : 1;
}
