/*
 * Gives tests canned answers for toolkit requests, either at once or when an AnswerGate opens.
 */
#include "support/Answers.h"

#include <QCoroSignal>

namespace tavorin::test {

QCoro::Task<toolkit::Response> answer(QByteArray body) { co_return toolkit::Response{200, body, {}, {}}; }

QCoro::Task<toolkit::Response> heldAnswer(AnswerGate *gate, QByteArray body) {
    // An open gate must be checked first: its signal has already gone out, and waiting for another
    // could last forever.
    if (!gate->isOpen())
        co_await qCoro(gate, &AnswerGate::opened);
    co_return toolkit::Response{200, body, {}, {}};
}

void serveFiles(const QHash<QString, QByteArray> *files, QHash<QString, int> *requests) {
    toolkit::RequestHooks::clear();
    // The hook keeps the two pointers, so both hashes must outlive it, and files added later are
    // served too.
    toolkit::RequestHooks::install([files, requests](const toolkit::Request &request) -> std::optional<QCoro::Task<toolkit::Response>> {
        if (requests)
            ++(*requests)[request.url];
        if (!files->contains(request.url))
            throw toolkit::RequestError("nothing stored at " + request.url.toStdString());
        return answer(files->value(request.url));
    });
}

} // namespace tavorin::test
