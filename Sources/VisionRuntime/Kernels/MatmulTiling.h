#pragma once

// The loops the vectorised matrix products share: how rows of x are quantized, how the work is
// split over the threads and how weight panels are packed and walked. They hold no vector code.
// Each instruction-set file includes this header before its target pragma, so these templates
// are compiled for the baseline in every file (internal linkage, one copy per file), and passes
// in its own kernels, compiled for its target.

#include "BufferCache.h"
#include "DType.h"
#include "Kernels/Compute.h"
#include "Kernels/Matmul.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace vr::detail {

namespace {

// Rows of x per task when a panel's rows are split between tasks (prefill with few panels).
constexpr std::int64_t kTilingRowChunk = 256;
// Bytes of weight rows in the shortest task when decoding.
constexpr std::int64_t kRowChunkBytes = 128 << 10;
// How far ahead of its loads a decoding product asks for weights (they stream once, from memory,
// and the hardware prefetchers stop at every 4 KiB page of the mapping).
constexpr std::int64_t kPrefetchBytes = 4096;

// Whether decoding products can share one quantization of x: every matrix quantized with the
// first's columns, bits, group size and scale type.
inline bool quantizedAlike(std::span<const SharedProduct> products)
{
    if (products.empty())
        return false;
    const MatrixView& first = *products.front().weight;
    return std::all_of(products.begin(), products.end(), [&first](const SharedProduct& product) {
        const MatrixView& w = *product.weight;
        return w.quantized() && w.cols == first.cols && w.bits == first.bits && w.groupSize == first.groupSize
            && w.scaleType == first.scaleType;
    });
}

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

// The last, partial chunk of deinterleaved 4-bit activations: columns [whole · chunk, cols) as
// [chunk / 2 even][chunk / 2 odd], zero-padded (the vector code does the whole chunks).
inline void deinterleaveTail(const std::int8_t* natural, std::int64_t cols, std::int64_t chunk, std::int8_t* out)
{
    const std::int64_t start = cols / chunk * chunk;
    if (start == cols)
        return;
    std::memset(out + start, 0, std::size_t(chunk));
    for (std::int64_t c = start; c < cols; ++c) {
        const std::int64_t within = c - start;
        out[start + (within % 2) * (chunk / 2) + within / 2] = natural[c];
    }
}

// Decoding: kernel(first, second, scratch) for every weight row, two rows far apart at a time
// (second is −1 for the lone row of an odd range): two streams keep more of the weights in flight
// on a core than one, whose prefetchers stall at every page. Each thread takes its own scratch and
// then ranges of rows from a shared counter, guided: a range is a share of what is left, so the first
// ones are long (the prefetchers stream best through long runs) and the last ones short (so a
// thread that loses its core, or the last range, holds up the call little). Ranges are whole
// multiples of 16 rows, so no two threads write one cache line of y.
template<typename RowKernel>
void forEachWeightRow(const ComputeContext& context, std::int64_t rows, std::int64_t rowBytes, std::size_t scratchBytes,
    const RowKernel& kernel)
{
    const std::int64_t threads = std::int64_t(context.pool->size());
    // The shortest range: about kRowChunkBytes of weights, at least 16 rows.
    std::int64_t least = std::max<std::int64_t>(1, kRowChunkBytes / std::max<std::int64_t>(1, rowBytes));
    least = std::max<std::int64_t>(16, (least + 15) / 16 * 16);
    std::atomic<std::int64_t> next {0};
    context.pool->runShared(
        [&](unsigned, unsigned) {
            std::byte* scratch = threadScratch(scratchBytes);
            std::int64_t begin = next.load(std::memory_order_relaxed);
            for (;;) {
                if (begin >= rows)
                    return;
                std::int64_t length = (rows - begin) / (2 * threads);
                length = std::max(least, (length + 15) / 16 * 16);
                const std::int64_t end = std::min(rows, begin + length);
                if (!next.compare_exchange_weak(begin, end, std::memory_order_relaxed))
                    continue; // begin now holds the counter's value
                // Row i of the range's first half goes with row i of its second half.
                const std::int64_t half = (end - begin + 1) / 2;
                for (std::int64_t i = 0; i < half; ++i)
                    kernel(begin + i, begin + half + i < end ? begin + half + i : -1, scratch);
                begin = next.load(std::memory_order_relaxed);
            }
        },
        unsigned(std::min<std::int64_t>(threads, (rows + least - 1) / least)));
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
