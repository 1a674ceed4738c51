#include "Kernels/Norms.h"

#include "Kernels/FastMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vr {

namespace {

// About 64 K elements per task: a decoding step's per-head norms (a few thousand elements) then
// run on the caller, where handing them to the pool would cost more than the work.
constexpr std::int64_t kElementsPerTask = 65536;

std::int64_t rowsPerTask(std::int64_t dim)
{
    return std::max<std::int64_t>(1, kElementsPerTask / std::max<std::int64_t>(dim, 1));
}

// Sixteen partial sums, so the squares add in vector lanes rather than one dependent chain (the
// decoder normalises forty 128-element heads per token on one thread).
VR_VECTOR_CLONES void rmsNormRow(const float* x, std::int64_t dim, const float* weight, float eps, float* out)
{
    constexpr int kBlock = 16;
    float partial[kBlock] = {};
    std::int64_t i = 0;
    for (; i + kBlock <= dim; i += kBlock) {
        for (int j = 0; j < kBlock; ++j)
            partial[j] += x[i + j] * x[i + j];
    }
    float sum = 0;
    for (; i < dim; ++i)
        sum += x[i] * x[i];
    for (int j = 0; j < kBlock; ++j)
        sum += partial[j];
    const float inverse = 1.0f / std::sqrt(sum / float(dim) + eps);
    // Through a local block: out may be x, and the compiler vectorises only what cannot alias.
    for (i = 0; i + kBlock <= dim; i += kBlock) {
        float block[kBlock];
        for (int j = 0; j < kBlock; ++j)
            block[j] = weight[i + j] * (x[i + j] * inverse);
        std::memcpy(out + i, block, sizeof block);
    }
    for (; i < dim; ++i)
        out[i] = weight[i] * (x[i] * inverse);
}

void layerNormRow(const float* x, std::int64_t dim, const float* weight, const float* bias, float eps, float* out)
{
    float sum = 0;
    for (std::int64_t i = 0; i < dim; ++i)
        sum += x[i];
    const float mean = sum / float(dim);
    float squares = 0;
    for (std::int64_t i = 0; i < dim; ++i)
        squares += (x[i] - mean) * (x[i] - mean);
    const float inverse = 1.0f / std::sqrt(squares / float(dim) + eps);
    for (std::int64_t i = 0; i < dim; ++i)
        out[i] = (x[i] - mean) * inverse * weight[i] + (bias ? bias[i] : 0.0f);
}

} // namespace

void rmsNorm(const ComputeContext& context, const float* x, std::int64_t ldx, std::int64_t rows, std::int64_t dim,
    const float* weight, float eps, float* out, std::int64_t ldo)
{
    context.pool->parallelFor(rows, rowsPerTask(dim), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r)
            rmsNormRow(x + r * ldx, dim, weight, eps, out + r * ldo);
    });
}

void layerNorm(const ComputeContext& context, const float* x, std::int64_t ldx, std::int64_t rows, std::int64_t dim,
    const float* weight, const float* bias, float eps, float* out, std::int64_t ldo)
{
    context.pool->parallelFor(rows, rowsPerTask(dim), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r)
            layerNormRow(x + r * ldx, dim, weight, bias, eps, out + r * ldo);
    });
}

void rmsNormReference(const float* x, std::int64_t ldx, std::int64_t rows, std::int64_t dim, const float* weight,
    float eps, float* out, std::int64_t ldo)
{
    for (std::int64_t r = 0; r < rows; ++r)
        rmsNormRow(x + r * ldx, dim, weight, eps, out + r * ldo);
}

void layerNormReference(const float* x, std::int64_t ldx, std::int64_t rows, std::int64_t dim, const float* weight,
    const float* bias, float eps, float* out, std::int64_t ldo)
{
    for (std::int64_t r = 0; r < rows; ++r)
        layerNormRow(x + r * ldx, dim, weight, bias, eps, out + r * ldo);
}

} // namespace vr
