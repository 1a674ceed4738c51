#pragma once

#include <cstdint>
#include <vector>

namespace vr {

// inv_freq[i] = 1 / theta^(2i / dim) for i < dim / 2, computed in float32 as transformers does.
std::vector<float> rotaryInverseFrequencies(double theta, std::int64_t dim);

// Rotary embedding in the rotate-half form, in place, on the first rotaryDim entries of every
// head: with h = rotaryDim / 2 and i < h,
//   x[i]     ← x[i] · cos[t, i] − x[i + h] · sin[t, i]
//   x[i + h] ← x[i + h] · cos[t, i] + x[i] · sin[t, i]
// x is [tokens, heads · headDim] with row stride ldx; cos and sin are [tokens, h] (the caller
// builds them from its positions: 1-D for text, 2-D for the vision tower, interleaved
// multimodal sections for Qwen3-VL's decoder).
void applyRotary(float* x, std::int64_t ldx, std::int64_t tokens, std::int64_t heads, std::int64_t headDim,
    const float* cos, const float* sin, std::int64_t rotaryDim);

} // namespace vr
