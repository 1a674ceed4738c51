#include "Qwen3VL/Conversation.h"

#include "RuntimeError.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace vr {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// U+FFFD at the end means the last token stopped inside a character; its text waits for the next.
bool endsInsideCharacter(const std::string& text)
{
    return text.size() >= 3 && text.compare(text.size() - 3, 3, "\xEF\xBF\xBD") == 0;
}

// How many leading tokens two token lists share: the same ids and, for each image's run of
// placeholders, the same image (the placeholders alone are one id for every picture).
std::size_t sharedTokens(std::span<const std::int32_t> a, std::span<const VisionFeatures* const> aImages,
    std::span<const std::int32_t> b, std::span<const std::shared_ptr<const VisionFeatures>> bImages,
    std::int32_t imageToken)
{
    std::size_t at = 0, image = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) {
        if (a[at] != imageToken) {
            ++at;
            continue;
        }
        if (image >= aImages.size() || image >= bImages.size() || aImages[image] != bImages[image].get())
            break;
        const std::size_t end = at + std::size_t(aImages[image]->tokens);
        while (at < end && at < a.size() && at < b.size() && a[at] == b[at])
            ++at;
        if (at < end)
            break;
        ++image;
    }
    return at;
}

} // namespace

ModelContainer::ModelContainer(Qwen3VLHyperparameters hyper, Qwen3VLWeights weights,
    std::shared_ptr<const ModelTokenizer> tokenizer, ModelOptions options)
    : m_hyper(std::move(hyper))
    , m_weights(std::move(weights))
    , m_tokenizer(std::move(tokenizer))
    , m_pool(options.threads)
    , m_vision(m_hyper.model.vision, m_weights.vision)
    , m_decoder(m_hyper.model.text, m_weights.text)
{
    m_context.pool = &m_pool;
    m_context.precision = options.precision;
    // The reply ends at any end-of-sequence token of generation_config.json, and at the
    // tokenizer's own when the file names none.
    for (std::int64_t id : m_hyper.generation.eosTokenIds)
        m_stopTokens.push_back(std::int32_t(id));
    if (const auto eos = m_tokenizer->eosToken()) {
        if (const auto id = m_tokenizer->tokenToId(*eos); id && m_stopTokens.empty())
            m_stopTokens.push_back(*id);
    }
}

std::shared_ptr<ModelContainer> ModelContainer::load(
    const std::filesystem::path& folder, TokenizerLoader& tokenizers, ModelOptions options)
{
    if (!std::filesystem::is_directory(folder))
        throw ModelFileError("The model folder couldn\u2019t be found.");
    Qwen3VLHyperparameters hyper = Qwen3VLHyperparameters::read(folder);
    Qwen3VLWeights weights = Qwen3VLWeights::load(folder, hyper);
    std::shared_ptr<const ModelTokenizer> tokenizer = tokenizers.load(folder);
    if (!tokenizer)
        throw RuntimeError("The model\u2019s tokenizer couldn\u2019t be loaded.");
    return std::shared_ptr<ModelContainer>(
        new ModelContainer(std::move(hyper), std::move(weights), std::move(tokenizer), options));
}

std::shared_ptr<const VisionFeatures> ModelContainer::encodeImage(
    const RgbaImage& image, std::optional<ImageSize> target, std::stop_token stop, bool* reused)
{
    {
        const std::lock_guard lock(m_imageMutex);
        if (m_lastImage && m_lastImage->target == target && m_lastImage->image.width == image.width
            && m_lastImage->image.height == image.height && m_lastImage->image.pixels == image.pixels) {
            if (reused)
                *reused = true;
            return m_lastImage->features;
        }
    }
    if (reused)
        *reused = false;
    const ProcessedImage processed = processImage(image, m_hyper.preprocessor, target, m_context.pool);
    auto features = std::make_shared<const VisionFeatures>(m_vision.encode(m_context, processed, nullptr, stop));
    const std::lock_guard lock(m_imageMutex);
    m_lastImage = CachedImage {image, target, features};
    return features;
}

void ModelContainer::dropImageCache()
{
    const std::lock_guard lock(m_imageMutex);
    m_lastImage.reset();
}

