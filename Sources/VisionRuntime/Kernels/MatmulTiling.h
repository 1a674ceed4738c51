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

// Asks the core's caches for part `part` of `parts` of what packing rows [n0, n0 + count) of w
// reads: their weights, and their scales and biases when quantized. A panel's rows come from
// memory, and the thread that packs one otherwise waits on every line of them.
inline void prefetchPanelSource(
    const MatrixView& w, std::int64_t n0, std::int64_t count, std::int64_t part, std::int64_t parts)
{
    count = std::min(count, w.rows - n0);
    if (count <= 0)
        return;
    struct Region
    {
        const std::byte* base;
        std::int64_t stride; // bytes from one row to the next
        std::int64_t lines; // cache lines of a row
    };
    Region regions[3];
    int used = 0;
    if (w.quantized()) {
        const std::int64_t rowBytes = w.wordsPerRow() * 4;
        const std::int64_t factorBytes = w.groupsPerRow() * std::int64_t(dtypeSize(w.scaleType));
        // Each matrix's rows are contiguous, so a region is one run of lines.
        regions[used++] = {w.data + n0 * rowBytes, 0, (count * rowBytes + 63) / 64};
        regions[used++] = {w.scales + n0 * factorBytes, 0, (count * factorBytes + 63) / 64};
        regions[used++] = {w.biases + n0 * factorBytes, 0, (count * factorBytes + 63) / 64};
    } else {
        const std::int64_t element = std::int64_t(dtypeSize(w.dtype));
        regions[used++] = {w.data + n0 * w.rowStride * element, w.rowStride * element, (w.cols * element + 63) / 64};
    }
    std::int64_t total = 0;
    for (int r = 0; r < used; ++r)
        total += regions[r].stride ? regions[r].lines * count : regions[r].lines;
    // This part's lines [begin, end), counted through the regions one after another.
    std::int64_t begin = total * part / parts;
    std::int64_t end = total * (part + 1) / parts;
    for (int r = 0; r < used && end > 0; ++r) {
        const Region& region = regions[r];
        const std::int64_t size = region.stride ? region.lines * count : region.lines;
        for (std::int64_t line = std::max<std::int64_t>(begin, 0); line < std::min(end, size); ++line) {
            const std::byte* address = region.stride
                ? region.base + (line / region.lines) * region.stride + (line % region.lines) * 64
                : region.base + line * 64;
            __builtin_prefetch(address, 0, 3);
        }
        begin -= size;
        end -= size;
    }
}

// The panels of several products of one x, each product's after the one before: which product
// panel p belongs to and the first of its matrix's rows that the panel holds.
class ProductPanels
{
public:
    struct Panel
    {
        const SharedProduct* product;
        std::int64_t n0;
    };

    ProductPanels(std::span<const SharedProduct> products, std::int64_t panelColumns)
        : m_products(products)
        , m_panelColumns(panelColumns)
    {
        m_first.push_back(0);
        for (const SharedProduct& product : products)
            m_first.push_back(m_first.back() + (product.weight->rows + panelColumns - 1) / panelColumns);
    }

    std::int64_t count() const { return m_first.back(); }

    Panel operator[](std::int64_t p) const
    {
        std::size_t i = 0;
        while (p >= m_first[i + 1])
            ++i;
        return {&m_products[i], (p - m_first[i]) * m_panelColumns};
    }

    // Asks the core's caches for part `part` of `parts` of what packing panel p reads.
    void prefetch(std::int64_t p, std::int64_t part, std::int64_t parts) const
    {
        const Panel panel = (*this)[p];
        prefetchPanelSource(*panel.product->weight, panel.n0, m_panelColumns, part, parts);
    }

private:
    std::span<const SharedProduct> m_products;
    std::int64_t m_panelColumns;
    std::vector<std::int64_t> m_first; // product i's panels start at m_first[i]
};

