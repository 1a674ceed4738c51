/*
 * Runs the Qwen3-VL text decoder over a token sequence that may hold runs of image placeholders.
 * multimodalPositions gives every token a (temporal, height, width) position. The constructor
 * turns the config's rotary sections into an axis for each frequency, which rotaryTables uses to
 * build cos and sin tables. forward embeds the tokens and puts image feature rows in place of
 * placeholder embeddings. It then runs each layer: q/k/v with QK-norm and rotary, a KVCache
 * append, causal attention, the gated MLP and DeepStack additions, and finally the lm_head on the
 * rows asked for. The last three methods total the bytes, byte ranges and flops of the matrix
 * products for benchmarks.
 */
#include "Qwen3VL/TextDecoder.h"

#include "Kernels/Activations.h"
#include "Kernels/Matmul.h"
#include "Kernels/Norms.h"
#include "Kernels/Rotary.h"
#include "PageMemory.h"
#include "RuntimeError.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <vector>

namespace vr {

namespace {

// The matrix products of a decoder layer, in the order a token runs them.
constexpr std::array kLayerProducts {&DecoderLayerWeights::q, &DecoderLayerWeights::k, &DecoderLayerWeights::v,
    &DecoderLayerWeights::o, &DecoderLayerWeights::gate, &DecoderLayerWeights::up, &DecoderLayerWeights::down};

// A quantized row holds wordsPerRow 32-bit code words plus one scale and one bias per group, each
// of scaleType size. Example: 512 words, 64 groups and 2-byte scales give 2048 + 256 = 2304 bytes
// a row.
double matrixBytes(const MatrixView& m)
{
    if (m.quantized())
        return double(m.rows)
            * (double(m.wordsPerRow()) * 4 + double(m.groupsPerRow()) * 2 * double(dtypeSize(m.scaleType)));
    return double(m.rows) * double(m.cols) * double(dtypeSize(m.dtype));
}

// y = x · Wᵀ, then the bias added to each of the m rows when the layer has one.
void linear(const ComputeContext& context, const Linear& layer, const float* x, std::int64_t ldx, std::int64_t m,
    float* y, std::int64_t ldy)
{
    matmul(context, layer.weight, x, ldx, m, y, ldy);
    if (!layer.bias.empty())
        addBias(y, ldy, m, layer.bias);
}

// One product of a batch that shares its input: which layer, and where its output rows go with
// what stride.
struct LinearOutput
{
    const Linear* layer;
    float* y;
    std::int64_t ldy;
};

// Several layers of one input (q, k, v; gate, up): x is read and, when decoding, quantized once.
void linears(const ComputeContext& context, std::initializer_list<LinearOutput> outputs, const float* x,
    std::int64_t ldx, std::int64_t m)
{
    // One SharedProduct per output, so matmulShared can read x once for all of them.
    std::vector<SharedProduct> products;
    products.reserve(outputs.size());
    for (const LinearOutput& output : outputs)
        products.push_back({&output.layer->weight, output.y, output.ldy});
    matmulShared(context, products, x, ldx, m);
    // Biases go on only after matmulShared has written every output.
    for (const LinearOutput& output : outputs) {
        if (!output.layer->bias.empty())
            addBias(output.y, output.ldy, m, output.layer->bias);
    }
}

// The bytes a matrix's rows span: its values, or its codes, scales and biases when quantized.
std::vector<std::span<const std::byte>> matrixRanges(const MatrixView& m)
{
    // Unquantized: from the first element to the end of the last row, so stride padding after the
    // last row is left out; rows = 3, rowStride = 10, cols = 8 span 28 elements. Quantized: codes,
    // then scales and biases, which have the same size.
    if (!m.quantized())
        return {{m.data, std::size_t((m.rows - 1) * m.rowStride + m.cols) * dtypeSize(m.dtype)}};
    const auto scaleBytes = std::size_t(m.rows * m.groupsPerRow()) * dtypeSize(m.scaleType);
    return {{m.data, std::size_t(m.rows * m.wordsPerRow() * 4)}, {m.scales, scaleBytes}, {m.biases, scaleBytes}};
}

// Decoding reads one row of the token table per token, a new one nearly every time, and the first
// read of each of its pages of weights, scales and biases would come then: map them all at load.
void mapTokenTable(const MatrixView& table)
{
    // An empty or unmapped table has no pages to map.
    if (table.rows <= 0 || table.cols <= 0 || !table.data)
        return;
    for (const std::span<const std::byte>& range : matrixRanges(table))
        mapPagesNow(range.data(), range.size());
}

// Rows per task of the row-wise steps between products.
constexpr std::int64_t kRowsPerTask = 32;

} // namespace

// Example with mergeSize 2: ids A B I I I I C and one image of grid 1×4×4, so 1×2×2 = 4 tokens. A
// and B get 0 and 1. The image tokens get t = 2,2,2,2, h = 2,2,3,3 and w = 2,3,2,3, then next = 2
// + max(1,2,2) = 4. C gets 4 and out.next is 5.
RotaryPositions multimodalPositions(std::span<const std::int32_t> ids, std::int64_t imageTokenId,
    std::span<const VisionFeatures* const> images, std::int64_t mergeSize)
{
    RotaryPositions out;
    for (auto& axis : out.axes)
        axis.resize(ids.size());
    std::int64_t next = 0;
    std::size_t image = 0;
    std::size_t i = 0;
    while (i < ids.size()) {
        if (ids[i] != imageTokenId) {
            for (auto& axis : out.axes)
                axis[i] = next;
            ++next;
            ++i;
            continue;
        }
        // Images are matched to placeholder runs in order, one run per image.
        if (image >= images.size())
            throw RuntimeError("The conversation has more image placeholders than images.");
        const VisionFeatures& features = *images[image++];
        const std::int64_t gridT = features.gridT;
        const std::int64_t gridH = features.gridH / mergeSize;
        const std::int64_t gridW = features.gridW / mergeSize;
        const std::int64_t count = gridT * gridH * gridW;
        // A run must hold exactly features.tokens placeholders and must not be followed by another
        // placeholder. So two images whose runs touch with nothing between them are rejected.
        if (count != features.tokens || i + std::size_t(count) > ids.size()
            || std::any_of(ids.begin() + std::ptrdiff_t(i), ids.begin() + std::ptrdiff_t(i + std::size_t(count)),
                [&](std::int32_t id) { return id != imageTokenId; })
            || (i + std::size_t(count) < ids.size() && ids[i + std::size_t(count)] == imageTokenId))
            throw RuntimeError("The image placeholders of the conversation don\u2019t match its images.");
        // Positions go out in t, then h, then w order, the order the merged image tokens come in.
        for (std::int64_t t = 0; t < gridT; ++t) {
            for (std::int64_t h = 0; h < gridH; ++h) {
                for (std::int64_t w = 0; w < gridW; ++w, ++i) {
                    out.axes[0][i] = next + t;
                    out.axes[1][i] = next + h;
                    out.axes[2][i] = next + w;
                }
            }
        }
        next += std::max({gridT, gridH, gridW});
    }
    // Every image must have been consumed by a run.
    if (image != images.size())
        throw RuntimeError("The conversation has fewer image placeholders than images.");
    out.next = next;
    return out;
}

// The token table's pages are mapped here, once, so decoding does not fault on them later. With
// mropeSection of a size other than three, every frequency stays on the temporal axis. Example,
// interleaved with section [24, 20, 20] and half = 64: i = 1, 4, …, 58 use height, i = 2, 5, …, 59
// use width, and the rest use temporal, including 60 to 63.
TextDecoder::TextDecoder(const TextConfig& config, const TextWeights& weights)
    : m_config(config)
    , m_weights(weights)
    , m_inverseFrequencies(rotaryInverseFrequencies(config.ropeTheta, config.headDim))
{
    mapTokenTable(m_weights.embedTokens);
    // Which axis drives each frequency. Interleaved: T everywhere except H at 1, 4, 7, … and
    // W at 2, 5, 8, … within 3 · section; otherwise three consecutive sections.
    const std::int64_t half = config.headDim / 2;
    const auto& section = config.ropeScaling.mropeSection;
    m_axisOfFrequency.assign(std::size_t(half), 0);
    if (section.size() == 3) {
        for (std::int64_t i = 0; i < half; ++i) {
            if (config.ropeScaling.mropeInterleaved) {
                if (i % 3 == 1 && i < 3 * section[1])
                    m_axisOfFrequency[std::size_t(i)] = 1;
                else if (i % 3 == 2 && i < 3 * section[2])
                    m_axisOfFrequency[std::size_t(i)] = 2;
            } else {
                m_axisOfFrequency[std::size_t(i)] = i < section[0] ? 0 : i < section[0] + section[1] ? 1 : 2;
            }
        }
    }
}

// Sized by key/value heads rather than query heads: grouped-query attention stores only
// numKeyValueHeads per layer.
KVCache TextDecoder::makeCache(Precision precision) const
{
    return KVCache(m_config.numHiddenLayers, m_config.numKeyValueHeads, m_config.headDim,
        precision == Precision::Fast ? KVCache::Element::BFloat16 : KVCache::Element::Float32);
}

// Row t, column i is the angle of token t at frequency i, taken from the position on that
// frequency's axis. With interleaving, a token at (2, 3, 5) uses 3 at i = 1 and 5 at i = 2.
void TextDecoder::rotaryTables(const std::array<std::span<const std::int64_t>, 3>& positions, std::vector<float>& cos,
    std::vector<float>& sin) const
{
    const std::int64_t half = m_config.headDim / 2;
    const std::size_t tokens = positions[0].size();
    cos.resize(tokens * std::size_t(half));
    sin.resize(tokens * std::size_t(half));
    for (std::size_t t = 0; t < tokens; ++t) {
        for (std::int64_t i = 0; i < half; ++i) {
            const float position = float(positions[m_axisOfFrequency[std::size_t(i)]][t]);
            const float angle = position * m_inverseFrequencies[std::size_t(i)];
            cos[t * std::size_t(half) + std::size_t(i)] = std::cos(angle);
            sin[t * std::size_t(half) + std::size_t(i)] = std::sin(angle);
        }
    }
}

void TextDecoder::forward(const ComputeContext& context, KVCache& cache, std::span<const std::int32_t> ids,
    const std::array<std::span<const std::int64_t>, 3>& positions, std::span<const VisualRow> visual,
    LogitRows logitRows, std::vector<float>& logits, DecoderTrace* trace) const
{
    const std::int64_t n = std::int64_t(ids.size());
    const std::int64_t hidden = m_config.hiddenSize;
    const std::int64_t heads = m_config.numAttentionHeads;
    const std::int64_t kvHeads = m_config.numKeyValueHeads;
    const std::int64_t headDim = m_config.headDim;
    const std::int64_t inter = m_config.intermediateSize;
    const std::int64_t qWidth = heads * headDim;
    const std::int64_t kvWidth = kvHeads * headDim;
    const float eps = float(m_config.rmsNormEps);
    // An empty step returns before checking anything and leaves the cache and logits untouched.
    if (n <= 0)
        return;
    for (const auto& axis : positions) {
        if (std::int64_t(axis.size()) != n)
            throw RuntimeError("The decoder was given positions that don\u2019t match its tokens.");
    }
    // visual is either empty, meaning text only, or exactly one entry per token.
    if (!visual.empty() && std::int64_t(visual.size()) != n)
        throw RuntimeError("The decoder was given image rows that don\u2019t match its tokens.");

    BufferCache& buffers = context.buffers();
    Buffer x = buffers.acquireFloats(std::size_t(n * hidden));
    // x = embed_tokens(ids), with the image rows replaced by the vision features.
    for (const VisualRow& row : visual) {
        // Rows are checked before the pool starts, so a bad row throws here on the calling thread
        // rather than inside a task.
        if (row.features && (row.features->width != hidden || row.row < 0 || row.row >= row.features->tokens))
            throw RuntimeError("The image features don\u2019t fit the text decoder.");
    }
    // Row by row on the pool: prefill's steps take hundreds, and every thread waits otherwise.
    const auto forRows = [&](const auto& body) {
        context.pool->parallelFor(n, kRowsPerTask, [&](std::int64_t begin, std::int64_t end) { body(begin, end); });
    };
    forRows([&](std::int64_t begin, std::int64_t end) {
        embeddingLookup(m_weights.embedTokens, ids.subspan(std::size_t(begin), std::size_t(end - begin)),
            x.floats() + begin * hidden);
        // visual may be empty, so the replacement loop is bounded by its size as well as by the
        // task's rows.
        for (std::int64_t t = begin; t < std::min(end, std::int64_t(visual.size())); ++t) {
            const VisualRow& row = visual[std::size_t(t)];
            if (!row.features)
                continue;
            const float* src = row.features->embeddings.data() + row.row * hidden;
            std::copy(src, src + hidden, x.floats() + t * hidden);
        }
    });
    if (trace) {
        trace->inputEmbeddings.assign(x.floats(), x.floats() + n * hidden);
        trace->layerOutputs.clear();
    }

    std::vector<float> cos, sin;
    // The cos and sin tables depend only on positions, so all layers share one pair built once per
    // call.
    rotaryTables(positions, cos, sin);
    // Scores are scaled by 1/√headDim, e.g. 1/√128 ≈ 0.0884.
    const AttentionShape shape {heads, kvHeads, headDim, 1.0f / std::sqrt(float(headDim))};

    // The scratch buffers are taken once and reused by every layer; each layer overwrites them
    // before reading.
    Buffer normed = buffers.acquireFloats(std::size_t(n * hidden));
    Buffer q = buffers.acquireFloats(std::size_t(n * qWidth));
    Buffer k = buffers.acquireFloats(std::size_t(n * kvWidth));
    Buffer v = buffers.acquireFloats(std::size_t(n * kvWidth));
    Buffer attended = buffers.acquireFloats(std::size_t(n * qWidth));
    Buffer projected = buffers.acquireFloats(std::size_t(n * hidden));
    Buffer gate = buffers.acquireFloats(std::size_t(n * inter));
    Buffer up = buffers.acquireFloats(std::size_t(n * inter));

    // The last layer's output is read only by the rows that get logits; the keys and values of
    // every row are kept. So there a step without logits stops at its keys and values, and one
    // with the last row's runs the projections after attention on its last rows only. Those are
    // as many as a step from which every product takes the kernels of long steps, so that they
    // come out as they would with every row. A trace keeps every row's output.
    const std::size_t lastLayer = m_weights.layers.size() - 1;
    // A trace needs every row, so it keeps 0. LogitRows::All also keeps 0, because every row's
    // output is read.
    std::int64_t lastLayerFrom = 0; // the first of the last layer's rows whose output is read
    if (!trace && logitRows == LogitRows::None)
        lastLayerFrom = n;
    else if (!trace && logitRows == LogitRows::Last)
        lastLayerFrom = std::max<std::int64_t>(0, n - kFusedAttentionQueries);

    for (std::size_t l = 0; l < m_weights.layers.size(); ++l) {
        const DecoderLayerWeights& layer = m_weights.layers[l];
        const std::int64_t layerIndex = std::int64_t(l);
        // Only the last layer can skip rows; every earlier layer's output feeds the next layer's
        // keys and values for all rows.
        const std::int64_t from = l == lastLayer ? lastLayerFrom : 0;
        // queries is false only on the last layer of a step with no logits and no trace. Then no
        // query, attention or MLP work is needed there.
        const bool queries = from < n;
        // h = input_layernorm(x); q, k, v = q_proj(h), k_proj(h), v_proj(h)   [n, heads · headDim]
        rmsNorm(context, x.floats(), hidden, n, hidden, layer.inputNorm.weight.data(), eps, normed.floats(), hidden);
        if (queries) {
            linears(context,
                {{&layer.q, q.floats(), qWidth}, {&layer.k, k.floats(), kvWidth}, {&layer.v, v.floats(), kvWidth}},
                normed.floats(), hidden, n);
        } else {
            linears(context, {{&layer.k, k.floats(), kvWidth}, {&layer.v, v.floats(), kvWidth}}, normed.floats(),
                hidden, n);
        }
        // QK-norm over each head, then rotary (rotate-half over the whole head).
        if (queries) {
            rmsNorm(
                context, q.floats(), headDim, n * heads, headDim, layer.qNorm.weight.data(), eps, q.floats(), headDim);
        }
        // Keys are normalised and rotated on every layer, because the cache must hold them for
        // later tokens.
        rmsNorm(
            context, k.floats(), headDim, n * kvHeads, headDim, layer.kNorm.weight.data(), eps, k.floats(), headDim);
        forRows([&](std::int64_t begin, std::int64_t end) {
            const std::int64_t half = headDim / 2;
            if (queries) {
                applyRotary(q.floats() + begin * qWidth, qWidth, end - begin, heads, headDim, cos.data() + begin * half,
                    sin.data() + begin * half, headDim);
            }
            applyRotary(k.floats() + begin * kvWidth, kvWidth, end - begin, kvHeads, headDim, cos.data() + begin * half,
                sin.data() + begin * half, headDim);
        });
        // The keys and values go in before attention: causalAttention reads keys from the cache,
        // so this step's tokens then see themselves and the earlier ones.
        cache.append(layerIndex, k.floats(), kvWidth, v.floats(), kvWidth, n, context.pool);
        // Only reached on the last layer of a logit-free step; x is then left as it was, and
        // logits are cleared below.
        if (!queries)
            continue;
        // Attention runs for all n queries; only rows from `from` onward are read after it.
        causalAttention(context, shape, q.floats(), qWidth, n, cache, layerIndex, attended.floats(), qWidth);
        // From here on only rows [from, n).
        const std::int64_t rows = n - from;
        float* const xRows = x.floats() + from * hidden;
        float* const normedRows = normed.floats() + from * hidden;
        float* const projectedRows = projected.floats() + from * hidden;
        // x = x + o_proj(attention)
        linear(context, layer.o, attended.floats() + from * qWidth, qWidth, rows, projectedRows, hidden);
        addInPlace(context, xRows, projectedRows, rows * hidden);
        // x = x + down_proj(silu(gate_proj(h)) · up_proj(h)),  h = post_attention_layernorm(x)
        rmsNorm(context, xRows, hidden, rows, hidden, layer.postAttentionNorm.weight.data(), eps, normedRows, hidden);
        linears(
            context, {{&layer.gate, gate.floats(), inter}, {&layer.up, up.floats(), inter}}, normedRows, hidden, rows);
        // The result goes back into gate, which down_proj then reads as its input.
        siluMul(context, gate.floats(), up.floats(), gate.floats(), rows * inter);
        linear(context, layer.down, gate.floats(), inter, rows, projectedRows, hidden);
        addInPlace(context, xRows, projectedRows, rows * hidden);
        // DeepStack: feature l is added to the image rows after layer l.
        const bool deepstack = std::any_of(visual.begin(), visual.end(),
            [l](const VisualRow& row) { return row.features && l < row.features->deepstack.size(); });
        if (deepstack) {
            forRows([&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t t = begin; t < end; ++t) {
                    const VisualRow& row = visual[std::size_t(t)];
                    if (!row.features || l >= row.features->deepstack.size())
                        continue;
                    const float* src = row.features->deepstack[l].data() + row.row * hidden;
                    float* dst = x.floats() + t * hidden;
                    for (std::int64_t c = 0; c < hidden; ++c)
                        dst[c] += src[c];
                }
            });
        }
        if (trace)
            trace->layerOutputs.emplace_back(x.floats(), x.floats() + n * hidden);
    }

