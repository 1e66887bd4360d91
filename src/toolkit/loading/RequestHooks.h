#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace tavorin::toolkit {

class DicomFile;

// A request the image loader is about to send.
struct Request {
    QString method = QStringLiteral("GET");
    QString url;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
};

struct Response {
    int status = 0;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    QString statusText;
    // The body already parsed as a DICOM file by a hook that had to look inside it; the image
    // loader uses it rather than parsing the same bytes again. Immutable once answered.
    std::shared_ptr<const DicomFile> parsedBody;
};

// A request that failed: no answer, or an answer that is an error.
class RequestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A hook sees every request before it is sent. It either passes it on (returns no task) or
// answers it itself (returns the task that gives the answer, or fails the request by throwing).
using RequestHook = std::function<std::optional<QCoro::Task<Response>>(const Request &)>;

// What sends requests no hook answered. UI thread only, like the hooks.
using Transport = std::function<QCoro::Task<Response>(Request)>;

// The request path of the toolkit's loaders: installed hooks first, in the order installed,
// then the transport. The application installs its hooks at start-up and keeps them.
class RequestHooks {
public:
    static void install(RequestHook hook);
    static void clear();
    static void setTransport(Transport transport);

    // Sends `request` along the path. Fails with RequestError when nothing can answer it.
    static QCoro::Task<Response> send(Request request);
};

} // namespace tavorin::toolkit
