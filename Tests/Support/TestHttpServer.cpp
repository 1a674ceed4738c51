/*
 * Serves scripted HTTP responses on a loopback port from a dedicated thread, so tests can record
 * requests and play back answers such as delays, stalls, dribbled bodies or abrupt disconnects.
 * The constructor starts the thread and blocks until the listening port is known. Each accepted
 * socket gets a Connection that parses one request, appends it to the shared record under the
 * mutex, asks the current handler for a ScriptedResponse and writes it before closing. Tests read
 * and replace the shared state from their own thread through the mutex-guarded accessors.
 */
#include "TestHttpServer.h"

#include <QPointer>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {

// Status codes missing from this table get the generic phrase "Status".
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 307:
        return "Temporary Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// One connection: parses requests and plays the scripted answers. Lives on the server thread.
class Connection : public QObject
{
public:
    Connection(QTcpSocket* socket, std::shared_ptr<TestHttpServer::Shared> shared)
        : QObject(socket)
        , m_socket(socket)
        , m_shared(std::move(shared))
    {
        // The Connection is a child of the socket, so deleting the socket on disconnect also
        // deletes the Connection and any pending timers bound to it.
        connect(socket, &QTcpSocket::readyRead, this, &Connection::onReadyRead);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

private:
    void onReadyRead()
    {
        m_buffer += m_socket->readAll();
        // Once a request has been answered, m_busy stays true, so each connection serves exactly
        // one request and later bytes are only buffered.
        while (!m_busy && tryParse()) { }
    }

    // Returns false until the headers and the full body have arrived. Lines are split on '\n' and
    // trimmed, which also strips the '\r'. A request without Content-Length is taken to have no
    // body.
    bool tryParse()
    {
        const qsizetype headerEnd = m_buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return false;
        RecordedRequest request;
        const QList<QByteArray> lines = m_buffer.left(headerEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        qint64 contentLength = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            // Skips lines with no colon and lines whose name would be empty.
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name.compare("content-length", Qt::CaseInsensitive) == 0)
                contentLength = value.toLongLong();
        }
        const qsizetype bodyStart = headerEnd + 4;
        if (m_buffer.size() - bodyStart < contentLength)
            return false;
        request.body = m_buffer.mid(bodyStart, contentLength);
        m_buffer.remove(0, bodyStart + contentLength);

        TestHttpServer::Handler handler;
        {
            QMutexLocker lock(&m_shared->mutex);
            m_shared->requests.append(request);
            // The handler is copied under the lock and called after it is released, so the handler
            // can use the locked accessors without blocking on this mutex.
            handler = m_shared->handler;
        }
        ScriptedResponse response = handler ? handler(request) : ScriptedResponse::text(404, "not found");
        m_busy = true;
        // A stalled response never answers; the connection stays open until the client gives up.
        if (response.stall)
            return false;
        // The context object drops the delayed send if the Connection is deleted first.
        QTimer::singleShot(response.delay, this, [this, response] { send(response); });
        return false;
    }

    void send(const ScriptedResponse& response)
    {
        QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' '
            + (response.reason.isEmpty() ? reasonPhrase(response.status) : response.reason) + "\r\n";
        for (const auto& [name, value] : response.headers)
            head += name + ": " + value + "\r\n";
        // Content-Length always states the full body, even when closeAfterBodyBytes truncates it,
        // so the client sees a short body.
        if (!response.omitContentLength)
            head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
        head += "Connection: close\r\n\r\n";
        m_socket->write(head);

        QByteArray body = response.body;
        bool cut = false;
        // With a 100-byte body and closeAfterBodyBytes 40, only 40 bytes go out and the socket is
        // then aborted rather than closed gracefully.
        if (response.closeAfterBodyBytes >= 0 && response.closeAfterBodyBytes < body.size()) {
            body.truncate(response.closeAfterBodyBytes);
            cut = true;
        }
        if (response.chunkSize > 0) {
            sendPieces(body, response.chunkSize, response.chunkDelay, cut);
            return;
        }
        m_socket->write(body);
        finish(cut);
    }

