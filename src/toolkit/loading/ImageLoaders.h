#pragma once

#include "toolkit/loading/Image.h"

#include <QCoroTask>
#include <QString>

#include <functional>

namespace tavorin::toolkit {

// An image loader: loads (and decodes) the image an id names. Called on the UI thread.
using ImageLoaderFunction = std::function<QCoro::Task<ImagePtr>(QString imageId)>;
// A metadata loader: makes the metadata providers answer for the image id without decoding it.
using MetadataLoaderFunction = std::function<QCoro::Task<>(QString imageId)>;

// Image loaders by scheme: the text before the first ":" of an image id. UI thread only.
class ImageLoaders {
public:
    static void registerLoader(const QString &scheme, ImageLoaderFunction loader);
    static void registerMetadataLoader(const QString &scheme, MetadataLoaderFunction loader);
    static void clear();
    // Loads without the cache. Fails with ImageLoadError when no loader takes the scheme.
    static QCoro::Task<ImagePtr> load(QString imageId);
    // Reads the image's metadata (positions for one) without decoding its pixels. Fails with
    // ImageLoadError when no metadata loader takes the scheme, else with the loader's failure.
    static QCoro::Task<> loadMetadata(QString imageId);
};

} // namespace tavorin::toolkit
