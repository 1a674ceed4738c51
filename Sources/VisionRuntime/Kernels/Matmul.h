#pragma once

#include "Kernels/Compute.h"
#include "Quantization.h"

#include <cstdint>
#include <span>

namespace vr {

// y[i, r] = Σ_c x[i, c] · W[r, c] for i < m (x · Wᵀ, as torch.nn.functional.linear without bias).
// x is [m, W.cols] with row stride ldx, y is [m, W.rows] with row stride ldy (floats); y must not
// overlap x. m = 1 is the decoding matrix × vector, larger m the prefill matrix × matrix; both
// fuse dequantization into the inner loop. Throws RuntimeError for a matrix it cannot handle.
void matmul(const ComputeContext& context, const MatrixView& w, const float* x, std::int64_t ldx, std::int64_t m,
    float* y, std::int64_t ldy);

// The scalar reference: dequantizes each weight as float32 and accumulates in float32, one thread.
void matmulReference(const MatrixView& w, const float* x, std::int64_t ldx, std::int64_t m, float* y, std::int64_t ldy);

// y[i, :] += bias for i < m.
void addBias(float* y, std::int64_t ldy, std::int64_t m, std::span<const float> bias);

// out[i, :] = W[ids[i], :] dequantized (embedding lookup); out row stride = W.cols. Throws
// RuntimeError when an id is out of range.
void embeddingLookup(const MatrixView& table, std::span<const std::int32_t> ids, float* out);

} // namespace vr
