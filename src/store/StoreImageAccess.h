#pragma once

#include "toolkit/loading/RequestHooks.h"

#include <QString>

#include <optional>

namespace tavorin {

// The three UIDs named by an image id or a request address.
struct StoreImageIdParts {
    QString StudyInstanceUID;
    QString SeriesInstanceUID;
    QString SopInstanceUID;
};

// "wadouri:indexedDB://" + study + "/" + series + "/" + SOP instance + "?frame=" + 0-based frame.
QString storeImageId(const QString &study, const QString &series, const QString &sop, int frame);

// The text after the first "indexedDB://", cut at its first "?", split at "/": the first three
// parts (empty where missing). Works on image ids and on request addresses alike.
StoreImageIdParts parseStoreImageId(const QString &imageIdOrAddress);

// The request address the image loader asks for: the image id without "wadouri:" and the query.
QString storeRequestAddress(const QString &imageId);

// Answers requests whose address begins with "indexedDB" with the whole stored file (status
// 200), after checking that it parses and has pixel data that starts inside the file; fails
// them otherwise. Passes every other request on. Installed by DicomStore::init.
std::optional<QCoro::Task<toolkit::Response>> storeRequestHook(const toolkit::Request &request);

} // namespace tavorin
