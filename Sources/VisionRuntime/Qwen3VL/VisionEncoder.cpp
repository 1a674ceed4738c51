/*
 * Encodes one preprocessed image with the Qwen3-VL vision tower. Each patch row is reordered to
 * the channel-last layout of the patch-embedding weight and embedded, then bilinearly interpolated
 * learned position embeddings are added. The transformer blocks follow, with two-axis rotary and
 * attention kept within each frame. Patch rows are treated as grouped by merge window: both the
 * position and the rotary tables are built in that order. mergePatches can therefore view
 * [patches, hidden] as [tokens, hidden · merge²]. After each block named in
 * deepstack_visual_indexes a DeepStack merger adds a feature set, and the final merger gives the
 * tokens for the text decoder.
 */
#include "Qwen3VL/VisionEncoder.h"

#include "Kernels/Activations.h"
#include "Kernels/Attention.h"
#include "Kernels/Matmul.h"
#include "Kernels/Norms.h"
#include "Kernels/Rotary.h"
#include "Qwen3VL/Generation.h"
#include "RuntimeError.h"

#include <algorithm>
#include <cmath>

namespace vr {

namespace {

constexpr float kNormEps = 1e-6f;
constexpr double kRotaryTheta = 10000.0;

// Rows per task of the passes that follow a product: about 64 K elements each.
std::int64_t rowsPerTask(std::int64_t width)
{
    return std::max<std::int64_t>(1, 65536 / std::max<std::int64_t>(width, 1));
}

// y = x · Wᵀ + b; then finish(begin, end) on rows [begin, end) of y while they are in cache, in
// the same pass over y as the bias, on the pool (kernels that finish calls run serially there).
template<typename Finish>
void linear(const ComputeContext& context, const Linear& layer, const float* x, std::int64_t ldx, std::int64_t m,
    float* y, std::int64_t ldy, const Finish& finish)
{
    // Chunks are sized by the output width, weight.rows. Each chunk gets its bias and then finish,
    // so the fused work touches rows while they are still cached.
    matmul(context, layer.weight, x, ldx, m, y, ldy);
    context.pool->parallelFor(m, rowsPerTask(layer.weight.rows), [&](std::int64_t begin, std::int64_t end) {
        if (!layer.bias.empty())
            addBias(y + begin * ldy, ldy, end - begin, layer.bias);
        finish(begin, end);
    });
}

// The plain product: a finish that does nothing.
void linear(const ComputeContext& context, const Linear& layer, const float* x, std::int64_t ldx, std::int64_t m,
    float* y, std::int64_t ldy)
{
    linear(context, layer, x, ldx, m, y, ldy, [](std::int64_t, std::int64_t) {});
}

// torch.linspace(0, end, steps) in float32: the first half counts up from 0, the second half down
// from the end.
std::vector<float> linspace(float end, std::int64_t steps)
{
    std::vector<float> out(static_cast<std::size_t>(steps));
    if (steps == 1) {
        out[0] = 0.0f;
        return out;
    }
    const float step = end / float(steps - 1);
    const std::int64_t halfway = steps / 2;
    for (std::int64_t i = 0; i < steps; ++i)
        out[std::size_t(i)] = i < halfway ? float(i) * step : end - float(steps - i - 1) * step;
    return out;
}

} // namespace

// Query, key and value heads are all hiddenSize / numHeads wide; the tower has no grouped keys.
VisionEncoder::VisionEncoder(const VisionConfig& config, const VisionWeights& weights)
    : m_config(config)
    , m_weights(weights)
    , m_headDim(config.hiddenSize / config.numHeads)
{ }

// The learned table is a side × side grid, sampled at gridH × gridW evenly spaced points. With
// side 48 and gridH 4, hs is 0, 15.67, 31.33 and 47. The second point blends grid rows 15 and 16
// with dh ≈ 0.67; the last clamps h1 to 47 with dh = 0. out must hold gridT · gridH · gridW rows.
void VisionEncoder::positionEmbeddings(
    const ComputeContext& context, std::int64_t gridT, std::int64_t gridH, std::int64_t gridW, float* out) const
{
    const std::int64_t hidden = m_config.hiddenSize;
    const std::int64_t side = m_weights.positionGridSide;
    const std::int64_t merge = m_config.spatialMergeSize;
    const TensorView& table = *m_weights.positionEmbedding;
    const std::vector<float> hs = linspace(float(side - 1), gridH);
    const std::vector<float> ws = linspace(float(side - 1), gridW);
    const std::int64_t frame = gridH * gridW;
    const std::int64_t windowsW = gridW / merge;
    // Each row of a frame on its own: patch (i, j) of the raster order goes to its merge window's
    // row, and every later frame repeats the first.
    context.pool->parallelFor(frame, 16, [&](std::int64_t begin, std::int64_t end) {
        std::vector<float> corner(static_cast<std::size_t>(hidden));
        for (std::int64_t row = begin; row < end; ++row) {
            // From window order back to raster (i, j). With merge 2 and gridW 4, row 5 is window
            // 1, within 1, so i = 0 and j = 3.
            const std::int64_t window = row / (merge * merge), within = row % (merge * merge);
            const std::int64_t i = (window / windowsW) * merge + within / merge;
            const std::int64_t j = (window % windowsW) * merge + within % merge;
            const std::int64_t h0 = std::int64_t(hs[std::size_t(i)]);
            const std::int64_t h1 = std::min(h0 + 1, side - 1);
            const float dh = hs[std::size_t(i)] - float(h0);
            const std::int64_t w0 = std::int64_t(ws[std::size_t(j)]);
            const std::int64_t w1 = std::min(w0 + 1, side - 1);
            const float dw = ws[std::size_t(j)] - float(w0);
            const std::int64_t rows[4] = {h0 * side + w0, h0 * side + w1, h1 * side + w0, h1 * side + w1};
            const float weights[4] = {(1 - dh) * (1 - dw), (1 - dh) * dw, dh * (1 - dw), dh * dw};
            float* to = out + row * hidden;
            // Summed in the reference's order: the four weighted rows added one after another.
            for (int k = 0; k < 4; ++k) {
                // The table may be stored in a narrower dtype; each corner row is widened to float
                // before weighting.
                loadAsFloats(table.dtype, table.data, rows[k] * hidden, hidden, corner.data());
                for (std::int64_t c = 0; c < hidden; ++c) {
                    const float value = corner[std::size_t(c)] * weights[k];
                    to[c] = k == 0 ? value : to[c] + value;
                }
            }
            // Positions carry no time, so each later frame gets a copy of the first frame's row at
            // the same place.
            for (std::int64_t t = 1; t < gridT; ++t)
                std::copy(to, to + hidden, to + t * frame * hidden);
        }
    });
}

// Of each half head, the first `quarter` frequencies turn with the patch's row and the next
// `quarter` with its column, where quarter is the count rotaryInverseFrequencies returned. Frames
// repeat the same angles, since t takes no part. Example: window row wy = 1, my = 0 with merge 2
// gives row position 2.
void VisionEncoder::rotaryTables(
    std::int64_t gridT, std::int64_t gridH, std::int64_t gridW, std::vector<float>& cos, std::vector<float>& sin) const
{
    // Half the head rotates with the patch row, half with its column: inv_freq over headDim / 2.
    const std::vector<float> inverse = rotaryInverseFrequencies(kRotaryTheta, m_headDim / 2);
    const std::int64_t quarter = std::int64_t(inverse.size());
    const std::int64_t half = m_headDim / 2;
    const std::int64_t merge = m_config.spatialMergeSize;
    const std::int64_t patches = gridT * gridH * gridW;
    cos.resize(std::size_t(patches * half));
    sin.resize(std::size_t(patches * half));
    std::int64_t row = 0;
    for (std::int64_t t = 0; t < gridT; ++t) {
        for (std::int64_t wy = 0; wy < gridH / merge; ++wy) {
            for (std::int64_t wx = 0; wx < gridW / merge; ++wx) {
                for (std::int64_t my = 0; my < merge; ++my) {
                    for (std::int64_t mx = 0; mx < merge; ++mx, ++row) {
                        const float positions[2] = {float(wy * merge + my), float(wx * merge + mx)};
                        for (int axis = 0; axis < 2; ++axis) {
                            for (std::int64_t i = 0; i < quarter; ++i) {
                                const float angle = positions[axis] * inverse[std::size_t(i)];
                                cos[std::size_t(row * half + axis * quarter + i)] = std::cos(angle);
                                sin[std::size_t(row * half + axis * quarter + i)] = std::sin(angle);
                            }
                        }
                    }
                }
            }
        }
    }
}

// With normAfterShuffle the LayerNorm spans each token's merged window of hidden · merge² values;
// otherwise each patch is normalised over hidden alone. fc1 follows with erf-GELU fused per chunk,
// then fc2 maps to outHiddenSize. Example: hidden 1152 and merge 2 give a merged width of 4608.
// out is resized to tokens · outHiddenSize.
void VisionEncoder::mergePatches(const ComputeContext& context, const PatchMergerWeights& merger, const float* x,
    std::int64_t patches, PageVector<float>& out) const
{
    const std::int64_t hidden = m_config.hiddenSize;
    const std::int64_t window = m_config.spatialMergeSize * m_config.spatialMergeSize;
    const std::int64_t tokens = patches / window;
    const std::int64_t merged = hidden * window;
    Buffer normed = context.buffers().acquireFloats(std::size_t(patches * hidden));
    // The rows of one merge window are consecutive, so [patches, hidden] is [tokens, merged].
    if (merger.normAfterShuffle)
        layerNorm(context, x, merged, tokens, merged, merger.norm.weight.data(), merger.norm.bias.data(), kNormEps,
            normed.floats(), merged);
    else
        layerNorm(context, x, hidden, patches, hidden, merger.norm.weight.data(), merger.norm.bias.data(), kNormEps,
            normed.floats(), hidden);
    Buffer hiddenUnits = context.buffers().acquireFloats(std::size_t(tokens * merged));
    float* const units = hiddenUnits.floats();
    linear(
        context, merger.fc1, normed.floats(), merged, tokens, units, merged, [&](std::int64_t begin, std::int64_t end) {
            geluErf(context, units + begin * merged, (end - begin) * merged);
        });
    out.resize(std::size_t(tokens * m_config.outHiddenSize));
    linear(context, merger.fc2, hiddenUnits.floats(), merged, tokens, out.data(), m_config.outHiddenSize);
}

VisionFeatures VisionEncoder::encode(
    const ComputeContext& context, const ProcessedImage& image, VisionTrace* trace, std::stop_token stop) const
{
    const std::int64_t hidden = m_config.hiddenSize;
    const std::int64_t heads = m_config.numHeads;
    const std::int64_t patch = m_config.patchSize;
    const std::int64_t temporal = m_config.temporalPatchSize;
    const std::int64_t channels = m_config.inChannels;
    const std::int64_t merge = m_config.spatialMergeSize;
    const std::int64_t patches = image.patches();
    const std::int64_t rowSize = channels * temporal * patch * patch;
    // The row size must match the config: 3 channels, temporal 2 and patch 16 give 1536. Both grid
    // sides must divide by the merge size, and the pixel count must fill every patch.
    if (image.rowSize != rowSize || patches <= 0 || image.gridH % merge != 0 || image.gridW % merge != 0
        || std::int64_t(image.pixelValues.size()) != patches * rowSize)
        throw RuntimeError("The image was not cut into patches the vision tower can read.");

    // Patch embedding: each row [c][t][y][x] reordered to the weight's [t][y][x][c], then
    // x = pixels · Wᵀ + b   [patches, hidden].
    // The residual stream, from the buffer cache like every other array of the tower: its pages are
    // then mapped already.
    Buffer residual = context.buffers().acquireFloats(std::size_t(patches * hidden));
    float* const x = residual.floats();
    {
        Buffer reordered = context.buffers().acquireFloats(std::size_t(patches * rowSize));
        const std::int64_t pixelsPerFrame = patch * patch;
        context.pool->parallelFor(patches, 64, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t n = begin; n < end; ++n) {
                const float* src = &image.pixelValues[std::size_t(n * rowSize)];
                float* dst = reordered.floats() + n * rowSize;
                for (std::int64_t c = 0; c < channels; ++c)
                    for (std::int64_t t = 0; t < temporal; ++t)
                        for (std::int64_t p = 0; p < pixelsPerFrame; ++p)
                            dst[(t * pixelsPerFrame + p) * channels + c] = src[(c * temporal + t) * pixelsPerFrame + p];
            }
        });
        linear(context, m_weights.patchEmbed, reordered.floats(), rowSize, patches, x, hidden);
    }
    {
        Buffer position = context.buffers().acquireFloats(std::size_t(patches * hidden));
        // The position rows are built apart from x so that a trace can record the patch and
        // position embeddings separately before they are added.
        positionEmbeddings(context, image.gridT, image.gridH, image.gridW, position.floats());
        if (trace) {
            trace->patchEmbeddings.assign(x, x + patches * hidden);
            trace->positionEmbeddings.assign(position.floats(), position.floats() + patches * hidden);
            trace->blockOutputs.clear();
        }
        addInPlace(context, x, position.floats(), patches * hidden);
    }

    std::vector<float> cos, sin;
    rotaryTables(image.gridT, image.gridH, image.gridW, cos, sin);
    // Attention stays within each frame.
    std::vector<std::int64_t> bounds {0};
    for (std::int64_t t = 0; t < image.gridT; ++t)
        bounds.push_back(bounds.back() + image.gridH * image.gridW);
    const AttentionShape shape {heads, heads, m_headDim, 1.0f / std::sqrt(float(m_headDim))};

    VisionFeatures features;
    features.width = m_config.outHiddenSize;
    // One token per merge window: patches / merge².
    features.tokens = patches / (merge * merge);
    features.gridT = image.gridT;
    features.gridH = image.gridH;
    features.gridW = image.gridW;

    // Scratch is taken once and overwritten by every block.
    Buffer normed = context.buffers().acquireFloats(std::size_t(patches * hidden));
    Buffer qkv = context.buffers().acquireFloats(std::size_t(patches * 3 * hidden));
    Buffer attended = context.buffers().acquireFloats(std::size_t(patches * hidden));
    Buffer projected = context.buffers().acquireFloats(std::size_t(patches * hidden));
    Buffer mlp = context.buffers().acquireFloats(std::size_t(patches * m_config.intermediateSize));
    for (std::size_t b = 0; b < m_weights.blocks.size(); ++b) {
        // Checked before each block; cancelling throws GenerationCancelled, and no features are
        // returned.
        if (stop.stop_requested())
            throw GenerationCancelled();
        const VisionBlockWeights& block = m_weights.blocks[b];
        // x = x + proj(attention(rotary(qkv(norm1(x)))))
        layerNorm(context, x, hidden, patches, hidden, block.norm1.weight.data(), block.norm1.bias.data(), kNormEps,
            normed.floats(), hidden);
        // qkv [patches, 3 · hidden]: q at column 0, k at hidden, v at 2 · hidden; heads inside each.
        float* const q = qkv.floats();
        // Rotary goes onto the q and k thirds of each qkv row chunk as soon as the chunk is
        // written, using cos and sin rows that match the patch rows.
        linear(context, block.qkv, normed.floats(), hidden, patches, q, 3 * hidden,
            [&](std::int64_t begin, std::int64_t end) {
                const std::int64_t half = m_headDim / 2;
                for (float* part : {q, q + hidden})
                    applyRotary(part + begin * 3 * hidden, 3 * hidden, end - begin, heads, m_headDim,
                        cos.data() + begin * half, sin.data() + begin * half, m_headDim);
            });
        // q, k and v are read in place from the shared qkv buffer with stride 3 · hidden, each
        // query seeing only its own frame.
        segmentAttention(context, shape, q, q + hidden, q + 2 * hidden, 3 * hidden, bounds, attended.floats(), hidden);
        // The residual add runs as the finish of proj and fc2, on each chunk right after its bias.
        const auto addToResidual = [&](std::int64_t begin, std::int64_t end) {
            addInPlace(context, x + begin * hidden, projected.floats() + begin * hidden, (end - begin) * hidden);
        };
        linear(context, block.proj, attended.floats(), hidden, patches, projected.floats(), hidden, addToResidual);
        // x = x + fc2(gelu_tanh(fc1(norm2(x))))
        layerNorm(context, x, hidden, patches, hidden, block.norm2.weight.data(), block.norm2.bias.data(), kNormEps,
            normed.floats(), hidden);
        const std::int64_t inner = m_config.intermediateSize;
        float* const units = mlp.floats();
        linear(context, block.fc1, normed.floats(), hidden, patches, units, inner,
            [&](std::int64_t begin, std::int64_t end) {
                geluTanh(context, units + begin * inner, (end - begin) * inner);
            });
        linear(context, block.fc2, units, inner, patches, projected.floats(), hidden, addToResidual);
        if (trace)
            trace->blockOutputs.emplace_back(x, x + patches * hidden);

        // If block b is the k-th listed index, merger k writes deepstack[k]. The resize allows the
        // indexes to come in any order.
        const auto& indexes = m_config.deepstackVisualIndexes;
        const auto found = std::find(indexes.begin(), indexes.end(), std::int64_t(b));
        if (found != indexes.end()) {
            const std::size_t k = std::size_t(found - indexes.begin());
            features.deepstack.resize(std::max(features.deepstack.size(), k + 1));
            mergePatches(context, m_weights.deepstackMergers[k], x, patches, features.deepstack[k]);
        }
    }
    // The main merger reads x only after the last block.
    mergePatches(context, m_weights.merger, x, patches, features.embeddings);
    return features;
}

// Attention counts 2 · n · frame · d for q·kᵀ and as much again for scores·v, since each query
// sees only its own frame. Each merger costs fc1 and fc2 over n / window tokens. Norms, softmax,
// rotary and activations are left out.
double VisionEncoder::flops(std::int64_t gridT, std::int64_t gridH, std::int64_t gridW) const
{
    const double n = double(gridT * gridH * gridW);
    const double d = double(m_config.hiddenSize);
    const double i = double(m_config.intermediateSize);
    const double rowSize
        = double(m_config.inChannels * m_config.temporalPatchSize * m_config.patchSize * m_config.patchSize);
    const double window = double(m_config.spatialMergeSize * m_config.spatialMergeSize);
    const double merged = d * window;
    const double frame = double(gridH * gridW);
    double total = 2 * n * rowSize * d;
    // Per block: qkv, proj, two MLP products, and q·kᵀ plus scores·v within each frame.
    total += double(m_config.depth) * (2 * n * (3 * d * d + d * d + 2 * d * i) + 4 * n * frame * d);
    const double mergers = 1 + double(m_config.deepstackVisualIndexes.size());
    total += mergers * 2 * (n / window) * (merged * merged + merged * double(m_config.outHiddenSize));
    return total;
}

} // namespace vr
