// AVX-512 matrix products: VNNI integer dot products against MLX-quantized weights and, where the
// processor has them, BF16 dot products against dense weights. Only Precision::Fast is handled
// here; exact products run the generic code.
//
// All includes come first: the target pragma below then applies to this file's own functions
// only, which all have internal linkage, so no inline or template code is shared with files
// compiled for the baseline.
#include "Kernels/MatmulVariants.h"

#include "DType.h"
#include "Kernels/MatmulTiling.h"

#include <cstdint>
#include <cstring>
#include <immintrin.h>
#include <span>

// clang has no target pragma of its own; its attribute pragma gives every function here the same.
#if defined(__clang__)
#pragma clang attribute push(                                                                                          \
    __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512dq,avx512vl,avx512vnni,avx512bf16"))),                 \
    apply_to = function)
#elif defined(__GNUC__)
#pragma GCC push_options
// GCC 12's reduction, unpack and shuffle intrinsics start from _mm512_undefined_*(), which it
// then reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC target("avx2,fma,f16c,avx512f,avx512bw,avx512dq,avx512vl,avx512vnni,avx512bf16")
#endif

namespace vr::detail {

namespace {

// Below this many rows of x the weights are streamed once per row (decoding); from here on they
// are repacked into panels shared by a block of rows (prefill).
constexpr std::int64_t kPanelMinRows = 4;
constexpr std::int64_t kPanelColumns = 48; // three vectors of 16 outputs
// How far ahead of its loads a decoding product asks for scales and biases (kPrefetchBytes for
// the weights themselves).
constexpr std::int64_t kPrefetchScaleBytes = 512;

// x[0, cols) → int8 per group: q = round(x / d), d = max|x| / 127, |q| ≤ 127.
void quantizeRow(const float* x, std::int64_t cols, int groupSize, std::int8_t* q, float* d, float* sum)
{
    const std::int64_t groups = cols / groupSize;
    for (std::int64_t g = 0; g < groups; ++g) {
        const float* xg = x + g * groupSize;
        __m512 maxAbs = _mm512_setzero_ps();
        __m512 total = _mm512_setzero_ps();
        for (int i = 0; i < groupSize; i += 16) {
            const __m512 v = _mm512_loadu_ps(xg + i);
            maxAbs = _mm512_max_ps(maxAbs, _mm512_abs_ps(v));
            total = _mm512_add_ps(total, v);
        }
        const float amax = _mm512_reduce_max_ps(maxAbs);
        const float scale = amax / 127.0f;
        const __m512 inverse = _mm512_set1_ps(amax > 0 ? 127.0f / amax : 0.0f);
        d[g] = scale;
        sum[g] = _mm512_reduce_add_ps(total);
        for (int i = 0; i < groupSize; i += 16) {
            const __m512i rounded = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(xg + i), inverse));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(q + g * groupSize + i), _mm512_cvtsepi32_epi8(rounded));
        }
    }
    for (int i = 0; i < 16; ++i)
        d[groups + i] = sum[groups + i] = 0.0f;
}

// The sixteen BF16 values at `source` as floats (exactly, by a shift), zero where mask is clear.
[[gnu::always_inline]] inline __m512 loadBf16(__mmask16 mask, const std::byte* source)
{
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(mask, source)), 16));
}

// ---- Decoding: one weight row at a time, straight from the mapped nibbles. ----

// 4-bit: a 64-byte vector holds 128 columns; byte b of 32-bit lane l holds columns 8l + 2b (low
// nibble) and 8l + 2b + 1 (high nibble). So the low nibbles of a chunk pair with the even columns
// and the high nibbles with the odd ones: the activations are stored deinterleaved per chunk,
// [64 even][64 odd], zero-padded to whole chunks.
void deinterleave4(const std::int8_t* natural, std::int64_t cols, std::int8_t* out)
{
    // Whole chunks by narrowing 16-bit lanes (low byte = even column, high byte = odd): this runs
    // on the calling thread before the rows are shared out, so a scalar loop would idle the pool.
    const std::int64_t whole = cols / 128;
    for (std::int64_t chunk = 0; chunk < whole; ++chunk) {
        const __m512i v0 = _mm512_loadu_si512(natural + chunk * 128);
        const __m512i v1 = _mm512_loadu_si512(natural + chunk * 128 + 64);
        auto* target = reinterpret_cast<__m256i*>(out + chunk * 128);
        _mm256_storeu_si256(target, _mm512_cvtepi16_epi8(v0));
        _mm256_storeu_si256(target + 1, _mm512_cvtepi16_epi8(v1));
        _mm256_storeu_si256(target + 2, _mm512_cvtepi16_epi8(_mm512_srli_epi16(v0, 8)));
        _mm256_storeu_si256(target + 3, _mm512_cvtepi16_epi8(_mm512_srli_epi16(v1, 8)));
    }
    deinterleaveTail(natural, cols, 128, out);
}

