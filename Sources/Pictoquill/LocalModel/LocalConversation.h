#pragma once

#include <QImage>
#include <QSize>
#include <QString>
#include <QVariantMap>

#include <optional>
#include <stop_token>

// How the on-device model generates one reply. The engine always decodes greedily; only the
// token limit differs between passes.
struct LocalGenerationParameters
{
    qint64 maxTokens = 160;
    float temperature = 0;
    float topP = 1.0f;
    qint64 topK = 0;
    float minP = 0;
    std::optional<float> repetitionPenalty;
    qint64 repetitionContextSize = 20;
    std::optional<float> presencePenalty;
    qint64 presenceContextSize = 20;
    std::optional<float> frequencyPenalty;
    qint64 frequencyContextSize = 20;
    std::optional<qint64> maxKVSize;
    std::optional<int> kvBits;
    int kvGroupSize = 64;
    qint64 quantizedKVStart = 0;
    qint64 prefillStepSize = 512;

    bool operator==(const LocalGenerationParameters&) const = default;
};

// What a conversation is opened with.
struct LocalConversationOptions
{
    std::optional<QString> instructions; // the system text; none: no system turn
    LocalGenerationParameters parameters;
    QSize imageTargetSize; // the picture is reduced to fit inside before the model sees it
    QVariantMap templateVariables; // extra chat-template variables

    bool operator==(const LocalConversationOptions&) const = default;
};

// One conversation with the loaded on-device model. Opened, used and cleared on the engine's
// runtime thread only.
class LocalConversation
{
public:
    virtual ~LocalConversation() = default;

    // The whole reply to `prompt` in the user role about `image` (QImage::Format_RGBA8888,
    // straight alpha). A stop request ends the work within one step with CancellationError;
    // other failures are thrown as the runtime reports them.
    virtual QString reply(const QString& prompt, const QImage& image, std::stop_token stop) = 0;

    // Releases the history and the key-value cache.
    virtual void clear() = 0;
};
