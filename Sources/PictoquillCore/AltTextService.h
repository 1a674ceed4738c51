#pragma once

#include "DescriptionGuidance.h"
#include "Provider.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>
#include <QStringView>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <stop_token>

class QNetworkAccessManager;
class QThreadPool;
struct HttpResponse;

// Asks one cloud provider for the description of one prepared image: one POST in the provider's
// wire format, awaited on the calling thread's event loop, never retried. The answer is read
// (decoded, cleaned and parsed) on a thread of `readers`, so the caller's thread stays free
// however large or strange the answer is.
//
// The service holds no state of its own and may be copied freely; every call is independent.
// The session and the pool must outlive every call. Failures are thrown: PictoquillError with
// the user's sentence for everything the service detects itself, TransportError when no answer
// came (timed out or not), CancellationError when `stop` was requested.
class AltTextService
{
public:
    // Where each cloud provider's generation endpoint is. Production uses the compiled-in
    // addresses; tests point it at local servers.
    struct Endpoints
    {
        QUrl openAI;
        QUrl openRouter;
        QUrl anthropic;

        static Endpoints production();
        // Empty for localQwen.
        QUrl of(Provider provider) const;
    };

    static constexpr std::chrono::milliseconds defaultTimeout = std::chrono::seconds(60);

    // No `readers` means Qt's global thread pool.
    explicit AltTextService(QNetworkAccessManager& session, Endpoints endpoints = Endpoints::production(),
        std::chrono::milliseconds timeout = defaultTimeout, QThreadPool* readers = nullptr);

    // `image` is the PNG of a PreparedImage; `context` the page context the user typed.
    QCoro::Task<ImageDescription> generateDescription(QByteArray image, QString context, Provider provider,
        QString model, QString key, DescriptionGuidance guidance, std::stop_token stop = {}) const;

    // The same with the automatic purpose and no explanation; only the alt text.
    QCoro::Task<QString> generate(QByteArray image, QString context, Provider provider, QString model, QString key,
        std::stop_token stop = {}) const;

    // The system prompt of an automatic, plain guidance.
    static QString instructions();

    // Trims, then peels matching outer quotation marks one layer at a time; linear in the
    // text's length.
    static QString normalize(QStringView text);

    // The request for a cloud provider, headers and body, ready to send. Public so that its cost
    // can be measured apart from the transfer. A key with a line break or control character is
    // refused with PictoquillError: no header is ever made of it.
    struct Request
    {
        QNetworkRequest request;
        QByteArray body;
    };
    static Request makeRequest(const QUrl& endpoint, Provider provider, const QString& model, const QString& key,
        const DescriptionGuidance& guidance, QStringView context, const QByteArray& image);

    // The description in an HTTP answer of a cloud provider, or the PictoquillError that the
    // answer amounts to. Pure: it reads nothing else.
    static ImageDescription readAnswer(
        Provider provider, const DescriptionGuidance& guidance, const HttpResponse& response);

private:
    QNetworkAccessManager* m_session;
    QThreadPool* m_readers;
    Endpoints m_endpoints;
    std::chrono::milliseconds m_timeout;
};