// Per-row products of scale and activation scale, and the bias term, from BF16 scales/biases.
float prepareRowScales(
    const std::byte* scales, const std::byte* biases, std::int64_t groups, const float* d, const float* sum, float* sd)
{
    __m512 biasTerm = _mm512_setzero_ps();
    std::int64_t g = 0;
    for (; g < groups; g += 16) {
        const __mmask16 mask = groups - g >= 16 ? __mmask16(0xffff) : __mmask16((1u << (groups - g)) - 1);
        const __m512 s = loadBf16(mask, scales + 2 * g);
        const __m512 b = loadBf16(mask, biases + 2 * g);
        _mm512_storeu_ps(sd + g, _mm512_mul_ps(s, _mm512_maskz_loadu_ps(mask, d + g)));
        biasTerm = _mm512_fmadd_ps(b, _mm512_maskz_loadu_ps(mask, sum + g), biasTerm);
    }
    return _mm512_reduce_add_ps(biasTerm);
}

// A 4-bit row's weights with its BF16 scales and biases.
struct QuantizedRowView
{
    const std::byte* weights;
    const std::byte* scales;
    const std::byte* biases;
};

// Rows of 4 bits with their BF16 scales and biases, in blocks of 16 groups, Rows at a time: each
// row's loads and sums are independent of the others', so one core keeps more weights in flight
// (two rows far apart ran about 1.4 times as fast as one from memory). Each block's products of
// weight and activation scales are made in a register and spread over the lanes by a permutation,
// so nothing is stored and read back per row (a read that straddles two pending stores waits for
// both to retire). A row's sums run in the same order whichever rows it goes with, so its result
// is too. out[j] is row j's dot product plus its bias term.
template<int Rows>
void dotRows4Fused(const QuantizedRowView* rows, std::int64_t cols, std::int64_t groups, int groupSize,
    const std::int8_t* xq, const float* d, const float* sum, __m512i laneGroup, float* out)
{
    const std::int64_t bytes = cols / 2;
    const int groupsPerChunk = 128 / groupSize;
    const std::int64_t chunksPerBlock = 16 / groupsPerChunk;
    const __m512i step = _mm512_set1_epi32(groupsPerChunk);
    const __m512i low = _mm512_set1_epi8(0x0f);
    __m512 acc[Rows];
    __m512 biasTerm[Rows];
#pragma GCC unroll 4
    for (int j = 0; j < Rows; ++j)
        acc[j] = biasTerm[j] = _mm512_setzero_ps();
    std::int64_t chunk = 0;
    for (std::int64_t g = 0; g < groups; g += 16) {
        const __mmask16 mask = groups - g >= 16 ? __mmask16(0xffff) : __mmask16((1u << (groups - g)) - 1);
        const __m512 dg = _mm512_maskz_loadu_ps(mask, d + g);
        const __m512 sumg = _mm512_maskz_loadu_ps(mask, sum + g);
        __m512 sd[Rows];
#pragma GCC unroll 4
        for (int j = 0; j < Rows; ++j) {
            // The scales and biases of the rows ahead too: their streams are short per row, and
            // the hardware prefetchers leave them to miss.
            _mm_prefetch(reinterpret_cast<const char*>(rows[j].scales + 2 * g + kPrefetchScaleBytes), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(rows[j].biases + 2 * g + kPrefetchScaleBytes), _MM_HINT_T0);
            const __m512 s = loadBf16(mask, rows[j].scales + 2 * g);
            const __m512 b = loadBf16(mask, rows[j].biases + 2 * g);
            sd[j] = _mm512_mul_ps(s, dg);
            biasTerm[j] = _mm512_fmadd_ps(b, sumg, biasTerm[j]);
        }
        const std::int64_t blockEnd = std::min((g / 16 + 1) * chunksPerBlock * 64, bytes);
        __m512i index = laneGroup;
        for (; chunk * 64 < blockEnd; ++chunk) {
            // Only a row's last chunk can be short.
            const std::int64_t left = bytes - chunk * 64;
            const __mmask64 bytesMask = left >= 64 ? ~__mmask64(0) : (__mmask64(1) << left) - 1;
            const __m512i even = _mm512_loadu_si512(xq + chunk * 128);
            const __m512i odd = _mm512_loadu_si512(xq + chunk * 128 + 64);
#pragma GCC unroll 4
            for (int j = 0; j < Rows; ++j) {
                // Ahead of the hardware prefetchers, which stop at every 4 KiB page of the mapping.
                _mm_prefetch(reinterpret_cast<const char*>(rows[j].weights + chunk * 64 + kPrefetchBytes), _MM_HINT_T0);
                const __m512i w = _mm512_maskz_loadu_epi8(bytesMask, rows[j].weights + chunk * 64);
                __m512i i0 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), _mm512_and_si512(w, low), even);
                i0 = _mm512_dpbusd_epi32(i0, _mm512_and_si512(_mm512_srli_epi16(w, 4), low), odd);
                acc[j] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(i0), _mm512_permutexvar_ps(index, sd[j]), acc[j]);
            }
            index = _mm512_add_epi32(index, step);
        }
    }
