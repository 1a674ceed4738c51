/*
 * Checks the generation settings and turns one row of logits into the next token. A temperature of
 * 0 takes the argmax, split across the thread pool in chunks for large vocabularies. Otherwise the
 * penalties are applied, then a temperature softmax, then the top-k, top-p and min-p cutoffs over
 * tokens sorted by weight, then a seeded random draw. TokenSampler::next rewrites the caller's
 * logits in place, first with the penalties and then with the exponentiated weights. m_order is an
 * index buffer reused across calls.
 */
#include "Qwen3VL/Generation.h"

#include "RuntimeError.h"
#include "ThreadPool.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

namespace vr {

void GenerationParameters::validate() const
{
    if (maxTokens < 0)
        throw RuntimeError("The reply length limit can\u2019t be negative.");
    // Each bound is written as a negated comparison so that NaN fails it too, since every
    // comparison with NaN is false.
    if (!(temperature >= 0) || !(topP > 0 && topP <= 1) || topK < 0 || !(minP >= 0 && minP <= 1))
        throw RuntimeError("The sampling settings are out of range.");
    if (prefillStepSize <= 0)
        throw RuntimeError("The prefill step size must be positive.");
    if (kvBits)
        throw RuntimeError("Quantized key-value caches are not supported by this runtime.");
    if (maxKVSize)
        throw RuntimeError("A limited key-value cache is not supported by this runtime.");
    if ((repetitionPenalty && !(*repetitionPenalty > 0)) || repetitionContextSize < 0 || presenceContextSize < 0
        || frequencyContextSize < 0)
        throw RuntimeError("The penalty settings are out of range.");
}

std::int32_t argmax(std::span<const float> logits, ThreadPool* pool)
{
    const auto first = [&](std::size_t begin, std::size_t end) {
        return std::size_t(
            std::max_element(logits.begin() + std::ptrdiff_t(begin), logits.begin() + std::ptrdiff_t(end))
            - logits.begin());
    };
    // The output head's threads have just written the logits, each part into its own core's cache:
    // one thread alone would wait for every line of them to come over, in turn.
    constexpr std::size_t kChunk = 8192;
    if (!pool || pool->size() == 1 || logits.size() <= kChunk)
        return std::int32_t(first(0, logits.size()));
    // The chunk count rounds up: 151,936 logits make 18 full chunks of 8,192 plus one of 4,480, so
    // 19 entries.
    std::vector<std::size_t> best((logits.size() + kChunk - 1) / kChunk);
    pool->parallelFor(std::int64_t(best.size()), 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t chunk = begin; chunk < end; ++chunk) {
            const std::size_t start = std::size_t(chunk) * kChunk;
            best[std::size_t(chunk)] = first(start, std::min(logits.size(), start + kChunk));
        }
    });
    // In order, replacing only on a larger value: the first index of the largest, as one scan.
    std::size_t result = best.front();
    // The chunk winners are visited in index order, and only a strictly larger value replaces the
    // current one, so on a tie the earlier index stays.
    for (const std::size_t index : best) {
        if (logits[result] < logits[index])
            result = index;
    }
    return std::int32_t(result);
}

TokenSampler::TokenSampler(const GenerationParameters& parameters, ThreadPool* pool)
    : m_parameters(parameters)
    , m_pool(pool)
    , m_random(parameters.seed)
{ }

void TokenSampler::applyPenalties(std::span<float> logits, std::span<const std::int32_t> history) const
{
    // Takes the last min(size, history length) tokens; a context size of 0 gives no tokens, so
    // that penalty has no effect.
    const auto recent = [&](std::int64_t size) {
        const std::size_t count = std::min(history.size(), std::size_t(size));
        return history.last(count);
    };
    auto valid = [&](std::int32_t id) { return id >= 0 && std::size_t(id) < logits.size(); };
    // Dividing positive logits and multiplying negative ones both lower a seen token when the
    // penalty is above 1. The ids are deduplicated so each one is penalized once, and ids outside
    // the vocabulary are skipped.
    if (m_parameters.repetitionPenalty && *m_parameters.repetitionPenalty != 1.0f) {
        const float penalty = *m_parameters.repetitionPenalty;
        std::vector<std::int32_t> seen(
            recent(m_parameters.repetitionContextSize).begin(), recent(m_parameters.repetitionContextSize).end());
        std::sort(seen.begin(), seen.end());
        seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
        for (std::int32_t id : seen) {
            if (valid(id))
                logits[std::size_t(id)] = logits[std::size_t(id)] < 0 ? logits[std::size_t(id)] * penalty
                                                                      : logits[std::size_t(id)] / penalty;
        }
    }
    if (m_parameters.presencePenalty && *m_parameters.presencePenalty != 0.0f) {
        std::vector<std::int32_t> seen(
            recent(m_parameters.presenceContextSize).begin(), recent(m_parameters.presenceContextSize).end());
        std::sort(seen.begin(), seen.end());
        seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
        for (std::int32_t id : seen) {
            if (valid(id))
                logits[std::size_t(id)] -= *m_parameters.presencePenalty;
        }
    }
    // Unlike the presence penalty, this one scales with the count: a token seen 3 times loses
    // three times the penalty.
    if (m_parameters.frequencyPenalty && *m_parameters.frequencyPenalty != 0.0f) {
        std::map<std::int32_t, int> counts;
        for (std::int32_t id : recent(m_parameters.frequencyContextSize))
            ++counts[id];
        for (const auto& [id, count] : counts) {
            if (valid(id))
                logits[std::size_t(id)] -= *m_parameters.frequencyPenalty * float(count);
        }
    }
}

