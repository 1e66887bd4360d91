#include "cli/Cli.h"

#include "app/Async.h"
#include "displaysets/DisplaySetService.h"
#include "imaging/ImagingEngineService.h"
#include "imaging/ViewportGridService.h"
#include "store/DicomStore.h"
#include "toolkit/rendering/ColorMaps.h"
#include "toolkit/rendering/StackViewport.h"

namespace tavorin::cli {

namespace {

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

const bool registered = registerCommand({QStringLiteral("render"), 10,
                            "  render --series UID [--image N] [--window C,W] [--colormap NAME] [--invert] --size WxH --out PATH.png\n"
                            "                          image N (0-based, default 0) of a stored series through a stack viewport\n",
                            renderCommand});

} // namespace

} // namespace tavorin::cli