#pragma GCC unroll 4
    for (int j = 0; j < Rows; ++j)
        out[j] = _mm512_reduce_add_ps(_mm512_add_ps(acc[j], biasTerm[j]));
}

// 8-bit: a 64-byte vector holds 64 columns in order; lane l holds columns 4l … 4l + 3.
float dotRow8(
    const std::byte* row, std::int64_t cols, const std::int8_t* xq, const float* sd, __m512i laneGroup, int groupSize)
{
    __m512 acc = _mm512_setzero_ps();
    for (std::int64_t offset = 0; offset < cols; offset += 64) {
        const std::int64_t left = cols - offset;
        const __mmask64 mask = left >= 64 ? ~__mmask64(0) : (__mmask64(1) << left) - 1;
        const __m512i w = _mm512_maskz_loadu_epi8(mask, row + offset); // 0..255
        const __m512i sum = _mm512_dpbusd_epi32(_mm512_setzero_si512(), w, _mm512_maskz_loadu_epi8(mask, xq + offset));
        const __m512 scale = _mm512_permutexvar_ps(laneGroup, _mm512_loadu_ps(sd + offset / groupSize));
        acc = _mm512_fmadd_ps(_mm512_cvtepi32_ps(sum), scale, acc);
    }
    return _mm512_reduce_add_ps(acc);
}

__m512i laneGroups(int columnsPerLane, int groupSize)
{
    alignas(64) std::int32_t index[16];
    for (int l = 0; l < 16; ++l)
        index[l] = l * columnsPerLane / groupSize;
    return _mm512_load_si512(index);
}

// Decoding products that share x: every matrix has w's shape of row, bits and groups (BF16 scales).
// Their rows are numbered one after another and handed to the threads in one call.
void quantizedRows(const ComputeContext& context, std::span<const SharedProduct> products, const float* x,
    std::int64_t ldx, std::int64_t m)
{
    const MatrixView& w = *products.front().weight;
    const std::int64_t groups = w.groupsPerRow();
    const std::int64_t paddedCols = (w.cols + 127) / 128 * 128;
    Buffer activations, factors;
    const std::vector<QuantizedRow> rows = quantizeActivations(
        context, groups, x, ldx, m, paddedCols, activations, factors, [&](const float* row, QuantizedRow& out) {
            if (w.bits == 8) {
                quantizeRow(row, w.cols, w.groupSize, out.q, out.d, out.sum);
                return;
            }
            Buffer natural = context.buffers().acquire(std::size_t(w.cols));
            auto* target = reinterpret_cast<std::int8_t*>(natural.data());
            quantizeRow(row, w.cols, w.groupSize, target, out.d, out.sum);
            deinterleave4(target, w.cols, out.q);
        });
    const __m512i laneGroup = laneGroups(w.bits == 4 ? 8 : 4, w.groupSize);
    const std::int64_t rowBytes = w.wordsPerRow() * 4;
    std::int64_t totalRows = 0;
    for (const SharedProduct& product : products)
        totalRows += product.weight->rows;
    // Global row r's weights, and where its results go: y[i · ldy] for row i of x.
    struct Target
    {
        float* y;
        std::int64_t ldy;
    };
    const auto locate = [&](std::int64_t r, QuantizedRowView& view) {
        std::size_t which = 0;
        while (r >= products[which].weight->rows)
            r -= products[which++].weight->rows;
        const MatrixView& matrix = *products[which].weight;
        view = {matrix.data + r * rowBytes, matrix.scales + 2 * r * groups, matrix.biases + 2 * r * groups};
        return Target {products[which].y + r, products[which].ldy};
    };
    forEachWeightRow(context, totalRows, rowBytes + 2 * groups * std::int64_t(dtypeSize(w.scaleType)),
        std::size_t(groups + 32) * 4, [&](std::int64_t first, std::int64_t second, std::byte* scratch) {
            QuantizedRowView views[2] {};
            const Target targets[2] = {locate(first, views[0]), second >= 0 ? locate(second, views[1]) : Target {}};
            const int count = second >= 0 ? 2 : 1;
            for (std::int64_t i = 0; i < m; ++i) {
                const QuantizedRow& xr = rows[std::size_t(i)];
                if (w.bits == 4) {
                    float out[2];
                    if (count == 2)
                        dotRows4Fused<2>(views, w.cols, groups, w.groupSize, xr.q, xr.d, xr.sum, laneGroup, out);
                    else
                        dotRows4Fused<1>(views, w.cols, groups, w.groupSize, xr.q, xr.d, xr.sum, laneGroup, out);
                    for (int j = 0; j < count; ++j)
                        targets[j].y[i * targets[j].ldy] = out[j];
                    continue;
                }
                float* sd = reinterpret_cast<float*>(scratch);
                for (int j = 0; j < count; ++j) {
                    const QuantizedRowView& view = views[j];
                    const float biasTerm = prepareRowScales(view.scales, view.biases, groups, xr.d, xr.sum, sd);
                    for (int pad = 0; pad < 16; ++pad)
                        sd[groups + pad] = 0.0f;
                    targets[j].y[i * targets[j].ldy]
                        = dotRow8(view.weights, w.cols, xr.q, sd, laneGroup, w.groupSize) + biasTerm;
                }
            }
        });
}

