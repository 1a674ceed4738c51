#include "NetworkSession.h"

#include "PictoquillError.h"

#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QPointer>

#include <QCoro/QCoroNetworkReply>

#include <algorithm>
#include <atomic>
#include <limits>

namespace {

class NoCookieJar final : public QNetworkCookieJar
{
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

bool isTransportFailure(QNetworkReply::NetworkError error, bool hasStatus)
{
    // Connection and proxy errors are 1–199; protocol errors 300–399. Content and server
    // errors (200–299, 400–499) come with an HTTP status and are answers. Qt also reports the
    // statuses 400 and 418 as an invalid protocol operation, and 407 as a proxy's demand for
    // credentials, from whichever server it came: with a status, those are answers too.
    const int code = int(error);
    if ((error == QNetworkReply::ProtocolInvalidOperationError
            || error == QNetworkReply::ProxyAuthenticationRequiredError)
        && hasStatus)
        return false;
    return (code >= 1 && code < 200) || (code >= 300 && code < 400);
}

// Whether the body stopped before the length its headers declared. Qt finishes such a reply
// without an error when the server resets the connection mid-body: that is a dropped connection,
// not an answer. An encoded body's declared length is of the encoding, so it is left alone.
bool endedShort(const HttpResponse& response, const QByteArray& verb)
{
    if (verb == "HEAD" || response.status == 204 || response.status == 304)
        return false;
    const QByteArray encoding = response.header("Content-Encoding").trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity")
        return false;
    bool valid = false;
    const qint64 declared = response.header("Content-Length").trimmed().toLongLong(&valid);
    return valid && response.body.size() < declared;
}

} // namespace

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
    session->setCookieJar(new NoCookieJar(session.get()));
    session->setCache(nullptr);
    session->setStrictTransportSecurityEnabled(false);
    session->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    return session;
}

void prepareEphemeralRequest(QNetworkRequest& request, std::chrono::milliseconds idleTimeout, bool followRedirects)
{
    request.setTransferTimeout(
        int(std::clamp<std::chrono::milliseconds::rep>(idleTimeout.count(), 0, std::numeric_limits<int>::max())));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
        followRedirects ? QNetworkRequest::NoLessSafeRedirectPolicy : QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
}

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
    if (stop.stop_requested())
        throw CancellationError();

    prepareEphemeralRequest(request, options.timeout, options.followRedirects);

    std::unique_ptr<QNetworkReply, DeleteLater> reply(session.sendCustomRequest(request, verb, body));
    QPointer<QNetworkReply> guard(reply.get());
    std::atomic<bool> cancelled = false;
    bool tooLarge = false;

    if (options.maximumBodyBytes >= 0) {
        QObject::connect(reply.get(), &QNetworkReply::downloadProgress, reply.get(),
            [&tooLarge, guard, limit = options.maximumBodyBytes](qint64 received, qint64) {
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

    co_await reply.get();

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
    if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError)
        throw TransportError(TransportError::Kind::TimedOut, transportErrorDescription(error));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (isTransportFailure(error, status.isValid()) || !status.isValid())
        throw TransportError(TransportError::Kind::Other, transportErrorDescription(error));

    response.status = status.toInt();
    response.headers = reply->rawHeaderPairs();
    response.body = reply->readAll();
    if (endedShort(response, verb))
        throw TransportError(
            TransportError::Kind::Other, transportErrorDescription(QNetworkReply::RemoteHostClosedError));
    co_return response;
}
