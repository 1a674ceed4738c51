#pragma once

#include "RuntimeError.h"

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace vr {

class ThreadPool;

// Work ended because the caller asked it to stop.
class GenerationCancelled : public RuntimeError
{
public:
    GenerationCancelled()
        : RuntimeError("The generation was cancelled.")
    { }
};

// How a reply is generated. Temperature 0 is greedy decoding (the other sampling settings then
// do nothing); penalties of none leave the logits alone.
struct GenerationParameters
{
    std::int64_t maxTokens = 256;
    float temperature = 0.6f;
    float topP = 1.0f;
    std::int64_t topK = 0; // 0: no limit
    float minP = 0.0f;
    std::optional<float> repetitionPenalty;
    std::int64_t repetitionContextSize = 20;
    std::optional<float> presencePenalty;
    std::int64_t presenceContextSize = 20;
    std::optional<float> frequencyPenalty;
    std::int64_t frequencyContextSize = 20;
    std::optional<std::int64_t> maxKVSize; // none: the cache grows with the conversation
    std::optional<int> kvBits; // none: keys and values stay float32
    int kvGroupSize = 64;
    std::int64_t quantizedKVStart = 0;
    std::int64_t prefillStepSize = 512;
    std::uint64_t seed = 0; // for sampling at a temperature above 0

    // Throws RuntimeError for settings this runtime does not implement or that make no sense.
    void validate() const;
};

// Picks the next token from a row of logits.
class TokenSampler
{
public:
    // With a pool, greedy picks scan the logits on its threads.
    explicit TokenSampler(const GenerationParameters& parameters, ThreadPool* pool = nullptr);

    // `logits` may be changed (penalties, temperature); `history` is every token so far.
    std::int32_t next(std::span<float> logits, std::span<const std::int32_t> history);

private:
    void applyPenalties(std::span<float> logits, std::span<const std::int32_t> history) const;

    GenerationParameters m_parameters;
    ThreadPool* m_pool;
    std::mt19937_64 m_random;
    std::vector<std::int32_t> m_order;
};

// The first index of the largest value, as torch.argmax; with a pool, its threads share the scan.
std::int32_t argmax(std::span<const float> logits, ThreadPool* pool = nullptr);

} // namespace vr