// ---- Prefill: weight panels of 48 outputs, unpacked once, shared by a block of rows. ----

// A panel's codes are its rows' 32-bit words transposed: word k of 48 outputs (192 bytes) holds
// 4 codes of each output for an 8-bit matrix (one slice of 4 columns × 48 outputs, the layout
// vpdpbusd multiplies against 4 broadcast activations), and 8 for a 4-bit one, whose low nibbles
// (its even columns) and high nibbles (its odd ones) the tile splits into two slices as it goes.
// So packing is a transposition of words, and the activations of 4-bit products are reordered to
// match (pairOrder).
constexpr std::int64_t kSliceBytes = kPanelColumns * 4;

// Activations in the order of a 4-bit panel's slices: each 8 columns as [4 even][4 odd].
void pairOrder(std::int8_t* q, std::int64_t cols)
{
    const __m512i order = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15));
    for (std::int64_t c = 0; c < cols; c += 64) {
        const __mmask64 mask = cols - c >= 64 ? ~__mmask64(0) : (__mmask64(1) << (cols - c)) - 1;
        _mm512_mask_storeu_epi8(q + c, mask, _mm512_shuffle_epi8(_mm512_maskz_loadu_epi8(mask, q + c), order));
    }
}

// Sixteen rows of sixteen 32-bit elements (v[j] holds row j's) as sixteen columns: v[c] then
// holds element c of every row.
[[gnu::always_inline]] inline void transpose16(__m512i* v)
{
    __m512i t[16];
    for (int j = 0; j < 16; j += 2) {
        t[j] = _mm512_unpacklo_epi32(v[j], v[j + 1]);
        t[j + 1] = _mm512_unpackhi_epi32(v[j], v[j + 1]);
    }
    // In each 128-bit lane L of u[4i + j]: element 4L + j of rows 4i … 4i + 3.
    __m512i u[16];
    for (int i = 0; i < 16; i += 4) {
        u[i] = _mm512_unpacklo_epi64(t[i], t[i + 2]);
        u[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
        u[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
        u[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
    }
    // Lane L of the four row blocks side by side: lanes 0 and 2 (0x88), then 1 and 3 (0xdd).
    for (int j = 0; j < 4; ++j) {
        const __m512i x0 = _mm512_shuffle_i32x4(u[j], u[4 + j], 0x88);
        const __m512i x1 = _mm512_shuffle_i32x4(u[j], u[4 + j], 0xdd);
        const __m512i y0 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0x88);
        const __m512i y1 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0xdd);
        v[j] = _mm512_shuffle_i32x4(x0, y0, 0x88);
        v[4 + j] = _mm512_shuffle_i32x4(x1, y1, 0x88);
        v[8 + j] = _mm512_shuffle_i32x4(x0, y0, 0xdd);
        v[12 + j] = _mm512_shuffle_i32x4(x1, y1, 0xdd);
    }
}

// A panel's scales or biases as floats [groups][48], zero past the matrix's rows.
void packFactors(const MatrixView& w, const std::byte* source, std::int64_t n0, float* out)
{
    const std::int64_t groups = w.groupsPerRow();
    const std::int64_t valid = std::min(kPanelColumns, w.rows - n0);
    if (w.scaleType != DType::BF16) {
        for (std::int64_t n = 0; n < kPanelColumns; ++n) {
            for (std::int64_t g = 0; g < groups; ++g)
                out[g * kPanelColumns + n] = n < valid ? loadAsFloat(w.scaleType, source, (n0 + n) * groups + g) : 0.0f;
        }
        return;
    }
    for (std::int64_t block = 0; block < kPanelColumns; block += 16) {
        for (std::int64_t g = 0; g < groups; g += 16) {
            const __mmask16 mask = groups - g >= 16 ? __mmask16(0xffff) : __mmask16((1u << (groups - g)) - 1);
            __m512i v[16];
            for (int j = 0; j < 16; ++j) {
                v[j] = block + j < valid
                    ? _mm512_castps_si512(loadBf16(mask, source + 2 * ((n0 + block + j) * groups + g)))
                    : _mm512_setzero_si512();
            }
            transpose16(v);
            for (std::int64_t j = 0; j < 16 && g + j < groups; ++j)
                _mm512_storeu_si512(out + (g + j) * kPanelColumns + block, v[j]);
        }
    }
}

// The 32-bit words [0, words) of rows n0 … n0 + 47 (row r's at base + r · rowBytes), transposed:
// emit(k, block, v) receives word k of rows n0 + block … n0 + block + 15 as one vector, zero for
// rows past `valid`. Sixteen words of sixteen rows at a time are transposed in registers.
template<typename Emit>
[[gnu::always_inline]] inline void transposeWords(const std::byte* base, std::int64_t rowBytes, std::int64_t n0,
    std::int64_t valid, std::int64_t words, const Emit& emit)
{
    for (std::int64_t block = 0; block < kPanelColumns; block += 16) {
        // Rows past the matrix load nothing (a zero mask) from the first row's address.
        const std::byte* rows[16];
        bool present[16];
        for (int j = 0; j < 16; ++j) {
            present[j] = block + j < valid;
            rows[j] = base + (present[j] ? (n0 + block + j) * rowBytes : 0);
        }
        for (std::int64_t k = 0; k < words; k += 16) {
            const __mmask16 mask = words - k >= 16 ? __mmask16(0xffff) : __mmask16((1u << (words - k)) - 1);
            __m512i v[16];
#pragma GCC unroll 16
            for (int j = 0; j < 16; ++j)
                v[j] = _mm512_maskz_loadu_epi32(present[j] ? mask : __mmask16(0), rows[j] + 4 * k);
            transpose16(v);
            const std::int64_t count = std::min<std::int64_t>(16, words - k);
            for (std::int64_t j = 0; j < count; ++j)
                emit(k + j, block, v[j]);
        }
    }
}

// Rows n0 … n0 + 47 of an MLX-quantized matrix as a panel: its words, then its scales and biases
// as floats [groups][48]; rows past the matrix are zero.
void packQuantizedPanel(const MatrixView& w, std::int64_t n0, std::uint8_t* codes, float* scales, float* biases)
{
    const std::int64_t words = w.wordsPerRow();
    const std::int64_t valid = std::min(kPanelColumns, w.rows - n0);
    transposeWords(w.data, 4 * words, n0, valid, words, [&](std::int64_t k, std::int64_t block, const __m512i& v) {
        _mm512_storeu_si512(codes + k * kSliceBytes + block * 4, v);
    });
    packFactors(w, w.scales, n0, scales);
    packFactors(w, w.biases, n0, biases);
}

// acc += u · a (unsigned by signed bytes). Written out because GCC 12 copies every accumulator of
// the intrinsic's form once or twice per product in the tiles below, so that they issue more
// copies than products.
[[gnu::always_inline]] inline void dotBytes(__m512i& acc, const __m512i& u, const __m512i& a)
{
    asm("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(u), "v"(a));
}

// The tiles unroll every loop over their rows and vectors: GCC at -O2 otherwise keeps the
// accumulator arrays on the stack, and each product then waits on a load and a store.
//
// sum[i][j] += slice j of 16 outputs × the 4 activations of row i at `offset`.
template<int Rows>
[[gnu::always_inline]] inline void sliceProducts(__m512i (&sum)[Rows][3], const __m512i& b0, const __m512i& b1,
    const __m512i& b2, const QuantizedRow* xr, std::int64_t offset)
{
#pragma GCC unroll 16
    for (int i = 0; i < Rows; ++i) {
        std::int32_t four;
        std::memcpy(&four, xr[i].q + offset, 4);
        const __m512i a = _mm512_set1_epi32(four);
        dotBytes(sum[i][0], b0, a);
        dotBytes(sum[i][1], b1, a);
        dotBytes(sum[i][2], b2, a);
    }
}

// Rows i < Rows of the block times an integer panel of 48 outputs (packQuantizedPanel). A 4-bit
// word is split into its two slices in registers: that costs the tile nothing measurable, and
// the panel is then half the size to write, keep in cache and read.
template<int Rows, int Bits>
void quantizedTile(const std::uint8_t* panel, const float* scales, const float* biases, std::int64_t cols,
    int groupSize, const QuantizedRow* xr, float* y, std::int64_t ldy, __mmask16 masks[3])
{
    __m512 out[Rows][3];
#pragma GCC unroll 16
    for (int i = 0; i < Rows; ++i)
        out[i][0] = out[i][1] = out[i][2] = _mm512_setzero_ps();
    const __m512i low = _mm512_set1_epi8(0x0f);
    const std::int64_t groups = cols / groupSize;
    constexpr int kColumnsPerWord = 32 / Bits;
    const int wordsPerGroup = groupSize / kColumnsPerWord;
    for (std::int64_t g = 0; g < groups; ++g) {
        __m512i sum[Rows][3];
#pragma GCC unroll 16
        for (int i = 0; i < Rows; ++i)
            sum[i][0] = sum[i][1] = sum[i][2] = _mm512_setzero_si512();
        const std::uint8_t* p = panel + g * wordsPerGroup * kSliceBytes;
        for (int k = 0; k < wordsPerGroup; ++k, p += kSliceBytes) {
            const __m512i w0 = _mm512_loadu_si512(p);
            const __m512i w1 = _mm512_loadu_si512(p + 64);
            const __m512i w2 = _mm512_loadu_si512(p + 128);
            const std::int64_t offset = g * groupSize + k * kColumnsPerWord;
            if constexpr (Bits == 8) {
                sliceProducts<Rows>(sum, w0, w1, w2, xr, offset);
            } else {
                sliceProducts<Rows>(
                    sum, _mm512_and_si512(w0, low), _mm512_and_si512(w1, low), _mm512_and_si512(w2, low), xr, offset);
                sliceProducts<Rows>(sum, _mm512_and_si512(_mm512_srli_epi16(w0, 4), low),
                    _mm512_and_si512(_mm512_srli_epi16(w1, 4), low), _mm512_and_si512(_mm512_srli_epi16(w2, 4), low),
                    xr, offset + 4);
            }
        }
        const __m512 s0 = _mm512_loadu_ps(scales + g * kPanelColumns);
        const __m512 s1 = _mm512_loadu_ps(scales + g * kPanelColumns + 16);
        const __m512 s2 = _mm512_loadu_ps(scales + g * kPanelColumns + 32);
        const __m512 c0 = _mm512_loadu_ps(biases + g * kPanelColumns);
        const __m512 c1 = _mm512_loadu_ps(biases + g * kPanelColumns + 16);
        const __m512 c2 = _mm512_loadu_ps(biases + g * kPanelColumns + 32);
#pragma GCC unroll 16
        for (int i = 0; i < Rows; ++i) {
            const __m512 d = _mm512_set1_ps(xr[i].d[g]);
            const __m512 total = _mm512_set1_ps(xr[i].sum[g]);
            out[i][0] = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(sum[i][0]), s0), d, out[i][0]);
            out[i][1] = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(sum[i][1]), s1), d, out[i][1]);
            out[i][2] = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(sum[i][2]), s2), d, out[i][2]);
            out[i][0] = _mm512_fmadd_ps(c0, total, out[i][0]);
            out[i][1] = _mm512_fmadd_ps(c1, total, out[i][1]);
            out[i][2] = _mm512_fmadd_ps(c2, total, out[i][2]);
        }
    }
