/*
 * Measures an annotation on a stored image without a window and prints the outcome as JSON. The
 * arguments, the tool and the number of points are checked before the store is opened, and
 * mistakes there end with status 2. After that the imaging engine, the store and the display sets
 * are made ready in turn, the image is loaded, and the tool computes statistics and text lines for
 * an annotation filled in by hand. Failures in this second half end with status 1.
 */
#include "cli/Cli.h"

#include "app/Async.h"
#include "displaysets/DisplaySetService.h"
#include "imaging/ImagingEngineService.h"
#include "store/DicomStore.h"
#include "toolkit/loading/ImageCache.h"
#include "toolkit/tools/AnnotationTool.h"
#include "toolservices/ToolGroupService.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cmath>

namespace tavorin::cli {

namespace {

// How far from the image a point may lie: images have at most 65535 rows and columns, and within
// this no length, area or pixel index overflows.
constexpr double kFarthest = 1e6;

// "x,y x,y ...": image coordinates, separated by white space. None (and `error` set) when a
// point does not read as two finite numbers within kFarthest.
std::optional<QList<QPointF>> parsePoints(const QString &text, QString &error) {
    QList<QPointF> points;
    // White space separates points, so "1, 2" is read as the two pairs "1," and "2", and the first
    // is refused because its y is empty.
    for (const QString &pair : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
        const QStringList xy = pair.split(QLatin1Char(','));
        bool okX = false, okY = false;
        // Without exactly two parts both flags stay false, so "5" and "1,2,3" fail the check
        // below.
        const double x = xy.size() == 2 ? xy[0].toDouble(&okX) : 0, y = xy.size() == 2 ? xy[1].toDouble(&okY) : 0;
        if (!okX || !okY || !std::isfinite(x) || !std::isfinite(y)) {
            error = QStringLiteral("--points: cannot read \"%1\" as x,y").arg(pair);
            return std::nullopt;
        }
        // The limit itself is allowed: 1000000 passes and 1000001 does not.
        if (std::abs(x) > kFarthest || std::abs(y) > kFarthest) {
            error = QStringLiteral("--points: \"%1\" lies too far from the image (coordinates go from %2 to %3)")
                        .arg(pair)
                        .arg(-kFarthest, 0, 'f', 0)
                        .arg(kFarthest, 0, 'f', 0);
            return std::nullopt;
        }
        points << QPointF(x, y);
    }
    if (points.isEmpty()) {
        error = QStringLiteral("--points needs at least one point \"x,y\"");
        return std::nullopt;
    }
    return points;
}

// What the tool takes, said against the `given` count it refuses.
QString countText(const toolkit::PointCount &count, qsizetype given) {
    // `given` has already been refused, so for an open-ended tool it is either below the minimum
    // or above the general maximum. With a minimum of 3, two points give "at least 3 points".
    if (count.orMore)
        return given < count.minimum ? QStringLiteral("at least %1 points").arg(count.minimum)
                                     : QStringLiteral("at most %1 points").arg(toolkit::kMaxAnnotationPoints);
    return QStringLiteral("%1 point%2").arg(count.minimum).arg(count.minimum == 1 ? "" : "s");
}

// One annotation made from the given points on image N of a stored series, measured by the tool
// as the viewer configures it: its statistics and the text box's lines, as JSON.
int measureCommand(QStringList args) {
    QString series, toolName, pointsText;
    // Tells an empty --points from an absent one: the empty one goes on to parsePoints, which asks
    // for at least one point.
    bool hasPoints = false;
    int number = 1;
    const QStringList options{QStringLiteral("--series"), QStringLiteral("--image"), QStringLiteral("--tool"),
                              QStringLiteral("--points")};
    while (!args.isEmpty()) {
        const QString arg = args.takeFirst();
        if (!options.contains(arg)) {
            printError(arg.startsWith(QLatin1String("--"))
                           ? QStringLiteral("unknown option %1").arg(arg)
                           : QStringLiteral("unexpected \"%1\" (the points go in one argument: --points \"x,y x,y\")").arg(arg));
            return usage();
        }
        if (args.isEmpty()) {
            printError(QStringLiteral("%1 needs a value").arg(arg));
            return 2;
        }
        // The next argument is the value whatever it looks like, so points with a leading minus
        // sign such as "-5,3" are accepted. An option given twice keeps its last value.
        const QString value = args.takeFirst();
        if (arg == QLatin1String("--series")) {
            series = value;
        } else if (arg == QLatin1String("--tool")) {
            toolName = value;
        } else if (arg == QLatin1String("--points")) {
            pointsText = value;
            hasPoints = true;
        } else { // --image
            bool ok = false;
            // Only the number's form is checked here; its range depends on the series, which has
            // not been read yet.
            number = value.toInt(&ok);
            if (!ok) {
                printError(QStringLiteral("--image needs a whole number, not \"%1\"").arg(value));
                return 2;
            }
        }
    }
    if (series.isEmpty() || toolName.isEmpty() || !hasPoints) {
        printError(QStringLiteral("measure needs --series, --tool and --points"));
        return usage();
    }

    const std::unique_ptr<toolkit::Tool> tool = ToolGroupService::createConfiguredTool(toolName);
    if (!tool) {
        printError(QStringLiteral("no tool %1").arg(toolName));
        return 2;
    }
    // Borrowed from `tool`, which must stay alive as long as `measuring` is used. The cast gives
    // null for a tool that is not an annotation tool.
    const auto *measuring = dynamic_cast<const toolkit::AnnotationTool *>(tool.get());
    if (!measuring) {
        printError(QStringLiteral("%1 makes no annotations, so it measures nothing").arg(toolName));
        return 2;
    }
    QString error;
    const std::optional<QList<QPointF>> points = parsePoints(pointsText, error);
    if (!points) {
        printError(error);
        return 2;
    }
    // Checked before measuring, so computeStatistics gets a number of points that the tool
    // accepts.
    if (const toolkit::PointCount count = measuring->pointCount(); !count.accepts(points->size())) {
        printError(
            QStringLiteral("%1 takes %2, not %3").arg(toolName, countText(count, points->size())).arg(points->size()));
        return 2;
    }

    try {
        blockOn(ImagingEngineService::shared().init());
        if (!openStore())
            return 1;
        // The display sets must be refreshed from the store, and the refresh awaited, before the
        // series can be looked up.
        blockOn(DisplaySetService::shared().refreshDataAndWait());
        const SeriesPtr set = DisplaySetService::shared().getDisplaySetWidthId(series);
        // Two cases share this exit: no series with this UID, where `set` is null, and a series
        // that has no images to measure on.
        if (!set || !set->hasImages()) {
            printError(set ? noImagesText(*set) : QStringLiteral("no series %1 in the store").arg(series));
            return 1;
        }
        // The number is 1-based and the list 0-based: in a series of 20 images, 1 to 20 pass and
        // 20 reads index 19. Zero and negative numbers are refused here as well.
        if (number < 1 || number > set->imageCount()) {
            printError(QStringLiteral("--image must be between 1 and %1 for series %2").arg(set->imageCount()).arg(series));
            return 1;
        }
        const QString imageId = set->imageIdList[number - 1];
        const toolkit::ImagePtr image = blockOn(toolkit::ImageCache::shared().loadAndCacheImage(imageId));

        // Takes the place of what a user would draw. It ties the points to the image and its frame
        // of reference, and is marked complete since no more points will follow.
        toolkit::Annotation annotation;
        annotation.toolName = toolName;
        annotation.referencedImageId = imageId;
        annotation.frameOfReferenceUID = image->frameOfReferenceUID;
        annotation.points = *points;
        annotation.complete = true;
        const QVariantMap statistics = measuring->computeStatistics(annotation, *image);

        QJsonArray pointsJson;
        for (const QPointF &p : annotation.points)
            pointsJson.append(QJsonArray{p.x(), p.y()});
        // The text lines are made from the same statistics that are printed, so the two parts of
        // the output agree.
        const QJsonObject out{{QStringLiteral("tool"), toolName},
                              {QStringLiteral("imageId"), imageId},
                              {QStringLiteral("points"), pointsJson},
                              {QStringLiteral("statistics"), QJsonObject::fromVariantMap(statistics)},
                              {QStringLiteral("textLines"), QJsonArray::fromStringList(measuring->textLinesFor(annotation, statistics))}};
        print(QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Indented)));
        return 0;
    } catch (const std::exception &e) {
        printError(QString::fromUtf8(e.what()));
        return 1;
    }
}

const bool registered = registerCommand(
    {QStringLiteral("measure"), 14,
     "  measure --series UID [--image N] --tool NAME --points \"x,y x,y ...\"\n"
     "                          a measurement drawn with the given image points (pixel (c, r) centred at\n"
     "                          c+0.5, r+0.5) on image N (1-based, default 1) of a stored series, in the\n"
     "                          viewer's order; its statistics and text-box lines as JSON\n",
     measureCommand});

} // namespace

} // namespace tavorin::cli
