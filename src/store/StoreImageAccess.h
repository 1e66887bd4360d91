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

// A UID as it stands in an image id: every character but the ASCII letters, digits, ".", "-"
// and "_" becomes "%" and two upper-case hex digits, one per byte of its UTF-8 form. So no UID
// can reach the "/" and "?" that split an id, and a conforming UID (digits and dots) is carried
// as it is: the ids of such UIDs are those saved reports hold.
QString escapeIdPart(const QString &uid);
// The inverse of escapeIdPart. A "%" without two hex digits after it is taken as it stands.
QString unescapeIdPart(const QString &part);

// "wadouri:indexedDB://" + study + "/" + series + "/" + SOP instance + "?frame=" + 0-based frame,
// each UID escaped (escapeIdPart).
QString storeImageId(const QString &study, const QString &series, const QString &sop, int frame);

// The text after the first "indexedDB://", cut at its first "?", split at "/": the first three
// parts (empty where missing), unescaped. Works on image ids and on request addresses alike.
StoreImageIdParts parseStoreImageId(const QString &imageIdOrAddress);

// An image id built before UIDs were escaped, in today's form. Such an id carries the UIDs as
// they were, so it is read by that rule: the query at its last "?frame=", any "/" past the
// second in the SOP instance. Text naming no store instance comes back unchanged. Not for ids of
// today's form: their escapes would be taken as text and escaped again.
QString storeImageIdFromOldForm(const QString &imageId);

// The request address the image loader asks for: the image id without "wadouri:" and the query.
QString storeRequestAddress(const QString &imageId);

// Answers requests whose address begins with "indexedDB" with the whole stored file (status
// 200), after checking that it parses and has pixel data that starts inside the file; fails
// them otherwise. Passes every other request on. Installed by DicomStore::init.
std::optional<QCoro::Task<toolkit::Response>> storeRequestHook(const toolkit::Request &request);

} // namespace tavorin
