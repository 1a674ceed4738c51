/*
 * Sends HTTP requests in two ways: through a QNetworkAccessManager set up to keep no cookies,
 * cache or HSTS state, and over a raw TCP or TLS socket that writes a hand-built HTTP/1.1 request
 * and reads back only the status line and header fields. Both are QCoro coroutines that take a
 * stop_token. A stop sets a flag and queues an abort to the reply's or socket's thread, and the
 * coroutine throws CancellationError once it resumes. Failures to get any answer become
 * TransportError with an English sentence from transportErrorDescription, while any HTTP status,
 * error statuses included, comes back as an HttpResponse.
 */
#include "NetworkSession.h"

#include "PictoquillError.h"

#include <QFuture>
#include <QHostAddress>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QPointer>
#include <QPromise>
#include <QSslSocket>
#include <QTimer>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroNetworkReply>

#include <algorithm>
#include <atomic>
#include <limits>
#include <variant>

namespace {

// Hands out no cookies and refuses to store any, so a manager using it neither sends nor keeps
// cookies.
class NoCookieJar final : public QNetworkCookieJar
{
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

// Example: HostNotFoundError (3) is a transport failure, while ContentNotFoundError (203) with a
// 404 status is an answer and is returned to the caller.
bool isTransportFailure(QNetworkReply::NetworkError error, bool hasStatus)
{
    // Connection and proxy errors are 1–199; protocol errors 300–399. Content and server
    // errors (200–299, 400–499) come with an HTTP status and are answers. Qt also reports the
    // statuses 400 and 418 as an invalid protocol operation, and 407 as a proxy's demand for
    // credentials, from whichever server it came: with a status, those are answers too.
    const int code = int(error);
    // Without a status, these two errors fall through to the range test below and count as
    // transport failures.
    if ((error == QNetworkReply::ProtocolInvalidOperationError
            || error == QNetworkReply::ProxyAuthenticationRequiredError)
        && hasStatus)
        return false;
    // Example: ProtocolUnknownError (301) gives true, while UnknownServerError (499) gives false.
    return (code >= 1 && code < 200) || (code >= 300 && code < 400);
}

// Whether the body stopped before the length its headers declared. Qt finishes such a reply
// without an error when the server resets the connection mid-body: that is a dropped connection,
// not an answer. An encoded body's declared length is of the encoding, so it is left alone.
bool endedShort(const HttpResponse& response, const QByteArray& verb)
{
    // HEAD replies, 204 and 304 carry no body whatever Content-Length says, so they are never
    // short.
    if (verb == "HEAD" || response.status == 204 || response.status == 304)
        return false;
    const QByteArray encoding = response.header("Content-Encoding").trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity")
        return false;
    bool valid = false;
    const qint64 declared = response.header("Content-Length").trimmed().toLongLong(&valid);
    // A missing or unparseable Content-Length leaves valid false, so such a body is never counted
    // as short. Example: declared 1000, received 600 gives true.
    return valid && response.body.size() < declared;
}

} // namespace

// Case-insensitive linear search where the first match wins; an absent header and an empty value
// both give an empty array.
QByteArray HttpResponse::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

std::unique_ptr<QNetworkAccessManager> makeEphemeralSession(QObject* parent)
{
    auto session = std::make_unique<QNetworkAccessManager>(parent);
    // The jar is parented to the manager, so it is deleted with it.
    session->setCookieJar(new NoCookieJar(session.get()));
    session->setCache(nullptr);
    // With HSTS off, no host is remembered as HTTPS-only between requests.
    session->setStrictTransportSecurityEnabled(false);
    session->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    return session;
}

void prepareEphemeralRequest(QNetworkRequest& request, std::chrono::milliseconds idleTimeout, bool followRedirects)
{
    // Negative counts clamp to 0 and very large ones to INT_MAX, so the cast to int cannot wrap.
    request.setTransferTimeout(
        int(std::clamp<std::chrono::milliseconds::rep>(idleTimeout.count(), 0, std::numeric_limits<int>::max())));
    // NoLessSafeRedirectPolicy refuses an HTTPS-to-HTTP redirect, which surfaces as
    // InsecureRedirectError.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
        followRedirects ? QNetworkRequest::NoLessSafeRedirectPolicy : QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
}

// Maps Qt's reply errors to user-facing English sentences; every unlisted error gets the general
// sentence.
QString transportErrorDescription(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("The request timed out.");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("A server with the specified hostname could not be found.");
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("Could not connect to the server.");
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return QStringLiteral("The network connection was lost.");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("An SSL error has occurred and a secure connection to the server cannot be made.");
    case QNetworkReply::TooManyRedirectsError:
        return QStringLiteral("Too many HTTP redirects.");
    case QNetworkReply::InsecureRedirectError:
        return QStringLiteral("The server redirected to an insecure address.");
    default:
        return QStringLiteral("The network connection failed.");
    }
}