std::optional<ConversationState> ModelContainer::takeKeptCache(
    std::span<const std::int32_t> prompt, std::span<const VisionFeatures* const> images)
{
    const std::lock_guard lock(m_keptMutex);
    const auto imageToken = std::int32_t(m_hyper.model.imageTokenId);
    std::size_t best = 0, bestShared = 0;
    for (std::size_t i = 0; i < m_kept.size(); ++i) {
        const std::size_t shared = sharedTokens(prompt, images, m_kept[i].tokens, m_kept[i].images, imageToken);
        if (shared > bestShared) {
            best = i;
            bestShared = shared;
        }
    }
    // Fewer tokens (the chat template's first few) are not worth another prompt's cache.
    constexpr std::size_t kLeastShared = 32;
    if (bestShared < kLeastShared) {
        // Nothing to continue. With the list full, keeping this conversation's cache drops the
        // oldest anyway, so its memory serves now, its pages already mapped: memory given back
        // to the system and taken again seconds later comes back slowly on some virtual machines
        // (a prompt's cache, a hundred megabytes and more, took 0.2 s).
        if (m_kept.size() < kKeptCaches)
            return std::nullopt;
        ConversationState recycled = std::move(m_kept.back());
        m_kept.pop_back();
        recycled.cache.truncate(0);
        recycled.tokens.clear();
        recycled.images.clear();
        return recycled;
    }
    ConversationState taken = std::move(m_kept[best]);
    m_kept.erase(m_kept.begin() + std::ptrdiff_t(best));
    return taken;
}

void ModelContainer::keepCache(ConversationState state)
{
    if (state.tokens.empty())
        return;
    state.history.clear();
    const std::lock_guard lock(m_keptMutex);
    m_kept.insert(m_kept.begin(), std::move(state));
    if (m_kept.size() > kKeptCaches)
        m_kept.pop_back();
}

Conversation::Conversation(std::shared_ptr<ModelContainer> model, ConversationOptions options)
    : m_model(std::move(model))
    , m_options(std::move(options))
    , m_state(emptyState())
{
    m_options.parameters.validate();
    if (m_options.imageTargetSize && (m_options.imageTargetSize->width <= 0 || m_options.imageTargetSize->height <= 0))
        throw RuntimeError("The image target size must be positive.");
}

Conversation::~Conversation()
{
    try {
        m_model->keepCache(std::move(m_state));
    } catch (...) {
        // Without room to keep it, the cache goes with the conversation.
    }
}

ConversationState Conversation::emptyState() const
{
    return {m_model->textDecoder().makeCache(m_model->context().precision), {}, {}, {}};
}

void Conversation::clear()
{
    m_model->keepCache(std::exchange(m_state, emptyState()));
}

