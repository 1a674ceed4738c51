#pragma once

#include "Kernels/Compute.h"

#include <cstdint>

namespace vr {

// Element-wise functions on n floats, in place; large arrays are split over the thread pool.

// x · sigmoid(x)
void silu(const ComputeContext& context, float* x, std::int64_t n);
// out = silu(gate) · up   (SwiGLU; out may be gate or up)
void siluMul(const ComputeContext& context, const float* gate, const float* up, float* out, std::int64_t n);
// 0.5 · x · (1 + tanh(√(2/π) · (x + 0.044715 · x³)))   (gelu_pytorch_tanh)
void geluTanh(const ComputeContext& context, float* x, std::int64_t n);
// 0.5 · x · (1 + erf(x / √2))   (exact GELU)
void geluErf(const ComputeContext& context, float* x, std::int64_t n);
// y += x
void addInPlace(const ComputeContext& context, float* y, const float* x, std::int64_t n);
// Row-wise softmax over n entries of each of `rows` rows (row stride ld), in place; the maximum
// is subtracted first. A row of −inf gives zeros.
void softmax(const ComputeContext& context, float* x, std::int64_t ld, std::int64_t rows, std::int64_t n);
// One row, on the calling thread: x[0, visible) ← softmax(scale · x[0, visible)), x[visible, n) ← 0
// (the masked tail of an attention row).
void softmaxScaledRow(float* x, std::int64_t visible, std::int64_t n, float scale);
// One row's softmax left unnormalised, for callers that merge partial rows, on the calling thread:
// x[0, n) ← e^(scale · x − m), m the largest scale · x; returns m and the sum of the new x. A row
// of −inf gives zeros, m = −inf and a sum of 0.
struct ExponentiatedRow
{
    float maximum;
    float total;
};
ExponentiatedRow exponentiateRow(float* x, std::int64_t n, float scale);

// Scalar references.
float siluReference(float x);
float geluTanhReference(float x);
float geluErfReference(float x);
void softmaxReference(float* x, std::int64_t n);

} // namespace vr
