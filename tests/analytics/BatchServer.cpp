/*
 * Runs a small HTTP server on the local host that takes posted batches and records them for tests.
 * Bytes collect in one buffer per connection until a whole request is there; readFrom then records
 * and answers it. The events of a batch count as accepted only when the configured status is a
 * 2xx, and requestReceived tells the test that a batch has arrived.
 */
#include "analytics/BatchServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace tavorin::test {

BatchServer::BatchServer() : m_server(new QTcpServer(this)) {
    m_clock.start();
    connect(m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server->nextPendingConnection()) {
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                m_buffers.remove(socket);
                socket->deleteLater();
            });
        }
    });
}

BatchServer::~BatchServer() = default;

// With port 0 the system picks a free port, so the real one is read back for url().
bool BatchServer::listen(quint16 port) {
    if (!m_server->listen(QHostAddress::LocalHost, port))
        return false;
    m_port = m_server->serverPort();
    return true;
}

void BatchServer::goDown() {
    m_server->close();
    // Closing the server only stops new connections; open ones have to be aborted one by one.
    // Their disconnected handler then drops the buffer and deletes the socket later, not during
    // this loop.
    for (QTcpSocket *socket : findChildren<QTcpSocket *>())
        socket->abort();
}

QUrl BatchServer::url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_port)); }

QStringList BatchServer::acceptedNames() const {
    QStringList names;
    for (const QJsonObject &event : accepted)
        names << event.value("event").toString();
    return names;
}

void BatchServer::readFrom(QTcpSocket *socket) {
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    // One request at a time: head, then as many body bytes as Content-Length says.
    for (;;) {
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        const QList<QByteArray> head = buffer.left(headEnd).split('\n');
        qsizetype length = 0;
        // Header names are compared in lower case because HTTP ignores their case. The 15 skipped
        // characters are "content-length:", and trimming removes the carriage return left by the
        // split. Without the header the body counts as empty.
        for (const QByteArray &line : head)
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        // With the head ending at 80 and a length of 50, 134 bytes are needed; until then the
        // buffer waits for the next readyRead.
        if (buffer.size() < headEnd + 4 + length)
            return;
        const QList<QByteArray> requestLine = head.value(0).trimmed().split(' ');
        const QByteArray body = buffer.mid(headEnd + 4, length);
        buffer.remove(0, headEnd + 4 + length);

        const bool batch = requestLine.value(0) == "POST" && requestLine.value(1) == "/batch/";
        // Promises 100000 bytes but sends one space every 100 ms, so the answer would take 10000
        // seconds to complete. The request is logged with status 0 and its events are not
        // accepted. The timer belongs to the socket and ends with it.
        if (batch && m_trickle) {
            requests << Request{QJsonDocument::fromJson(body).object(), 0, m_clock.elapsed()};
            socket->write("HTTP/1.1 200 X\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n");
            auto *drip = new QTimer(socket);
            connect(drip, &QTimer::timeout, socket, [socket] { socket->write(" "); });
            drip->start(100);
            emit requestReceived();
            return;
        }
        // Any other path or method gets a 404 and is neither recorded nor signalled.
        const int status = batch ? m_status : 404;
        Request request{QJsonDocument::fromJson(body).object(), status, m_clock.elapsed()};
        if (batch) {
            requests << request;
            if (status >= 200 && status < 300)
                for (const QJsonValue &event : request.body.value("batch").toArray())
                    accepted << event.toObject();
        }
        const QByteArray answer = status == 200 ? QByteArray(R"({"status":1})") : QByteArray(R"({"error":"refused"})");
        socket->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                      QByteArray::number(answer.size()) + "\r\n\r\n" + answer);
        // Emitted after recording and answering, so a handler already finds the request in the
        // list.
        if (batch)
            emit requestReceived();
    }
}

} // namespace tavorin::test
