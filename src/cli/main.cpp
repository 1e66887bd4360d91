// tavorin-cli: the viewer's services without a window, for scripts, tests and benchmarks.
#include "app/ErrorRouting.h"
#include "host/AppInfo.h"
#include "host/Application.h"
#include "host/HostCommands.h"
#include "store/DemoImport.h"
#include "host/Profile.h"
#include "i18n/Localisation.h"
#include "app/Async.h"
#include "displaysets/DisplaySetService.h"
#include "imaging/ImagingEngineService.h"
#include "imaging/ViewportGridService.h"
#include "toolkit/rendering/ColorMaps.h"
#include "toolkit/rendering/StackViewport.h"
#include "store/DicomStore.h"
#include "store/StoreImageAccess.h"
#include "toolkit/loading/DecodeWorkers.h"
#include "toolkit/loading/Events.h"
#include "toolkit/loading/ImageCache.h"
#include "store/FileImport.h"
#include "store/TagReader.h"
#include "toolkit/Toolkit.h"
#include "toolkit/dicom/FrameDecoder.h"
#include "toolkit/dicom/PixelData.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

#include <cstdio>
#include <functional>
#include <map>

namespace {

using namespace tavorin;

void print(const QString &text) {
    std::fprintf(stdout, "%s\n", text.toUtf8().constData());
    std::fflush(stdout);
}
void printError(const QString &text) { std::fprintf(stderr, "tavorin-cli: %s\n", text.toUtf8().constData()); }

const char *kUsage =
    "usage: tavorin-cli [--profile DIR] COMMAND [ARGS]\n"
    "  version                 product and toolkit versions\n"
    "  profile                 the profile folder in use\n"
    "  locale [LOCALE]         the start-up locale, or store LOCALE as the chosen one\n"
    "  translate KEY...        messages in the start-up locale\n"
    "  command NAME [JSON]     invoke a host command with a JSON object of arguments\n"
    "  import PATH...          import files and folders (recursively) into the store\n"
    "  import-demo             import the demo data set from the configured bucket (the shipped one by default)\n"
    "  info FILE               the file's tag record as JSON\n"
    "  check                   the store's integrity as JSON\n"
    "  tree                    the study tree of the store as JSON\n"
    "  render --series UID [--image N] [--window C,W] [--colormap NAME] [--invert] --size WxH --out PATH.png\n"
    "                          image N (0-based, default 0) of a stored series through a stack viewport\n"
    "  prefetch [--workers N]  load every stored frame through the image cache; frames per second\n"
    "  decode FILE [--frame K] --out PATH.npy\n"
    "                          frame K (0-based, default 0) as stored values in a NumPy file; RGB for colour\n"
    "The profile is --profile DIR, else TAVORIN_PROFILE_DIR, else the system's application-data folder.";

int usage() {
    printError(QString::fromLatin1(kUsage));
    return 2;
}

// Files under the paths, folders walked recursively, in a stable order; picker-ignored names skipped.
QStringList collectFiles(const QStringList &paths, QStringList &missing) {
    QStringList files;
    for (const QString &path : paths) {
        const QFileInfo info(path);
        if (info.isDir()) {
            QStringList found;
            QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
            while (it.hasNext())
                found << it.next();
            found.sort();
            files << found;
        } else if (info.exists()) {
            files << path;
        } else {
            missing << path;
        }
    }
    files.removeIf([](const QString &f) { return isIgnoredFileName(QFileInfo(f).fileName()); });
    return files;
}

// Opens the store for a command; false (and the reason printed) when it cannot be used, for
// instance a database written by a newer version.
bool openStore() {
    try {
        blockOn(DicomStore::shared().init());
        return true;
    } catch (const std::exception &e) {
        printError(QStringLiteral("cannot open the store: %1").arg(QString::fromUtf8(e.what())));
        return false;
    }
}

int importCommand(const QStringList &paths) {
    if (paths.isEmpty())
        return usage();
    QStringList missing;
    const QStringList files = collectFiles(paths, missing);
    for (const QString &path : missing)
        printError(QStringLiteral("%1: no such file or folder").arg(path));
    if (!openStore())
        return 1;

    ImportQueue queue;
    int done = 0, stored = 0;
    QStringList failures;
    const int total = int(files.size());
    auto finished = [&] {
        ++done;
        print(QStringLiteral("progress %1/%2 (%3%)").arg(done).arg(total).arg(importPercent(done, total)));
        if (done == total)
            QCoreApplication::quit();
    };
    QObject::connect(&queue, &ImportQueue::fileStored, [&](const QString &) {
        ++stored;
        finished();
    });
    QObject::connect(&queue, &ImportQueue::fileFailed, [&](const QString &path, const QString &reason) {
        failures << QStringLiteral("%1: %2").arg(path, reason);
        finished();
    });
    for (const QString &file : files)
        queue.enqueue(file);
    if (total > 0)
        QCoreApplication::exec();
    DicomStore::shared().flush();

    for (const QString &failure : failures)
        print(QStringLiteral("failed %1").arg(failure));
    print(QStringLiteral("stored %1 of %2 files, %3 failed").arg(stored).arg(total).arg(failures.size()));
    return failures.isEmpty() && missing.isEmpty() ? 0 : 1;
}

int importDemoCommand(const QStringList &args) {
    if (!args.isEmpty())
        return usage();
    if (!openStore())
        return 1;
    try {
        const std::unique_ptr<DemoStorageClient> client = DemoStorageClient::fromSettings();
        print(QStringLiteral("importing the demo data set from %1").arg(client->store().identity()));
        const DemoImportResult result =
            blockOn(importDemoObjects(*client, [](int percent) { print(QStringLiteral("progress %1%").arg(percent)); }));
        DicomStore::shared().flush();
        print(QStringLiteral("listed %1, downloaded %2, already stored %3")
                  .arg(result.listed)
                  .arg(result.downloaded)
                  .arg(result.skipped));
        return 0;
    } catch (const Error &e) {
        DicomStore::shared().flush();
        printError(e.message());
        return 1;
    }
}

int infoCommand(const QStringList &args) {
    if (args.size() != 1)
        return usage();
    QFile file(args.first());
    if (!file.open(QIODevice::ReadOnly)) {
        printError(QStringLiteral("%1: cannot read: %2").arg(args.first(), file.errorString()));
        return 1;
    }
    try {
        const DicomTagRecord record = readTagRecord(file.readAll());
        print(QString::fromUtf8(QJsonDocument(record.toJson()).toJson(QJsonDocument::Compact)));
        return 0;
    } catch (const std::exception &e) {
        printError(QStringLiteral("%1: %2").arg(args.first(), QString::fromUtf8(e.what())));
        return 1;
    }
}

int checkCommand() {
    try {
        blockOn(DicomStore::shared().init());
        const StoreCheck c = blockOn(DicomStore::shared().check());
        print(QString::fromUtf8(QJsonDocument(QJsonObject{{"integrity", c.integrity},
                                                          {"files", c.files},
                                                          {"tagRows", c.tagRows},
                                                          {"filesWithoutTags", c.filesWithoutTags},
                                                          {"tagsWithoutFile", c.tagsWithoutFile}})
                                    .toJson(QJsonDocument::Compact)));
        return c.integrity == QLatin1String("ok") && c.filesWithoutTags == 0 && c.tagsWithoutFile == 0 ? 0 : 1;
    } catch (const std::exception &e) {
        printError(QStringLiteral("cannot open the store: %1").arg(QString::fromUtf8(e.what())));
        return 1;
    }
}

int commandCommand(const QStringList &args) {
    if (args.isEmpty() || args.size() > 2)
        return usage();
    QJsonObject arguments;
    if (args.size() == 2) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(args.at(1).toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            printError(QStringLiteral("the arguments must be a JSON object"));
            return 2;
        }
        arguments = doc.object();
    }
    const HostCommands::Result result = HostCommands::invoke(args.at(0), arguments);
    if (result.status != HostCommands::Status::Ok) {
        printError(result.error);
        return 1;
    }
    print(result.value.toString());
    return 0;
}

// The study tree of the store, as the series panel shows it.
int treeCommand(const QStringList &args) {
    if (!args.isEmpty())
        return usage();
    try {
        blockOn(DicomStore::shared().init());
        blockOn(DisplaySetService::shared().refreshDataAndWait());
        const auto text = [](const std::optional<QString> &v) { return v ? QJsonValue(*v) : QJsonValue(); };
        QJsonArray studies;
        for (const StudyPtr &study : *DisplaySetService::shared().data()) {
            QJsonArray series;
            for (const SeriesPtr &s : study->seriesList) {
                QJsonValue number;
                if (s->SeriesNumber && std::isfinite(*s->SeriesNumber))
                    number = *s->SeriesNumber;
                series.append(QJsonObject{{"SeriesInstanceUID", s->SeriesInstanceUID},
                                          {"SeriesNumber", number},
                                          {"Modality", s->Modality},
                                          {"description", text(s->description)},
                                          {"imageCount", s->imageCount()},
                                          {"imageIdList", QJsonArray::fromStringList(s->imageIdList)}});
            }
            studies.append(QJsonObject{{"StudyInstanceUID", study->StudyInstanceUID},
                                       {"description", text(study->description)},
                                       {"time", text(study->time)},
                                       {"series", series}});
        }
        print(QString::fromUtf8(QJsonDocument(studies).toJson(QJsonDocument::Indented)));
        return 0;
    } catch (const std::exception &e) {
        printError(QString::fromUtf8(e.what()));
        return 1;
    }
}

