#pragma once

#include "Kernels/Attention.h"
#include "Kernels/Compute.h"
#include "ModelTokenizer.h"
#include "Qwen3VL/Generation.h"
#include "Qwen3VL/ImageProcessing.h"
#include "Qwen3VL/Qwen3VLWeights.h"
#include "Qwen3VL/TextDecoder.h"
#include "Qwen3VL/VisionEncoder.h"
#include "ThreadPool.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vr {

struct ModelOptions
{
    unsigned threads = 0; // 0: one per available core
    Precision precision = Precision::Fast;
};

// What a conversation keeps between replies.
struct ConversationState
{
    KVCache cache;
    std::vector<std::int32_t> tokens; // the tokens whose keys and values are in the cache
    jinja::ValueList history; // user and assistant messages so far
    std::vector<std::shared_ptr<const VisionFeatures>> images; // of the history's user messages
};

// A loaded Qwen3-VL model: mapped weights, tokenizer, thread pool. Conversations share it; their
// replies run one at a time. Keeps the vision features of the last image it encoded, so that a
// second conversation about the same picture at the same target size does not encode it again,
// and the key-value caches of the last conversations that ended: a new conversation continues the
// one whose tokens begin most like its prompt, so it prefills only from where they differ (a
// description of another picture after the instructions; the same picture described again, for
// another page context, after much more).
class ModelContainer
{
public:
    // Reads the folder (config.json, preprocessor_config.json, generation_config.json, the
    // safetensors shards) and loads its tokenizer through `tokenizers`. A folder of another
    // architecture fails with a sentence naming its model type. Throws RuntimeError (and the
    // tokenizer's own errors).
    static std::shared_ptr<ModelContainer> load(
        const std::filesystem::path& folder, TokenizerLoader& tokenizers, ModelOptions options = {});

    ModelContainer(const ModelContainer&) = delete;
    ModelContainer& operator=(const ModelContainer&) = delete;

    const Qwen3VLHyperparameters& hyperparameters() const { return m_hyper; }
    const ModelTokenizer& tokenizer() const { return *m_tokenizer; }
    const ComputeContext& context() const { return m_context; }
    const VisionEncoder& visionEncoder() const { return m_vision; }
    const TextDecoder& textDecoder() const { return m_decoder; }

    // Image processing and the vision tower, or the cached features of the same picture and
    // target size. Checks `stop` between vision blocks' worth of work.
    std::shared_ptr<const VisionFeatures> encodeImage(
        const RgbaImage& image, std::optional<ImageSize> target, std::stop_token stop, bool* reused = nullptr);
    void dropImageCache();

private:
    friend class Conversation;
    ModelContainer(Qwen3VLHyperparameters hyper, Qwen3VLWeights weights,
        std::shared_ptr<const ModelTokenizer> tokenizer, ModelOptions options);

    Qwen3VLHyperparameters m_hyper;
    Qwen3VLWeights m_weights;
    std::shared_ptr<const ModelTokenizer> m_tokenizer;
    ThreadPool m_pool;
    ComputeContext m_context;
    VisionEncoder m_vision;
    TextDecoder m_decoder;
    std::vector<std::int32_t> m_stopTokens;
    std::mutex m_replyMutex; // one reply at a time

    struct CachedImage
    {
        RgbaImage image;
        std::optional<ImageSize> target;
        std::shared_ptr<const VisionFeatures> features;
    };
    std::mutex m_imageMutex;
    std::optional<CachedImage> m_lastImage;

    // The last conversations' caches (their history dropped), the most recent first: a
    // conversation takes one for its first reply (with nothing to continue and the list full, the
    // oldest, emptied, for its memory) and gives its own back when it is cleared or destroyed. The
    // state's images are those of its tokens' placeholders, in order.
    static constexpr std::size_t kKeptCaches = 2;
    std::optional<ConversationState> takeKeptCache(
        std::span<const std::int32_t> prompt, std::span<const VisionFeatures* const> images);
    void keepCache(ConversationState state);
    std::mutex m_keptMutex;
    std::vector<ConversationState> m_kept;
};

struct ConversationOptions
{
    std::optional<std::string> instructions; // system text; none: no system turn
    GenerationParameters parameters;
    std::optional<ImageSize> imageTargetSize; // the picture is fitted inside before smart resize
    jinja::ValueMap templateVariables; // extra chat-template variables, e.g. enable_thinking
};

// Figures of the last reply, for benchmarks and logs.
struct ReplyStatistics
{
    std::int64_t promptTokens = 0;
    std::int64_t prefilledTokens = 0; // after reusing the cached prefix
    std::int64_t generatedTokens = 0;
    bool imageReused = false;
    double visionSeconds = 0;
    double prefillSeconds = 0;
    double decodeSeconds = 0;
    // Each token decoding ran a forward pass for, from its pick to the end of that pass, less the
    // time spent in the caller's text callback: on a shared machine a few tokens can take many times
    // as long as the rest, and a mean alone hides whether all are slow or a few.
    std::vector<double> tokenSeconds;
};

// A conversation on a loaded model. Not thread-safe; one reply at a time.
class Conversation
{
public:
    using TextCallback = std::function<void(std::string_view)>;

    // Throws RuntimeError for generation parameters the runtime does not support.
    Conversation(std::shared_ptr<ModelContainer> model, ConversationOptions options);

    // The reply to `prompt` in the user role, with one image (or none). The whole reply text is
    // returned; `onText`, when given, receives it piece by piece as complete characters. A stop
    // request ends the work within one prefill step or one decoded token with GenerationCancelled.
    std::string reply(
        std::string_view prompt, const RgbaImage* image, std::stop_token stop = {}, const TextCallback& onText = {});

    // Releases the history, and gives the key-value cache to the model for a later conversation.
    void clear();
    ~Conversation();
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    const ReplyStatistics& lastStatistics() const { return m_statistics; }
    const std::vector<std::int32_t>& lastPromptTokens() const { return m_lastPrompt; }
    const std::vector<std::int32_t>& lastGeneratedTokens() const { return m_lastGenerated; }
    const ConversationState& state() const { return m_state; }

private:
    ConversationState emptyState() const; // with a cache for the model's precision

    std::shared_ptr<ModelContainer> m_model;
    ConversationOptions m_options;
    ConversationState m_state;
    ReplyStatistics m_statistics;
    std::vector<std::int32_t> m_lastPrompt;
    std::vector<std::int32_t> m_lastGenerated;
};

} // namespace vr