// Prefill: `panels` weight panels, each packed by pack(p, bytes) into `panelBytes`; then
// tile(R, panel, p, i) multiplies rows [i, i + R) of x by panel p, in blocks of BlockRows rows;
// prefetch(p, part, parts) asks for part `part` of what packing panel p reads. With enough panels
// to go round, a task is one panel with every row, so each panel is packed once by the task that
// uses it; otherwise every panel is packed once up front and the rows are split. A thread claims
// its next panel as it starts one and asks for that panel's weights piece by piece between its
// tiles, so that they come from memory while it computes (packing otherwise waited on them for a
// sixth of a panel's time).
template<int BlockRows, typename Prefetch, typename Pack, typename Tile>
void productOverPanels(const ComputeContext& context, std::int64_t panels, std::size_t panelBytes, std::int64_t m,
    const Prefetch& prefetch, const Pack& pack, const Tile& tile)
{
    BufferCache& cache = context.buffers();
    const std::int64_t threads = std::int64_t(context.pool->size());
    const bool packAhead = panels < 4 * threads;
    // The following panel's weights are asked for over the last quarter of the tiles: asked for
    // earlier, the rows of x that stream through the cache meanwhile would evict them again.
    const auto tiles
        = [&](const std::byte* panel, std::int64_t p, std::int64_t i0, std::int64_t i1, std::int64_t following) {
              const std::int64_t blocks = (i1 - i0 + BlockRows - 1) / BlockRows;
              const std::int64_t parts = (blocks + 3) / 4;
              const std::int64_t from = blocks - parts;
              std::int64_t i = i0;
              for (std::int64_t block = 0; i + BlockRows <= i1; i += BlockRows, ++block) {
                  if (following >= 0 && block >= from)
                      prefetch(following, block - from, parts);
                  tile(std::integral_constant<int, BlockRows> {}, panel, p, i);
              }
              if (following >= 0 && i < i1)
                  prefetch(following, parts - 1, parts);
              tileRemainder<BlockRows - 1>(i1 - i, tile, panel, p, i);
          };
    if (!packAhead) {
        std::atomic<std::int64_t> next {0};
        context.pool->runShared(
            [&](unsigned, unsigned) {
                Buffer own = cache.acquire(panelBytes);
                std::int64_t p = next.fetch_add(1, std::memory_order_relaxed);
                while (p < panels) {
                    // Near the end panels are claimed only when a thread is free for one, so that
                    // none waits on a panel another has claimed but not started.
                    std::int64_t following = -1;
                    if (next.load(std::memory_order_relaxed) + threads < panels)
                        following = next.fetch_add(1, std::memory_order_relaxed);
                    pack(p, own.data());
                    tiles(own.data(), p, 0, m, following < panels ? following : -1);
                    p = following >= 0 ? following : next.fetch_add(1, std::memory_order_relaxed);
                }
            },
            unsigned(std::min(panels, threads)));
        return;
    }
    const std::int64_t rowChunks = (m + kTilingRowChunk - 1) / kTilingRowChunk;
    Buffer ahead = cache.acquire(std::size_t(panels) * panelBytes);
    context.pool->parallelFor(panels, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t p = begin; p < end; ++p)
            pack(p, ahead.data() + std::size_t(p) * panelBytes);
    });
    context.pool->parallelFor(panels * rowChunks, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t task = begin; task < end; ++task) {
            const std::int64_t p = task / rowChunks;
            const std::int64_t i0 = task % rowChunks * kTilingRowChunk;
            tiles(ahead.data() + std::size_t(p) * panelBytes, p, i0, std::min(m, i0 + kTilingRowChunk), -1);
        }
    });
}

// productOverPanels for the rows of one matrix w in panels of `panelColumns`.
template<int BlockRows, typename Pack, typename Tile>
void panelProduct(const ComputeContext& context, const MatrixView& w, std::int64_t panelColumns, std::size_t panelBytes,
    std::int64_t m, const Pack& pack, const Tile& tile)
{
    productOverPanels<BlockRows>(
        context, (w.rows + panelColumns - 1) / panelColumns, panelBytes, m,
        [&](std::int64_t p, std::int64_t part, std::int64_t parts) {
            prefetchPanelSource(w, p * panelColumns, panelColumns, part, parts);
        },
        pack, tile);
}

} // namespace

} // namespace vr::detail