    // logits = lm_head(norm(x)) for the rows asked for.
    if (logitRows == LogitRows::None) {
        logits.clear();
        return;
    }
    // Last gives one row, the final token's; All gives n rows. normed serves as scratch, since it
    // holds n · hidden floats.
    const std::int64_t rows = logitRows == LogitRows::All ? n : 1;
    const float* last = x.floats() + (n - rows) * hidden;
    rmsNorm(context, last, hidden, rows, hidden, m_weights.finalNorm.weight.data(), eps, normed.floats(), hidden);
    logits.resize(std::size_t(rows * m_config.vocabSize));
    // logits is row-major [rows, vocab], one row per selected token in order.
    matmul(context, m_weights.lmHead, normed.floats(), hidden, rows, logits.data(), m_config.vocabSize);
}

// Counts the whole lm_head, the seven products of every layer and one average row of the token
// table. Norm weights and the cache are not included.
double TextDecoder::weightBytesPerToken() const
{
    double total = matrixBytes(m_weights.lmHead);
    // One embedding row.
    total += matrixBytes(m_weights.embedTokens) / double(m_weights.embedTokens.rows);
    for (const DecoderLayerWeights& layer : m_weights.layers) {
        for (const auto product : kLayerProducts)
            total += matrixBytes((layer.*product).weight);
    }
    return total;
}

// Ranges come layer by layer in kLayerProducts order, then the lm_head. The token table is left
// out because a token reads only one of its rows.
std::vector<std::span<const std::byte>> TextDecoder::weightRangesPerToken() const
{
    std::vector<std::span<const std::byte>> ranges;
    const auto add = [&ranges](const MatrixView& m) {
        const std::vector<std::span<const std::byte>> own = matrixRanges(m);
        ranges.insert(ranges.end(), own.begin(), own.end());
    };
    for (const DecoderLayerWeights& layer : m_weights.layers) {
        for (const auto product : kLayerProducts)
            add((layer.*product).weight);
    }
    add(m_weights.lmHead);
    return ranges;
}

// Each product costs 2 · rows · cols per token. The lm_head term is divided by tokens and
// multiplied back, so it counts once per call, like logits for one row. With tokens = 100 the
// layers count 100 times and the lm_head once. The max avoids a division by zero, and tokens = 0
// gives 0.
double TextDecoder::matmulFlops(std::int64_t tokens) const
{
    double perToken
        = 2.0 * double(m_weights.lmHead.rows * m_weights.lmHead.cols) / double(std::max<std::int64_t>(tokens, 1));
    for (const DecoderLayerWeights& layer : m_weights.layers) {
        for (const auto product : kLayerProducts) {
            const MatrixView& weight = (layer.*product).weight;
            perToken += 2.0 * double(weight.rows * weight.cols);
        }
    }
    return perToken * double(tokens);
}

} // namespace vr
