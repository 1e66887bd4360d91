#pragma once

#include "toolkit/loading/RequestHooks.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QCoroTask>
#include <QObject>

namespace tavorin::test {

// Answers for the request hooks from memory: status 200 with the body.
QCoro::Task<toolkit::Response> answer(QByteArray body);

// Held answers wait until the test opens the gate.
class AnswerGate : public QObject {
    Q_OBJECT
public:
    bool isOpen() const { return m_open; }
    void open() {
        m_open = true;
        emit opened();
    }
    void close() { m_open = false; }
signals:
    void opened();

private:
    bool m_open = false;
};

// Installs the only request hook: each request answered with files[url] (kept by the caller),
// counted in `requests` when given; an unknown address fails with RequestError.
void serveFiles(const QHash<QString, QByteArray> *files, QHash<QString, int> *requests = nullptr);

// The answer once the gate is open.
QCoro::Task<toolkit::Response> heldAnswer(AnswerGate *gate, QByteArray body);

} // namespace tavorin::test
