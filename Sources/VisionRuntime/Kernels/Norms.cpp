#include "Kernels/Norms.h"

#include <cmath>

namespace vr {

namespace {

constexpr std::int64_t kRowsPerTask = 16;

void rmsNormRow(const float* x, std::int64_t dim, const float* weight, float eps, float* out)
{
    float sum = 0;
    for (std::int64_t i = 0; i < dim; ++i)
        sum += x[i] * x[i];
    const float inverse = 1.0f / std::sqrt(sum / float(dim) + eps);
    for (std::int64_t i = 0; i < dim; ++i)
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
    context.pool->parallelFor(rows, kRowsPerTask, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r)
            rmsNormRow(x + r * ldx, dim, weight, eps, out + r * ldo);
    });
}

void layerNorm(const ComputeContext& context, const float* x, std::int64_t ldx, std::int64_t rows, std::int64_t dim,
    const float* weight, const float* bias, float eps, float* out, std::int64_t ldo)
{
    context.pool->parallelFor(rows, kRowsPerTask, [&](std::int64_t begin, std::int64_t end) {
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
