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
    transport() = nullptr;
}

void RequestHooks::setTransport(Transport t) { transport() = std::move(t); }

QCoro::Task<Response> RequestHooks::send(Request request) {
    for (const RequestHook &hook : hooks()) {
        if (std::optional<QCoro::Task<Response>> answer = hook(request)) {
            // Plain statements: GCC 12 frees locals too early in `co_return co_await`.
            Response response = co_await *answer;
            co_return response;
        }
    }
    if (!transport())
        throw RequestError("no transport for " + request.url.toStdString());
    Response response = co_await transport()(std::move(request));
    co_return response;
}

} // namespace tavorin::toolkit