#pragma GCC unroll 16
    for (int i = 0; i < Rows; ++i) {
#pragma GCC unroll 16
        for (int j = 0; j < 3; ++j)
            _mm512_mask_storeu_ps(y + i * ldy + 16 * j, masks[j], out[i][j]);
    }
}

void columnMasks(std::int64_t valid, __mmask16 masks[3])
{
    for (int j = 0; j < 3; ++j) {
        const std::int64_t left = valid - 16 * j;
        masks[j] = left >= 16 ? __mmask16(0xffff) : left <= 0 ? __mmask16(0) : __mmask16((1u << left) - 1);
    }
}

// Products that share x (quantizedAlike): x is quantized once, and the panels of every matrix,
// one after another, go to the threads in one call.
void quantizedPanels(const ComputeContext& context, std::span<const SharedProduct> products, const float* x,
    std::int64_t ldx, std::int64_t m)
{
    const MatrixView& w = *products.front().weight;
    const std::int64_t groups = w.groupsPerRow();
    Buffer activations, factors;
    const std::vector<QuantizedRow> rows = quantizeActivations(
        context, groups, x, ldx, m, w.cols, activations, factors, [&](const float* row, QuantizedRow& out) {
            quantizeRow(row, w.cols, w.groupSize, out.q, out.d, out.sum);
            if (w.bits == 4)
                pairOrder(out.q, w.cols);
        });
    const ProductPanels panels(products, kPanelColumns);
    const std::size_t codeBytes = std::size_t(kSliceBytes * w.wordsPerRow()); // a multiple of 64
    const std::size_t panelBytes = codeBytes + std::size_t(2 * kPanelColumns * groups) * 4;
    productOverPanels<4>(
        context, panels.count(), panelBytes, m,
        [&](std::int64_t p, std::int64_t part, std::int64_t parts) { panels.prefetch(p, part, parts); },
        [&](std::int64_t p, std::byte* panel) {
            const ProductPanels::Panel source = panels[p];
            auto* scales = reinterpret_cast<float*>(panel + codeBytes);
            packQuantizedPanel(*source.product->weight, source.n0, reinterpret_cast<std::uint8_t*>(panel), scales,
                scales + kPanelColumns * groups);
        },
        [&](auto rowCount, const std::byte* panel, std::int64_t p, std::int64_t i) {
            const ProductPanels::Panel source = panels[p];
            const SharedProduct& product = *source.product;
            __mmask16 masks[3];
            columnMasks(product.weight->rows - source.n0, masks);
            const auto* scales = reinterpret_cast<const float*>(panel + codeBytes);
            const auto* codes = reinterpret_cast<const std::uint8_t*>(panel);
            const float* biases = scales + kPanelColumns * groups;
            float* y = product.y + i * product.ldy + source.n0;
            if (w.bits == 4)
                quantizedTile<decltype(rowCount)::value, 4>(
                    codes, scales, biases, w.cols, w.groupSize, &rows[std::size_t(i)], y, product.ldy, masks);
            else
                quantizedTile<decltype(rowCount)::value, 8>(
                    codes, scales, biases, w.cols, w.groupSize, &rows[std::size_t(i)], y, product.ldy, masks);
        });
}

