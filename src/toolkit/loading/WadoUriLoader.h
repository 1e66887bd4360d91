#pragma once

#include "toolkit/loading/Image.h"

#include <QCoroTask>
#include <QString>

namespace tavorin::toolkit {

// The file-based DICOM image loader for image ids "wadouri:<address>?frame=<k>" (k 0-based).
// It requests the address through the request hooks (a GET expecting bytes; 200 and 206 are
// success), parses the file and decodes frame k on the decode workers. The file of an address is
// fetched and parsed once for all frames that load while it is in use. Its metadata provider
// (priority 0) answers the modules of every instance it has parsed, also those parsed for their
// metadata alone. UI thread only.
class WadoUriLoader {
public:
    // Registers the scheme "wadouri" (image and metadata loaders) and the metadata provider. Idempotent.
    static void install();

    static QCoro::Task<ImagePtr> load(QString imageId);
    // Fetches and parses the image's file unless its metadata is known already; decodes nothing.
    static QCoro::Task<> loadMetadata(QString imageId);

    // The address and frame of an image id.
    static QString address(const QString &imageId);
    static int frame(const QString &imageId);

    // Files fetched and parsed so far (for tests and benchmarks).
    static int filesParsed();
};

// Builds the image of one decoded frame: metadata, min/max; with a modality LUT the pixels
// turned into its UInt16 output (slope 1, intercept 0); and for a PT image with `scaling` the
// pixels turned into Float32 SUV (modality value x suvbw). Any thread.
ImagePtr makeImage(const QString &imageId, const InstanceMetadata &metadata, const PixelData &pixelData, int frame,
                   const std::optional<ScalingModule> &scaling);

// Reads the metadata modules of a parsed instance. Any thread.
InstanceMetadata readInstanceMetadata(const DicomFile &file, const PixelData *pixelData);

} // namespace tavorin::toolkit
