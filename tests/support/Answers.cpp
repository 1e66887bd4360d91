#include "support/Answers.h"

#include <QCoroSignal>

namespace tavorin::test {

QCoro::Task<toolkit::Response> answer(QByteArray body) { co_return toolkit::Response{200, body, {}, {}}; }

QCoro::Task<toolkit::Response> heldAnswer(AnswerGate *gate, QByteArray body) {
    if (!gate->isOpen())
        co_await qCoro(gate, &AnswerGate::opened);
    co_return toolkit::Response{200, body, {}, {}};
}

} // namespace tavorin::test
