#pragma once

// The loops the vectorised matrix products share: how rows of x are quantized, how the work is
// split over the threads and how weight panels are packed and walked. They hold no vector code.
// Each instruction-set file includes this header before its target pragma, so these templates
// are compiled for the baseline in every file (internal linkage, one copy per file), and passes
// in its own kernels, compiled for its target.

#include "BufferCache.h"
#include "Kernels/Compute.h"

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace vr::detail {

namespace {

// Rows of x per task when a panel's rows are split between tasks (prefill with few panels).
constexpr std::int64_t kTilingRowChunk = 256;

// One row of activations quantized per weight group: x ≈ d[g] · q, and the exact float sum of the
// group for the bias term (Σ_c bias · x[c] = bias · sum[g]). d and sum have 16 zero pads.
struct QuantizedRow
{
    std::int8_t* q;
    float* d;
    float* sum;
};

// The m rows of x quantized by quantize(x row, QuantizedRow&), each q `rowBytes` long; the rows
// point into `activations` and `factors`, which the caller keeps alive.
template<typename Quantize>
std::vector<QuantizedRow> quantizeActivations(const ComputeContext& context, std::int64_t groups, const float* x,
    std::int64_t ldx, std::int64_t m, std::int64_t rowBytes, Buffer& activations, Buffer& factors,
    const Quantize& quantize)
{
    BufferCache& cache = context.buffers();
    activations = cache.acquire(std::size_t(m * rowBytes));
    factors = cache.acquireFloats(std::size_t(2 * m * (groups + 16)));
    std::vector<QuantizedRow> rows(static_cast<std::size_t>(m));
    for (std::int64_t i = 0; i < m; ++i) {
        QuantizedRow& row = rows[std::size_t(i)];
        row.q = reinterpret_cast<std::int8_t*>(activations.data()) + i * rowBytes;
        row.d = factors.floats() + 2 * i * (groups + 16);
        row.sum = row.d + groups + 16;
    }
    context.pool->parallelFor(m, 16, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i)
            quantize(x + i * ldx, rows[std::size_t(i)]);
    });
    return rows;
}

// Decoding: kernel(r, scratch) for every weight row r. Each thread takes its own scratch and then
// chunks of rows from a shared counter (a few per thread, so a thread that loses its core does not
// hold up the call); chunks are whole multiples of 16 rows, so no two threads write one cache line
// of y.
template<typename RowKernel>
void forEachWeightRow(
    const ComputeContext& context, std::int64_t rows, std::size_t scratchBytes, const RowKernel& kernel)
{
    const std::int64_t threads = std::int64_t(context.pool->size());
    std::int64_t grain = (rows + 4 * threads - 1) / (4 * threads);
    grain = (grain + 15) / 16 * 16;
    const std::int64_t chunks = (rows + grain - 1) / grain;
    std::atomic<std::int64_t> next {0};
    context.pool->runShared(
        [&](unsigned, unsigned) {
            std::byte* scratch = threadScratch(scratchBytes);
            for (;;) {
                const std::int64_t chunk = next.fetch_add(1, std::memory_order_relaxed);
                if (chunk >= chunks)
                    return;
                const std::int64_t end = chunk * grain + grain < rows ? chunk * grain + grain : rows;
                for (std::int64_t r = chunk * grain; r < end; ++r)
                    kernel(r, scratch);
            }
        },
        unsigned(chunks < threads ? chunks : threads));
}

// tile(R, panel, p, i) for R = Rows, Rows − 1, …, 1 (as std::integral_constant) when `left` is R.
template<int Rows, typename Tile>
void tileRemainder(std::int64_t left, const Tile& tile, const std::byte* panel, std::int64_t p, std::int64_t i)
{
    if constexpr (Rows > 0) {
        if (left == Rows)
            tile(std::integral_constant<int, Rows> {}, panel, p, i);
        else
            tileRemainder<Rows - 1>(left, tile, panel, p, i);
    }
}

// Prefill: the weights in `panels` panels, each packed by pack(p, bytes) into `panelBytes`; then
// tile(R, panel, p, i) multiplies rows [i, i + R) of x by panel p, in blocks of BlockRows rows.
// With enough panels to go round, a task is one panel with every row, so each panel is packed once
// by the task that uses it; otherwise every panel is packed once up front and the rows are split.
template<int BlockRows, typename Pack, typename Tile>
void panelProduct(const ComputeContext& context, std::int64_t panels, std::size_t panelBytes, std::int64_t m,
    const Pack& pack, const Tile& tile)
{
    BufferCache& cache = context.buffers();
    const bool packAhead = panels < 4 * std::int64_t(context.pool->size());
    const std::int64_t rowChunk = packAhead ? kTilingRowChunk : m;
    const std::int64_t rowChunks = (m + rowChunk - 1) / rowChunk;
    Buffer ahead;
    if (packAhead) {
        ahead = cache.acquire(std::size_t(panels) * panelBytes);
        context.pool->parallelFor(panels, 1, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t p = begin; p < end; ++p)
                pack(p, ahead.data() + std::size_t(p) * panelBytes);
        });
    }
    context.pool->parallelFor(panels * rowChunks, 1, [&](std::int64_t begin, std::int64_t end) {
        Buffer own;
        if (!packAhead)
            own = cache.acquire(panelBytes);
        for (std::int64_t task = begin; task < end; ++task) {
            const std::int64_t p = task / rowChunks;
            const std::int64_t chunk = task % rowChunks;
            std::byte* panel = packAhead ? ahead.data() + std::size_t(p) * panelBytes : own.data();
            if (!packAhead)
                pack(p, panel);
            const std::int64_t i1 = m < (chunk + 1) * rowChunk ? m : (chunk + 1) * rowChunk;
            std::int64_t i = chunk * rowChunk;
            for (; i + BlockRows <= i1; i += BlockRows)
                tile(std::integral_constant<int, BlockRows> {}, panel, p, i);
            tileRemainder<BlockRows - 1>(i1 - i, tile, panel, p, i);
        }
    });
}

} // namespace

} // namespace vr::detail
