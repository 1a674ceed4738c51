#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QThread>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>

// An HTTP/1.1 server on 127.0.0.1 (port chosen by the system) on a thread of its own. It records
// every request and answers as the test's handler says, including slow, stalled and cut answers.
// Every public member is safe to call from the test's thread.

struct RecordedRequest
{
    QByteArray method;
    QByteArray target; // path and query, as sent
    QList<QPair<QByteArray, QByteArray>> headers; // in the order received, names as sent
    QByteArray body;

    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
};

struct ScriptedResponse
{
    int status = 200;
    QByteArray reason; // defaults to a standard phrase
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    std::chrono::milliseconds delay {0}; // before anything is sent
    bool stall = false; // never answer; the connection stays open
    qint64 closeAfterBodyBytes = -1; // send the full headers, this many body bytes, then drop
    qint64 chunkSize = 0; // send the body in pieces of this size...
    std::chrono::milliseconds chunkDelay {0}; // ...with this pause between them
    bool omitContentLength = false; // end the body by closing the connection instead

    static ScriptedResponse json(int status, QByteArray body);
    static ScriptedResponse text(int status, QByteArray body);
};

class TestHttpServer
{
public:
    using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

    TestHttpServer();
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    // Called on the server's thread for each request; the default answers 404.
    void setHandler(Handler handler);
    // Shortcut: every request gets this answer.
    void respondWith(ScriptedResponse response);

    quint16 port() const { return m_port; }
    QUrl url(const QString& path = QString()) const;

    QList<RecordedRequest> requests() const;
    qsizetype requestCount() const;
    void clearRequests();

    // Shared with the server thread.
    struct Shared
    {
        mutable QMutex mutex;
        Handler handler;
        QList<RecordedRequest> requests;
    };

private:
    std::shared_ptr<Shared> m_shared;
    QThread m_thread;
    quint16 m_port = 0;
};

// A port on 127.0.0.1 where nothing listens: connections are refused.
quint16 unusedLocalPort();