std::int32_t TokenSampler::next(std::span<float> logits, std::span<const std::int32_t> history)
{
    applyPenalties(logits, history);
    // Greedy decoding still sees the penalized logits, because applyPenalties ran first.
    if (m_parameters.temperature == 0.0f)
        return argmax(logits, m_pool);

    // Softmax at the temperature, then top-k, top-p and min-p keep a prefix of the tokens sorted
    // by probability; sample from what is left.
    const float inverse = 1.0f / m_parameters.temperature;
    // Subtracting the maximum keeps exp from overflowing and gives the top token a weight of
    // exactly 1. From here on, logits holds unnormalized weights and total is their sum.
    const float maximum = *std::max_element(logits.begin(), logits.end());
    double total = 0;
    for (float& value : logits) {
        value = std::exp((value - maximum) * inverse);
        total += value;
    }
    m_order.resize(logits.size());
    std::iota(m_order.begin(), m_order.end(), 0);
    std::size_t keep = logits.size();
    if (m_parameters.topK > 0)
        keep = std::min(keep, std::size_t(m_parameters.topK));
    auto byProbability = [&](std::int32_t a, std::int32_t b) {
        return logits[std::size_t(a)] > logits[std::size_t(b)]
            || (logits[std::size_t(a)] == logits[std::size_t(b)] && a < b);
    };
    // Sorting the whole vocabulary only when top-p needs it.
    if (m_parameters.topP < 1.0f || keep < logits.size()) {
        // Top-p needs the cumulative order over the whole vocabulary. Top-k alone needs only its
        // first `keep` entries sorted. With neither cutoff, m_order stays in index order.
        if (m_parameters.topP < 1.0f)
            std::sort(m_order.begin(), m_order.end(), byProbability);
        else
            std::partial_sort(m_order.begin(), m_order.begin() + std::ptrdiff_t(keep), m_order.end(), byProbability);
    }
    if (m_parameters.topP < 1.0f) {
        double cumulative = 0;
        std::size_t i = 0;
        for (; i < keep; ++i) {
            cumulative += logits[std::size_t(m_order[i])] / total;
            // The token that crosses the threshold is kept. For probabilities 0.5, 0.3 and 0.2
            // with topP 0.7, the sum reaches 0.8 at the second token, so keep becomes 2.
            if (cumulative >= m_parameters.topP) {
                ++i;
                break;
            }
        }
        keep = std::max<std::size_t>(1, std::min(keep, i));
    }
    if (m_parameters.minP > 0.0f) {
        // The threshold is relative to the most likely token, whose weight is exp(0) = 1.
        const float threshold = m_parameters.minP;
        // Sorts only if no earlier branch sorted. Otherwise the first `keep` entries are already
        // in order.
        if (keep == logits.size())
            std::sort(m_order.begin(), m_order.end(), byProbability);
        std::size_t i = 1;
        // The first token always stays. With minP 0.1, a token needs at least a tenth of the top
        // token's weight.
        while (i < keep && logits[std::size_t(m_order[i])] >= threshold)
            ++i;
        keep = i;
    }
    double kept = 0;
    for (std::size_t i = 0; i < keep; ++i)
        kept += logits[std::size_t(m_order[i])];
    std::uniform_real_distribution<double> uniform(0.0, kept);
    double target = uniform(m_random);
    for (std::size_t i = 0; i < keep; ++i) {
        target -= logits[std::size_t(m_order[i])];
        // Draws a point in [0, kept) and walks the kept weights in order until the point is used
        // up.
        if (target <= 0)
            return m_order[i];
    }
    // Reached only when floating-point rounding leaves target slightly positive after the last
    // weight.
    return m_order[keep - 1];
}

} // namespace vr
