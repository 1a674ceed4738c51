#pragma once

#include "Provider.h"

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <stop_token>

// OpenRouter's public models listing, narrowed to the models that take images and answer with
// text only, newest first. It needs no key and keeps nothing between calls; the session it is
// given must outlive every fetch.
class VisionModelCatalog
{
public:
    static constexpr std::chrono::milliseconds defaultTimeout {std::chrono::seconds(20)};
    // The listing is outside input; a body larger than this is refused rather than decoded.
    static constexpr qint64 maximumListingBytes = 32 * 1024 * 1024;

    static const QString refreshFailedMessage;
    static const QString noModelsMessage;

    // `baseURL` is OpenRouter's API base address; tests point it at a local server.
    explicit VisionModelCatalog(QNetworkAccessManager& session, QUrl baseURL = defaultBaseURL(),
        std::chrono::milliseconds timeout = defaultTimeout);

    // The compiled-in OpenRouter address.
    static QUrl defaultBaseURL();
    // GET here: path /api/v1/models on the base address.
    QUrl listingURL() const;

    // Downloads the listing and parses it. Throws TransportError or CancellationError unchanged,
    // PictoquillError (refreshFailedMessage) for a status outside 200–299 or an oversized body,
    // and whatever parseOpenRouter throws.
    QCoro::Task<QList<VisionModel>> fetchOpenRouter(std::stop_token stop = {}) const;

    // Strict decoding (one bad entry fails the whole listing with JSONDecodingError), then the
    // image-in/text-out filter and the newest-first order. Throws PictoquillError
    // (noModelsMessage) when nothing is left. Safe on any input.
    static QList<VisionModel> parseOpenRouter(const QByteArray& data);

private:
    QNetworkAccessManager* m_session;
    QUrl m_baseURL;
    std::chrono::milliseconds m_timeout;
};
