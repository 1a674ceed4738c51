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

// One of the products of matmulShared: y = x · Wᵀ with y's row stride.
struct SharedProduct
{
    const MatrixView* weight;
    float* y;
    std::int64_t ldy;
};

// Several products of one x (the decoder's q, k and v projections; its gate and up), each as
// matmul computes it; where the vector kernels can, x is quantized once and all the matrices' rows
// go to the threads in one call.
void matmulShared(const ComputeContext& context, std::span<const SharedProduct> products, const float* x,
    std::int64_t ldx, std::int64_t m);

// The scalar reference: dequantizes each weight as float32 and accumulates in float32, one thread.
void matmulReference(const MatrixView& w, const float* x, std::int64_t ldx, std::int64_t m, float* y, std::int64_t ldy);

// y[i, :] += bias for i < m.
void addBias(float* y, std::int64_t ldy, std::int64_t m, std::span<const float> bias);

// out[i, :] = W[ids[i], :] dequantized (embedding lookup); out row stride = W.cols. Throws
// RuntimeError when an id is out of range.
void embeddingLookup(const MatrixView& table, std::span<const std::int32_t> ids, float* out);

} // namespace vr