// ---- Dense weights with BF16 dot products. ----

// Panel: bf16 pairs in [ceil(cols / 2)][48][2] order; the odd last column is padded with zero.
void packDensePanel(const MatrixView& w, std::int64_t n0, std::uint16_t* panel)
{
    const std::int64_t pairs = (w.cols + 1) / 2;
    if (w.dtype == DType::BF16) {
        // Each pair of columns is one 32-bit word of its row, so the whole pairs are a
        // transposition; an odd last column is padded with zero.
        const std::int64_t valid = std::min(kPanelColumns, w.rows - n0);
        transposeWords(
            w.data, 2 * w.rowStride, n0, valid, w.cols / 2, [&](std::int64_t k, std::int64_t block, const __m512i& v) {
                _mm512_storeu_si512(panel + (k * kPanelColumns + block) * 2, v);
            });
        if (w.cols % 2) {
            for (std::int64_t n = 0; n < kPanelColumns; ++n) {
                std::uint16_t* last = panel + ((pairs - 1) * kPanelColumns + n) * 2;
                last[0] = last[1] = 0;
                if (n < valid)
                    std::memcpy(last, w.data + 2 * ((n0 + n) * w.rowStride + w.cols - 1), 2);
            }
        }
        return;
    }
    for (std::int64_t n = 0; n < kPanelColumns; ++n) {
        const std::int64_t r = n0 + n;
        if (r >= w.rows) {
            for (std::int64_t k = 0; k < pairs; ++k)
                panel[(k * kPanelColumns + n) * 2] = panel[(k * kPanelColumns + n) * 2 + 1] = 0;
            continue;
        }
        if (w.dtype == DType::F32) {
            // Attention's products pack F32 keys and values for every head: 32 columns at a time,
            // rounded as the activations are.
            const float* source = reinterpret_cast<const float*>(w.data) + r * w.rowStride;
            std::int64_t k = 0;
            for (; 2 * k + 32 <= w.cols; k += 16) {
                alignas(64) std::uint32_t words[16];
                _mm512_store_si512(words,
                    (__m512i)_mm512_cvtne2ps_pbh(
                        _mm512_loadu_ps(source + 2 * k + 16), _mm512_loadu_ps(source + 2 * k)));
                for (int e = 0; e < 16; ++e)
                    std::memcpy(panel + ((k + e) * kPanelColumns + n) * 2, &words[e], 4);
            }
            for (; k < pairs; ++k) {
                panel[(k * kPanelColumns + n) * 2] = floatToBf16(source[2 * k]);
                panel[(k * kPanelColumns + n) * 2 + 1] = 2 * k + 1 < w.cols ? floatToBf16(source[2 * k + 1]) : 0;
            }
            continue;
        }
        for (std::int64_t c = 0; c < 2 * pairs; ++c) {
            const std::uint16_t value
                = c < w.cols ? floatToBf16(loadAsFloat(w.dtype, w.data, r * w.rowStride + c)) : std::uint16_t(0);
            panel[((c / 2) * kPanelColumns + n) * 2 + c % 2] = value;
        }
    }
}

