#include "toolkit/loading/ImageLoaders.h"

#include "toolkit/loading/ImageLoad.h"

#include <QHash>

namespace tavorin::toolkit {

namespace {

QHash<QString, ImageLoaderFunction> &loaders() {
    static QHash<QString, ImageLoaderFunction> map;
    return map;
}

} // namespace

void ImageLoaders::registerLoader(const QString &scheme, ImageLoaderFunction loader) {
    loaders().insert(scheme, std::move(loader));
}

void ImageLoaders::clear() { loaders().clear(); }

QCoro::Task<ImagePtr> ImageLoaders::load(QString imageId) {
    const QString scheme = imageId.section(QLatin1Char(':'), 0, 0);
    const auto found = loaders().constFind(scheme);
    if (found == loaders().constEnd())
        throw ImageLoadError("no image loader for the scheme of " + imageId.toStdString());
    QCoro::Task<ImagePtr> loading = (*found)(imageId);
    ImagePtr image = co_await loading;
    co_return image;
}

} // namespace tavorin::toolkit
