/*
 * Sends a request by offering it to the hooks in turn until one answers and, if none does, handing
 * it to the single transport. The transport must be set before such a request is sent.
 */
#include "toolkit/loading/RequestHooks.h"

#include <vector>

namespace tavorin::toolkit {

namespace {

std::vector<RequestHook> &hooks() {
    static std::vector<RequestHook> list;
    return list;
}

Transport &transport() {
    static Transport t;
    return t;
}

} // namespace

void RequestHooks::install(RequestHook hook) { hooks().push_back(std::move(hook)); }

void RequestHooks::clear() {
    hooks().clear();
    // With the transport gone too, send() fails for requests no hook answers until setTransport is
    // called again.
    transport() = nullptr;
}

void RequestHooks::setTransport(Transport t) { transport() = std::move(t); }

QCoro::Task<Response> RequestHooks::send(Request request) {
    for (const RequestHook &hook : hooks()) {
        if (std::optional<QCoro::Task<Response>> answer = hook(request)) {
            // Named tasks only: GCC 12 destroys temporaries of a co_await expression twice.
            Response response = co_await *answer;
            co_return response;
        }
    }
    if (!transport())
        throw RequestError("no transport for " + request.url.toStdString());
    QCoro::Task<Response> sending = transport()(std::move(request));
    Response response = co_await sending;
    co_return response;
}

} // namespace tavorin::toolkit
