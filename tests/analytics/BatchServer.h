#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>

class QTcpServer;
class QTcpSocket;

namespace tavorin::test {

// A PostHog-like batch endpoint on loopback for the analytics tests: plain HTTP/1.1 with
// keep-alive, every POST to /batch/ recorded and answered with the status set (200 unless
// told). Can go down (stops listening and drops its connections) and come back on its port.
class BatchServer : public QObject {
    Q_OBJECT

public:
    BatchServer();
    ~BatchServer() override;

    // Listens on 127.0.0.1 at `port` (any free one for 0); whether it could.
    bool listen(quint16 port = 0);
    void goDown();
    quint16 port() const { return m_port; }
    QUrl url() const;
    // The status later requests get.
    void answerWith(int status) { m_status = status; }
    // Whether later requests get an answer that never ends: the head, then a byte every 100 ms.
    void trickle(bool on) { m_trickle = on; }

    struct Request {
        QJsonObject body;
        int status = 0;
        qint64 atMs = 0; // since the server was made
    };
    QList<Request> requests;
    // The events of the batches answered 2xx, in arrival order.
    QList<QJsonObject> accepted;
    QStringList acceptedNames() const;

signals:
    void requestReceived();

private:
    void readFrom(QTcpSocket *socket);

    QTcpServer *m_server;
    quint16 m_port = 0;
    int m_status = 200;
    bool m_trickle = false;
    QElapsedTimer m_clock;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

} // namespace tavorin::test