// One image of a stored series drawn by a stack viewport off screen, as the viewer shows it.
int renderCommand(QStringList args) {
    QString series, out, colormap;
    int index = 0;
    bool invert = false;
    std::optional<toolkit::VoiRange> window;
    QSize size;
    while (!args.isEmpty()) {
        const QString arg = args.takeFirst();
        const QString value = arg == QLatin1String("--invert") || args.isEmpty() ? QString() : args.takeFirst();
        bool ok = true;
        if (arg == QLatin1String("--series")) {
            series = value;
        } else if (arg == QLatin1String("--image")) {
            index = value.toInt(&ok);
        } else if (arg == QLatin1String("--window")) {
            const QStringList cw = value.split(QLatin1Char(','));
            bool okC = false, okW = false;
            if (cw.size() == 2)
                window = toolkit::VoiRange{cw[0].toDouble(&okC), cw[1].toDouble(&okW)};
            ok = okC && okW;
        } else if (arg == QLatin1String("--colormap")) {
            colormap = value;
        } else if (arg == QLatin1String("--invert")) {
            invert = true;
        } else if (arg == QLatin1String("--size")) {
            const QStringList wh = value.split(QLatin1Char('x'));
            size = wh.size() == 2 ? QSize(wh[0].toInt(), wh[1].toInt()) : QSize();
            ok = size.isValid() && !size.isEmpty();
        } else if (arg == QLatin1String("--out")) {
            out = value;
        } else {
            return usage();
        }
        if (!ok || (value.isEmpty() && arg != QLatin1String("--invert"))) {
            printError(QStringLiteral("%1 needs a valid value").arg(arg));
            return 2;
        }
    }
    if (series.isEmpty() || out.isEmpty() || size.isEmpty())
        return usage();
    try {
        blockOn(ImagingEngineService::shared().init());
        blockOn(ViewportGridService::shared().init());
        blockOn(DicomStore::shared().init());
        blockOn(DisplaySetService::shared().refreshDataAndWait());
        const SeriesPtr set = DisplaySetService::shared().getDisplaySetWidthId(series);
        if (!set) {
            printError(QStringLiteral("no series %1 in the store").arg(series));
            return 1;
        }
        if (index < 0 || index >= set->imageCount()) {
            printError(QStringLiteral("--image must be between 0 and %1").arg(set->imageCount() - 1));
            return 1;
        }
        if (!colormap.isEmpty() && !toolkit::ColorMaps::find(colormap)) {
            printError(QStringLiteral("no colour map %1").arg(colormap));
            return 1;
        }
        toolkit::StackViewport viewport(QStringLiteral("default-1-1"), nullptr);
        viewport.resize(size, false);
        if (blockOn(viewport.setStack(set->imageIdList, index)) != toolkit::StackLoad::Shown) {
            printError(QStringLiteral("image %1 of series %2 was not shown").arg(index).arg(series));
            return 1;
        }
        toolkit::StackProperties properties = viewport.properties();
        if (window)
            properties.voiRange = window;
        if (!colormap.isEmpty())
            properties.colormap = colormap;
        if (invert)
            properties.invert = !properties.invert;
        viewport.setProperties(properties);
        if (!viewport.render().save(out, "PNG")) {
            printError(QStringLiteral("%1: cannot write").arg(out));
            return 1;
        }
        return 0;
    } catch (const std::exception &e) {
        printError(QString::fromUtf8(e.what()));
        return 1;
    }
}

