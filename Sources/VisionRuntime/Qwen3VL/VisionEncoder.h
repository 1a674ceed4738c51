#pragma once

#include "Kernels/Compute.h"
#include "PageMemory.h"
#include "Qwen3VL/ImageProcessing.h"
#include "Qwen3VL/Qwen3VLWeights.h"

#include <cstdint>
#include <stop_token>
#include <vector>

namespace vr {

// What the vision tower gives the decoder for one image: one row per merged token.
struct VisionFeatures
{
    std::int64_t tokens = 0; // patches / merge²
    std::int64_t width = 0; // the decoder's hidden size
    std::int64_t gridT = 0, gridH = 0, gridW = 0; // in patches, before merging
    PageVector<float> embeddings; // [tokens, width]: replace the image placeholder rows
    std::vector<PageVector<float>> deepstack; // each [tokens, width]: added after decoder layer k
};

// Intermediate results, for comparison with the reference layer by layer.
struct VisionTrace
{
    std::vector<float> patchEmbeddings; // [patches, hidden]
    std::vector<float> positionEmbeddings; // [patches, hidden]
    std::vector<std::vector<float>> blockOutputs; // depth × [patches, hidden]
};

class VisionEncoder
{
public:
    VisionEncoder(const VisionConfig& config, const VisionWeights& weights);

    // A stop request is honoured between blocks (GenerationCancelled).
    VisionFeatures encode(const ComputeContext& context, const ProcessedImage& image, VisionTrace* trace = nullptr,
        std::stop_token stop = {}) const;

    // The learned position table bilinearly interpolated to the grid, in merge-window order, into
    // out [gridT · gridH · gridW, hidden]; the rows are shared out over the context's pool.
    void positionEmbeddings(
        const ComputeContext& context, std::int64_t gridT, std::int64_t gridH, std::int64_t gridW, float* out) const;
    // cos and sin [patches, headDim / 2] of the 2-D rotary positions (row, column), merge-window order.
    void rotaryTables(std::int64_t gridT, std::int64_t gridH, std::int64_t gridW, std::vector<float>& cos,
        std::vector<float>& sin) const;

    // Floating-point operations of one encode at this grid (for benchmarks).
    double flops(std::int64_t gridT, std::int64_t gridH, std::int64_t gridW) const;

private:
    void mergePatches(const ComputeContext& context, const PatchMergerWeights& merger, const float* x,
        std::int64_t patches, PageVector<float>& out) const;

    const VisionConfig& m_config;
    const VisionWeights& m_weights;
    std::int64_t m_headDim;
};

} // namespace vr
