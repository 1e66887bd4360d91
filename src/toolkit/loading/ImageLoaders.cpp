/*
 * Routes an image id to the loader registered for its scheme, through one table for images and
 * another for metadata. A loader must be registered before an id of its scheme is asked for; there
 * is no fallback.
 */
#include "toolkit/loading/ImageLoaders.h"

#include "toolkit/loading/ImageLoad.h"

#include <QHash>

namespace tavorin::toolkit {

namespace {

QHash<QString, ImageLoaderFunction> &loaders() {
    static QHash<QString, ImageLoaderFunction> map;
    return map;
}

QHash<QString, MetadataLoaderFunction> &metadataLoaders() {
    static QHash<QString, MetadataLoaderFunction> map;
    return map;
}

} // namespace

void ImageLoaders::registerLoader(const QString &scheme, ImageLoaderFunction loader) {
    // A second registration for a scheme replaces the first.
    loaders().insert(scheme, std::move(loader));
}

void ImageLoaders::registerMetadataLoader(const QString &scheme, MetadataLoaderFunction loader) {
    metadataLoaders().insert(scheme, std::move(loader));
}

void ImageLoaders::clear() {
    loaders().clear();
    metadataLoaders().clear();
}

QCoro::Task<ImagePtr> ImageLoaders::load(QString imageId) {
    // "wadouri:a.dcm?frame=2" gives "wadouri"; an id without a colon is taken whole as the scheme.
    const QString scheme = imageId.section(QLatin1Char(':'), 0, 0);
    const auto found = loaders().constFind(scheme);
    // Thrown inside a coroutine, so the error reaches the caller when it awaits the task.
    if (found == loaders().constEnd())
        throw ImageLoadError("no image loader for the scheme of " + imageId.toStdString());
    QCoro::Task<ImagePtr> loading = (*found)(imageId);
    ImagePtr image = co_await loading;
    co_return image;
}

QCoro::Task<> ImageLoaders::loadMetadata(QString imageId) {
    const QString scheme = imageId.section(QLatin1Char(':'), 0, 0);
    const auto found = metadataLoaders().constFind(scheme);
    if (found == metadataLoaders().constEnd())
        throw ImageLoadError("no metadata loader for the scheme of " + imageId.toStdString());
    QCoro::Task<> loading = (*found)(imageId);
    co_await loading;
}

} // namespace tavorin::toolkit
