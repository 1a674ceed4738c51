#pragma once

// A local HTTP server for the benchmarks that send requests, on a thread of its own so that the
// client's event loop measures only the client.

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>

#include <functional>
#include <utility>

namespace bench {

class LoopbackServer
{
public:
    // serve(socket) answers each connection, on the server's thread; onThread runs there first.
    explicit LoopbackServer(std::function<void(QTcpSocket*)> serve, std::function<void()> onThread = {})
        : m_serve(std::move(serve))
    {
        m_thread.start();
        auto* server = new QTcpServer;
        server->moveToThread(&m_thread);
        QObject::connect(&m_thread, &QThread::finished, server, &QObject::deleteLater);
        QMetaObject::invokeMethod(
            server,
            [this, server, onThread = std::move(onThread)] {
                if (onThread)
                    onThread();
                QObject::connect(server, &QTcpServer::newConnection, server, [this, server] {
                    while (QTcpSocket* socket = server->nextPendingConnection())
                        m_serve(socket);
                });
                server->listen(QHostAddress::LocalHost, 0);
                m_port = server->serverPort();
            },
            Qt::BlockingQueuedConnection);
    }

    ~LoopbackServer()
    {
        m_thread.quit();
        m_thread.wait();
    }

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    QUrl url(const char* path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(QLatin1String(path)));
    }

private:
    std::function<void(QTcpSocket*)> m_serve;
    QThread m_thread;
    quint16 m_port = 0;
};

} // namespace bench