    // Writes raw pieces, not HTTP chunked encoding. For a 10-byte body with size 4, it sends 4,
    // pauses, 4, pauses, then 2 and finishes. The flush pushes each piece out before the pause.
    void sendPieces(QByteArray rest, qint64 size, std::chrono::milliseconds pause, bool cut)
    {
        m_socket->write(rest.left(size));
        rest.remove(0, size);
        if (rest.isEmpty()) {
            finish(cut);
            return;
        }
        m_socket->flush();
        QTimer::singleShot(pause, this, [this, rest, size, pause, cut] { sendPieces(rest, size, pause, cut); });
    }

    void finish(bool cut)
    {
        m_socket->flush();
        // An abort resets the connection, so a cut body looks like a failed transfer rather than a
        // normal end.
        if (cut)
            m_socket->abort();
        else
            m_socket->disconnectFromHost();
    }

    QTcpSocket* m_socket;
    std::shared_ptr<TestHttpServer::Shared> m_shared;
    QByteArray m_buffer;
    bool m_busy = false;
};

} // namespace

QByteArray RecordedRequest::header(const QByteArray& name) const
{
    // Returns the first case-insensitive match, or an empty array when absent; hasHeader separates
    // absent from empty.
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

bool RecordedRequest::hasHeader(const QByteArray& name) const
{
    for (const auto& entry : headers) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Only the Content-Type is set here; send adds Content-Length.
ScriptedResponse ScriptedResponse::json(int status, QByteArray body)
{
    ScriptedResponse response;
    response.status = status;
    response.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    response.body = std::move(body);
    return response;
}

ScriptedResponse ScriptedResponse::text(int status, QByteArray body)
{
    ScriptedResponse response;
    response.status = status;
    response.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("text/plain")));
    response.body = std::move(body);
    return response;
}

// The semaphore makes the constructor wait for listen() on the server thread, so m_port is set
// before it returns and the by-reference capture of ready stays valid.
TestHttpServer::TestHttpServer()
    : m_shared(std::make_shared<Shared>())
{
    m_thread.setObjectName(QStringLiteral("TestHttpServer"));
    m_thread.start();
    QSemaphore ready;
    auto* server = new QTcpServer;
    server->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::finished, server, &QObject::deleteLater);
    QMetaObject::invokeMethod(server, [this, server, &ready, shared = m_shared] {
        QObject::connect(server, &QTcpServer::newConnection, server, [server, shared] {
            while (QTcpSocket* socket = server->nextPendingConnection())
                new Connection(socket, shared);
        });
        // Port 0 lets the system choose a free port.
        server->listen(QHostAddress::LocalHost, 0);
        m_port = server->serverPort();
        ready.release();
    });
    ready.acquire();
}

TestHttpServer::~TestHttpServer()
{
    // Ending the thread fires finished, which schedules the server's deletion.
    m_thread.quit();
    m_thread.wait();
}

void TestHttpServer::setHandler(Handler handler)
{
    QMutexLocker lock(&m_shared->mutex);
    m_shared->handler = std::move(handler);
}

void TestHttpServer::respondWith(ScriptedResponse response)
{
    setHandler([response](const RecordedRequest&) { return response; });
}

QUrl TestHttpServer::url(const QString& path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path));
}

QList<RecordedRequest> TestHttpServer::requests() const
{
    QMutexLocker lock(&m_shared->mutex);
    return m_shared->requests;
}

qsizetype TestHttpServer::requestCount() const
{
    QMutexLocker lock(&m_shared->mutex);
    return m_shared->requests.size();
}

void TestHttpServer::clearRequests()
{
    QMutexLocker lock(&m_shared->mutex);
    m_shared->requests.clear();
}

// Binds port 0, reads the port the system assigned and releases it, so nothing listens on it when
// this returns.
quint16 unusedLocalPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}
