/*
 * Public matrix-product entry points. Each call validates the weight matrix, then tries the
 * AVX-512 kernel and then the AVX2 kernel. Either may decline by returning false, which falls
 * through to the generic path: dequantize rows, then take float dot products. matmulShared
 * validates every product first; when no shared kernel accepts them, it runs each product through
 * matmul. The reference product, the bias addition and the embedding lookup all use dequantizeRow
 * and one thread.
 */
#include "Kernels/Matmul.h"

#include "Kernels/MatmulVariants.h"
#include "RuntimeError.h"

#include <algorithm>
#include <string>

namespace vr {

namespace {

void checkMatrix(const MatrixView& w)
{
    if (w.rows <= 0 || w.cols <= 0 || !w.data)
        throw RuntimeError("A matrix product was given an empty matrix.");
    if (w.quantized()) {
        // Quantized matrices need 4 or 8 bits, a group size of 32, 64 or 128 that divides the
        // columns, and both scales and biases; for example, 96 columns in groups of 64 are
        // rejected.
        if ((w.bits != 4 && w.bits != 8) || (w.groupSize != 32 && w.groupSize != 64 && w.groupSize != 128)
            || w.cols % w.groupSize != 0 || !w.scales || !w.biases)
            throw RuntimeError("A matrix product was given quantization settings it does not support.");
    } else if (w.dtype != DType::F32 && w.dtype != DType::BF16 && w.dtype != DType::F16) {
        throw RuntimeError("A matrix product was given a matrix of type " + std::string(dtypeName(w.dtype)) + ".");
    }
}

// Eight independent partial sums let the compiler use vector registers without reassociating.
float dot(const float* a, const float* b, std::int64_t n)
{
    float partial[8] = {};
    std::int64_t i = 0;
    // For n = 10, columns 0–7 go to the eight partials and columns 8–9 to the tail sum; the
    // partials are added last.
    for (; i + 8 <= n; i += 8) {
        for (int j = 0; j < 8; ++j)
            partial[j] += a[i + j] * b[i + j];
    }
    float sum = 0;
    for (; i < n; ++i)
        sum += a[i] * b[i];
    for (int j = 0; j < 8; ++j)
        sum += partial[j];
    return sum;
}

} // namespace

namespace detail {

void matmulGeneric(const ComputeContext& context, const MatrixView& w, const float* x, std::int64_t ldx, std::int64_t m,
    float* y, std::int64_t ldy)
{
    // Each task dequantizes its 16 rows once into scratch memory and reuses them for all m
    // activation rows. Tasks write disjoint columns of y.
    constexpr std::int64_t rowsPerTask = 16;
    BufferCache& cache = context.buffers();
    context.pool->parallelFor(w.rows, rowsPerTask, [&](std::int64_t begin, std::int64_t end) {
        Buffer rows = cache.acquireFloats(std::size_t((end - begin) * w.cols));
        for (std::int64_t r = begin; r < end; ++r)
            dequantizeRow(w, r, rows.floats() + (r - begin) * w.cols);
        for (std::int64_t i = 0; i < m; ++i) {
            for (std::int64_t r = begin; r < end; ++r)
                y[i * ldy + r] = dot(rows.floats() + (r - begin) * w.cols, x + i * ldx, w.cols);
        }
    });
}

} // namespace detail

void matmul(const ComputeContext& context, const MatrixView& w, const float* x, std::int64_t ldx, std::int64_t m,
    float* y, std::int64_t ldy)
{
    checkMatrix(w);
    // The matrix is checked before this early return, so an unsupported matrix throws even when
    // there are no rows.
    if (m <= 0)
        return;
    // Needs both the requested level and CPU support; a declining kernel falls through to AVX2.
    if (context.isa == IsaLevel::Avx512 && isaSupported(IsaLevel::Avx512)
        && detail::matmulAvx512(context, w, x, ldx, m, y, ldy))
        return;
    // Reached at Avx512 too when its kernel declined, since any level above Generic qualifies.
    if (context.isa != IsaLevel::Generic && isaSupported(IsaLevel::Avx2)
        && detail::matmulAvx2(context, w, x, ldx, m, y, ldy))
        return;
    detail::matmulGeneric(context, w, x, ldx, m, y, ldy);
}

void matmulShared(const ComputeContext& context, std::span<const SharedProduct> products, const float* x,
    std::int64_t ldx, std::int64_t m)
{
    for (const SharedProduct& product : products)
        checkMatrix(*product.weight);
    if (m <= 0)
        return;
    // Where AVX-512 runs, what its shared kernel declines goes to its own single products.
    const bool avx512 = context.isa == IsaLevel::Avx512 && isaSupported(IsaLevel::Avx512);
    if (avx512 && detail::matmulSharedAvx512(context, products, x, ldx, m))
        return;
    // When AVX-512 declined, the AVX2 shared kernel is skipped; each matmul call below still tries
    // AVX-512 and then AVX2 for its single product.
    if (!avx512 && context.isa != IsaLevel::Generic && isaSupported(IsaLevel::Avx2)
        && detail::matmulSharedAvx2(context, products, x, ldx, m))
        return;
    // Each matmul call re-checks its matrix, which is cheap next to the product.
    for (const SharedProduct& product : products)
        matmul(context, *product.weight, x, ldx, m, product.y, product.ldy);
}

void matmulReference(const MatrixView& w, const float* x, std::int64_t ldx, std::int64_t m, float* y, std::int64_t ldy)
{
    checkMatrix(w);
    // One row buffer is reused for all rows; the product is summed in column order for each
    // activation row.
    std::vector<float> row(std::size_t(w.cols));
    for (std::int64_t r = 0; r < w.rows; ++r) {
        dequantizeRow(w, r, row.data());
        for (std::int64_t i = 0; i < m; ++i) {
            float sum = 0;
            for (std::int64_t c = 0; c < w.cols; ++c)
                sum += row[std::size_t(c)] * x[i * ldx + c];
            y[i * ldy + r] = sum;
        }
    }
}

void addBias(float* y, std::int64_t ldy, std::int64_t m, std::span<const float> bias)
{
    // The length of bias sets how many columns of each row change.
    for (std::int64_t i = 0; i < m; ++i) {
        for (std::size_t r = 0; r < bias.size(); ++r)
            y[i * ldy + std::int64_t(r)] += bias[r];
    }
}

void embeddingLookup(const MatrixView& table, std::span<const std::int32_t> ids, float* out)
{
    checkMatrix(table);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // The first out-of-range id throws, and the rows already looked up stay written in out.
        if (ids[i] < 0 || ids[i] >= table.rows)
            throw RuntimeError("The token id " + std::to_string(ids[i]) + " is outside the model\u2019s vocabulary.");
        dequantizeRow(table, ids[i], out + std::int64_t(i) * table.cols);
    }
}

} // namespace vr