// Prefetches every frame of the store as the viewer does after an import and reports the rate.
int prefetchCommand(QStringList args) {
    std::optional<int> workers;
    if (args.size() == 2 && args.first() == QLatin1String("--workers")) {
        bool ok = false;
        workers = args.at(1).toInt(&ok);
        if (!ok || *workers < 1)
            return usage();
    } else if (!args.isEmpty()) {
        return usage();
    }
    try {
        blockOn(ImagingEngineService::shared().init());
        blockOn(DicomStore::shared().init());
        if (workers)
            toolkit::DecodeWorkers::setWorkerCount(*workers);
        const QList<DicomTagRecord> records = blockOn(DicomStore::shared().getAllIndexedDBDicomTags());
        QStringList ids;
        for (const DicomTagRecord &r : records)
            for (int k = 0; k < r.frameCount(); ++k)
                ids << storeImageId(r.StudyInstanceUID.value_or(QString()), r.SeriesInstanceUID.value_or(QString()),
                                    r.SOPInstanceUID.value_or(QString()), k);
        int done = 0, failed = 0;
        QEventLoop loop;
        auto count = [&] {
            if (++done == ids.size())
                loop.quit();
        };
        QObject::connect(&toolkit::Events::shared(), &toolkit::Events::imageCacheImageAdded, &loop, count);
        QObject::connect(&toolkit::Events::shared(), &toolkit::Events::imageLoadFailed, &loop, [&] {
            ++failed;
            count();
        });
        QElapsedTimer timer;
        timer.start();
        ImagingEngineService::shared().cacheImages(ids);
        if (!ids.isEmpty())
            loop.exec();
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        print(QStringLiteral("%1 frames, %2 failed, %3 decode workers, %4 s, %5 frames/s")
                  .arg(ids.size())
                  .arg(failed)
                  .arg(toolkit::DecodeWorkers::workerCount())
                  .arg(seconds, 0, 'f', 3)
                  .arg(ids.size() / std::max(seconds, 1e-9), 0, 'f', 1));
        return failed == 0 ? 0 : 1;
    } catch (const std::exception &e) {
        printError(QString::fromUtf8(e.what()));
        return 1;
    }
}

// Writes a NumPy .npy (format 1.0): rows x columns, or rows x columns x 3 for colour.
bool writeNpy(const QString &path, const toolkit::PixelView &pixels, QString &error) {
    QByteArray header = QByteArray("{'descr': '") + toolkit::numpyType(pixels.type) + "', 'fortran_order': False, 'shape': (" +
                        QByteArray::number(pixels.rows) + ", " + QByteArray::number(pixels.columns) +
                        (pixels.samplesPerPixel > 1 ? ", " + QByteArray::number(pixels.samplesPerPixel) : QByteArray()) +
                        "), }";
    // Magic, version and length take 10 bytes; the header ends in a newline at a multiple of 64.
    const qsizetype total = ((10 + header.size() + 1 + 63) / 64) * 64;
    header.append(QByteArray(total - 10 - header.size() - 1, ' ')).append('\n');
    QByteArray out("\x93NUMPY\x01\x00", 8);
    out.append(char(header.size() & 0xff)).append(char(header.size() >> 8)).append(header);
    out.append(reinterpret_cast<const char *>(pixels.data), pixels.byteCount());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(out) != out.size() || !file.flush()) {
        error = file.errorString();
        return false;
    }
    return true;
}