template<int Rows>
void denseTile(const std::uint16_t* panel, std::int64_t pairs, const std::uint32_t* x, std::int64_t ldx, float* y,
    std::int64_t ldy, __mmask16 masks[3])
{
    __m512 out[Rows][3];
#pragma GCC unroll 16
    for (int i = 0; i < Rows; ++i)
        out[i][0] = out[i][1] = out[i][2] = _mm512_setzero_ps();
    const std::uint16_t* p = panel;
    for (std::int64_t k = 0; k < pairs; ++k, p += kPanelColumns * 2) {
        const __m512bh b0 = (__m512bh)_mm512_loadu_si512(p);
        const __m512bh b1 = (__m512bh)_mm512_loadu_si512(p + 32);
        const __m512bh b2 = (__m512bh)_mm512_loadu_si512(p + 64);
#pragma GCC unroll 16
        for (int i = 0; i < Rows; ++i) {
            const __m512bh a = (__m512bh)_mm512_set1_epi32(std::int32_t(x[i * ldx + k]));
            out[i][0] = _mm512_dpbf16_ps(out[i][0], a, b0);
            out[i][1] = _mm512_dpbf16_ps(out[i][1], a, b1);
            out[i][2] = _mm512_dpbf16_ps(out[i][2], a, b2);
        }
    }
#pragma GCC unroll 16
    for (int i = 0; i < Rows; ++i) {
#pragma GCC unroll 16
        for (int j = 0; j < 3; ++j)
            _mm512_mask_storeu_ps(y + i * ldy + 16 * j, masks[j], out[i][j]);
    }
}