QCoro::Task<HttpResponse> sendHttpRequest(QNetworkAccessManager& session, QNetworkRequest request, QByteArray verb,
    QByteArray body, HttpRequestOptions options, std::stop_token stop)
{
    // A stop requested before sending throws at once, and nothing goes on the network.
    if (stop.stop_requested())
        throw CancellationError();

    prepareEphemeralRequest(request, options.timeout, options.followRedirects);

    // DeleteLater frees the reply from the event loop. guard becomes null once the reply is
    // destroyed, so the callbacks below can test it.
    std::unique_ptr<QNetworkReply, DeleteLater> reply(session.sendCustomRequest(request, verb, body));
    QPointer<QNetworkReply> guard(reply.get());
    // Atomic because request_stop may run the stop callback on another thread.
    std::atomic<bool> cancelled = false;
    bool tooLarge = false;

    // A negative maximumBodyBytes means no limit and no progress handler.
    if (options.maximumBodyBytes >= 0) {
        QObject::connect(reply.get(), &QNetworkReply::downloadProgress, reply.get(),
            [&tooLarge, guard, limit = options.maximumBodyBytes](qint64 received, qint64) {
                // tooLarge makes the abort happen once, even though progress keeps arriving.
                if (received > limit && guard && !tooLarge) {
                    tooLarge = true;
                    guard->abort();
                }
            });
    }

    // The abort is queued to the reply's thread: aborting inside the callback would resume this
    // coroutine, and its callers, within request_stop(), where a caller may delete the session
    // that owns the reply while the reply is still inside abort(). Queuing also makes a stop
    // requested from another thread safe.
    std::stop_callback onStop(stop, [&cancelled, guard] {
        cancelled = true;
        if (guard) {
            QMetaObject::invokeMethod(
                guard.data(),
                [guard] {
                    if (guard)
                        guard->abort();
                },
                Qt::QueuedConnection);
        }
    });

    // Resumes when the reply finishes, whether it completed, was aborted or timed out.
    co_await reply.get();

    // Tested first, so a stop wins over whatever error its abort left on the reply.
    if (cancelled)
        throw CancellationError();

    HttpResponse response;
    // Progress may not be reported before a fast transfer ends, so the body is measured too.
    if (tooLarge || (options.maximumBodyBytes >= 0 && reply->bytesAvailable() > options.maximumBodyBytes)) {
        response.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        response.bodyTooLarge = true;
        co_return response;
    }

    const QNetworkReply::NetworkError error = reply->error();
    // The stop and the size limit are handled above, so a cancelled operation here is one Qt ended
    // on its own, and it is reported as a timeout.
    if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError)
        throw TransportError(TransportError::Kind::TimedOut, transportErrorDescription(error));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No status means no HTTP answer arrived, even when the error is NoError.
    if (isTransportFailure(error, status.isValid()) || !status.isValid())
        throw TransportError(TransportError::Kind::Other, transportErrorDescription(error));

    response.status = status.toInt();
    response.headers = reply->rawHeaderPairs();
    response.body = reply->readAll();
    // A body cut short is reported like a closed connection, not returned as an answer.
    if (endedShort(response, verb))
        throw TransportError(
            TransportError::Kind::Other, transportErrorDescription(QNetworkReply::RemoteHostClosedError));
    co_return response;
}

