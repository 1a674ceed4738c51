#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPair>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <stop_token>

// One request over a QNetworkAccessManager, awaited on the calling thread's event loop.
//
// The result is either an HTTP answer (any status, the body read whole) or an exception:
// CancellationError when `stop` was requested (the transfer is aborted at once), and
// TransportError for everything that produced no complete answer, with a timed-out transfer
// kept apart from the rest. Request `stop` only from the thread that awaits.

struct HttpResponse
{
    int status = 0;
    QList<QNetworkReply::RawHeaderPair> headers;
    QByteArray body;
    // The body grew past HttpRequestOptions::maximumBodyBytes; `body` is then empty.
    bool bodyTooLarge = false;

    QByteArray header(const QByteArray& name) const;
};

struct HttpRequestOptions
{
    // Idle time-out of the transfer (no bytes moving for this long).
    std::chrono::milliseconds timeout {std::chrono::seconds(60)};
    // Generation requests never follow redirects, so a key never reaches another host.
    bool followRedirects = false;
    // A larger body aborts the transfer and sets bodyTooLarge; negative means no limit.
    qint64 maximumBodyBytes = -1;
};

// A session that keeps no cookies and no cache, like an ephemeral URL session.
std::unique_ptr<QNetworkAccessManager> makeEphemeralSession(QObject* parent = nullptr);

// Sets up `request` as every request of an ephemeral session is sent: no cache and no cookies
// read or written, an idle time-out (no bytes moving for this long; capped at what Qt takes),
// and redirects either refused or followed only when they never go from HTTPS to HTTP.
void prepareEphemeralRequest(QNetworkRequest& request, std::chrono::milliseconds idleTimeout, bool followRedirects);

// For a session or reply owned by a coroutine frame, which may end inside one of their signals.
struct DeleteLater
{
    void operator()(QObject* object) const { object->deleteLater(); }
};

QCoro::Task<HttpResponse> sendHttpRequest(QNetworkAccessManager& session, QNetworkRequest request, QByteArray verb,
    QByteArray body, HttpRequestOptions options, std::stop_token stop);

// The sentence for a reply's transport failure, in the words desktop users know.
QString transportErrorDescription(QNetworkReply::NetworkError error);

// One HTTP/1.1 request that carries exactly `headers` besides the Host and Content-Length that
// HTTP needs, over its own connection (TLS for https, verified against the system's
// certificates). QNetworkAccessManager adds header fields of its own to every request (the
// user's locale as Accept-Language, Accept-Encoding, Connection), which a request that promises
// to send nothing else cannot have.
//
// The answer is its status and header fields; the body is not read, and the connection is
// closed once the header has arrived. Redirects are not followed. An answer that is not HTTP has
// the status 0. As sendHttpRequest: CancellationError when `stop` is requested, TransportError
// when no answer came, timed out (no bytes moving for `idleTimeout`) or not.
QCoro::Task<HttpResponse> sendBareHttpRequest(QUrl url, QByteArray verb, QList<QPair<QByteArray, QByteArray>> headers,
    QByteArray body, std::chrono::milliseconds idleTimeout, std::stop_token stop);