int decodeCommand(QStringList args) {
    int frame = 0;
    QString out, input;
    while (!args.isEmpty()) {
        const QString arg = args.takeFirst();
        if (arg == QLatin1String("--frame") && !args.isEmpty()) {
            bool ok = false;
            frame = args.takeFirst().toInt(&ok);
            if (!ok || frame < 0) {
                printError(QStringLiteral("--frame needs a frame index of 0 or more"));
                return 2;
            }
        } else if (arg == QLatin1String("--out") && !args.isEmpty()) {
            out = args.takeFirst();
        } else if (input.isEmpty() && !arg.startsWith(QLatin1String("--"))) {
            input = arg;
        } else {
            return usage();
        }
    }
    if (input.isEmpty() || out.isEmpty())
        return usage();
    QFile file(input);
    if (!file.open(QIODevice::ReadOnly)) {
        printError(QStringLiteral("%1: cannot read: %2").arg(input, file.errorString()));
        return 1;
    }
    try {
        auto parsed = std::make_shared<const toolkit::DicomFile>(toolkit::DicomFile::parse(file.readAll()));
        const auto pixelData = toolkit::PixelData::from(parsed);
        toolkit::DecodedFrame decoded = toolkit::decodeFrame(*pixelData, frame);
        toolkit::PixelBuffer rgb;
        if (decoded.photometric == QLatin1String("PALETTE COLOR"))
            rgb = toolkit::paletteToRgb(decoded.pixels.view(), pixelData->module());
        QString error;
        if (!writeNpy(out, rgb.isNull() ? decoded.pixels.view() : rgb.view(), error)) {
            printError(QStringLiteral("%1: cannot write: %2").arg(out, error));
            return 1;
        }
        return 0;
    } catch (const std::exception &e) {
        printError(QStringLiteral("%1: %2").arg(input, QString::fromUtf8(e.what())));
        return 1;
    }
}

// The routing's sinks are windows and analytics; a command-line run reports in its own output.
class QuietSink : public ErrorSink {
public:
    void showErrorToast(const QString &) override {}
    void sendAppError(const ErrorReport &) override {}
};

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    Application::setIdentity();
    QStringList args = app.arguments().mid(1);
    if (args.size() >= 2 && args.first() == QLatin1String("--profile")) {
        qputenv("TAVORIN_PROFILE_DIR", args.at(1).toLocal8Bit());
        args = args.mid(2);
    }
    if (args.isEmpty())
        return usage();
    if (!qEnvironmentVariableIsSet("TAVORIN_VERBOSE"))
        QLoggingCategory::setFilterRules(QStringLiteral("tavorin.*.debug=false\ntavorin.*.info=false\n"
                                                        "tavorin.app.warning=false"));
    QuietSink sink;
    setErrorSink(&sink);

    const QString verb = args.takeFirst();
    const std::map<QString, std::function<int()>> commands{
        {"version",
         [] {
             print(QStringLiteral("%1 %2 (toolkit %3)").arg(appinfo::productName, appinfo::version, toolkit::version()));
             return 0;
         }},
        {"profile",
         [] {
             print(Profile::shared().dir());
             return 0;
         }},
        {"locale",
         [&] {
             if (args.size() > 1)
                 return usage();
             if (args.size() == 1)
                 Localisation::shared().setLocale(args.first());
             print(Localisation::shared().locale());
             return 0;
         }},
        {"translate",
         [&] {
             for (const QString &key : args)
                 print(Localisation::shared().translate(key));
             return 0;
         }},
        {"command", [&] { return commandCommand(args); }},
        {"import", [&] { return importCommand(args); }},
        {"import-demo", [&] { return importDemoCommand(args); }},
        {"info", [&] { return infoCommand(args); }},
        {"check", [] { return checkCommand(); }},
        {"decode", [&] { return decodeCommand(args); }},
        {"prefetch", [&] { return prefetchCommand(args); }},
        {"tree", [&] { return treeCommand(args); }},
        {"render", [&] { return renderCommand(args); }},
    };
    const auto command = commands.find(verb);
    int status = 1;
    try {
        status = command == commands.end() ? usage() : command->second();
    } catch (const std::exception &e) { // the last guard: a message and a failure, never an abort
        printError(QString::fromUtf8(e.what()));
    }
    setErrorSink(nullptr);
    return status;
}