namespace {

// A larger header than this is no answer the program asked for.
constexpr qsizetype maximumHeaderBytes = 64 * 1024;

QByteArray hostField(const QUrl& url, int defaultPort)
{
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    // url.host() gives an IPv6 literal without brackets, so it is recognised here and bracketed
    // again.
    if (QHostAddress(url.host()).protocol() == QAbstractSocket::IPv6Protocol)
        host = '[' + host + ']';
    if (url.port() != -1 && url.port() != defaultPort)
        host += ':' + QByteArray::number(url.port());
    return host;
}

QByteArray requestTarget(const QUrl& url)
{
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    return target;
}

// Maps socket errors onto reply errors, so both paths share transportErrorDescription.
QNetworkReply::NetworkError replyError(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::HostNotFoundError:
        return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::RemoteHostClosedError:
        return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::SocketTimeoutError:
        return QNetworkReply::TimeoutError;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return QNetworkReply::SslHandshakeFailedError;
    case QAbstractSocket::NetworkError:
        return QNetworkReply::TemporaryNetworkFailureError;
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

// The status line and header fields at the start of `received`, once they are all there; an
// interim (1xx) answer before them is passed over. Nothing while more bytes are needed.
std::optional<HttpResponse> parsedHead(QByteArray& received)
{
    while (true) {
        // An answer that does not begin as HTTP is none, however much of it comes.
        const qsizetype known = std::min<qsizetype>(received.size(), 5);
        // Only the first five bytes at most are compared: "HT" waits for more, while "HTX" ends
        // the exchange with a default HttpResponse.
        if (!QByteArrayView("HTTP/").startsWith(QByteArrayView(received.constData(), known)))
            return HttpResponse {};
        const qsizetype end = received.indexOf("\r\n\r\n");
        if (end < 0) {
            // More than 64 KiB with no blank line also ends with a default HttpResponse, not a
            // wait.
            if (received.size() > maximumHeaderBytes)
                return HttpResponse {};
            return std::nullopt;
        }
        // Split on LF only; trimming each line removes the CR.
        const QList<QByteArray> lines = received.left(end).split('\n');
        // "HTTP/1.1 204 No Content": the version, a blank and three digits.
        const QByteArray statusLine = lines.front().trimmed();
        const qsizetype blank = statusLine.indexOf(' ');
        const QByteArray code = blank < 0 ? QByteArray() : statusLine.mid(blank + 1, 3);
        const bool digits
            = code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
        // Example: "HTTP/1.1 2045 X" takes "204" as the code, but the '5' after it rejects the
        // line. A bare "HTTP/1.1 204" is accepted.
        if (!digits || (statusLine.size() > blank + 4 && statusLine[blank + 4] != ' '))
            return HttpResponse {};
        const int status = code.toInt();
        // An interim answer such as "100 Continue" is dropped with its blank line, and the loop
        // parses what follows. 101 is kept as the final answer.
        if (status >= 100 && status <= 199 && status != 101) {
            received.remove(0, end + 4);
            continue;
        }
        HttpResponse response;
        response.status = status;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            // Lines with no colon, or a colon first, are ignored.
            if (colon > 0)
                response.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
        }
        // Any body bytes after the head are left unread; the response carries no body.
        return response;
    }
}

using BareOutcome = std::variant<HttpResponse, TransportError>;

} // namespace