std::string Conversation::reply(
    std::string_view prompt, const RgbaImage* image, std::stop_token stop, const TextCallback& onText)
{
    ModelContainer& model = *m_model;
    const std::lock_guard lock(model.m_replyMutex);
    const ModelConfig& config = model.m_hyper.model;
    const GenerationParameters& parameters = m_options.parameters;
    m_statistics = {};
    m_lastPrompt.clear();
    m_lastGenerated.clear();
    if (stop.stop_requested())
        throw GenerationCancelled();

    // The picture first: its features decide how many placeholder tokens the prompt gets.
    std::shared_ptr<const VisionFeatures> features;
    if (image) {
        const auto start = Clock::now();
        features = model.encodeImage(*image, m_options.imageTargetSize, stop, &m_statistics.imageReused);
        m_statistics.visionSeconds = secondsSince(start);
    }

    // Messages: instructions, the history, the new user turn (image before text).
    jinja::ValueList messages;
    if (m_options.instructions)
        messages.push_back(jinja::ValueMap {{"role", "system"}, {"content", *m_options.instructions}});
    messages.insert(messages.end(), m_state.history.begin(), m_state.history.end());
    jinja::ValueList content;
    if (image)
        content.push_back(jinja::ValueMap {{"type", "image"}});
    content.push_back(jinja::ValueMap {{"type", "text"}, {"text", std::string(prompt)}});
    const jinja::Value userMessage = jinja::ValueMap {{"role", "user"}, {"content", std::move(content)}};
    messages.push_back(userMessage);
    std::vector<const VisionFeatures*> images;
    for (const auto& earlier : m_state.images)
        images.push_back(earlier.get());
    if (features)
        images.push_back(features.get());

    const std::vector<std::int32_t> rendered
        = model.tokenizer().applyChatTemplate(messages, std::nullopt, m_options.templateVariables);
    // Each image's single placeholder becomes one token per merged patch, as the processor does.
    std::vector<std::int32_t> ids;
    std::vector<VisualRow> visual;
    std::size_t imageIndex = 0;
    const std::int32_t imageToken = std::int32_t(config.imageTokenId);
    for (std::int32_t id : rendered) {
        if (id != imageToken) {
            ids.push_back(id);
            visual.push_back({});
            continue;
        }
        if (imageIndex >= images.size())
            throw RuntimeError("The prompt holds more image placeholders than the conversation has images.");
        const VisionFeatures* current = images[imageIndex++];
        for (std::int64_t row = 0; row < current->tokens; ++row) {
            ids.push_back(id);
            visual.push_back({current, row});
        }
    }
    if (imageIndex != images.size())
        throw RuntimeError("The chat template dropped an image from the conversation.");
    const RotaryPositions positions
        = multimodalPositions(ids, config.imageTokenId, images, config.vision.spatialMergeSize);
    m_lastPrompt = ids;
    m_statistics.promptTokens = std::int64_t(ids.size());

    // A first reply continues the model's kept cache that begins most like the prompt.
    std::optional<ConversationState> kept;
    if (m_state.tokens.empty()) {
        kept = model.takeKeptCache(ids, images);
        if (kept) {
            m_state.tokens = std::move(kept->tokens);
            m_state.cache = std::move(kept->cache);
        }
    }
    // Reuse the cached prefix; at least the last prompt token runs, for its logits.
    const std::vector<std::shared_ptr<const VisionFeatures>>& cachedImages = kept ? kept->images : m_state.images;
    std::size_t reuse = std::min(sharedTokens(ids, images, m_state.tokens, cachedImages, imageToken), ids.size() - 1);
    // Prefill's steps end where they would for the whole prompt, at multiples of the step size,
    // and the first is as long as its whole step up to the length from which the kernels take
    // the paths of long steps (kFusedAttentionQueries; the products change paths at fewer):
    // every row then takes the kernels it would have taken without the reuse, and in
    // Precision::Fast too the reply is the same.
    const std::size_t step = std::size_t(parameters.prefillStepSize);
    {
        const std::size_t stepStart = reuse / step * step;
        const std::size_t stepEnd = std::min(ids.size(), stepStart + step);
        const std::size_t least = std::min(stepEnd - stepStart, std::size_t(kFusedAttentionQueries));
        if (stepEnd - reuse < least)
            reuse = stepEnd - least;
    }
    m_state.cache.truncate(std::int64_t(reuse));
    m_state.tokens.resize(reuse);
    // The whole reply's room at once (a limit far past any reply grows as it goes): its pages are
    // then mapped in one call, where taking them as the cache grows is costly on some machines.
    constexpr std::int64_t kReservedReplyTokens = 1024;
    m_state.cache.reserve(
        std::int64_t(ids.size()) + std::min(parameters.maxTokens, kReservedReplyTokens), model.m_context.pool);

    const TextDecoder& decoder = model.m_decoder;
    const ComputeContext& context = model.m_context;
    std::vector<float> logits;
    auto axes = [&](std::size_t begin, std::size_t count) {
        return std::array<std::span<const std::int64_t>, 3> {std::span(positions.axes[0]).subspan(begin, count),
            std::span(positions.axes[1]).subspan(begin, count), std::span(positions.axes[2]).subspan(begin, count)};
    };
    std::string streamed;
    // A failure or a stop leaves in the cache exactly the tokens the state lists.
    try {
        const auto prefillStart = Clock::now();
        for (std::size_t begin = reuse; begin < ids.size();) {
            if (stop.stop_requested())
                throw GenerationCancelled();
            const std::size_t count = std::min((begin / step + 1) * step, ids.size()) - begin;
            const bool last = begin + count == ids.size();
            decoder.forward(context, m_state.cache, std::span(ids).subspan(begin, count), axes(begin, count),
                std::span(visual).subspan(begin, count), last ? LogitRows::Last : LogitRows::None, logits);
            m_state.tokens.insert(
                m_state.tokens.end(), ids.begin() + std::ptrdiff_t(begin), ids.begin() + std::ptrdiff_t(begin + count));
            begin += count;
        }
        m_statistics.prefilledTokens = std::int64_t(ids.size() - reuse);
        m_statistics.prefillSeconds = secondsSince(prefillStart);

        // A thread whose processor other work takes now and then holds up every one of decoding's
        // hundreds of short parallel calls per token: decoding runs on as many threads as
        // processors are idle now (the pool's own sleep 0.1 ms after prefill's last call).
        // Prefill and the vision tower keep every thread: their long calls share out work through
        // counters, so a thread off its core only does less of it (on two processors with one
        // busy, one thread prefilled 3.5 tokens/s where two did 6.5).
        constexpr std::chrono::milliseconds kIdleSample {30};
        const ScopedPoolThreads decodeThreads(
            model.m_pool, std::max(1u, idleProcessors(kIdleSample).value_or(model.m_pool.capacity())));

        // Decoding: one token at a time until an end-of-sequence token or the limit.
        const auto decodeStart = Clock::now();
        TokenSampler sampler(parameters, context.pool);
        std::vector<std::int32_t> history = ids;
        std::int64_t position = positions.next;
        m_statistics.tokenSeconds.reserve(std::size_t(std::min(parameters.maxTokens, kReservedReplyTokens)));
        auto tokenStart = decodeStart;
        double callbackSeconds = 0;
        while (std::int64_t(m_lastGenerated.size()) < parameters.maxTokens) {
            if (stop.stop_requested())
                throw GenerationCancelled();
            const std::int32_t token = sampler.next(logits, history);
            if (std::find(model.m_stopTokens.begin(), model.m_stopTokens.end(), token) != model.m_stopTokens.end())
                break;
            m_lastGenerated.push_back(token);
            history.push_back(token);
            if (onText) {
                const std::string text = model.tokenizer().decode(m_lastGenerated, false);
                if (!endsInsideCharacter(text) && text.size() > streamed.size()
                    && text.compare(0, streamed.size(), streamed) == 0) {
                    const auto callbackStart = Clock::now();
                    onText(std::string_view(text).substr(streamed.size()));
                    callbackSeconds += secondsSince(callbackStart);
                    streamed = text;
                }
            }
            if (std::int64_t(m_lastGenerated.size()) == parameters.maxTokens)
                break;
            const std::int64_t at[] = {position++};
            decoder.forward(context, m_state.cache, std::span(&token, 1), {at, at, at}, {}, LogitRows::Last, logits);
            m_state.tokens.push_back(token);
            const auto tokenEnd = Clock::now();
            m_statistics.tokenSeconds.push_back(
                std::chrono::duration<double>(tokenEnd - tokenStart).count() - callbackSeconds);
            tokenStart = tokenEnd;
            callbackSeconds = 0;
        }
        m_statistics.generatedTokens = std::int64_t(m_lastGenerated.size());
        m_statistics.decodeSeconds = secondsSince(decodeStart);
    } catch (...) {
        m_state.cache.truncate(std::int64_t(m_state.tokens.size()));
        throw;
    }

    std::string text = model.tokenizer().decode(m_lastGenerated, false);
    if (onText && text.size() > streamed.size() && text.compare(0, streamed.size(), streamed) == 0)
        onText(std::string_view(text).substr(streamed.size()));
    m_state.history.push_back(userMessage);
    m_state.history.push_back(jinja::ValueMap {{"role", "assistant"}, {"content", text}});
    if (features)
        m_state.images.push_back(std::move(features));
    return text;
}

} // namespace vr