void densePanels(const ComputeContext& context, const MatrixView& w, const float* x, std::int64_t ldx, std::int64_t m,
    float* y, std::int64_t ldy)
{
    const std::int64_t pairs = (w.cols + 1) / 2;
    BufferCache& cache = context.buffers();
    // Activations as bf16 pairs (round to nearest even), one 32-bit word per pair.
    Buffer activations = cache.acquire(std::size_t(m * pairs * 4));
    auto* xb = reinterpret_cast<std::uint32_t*>(activations.data());
    context.pool->parallelFor(m, 16, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) {
            const float* row = x + i * ldx;
            std::int64_t c = 0;
            for (; c + 32 <= w.cols; c += 32) {
                const __m512bh packed = _mm512_cvtne2ps_pbh(_mm512_loadu_ps(row + c + 16), _mm512_loadu_ps(row + c));
                _mm512_storeu_si512(xb + i * pairs + c / 2, (__m512i)packed);
            }
            for (; c < w.cols; c += 2) {
                const std::uint32_t lo = floatToBf16(row[c]);
                const std::uint32_t hi = c + 1 < w.cols ? floatToBf16(row[c + 1]) : 0u;
                xb[i * pairs + c / 2] = lo | (hi << 16);
            }
        }
    });
    panelProduct<8>(
        context, w, kPanelColumns, std::size_t(kPanelColumns * pairs * 4), m,
        [&](std::int64_t p, std::byte* panel) {
            packDensePanel(w, p * kPanelColumns, reinterpret_cast<std::uint16_t*>(panel));
        },
        [&](auto rowCount, const std::byte* panel, std::int64_t p, std::int64_t i) {
            const std::int64_t n0 = p * kPanelColumns;
            __mmask16 masks[3];
            columnMasks(w.rows - n0, masks);
            denseTile<decltype(rowCount)::value>(reinterpret_cast<const std::uint16_t*>(panel), pairs, xb + i * pairs,
                pairs, y + i * ldy + n0, ldy, masks);
        });
}

} // namespace

bool matmulAvx512(const ComputeContext& context, const MatrixView& w, const float* x, std::int64_t ldx, std::int64_t m,
    float* y, std::int64_t ldy)
{
    if (context.precision != Precision::Fast)
        return false;
    if (w.quantized()) {
        const SharedProduct product {&w, y, ldy};
        return matmulSharedAvx512(context, std::span(&product, 1), x, ldx, m);
    }
    if (!cpuFeatures().avx512bf16 || m < kPanelMinRows)
        return false;
    densePanels(context, w, x, ldx, m, y, ldy);
    return true;
}

bool matmulSharedAvx512(const ComputeContext& context, std::span<const SharedProduct> products, const float* x,
    std::int64_t ldx, std::int64_t m)
{
    if (context.precision != Precision::Fast || !quantizedAlike(products))
        return false;
    if (m >= kPanelMinRows) {
        quantizedPanels(context, products, x, ldx, m);
        return true;
    }
    if (products.front().weight->scaleType != DType::BF16)
        return false;
    quantizedRows(context, products, x, ldx, m);
    return true;
}

} // namespace vr::detail

#if defined(__clang__)
#pragma clang attribute pop
#elif defined(__GNUC__)
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif
