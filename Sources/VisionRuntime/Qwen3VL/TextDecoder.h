#pragma once

#include "Kernels/Attention.h"
#include "Kernels/Compute.h"
#include "Qwen3VL/Qwen3VLWeights.h"
#include "Qwen3VL/VisionEncoder.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace vr {

// Rotary positions of a token sequence, one row per axis (temporal, height, width).
struct RotaryPositions
{
    std::array<std::vector<std::int64_t>, 3> axes; // each [tokens]
    std::int64_t next = 0; // the position of the token after the sequence (all three axes)
};

// Qwen3-VL's multimodal positions: text tokens count up on all three axes; the placeholder tokens
// of image k (a run of images[k].tokens copies of `imageTokenId`) sit on a grid starting after
// the preceding text: (t, row, column) + offset, in merged units; the text after an image
// continues from the largest position of the image plus one. Throws RuntimeError when the runs
// of placeholders do not match the images.
RotaryPositions multimodalPositions(std::span<const std::int32_t> ids, std::int64_t imageTokenId,
    std::span<const VisionFeatures* const> images, std::int64_t mergeSize);

// What the decoder reads for one token besides its id: the image row that replaces its embedding
// (and whose DeepStack rows are added after the first layers), or none.
struct VisualRow
{
    const VisionFeatures* features = nullptr;
    std::int64_t row = 0;
};

// Intermediate results of one forward pass, for comparison with the reference.
struct DecoderTrace
{
    std::vector<float> inputEmbeddings; // [tokens, hidden]
    std::vector<std::vector<float>> layerOutputs; // layers × [tokens, hidden]
};

// Which rows of a forward pass get logits.
enum class LogitRows { None, Last, All };

class TextDecoder
{
public:
    TextDecoder(const TextConfig& config, const TextWeights& weights);

    // Float32 for Exact; bfloat16 for Fast, which halves the bytes decoding attention reads.
    KVCache makeCache(Precision precision) const;

    // Runs `ids` after the tokens already in `cache` and appends their keys and values.
    // positions: the three axes of these tokens; visual: one entry per token, or empty for text
    // only. Writes the logits [rows, vocab] of the rows asked for (none for a prefill step that
    // is not the last).
    void forward(const ComputeContext& context, KVCache& cache, std::span<const std::int32_t> ids,
        const std::array<std::span<const std::int64_t>, 3>& positions, std::span<const VisualRow> visual,
        LogitRows logitRows, std::vector<float>& logits, DecoderTrace* trace = nullptr) const;

    // cos and sin [tokens, headDim / 2] with the multimodal sections of the config.
    void rotaryTables(const std::array<std::span<const std::int64_t>, 3>& positions, std::vector<float>& cos,
        std::vector<float>& sin) const;

    // Bytes of weights one decoded token reads (for the bandwidth bound of benchmarks).
    double weightBytesPerToken() const;
    // Where those weights are: the codes, scales and biases of each matrix a decoded token reads,
    // in the order it reads them (without the token table's one row).
    std::vector<std::span<const std::byte>> weightRangesPerToken() const;
    // Floating-point operations of the matrix products for `tokens` tokens (attention excluded).
    double matmulFlops(std::int64_t tokens) const;

private:
    const TextConfig& m_config;
    const TextWeights& m_weights;
    std::vector<float> m_inverseFrequencies;
    std::vector<std::uint8_t> m_axisOfFrequency; // 0 temporal, 1 height, 2 width
};

} // namespace vr