QCoro::Task<HttpResponse> sendBareHttpRequest(QUrl url, QByteArray verb, QList<QPair<QByteArray, QByteArray>> headers,
    QByteArray body, std::chrono::milliseconds idleTimeout, std::stop_token stop)
{
    if (stop.stop_requested())
        throw CancellationError();
    const bool secure = url.scheme() == u"https";
    // Only http and https are accepted; any other scheme fails before a socket is made.
    if (!secure && url.scheme() != u"http")
        throw TransportError(
            TransportError::Kind::Other, transportErrorDescription(QNetworkReply::ProtocolUnknownError));
    const int defaultPort = secure ? 443 : 80;

    QByteArray request = verb + ' ' + requestTarget(url) + " HTTP/1.1\r\nHost: " + hostField(url, defaultPort) + "\r\n";
    for (const auto& [name, value] : headers)
        request += name + ": " + value + "\r\n";
    // Content-Length is always sent, "0" for an empty body.
    request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;

    // Everything the socket's handlers touch; they may run after this frame is gone.
    struct Exchange
    {
        QPromise<BareOutcome> promise;
        QByteArray received;
        bool done = false;

        void finish(BareOutcome outcome)
        {
            // The first outcome wins. The errors and disconnects caused by the abort after it are
            // ignored.
            if (done)
                return;
            done = true;
            promise.addResult(std::move(outcome));
            promise.finish();
        }
    };
    auto exchange = std::make_shared<Exchange>();
    // The promise is started so its future can be awaited before any result exists.
    exchange->promise.start();
    QFuture<BareOutcome> finished = exchange->promise.future();

    std::unique_ptr<QTcpSocket, DeleteLater> socket(secure ? new QSslSocket : new QTcpSocket);
    QTcpSocket* raw = socket.get();
    // The timer is a child of the socket, so it is deleted with it and never fires for a dead
    // socket.
    auto* idle = new QTimer(raw);
    idle->setSingleShot(true);
    // At least 1 ms, so a zero or negative timeout still waits before failing.
    idle->setInterval(
        int(std::clamp<std::chrono::milliseconds::rep>(idleTimeout.count(), 1, std::numeric_limits<int>::max())));
    // Finishes before aborting, because abort can emit errorOccurred or disconnected, whose later
    // outcome is then ignored.
    const auto fail = [exchange, raw](TransportError error) {
        exchange->finish(std::move(error));
        raw->abort();
    };
    QObject::connect(idle, &QTimer::timeout, raw, [fail] {
        fail(TransportError(TransportError::Kind::TimedOut, transportErrorDescription(QNetworkReply::TimeoutError)));
    });
    const auto send = [raw, idle, request] {
        idle->start();
        raw->write(request);
    };
    // A TLS socket waits for encrypted rather than connected, so nothing is written before the
    // handshake completes.
    if (auto* tls = qobject_cast<QSslSocket*>(raw))
        QObject::connect(tls, &QSslSocket::encrypted, raw, send);
    else
        QObject::connect(raw, &QTcpSocket::connected, raw, send);
    // Whatever has arrived, also when the connection ends right after the answer.
    const auto consume = [exchange, raw] {
        // Bytes accumulate across calls until parsedHead finds a complete head or gives up.
        exchange->received += raw->readAll();
        if (std::optional<HttpResponse> response = parsedHead(exchange->received)) {
            exchange->finish(std::move(*response));
            raw->abort();
        }
    };
    // Every write restarts the idle timer, so a large upload that keeps progressing does not time
    // out.
    QObject::connect(raw, &QTcpSocket::bytesWritten, idle, qOverload<>(&QTimer::start));
    QObject::connect(raw, &QTcpSocket::readyRead, raw, [consume, idle] {
        idle->start();
        consume();
    });
    // consume runs first, so a head that arrived before the error is returned instead of the
    // error.
    QObject::connect(raw, &QTcpSocket::errorOccurred, raw, [consume, fail](QAbstractSocket::SocketError error) {
        consume();
        fail(TransportError(TransportError::Kind::Other, transportErrorDescription(replyError(error))));
    });
    QObject::connect(raw, &QTcpSocket::disconnected, raw, [consume, fail] {
        consume();
        fail(TransportError(
            TransportError::Kind::Other, transportErrorDescription(QNetworkReply::RemoteHostClosedError)));
    });

    // Queued to the socket's thread, as in sendHttpRequest.
    std::atomic<bool> cancelled = false;
    QPointer<QTcpSocket> guard(raw);
    // The empty TransportError only wakes the coroutine; the cancelled flag turns it into
    // CancellationError.
    std::stop_callback onStop(stop, [&cancelled, guard, exchange] {
        cancelled = true;
        if (guard) {
            QMetaObject::invokeMethod(
                guard.data(),
                [guard, exchange] {
                    exchange->finish(TransportError(TransportError::Kind::Other, QString()));
                    if (guard)
                        guard->abort();
                },
                Qt::QueuedConnection);
        }
    });

    // Started before connecting, so the idle timeout also covers name lookup, connection and the
    // TLS handshake.
    idle->start();
    if (auto* tls = qobject_cast<QSslSocket*>(raw))
        tls->connectToHostEncrypted(url.host(), quint16(url.port(defaultPort)));
    else
        raw->connectToHost(url.host(), quint16(url.port(defaultPort)));

    BareOutcome outcome = co_await finished;
    if (cancelled)
        throw CancellationError();
    // A TransportError outcome is rethrown; otherwise the variant holds the parsed head.
    if (auto* error = std::get_if<TransportError>(&outcome))
        throw *error;
    co_return std::move(std::get<HttpResponse>(outcome));
}
