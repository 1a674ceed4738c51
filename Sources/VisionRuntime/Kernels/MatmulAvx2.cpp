// AVX2 matrix products for processors without AVX-512: integer dot products (vpmaddubsw, or
// AVX-VNNI's vpdpbusd where the processor has it) against 4-bit weights for Precision::Fast;
// dense weights go to MatmulDenseAvx2.cpp. 8-bit weights run the generic code: their codes reach
// 255, and 2 · 255 · 127 overflows vpmaddubsw's 16-bit sums.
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
#include <vector>

// clang has no target pragma of its own; its attribute pragma gives every function here the same.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma,f16c"))), apply_to = function)
#elif defined(__GNUC__)
#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")
#endif

namespace vr::detail {

namespace {

constexpr std::int64_t kPanelMinRows = 4;

float horizontalSum(__m256 v)
{
    const __m128 sum = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 pairs = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

// u8 × s8 products summed per 32-bit lane (4 bytes), as vpdpbusd does; with codes ≤ 15 the
// 16-bit pair sums (≤ 2 · 15 · 127) cannot saturate.
__m256i dot4(__m256i unsignedBytes, __m256i signedBytes)
{
    return _mm256_madd_epi16(_mm256_maddubs_epi16(unsignedBytes, signedBytes), _mm256_set1_epi16(1));
}

// acc += u · a (unsigned by signed bytes, four per 32-bit lane) with AVX-VNNI's vpdpbusd. Written
// out, so that this file needs no target beyond AVX2: only processors that have it run it.
[[gnu::always_inline]] inline void dotBytesVnni(__m256i& acc, const __m256i& u, const __m256i& a)
{
    asm("%{vex%} vpdpbusd %2, %1, %0" : "+x"(acc) : "x"(u), "x"(a));
}

// Whether the integer products take vpdpbusd: at AvxVnni, and at Avx512 when its own kernels hand
// a product on to these.
bool usesVnni(const ComputeContext& context)
{
    return context.isa >= IsaLevel::AvxVnni && isaSupported(IsaLevel::AvxVnni);
}

void quantizeRow(const float* x, std::int64_t cols, int groupSize, std::int8_t* q, float* d, float* sum)
{
    const std::int64_t groups = cols / groupSize;
    const __m256 signMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    for (std::int64_t g = 0; g < groups; ++g) {
        const float* xg = x + g * groupSize;
        __m256 maxAbs = _mm256_setzero_ps();
        __m256 total = _mm256_setzero_ps();
        for (int i = 0; i < groupSize; i += 8) {
            const __m256 v = _mm256_loadu_ps(xg + i);
            maxAbs = _mm256_max_ps(maxAbs, _mm256_and_ps(v, signMask));
            total = _mm256_add_ps(total, v);
        }
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, maxAbs);
        float amax = 0;
        for (float lane : lanes)
            amax = amax > lane ? amax : lane;
        d[g] = amax / 127.0f;
        sum[g] = horizontalSum(total);
        const __m256 inverse = _mm256_set1_ps(amax > 0 ? 127.0f / amax : 0.0f);
        // Groups are whole multiples of 32 columns: four vectors narrowed at once (|value| ≤ 127),
        // then the 4-byte pieces the lane-wise packs interleave put back in order.
        const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
        for (int i = 0; i < groupSize; i += 32) {
            __m256i r[4];
            for (int j = 0; j < 4; ++j)
                r[j] = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(xg + i + 8 * j), inverse));
            const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(r[0], r[1]), _mm256_packs_epi32(r[2], r[3]));
            _mm256_storeu_si256(
                reinterpret_cast<__m256i*>(q + g * groupSize + i), _mm256_permutevar8x32_epi32(bytes, order));
        }
    }
    for (int i = 0; i < 16; ++i)
        d[groups + i] = sum[groups + i] = 0.0f;
}

// A 32-byte vector holds 64 columns; low nibbles pair with even columns, high with odd ones, so
// activations are stored per chunk as [32 even][32 odd], zero-padded to whole chunks.
void deinterleave4(const std::int8_t* natural, std::int64_t cols, std::int8_t* out)
{
    // Whole chunks with byte shuffles (this runs on the calling thread before the rows are shared
    // out): each 16-byte lane becomes [8 even][8 odd], then the quarters are regrouped.
    const __m256i split = _mm256_setr_epi8(
        0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    const std::int64_t whole = cols / 64;
    for (std::int64_t chunk = 0; chunk < whole; ++chunk) {
        const auto* source = reinterpret_cast<const __m256i*>(natural + chunk * 64);
        // [16 even][16 odd] of each half of the chunk.
        const __m256i p0 = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(_mm256_loadu_si256(source), split), 0xd8);
        const __m256i p1 = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(_mm256_loadu_si256(source + 1), split), 0xd8);
        auto* target = reinterpret_cast<__m256i*>(out + chunk * 64);
        _mm256_storeu_si256(target, _mm256_permute2x128_si256(p0, p1, 0x20));
        _mm256_storeu_si256(target + 1, _mm256_permute2x128_si256(p0, p1, 0x31));
    }
    deinterleaveTail(natural, cols, 64, out);
}

// Eight BF16 values as floats.
__m256 loadBf16x8(const std::byte* p)
{
    const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(halves), 16));
}

// A row's products of weight and activation scales in sd, from BF16 scales and biases; returns
// the bias term. Vectorised, since a conversion call per value held decoding to a fraction of
// the memory's speed.
float prepareRowScalesBf16(
    const std::byte* scales, const std::byte* biases, std::int64_t groups, const float* d, const float* sum, float* sd)
{
    __m256 biasTerm = _mm256_setzero_ps();
    std::int64_t g = 0;
    for (; g + 8 <= groups; g += 8) {
        _mm256_storeu_ps(sd + g, _mm256_mul_ps(loadBf16x8(scales + 2 * g), _mm256_loadu_ps(d + g)));
        biasTerm = _mm256_fmadd_ps(loadBf16x8(biases + 2 * g), _mm256_loadu_ps(sum + g), biasTerm);
    }
    float total = horizontalSum(biasTerm);
    for (; g < groups; ++g) {
        std::uint16_t scale, bias;
        std::memcpy(&scale, scales + 2 * g, 2);
        std::memcpy(&bias, biases + 2 * g, 2);
        sd[g] = bf16ToFloat(scale) * d[g];
        total += bf16ToFloat(bias) * sum[g];
    }
    return total;
}

// Rows of 4 bits against one row of activations, Rows at a time (sd[j] holds row j's scale
// products): each row's sums are independent of the others', and the activations are loaded once
// for all. A row's sums run in the same order whichever rows it goes with, so its result is too;
// with Vnni they are the same integers, summed by vpdpbusd.
template<int Rows, bool Vnni>
void rowsDot4(const std::byte* const* row, std::int64_t cols, const std::int8_t* xq, const float* const* sd,
    int groupSize, float* out)
{
    const std::int64_t bytes = cols / 2; // a multiple of 16
    const __m256i low = _mm256_set1_epi8(0x0f);
    alignas(32) std::int32_t laneGroupIndex[8];
    for (int l = 0; l < 8; ++l)
        laneGroupIndex[l] = 8 * l / groupSize;
    const __m256i laneGroup = _mm256_load_si256(reinterpret_cast<const __m256i*>(laneGroupIndex));
    __m256 acc[Rows];
#pragma GCC unroll 2
    for (int j = 0; j < Rows; ++j)
        acc[j] = _mm256_setzero_ps();
    std::int64_t offset = 0, chunk = 0;
    for (; offset < bytes; offset += 32, ++chunk) {
        const __m256i even = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + chunk * 64));
        const __m256i odd = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + chunk * 64 + 32));
#pragma GCC unroll 2
        for (int j = 0; j < Rows; ++j) {
            // Ahead of the hardware prefetchers, which stop at every 4 KiB page of the mapping.
            _mm_prefetch(reinterpret_cast<const char*>(row[j] + offset + kPrefetchBytes), _MM_HINT_T0);
            __m256i w;
            if (bytes - offset >= 32) {
                w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row[j] + offset));
            } else {
                alignas(32) std::uint8_t tail[32] = {};
                std::memcpy(tail, row[j] + offset, std::size_t(bytes - offset));
                w = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
            }
            const __m256i lo = _mm256_and_si256(w, low);
            const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(w, 4), low);
            __m256i sum;
            if constexpr (Vnni) {
                sum = _mm256_setzero_si256();
                dotBytesVnni(sum, lo, even);
                dotBytesVnni(sum, hi, odd);
            } else {
                sum = _mm256_add_epi32(dot4(lo, even), dot4(hi, odd));
            }
            const __m256 scale = _mm256_permutevar8x32_ps(_mm256_loadu_ps(sd[j] + chunk * 64 / groupSize), laneGroup);
            acc[j] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sum), scale, acc[j]);
        }
    }
#pragma GCC unroll 2
    for (int j = 0; j < Rows; ++j)
        out[j] = horizontalSum(acc[j]);
}

// Decoding products that share x (every matrix has the first's columns, bits, groups and scale
// type): x is quantized once, and the matrices' rows, numbered one after another, go to the
// threads in one call, so q, k and v (or gate and up) pay for one call's start and tail.
void quantizedRows(const ComputeContext& context, std::span<const SharedProduct> products, const float* x,
    std::int64_t ldx, std::int64_t m)
{
    const MatrixView& w = *products.front().weight;
    const std::int64_t groups = w.groupsPerRow();
    const std::int64_t paddedCols = (w.cols + 63) / 64 * 64;
    Buffer activations, factors;
    const std::vector<QuantizedRow> rows = quantizeActivations(
        context, groups, x, ldx, m, paddedCols, activations, factors, [&](const float* row, QuantizedRow& out) {
            Buffer natural = context.buffers().acquire(std::size_t(w.cols));
            auto* target = reinterpret_cast<std::int8_t*>(natural.data());
            quantizeRow(row, w.cols, w.groupSize, target, out.d, out.sum);
            deinterleave4(target, w.cols, out.q);
        });
    const std::int64_t rowBytes = w.wordsPerRow() * 4;
    const bool vnni = usesVnni(context);
    std::int64_t totalRows = 0;
    for (const SharedProduct& product : products)
        totalRows += product.weight->rows;
    // Global row r as its matrix and that matrix's own row.
    struct Located
    {
        const MatrixView* matrix;
        std::int64_t row;
        float* y;
        std::int64_t ldy;
    };
    const auto locate = [&](std::int64_t r) {
        std::size_t which = 0;
        while (r >= products[which].weight->rows)
            r -= products[which++].weight->rows;
        return Located {products[which].weight, r, products[which].y + r, products[which].ldy};
    };
    forEachWeightRow(context, totalRows, rowBytes + 2 * groups * std::int64_t(dtypeSize(w.scaleType)),
        2 * std::size_t(groups + 16) * 4, [&](std::int64_t first, std::int64_t second, std::byte* scratch) {
            const int count = second >= 0 ? 2 : 1;
            const Located located[2] = {locate(first), locate(std::max<std::int64_t>(second, 0))};
            float* sd[2] = {reinterpret_cast<float*>(scratch), reinterpret_cast<float*>(scratch) + groups + 16};
            const std::byte* weights[2] = {located[0].matrix->data + located[0].row * rowBytes,
                located[1].matrix->data + located[1].row * rowBytes};
            for (std::int64_t i = 0; i < m; ++i) {
                const QuantizedRow& xr = rows[std::size_t(i)];
                float biasTerm[2] = {};
                for (int j = 0; j < count; ++j) {
                    const MatrixView& matrix = *located[j].matrix;
                    const std::int64_t r = located[j].row;
                    if (matrix.scaleType == DType::BF16) {
                        biasTerm[j] = prepareRowScalesBf16(matrix.scales + 2 * r * groups,
                            matrix.biases + 2 * r * groups, groups, xr.d, xr.sum, sd[j]);
                    } else {
                        for (std::int64_t g = 0; g < groups; ++g) {
                            sd[j][g] = loadAsFloat(matrix.scaleType, matrix.scales, r * groups + g) * xr.d[g];
                            biasTerm[j] += loadAsFloat(matrix.scaleType, matrix.biases, r * groups + g) * xr.sum[g];
                        }
                    }
                    for (int pad = 0; pad < 16; ++pad)
                        sd[j][groups + pad] = 0.0f;
                }
                float out[2];
                if (count == 2 && vnni)
                    rowsDot4<2, true>(weights, w.cols, xr.q, sd, w.groupSize, out);
                else if (count == 2)
                    rowsDot4<2, false>(weights, w.cols, xr.q, sd, w.groupSize, out);
                else if (vnni)
                    rowsDot4<1, true>(weights, w.cols, xr.q, sd, w.groupSize, out);
                else
                    rowsDot4<1, false>(weights, w.cols, xr.q, sd, w.groupSize, out);
                for (int j = 0; j < count; ++j)
                    located[j].y[i * located[j].ldy] = out[j] + biasTerm[j];
            }
        });
}

// Integer panels of 16 outputs: for each word k of the matrix's rows (columns 8k … 8k + 7), 128
// bytes of codes, [even columns][odd columns] × [outputs 0–7][outputs 8–15] × 4 bytes, so a
// vector holds 8 outputs × 4 columns; scales and biases as floats [groups][16]. A word's even
// codes are its low nibbles, so packing is a mask and a shift per word, with no reordering of
// codes within a row; the activations are reordered to match instead (pairOrder).
constexpr std::int64_t kQuantPanel = 16;
constexpr std::int64_t kPanelWordBytes = 128;
// Words of x summed in 16-bit lanes before widening to 32 bits: a vpmaddubsw lane is at most
// 2 · 15 · 127 = 3,810, and the eight that four words add (even and odd columns) stay below
// 32,767. Widening takes a vpmaddwd, on the port the vpmaddubsw products need, so doing it once
// per four words instead of once per product nearly doubles the products per cycle.
constexpr int kWordsPerWidening = 4;
// Rows of x per tile: three keep the tile's sums and the codes of a word in the 16 registers.
constexpr int kQuantTileRows = 3;

void storeColumns(float* y, __m256 v, std::int64_t valid)
{
    if (valid >= 8) {
        _mm256_storeu_ps(y, v);
        return;
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, v);
    for (std::int64_t j = 0; j < valid; ++j)
        y[j] = lanes[j];
}

// Activations in the order the panels take them: each 8 columns as [4 even][4 odd].
void pairOrder(std::int8_t* q, std::int64_t cols)
{
    const __m256i order = _mm256_setr_epi8(
        0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15, 0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15);
    for (std::int64_t c = 0; c < cols; c += 32) {
        auto* p = reinterpret_cast<__m256i*>(q + c);
        _mm256_storeu_si256(p, _mm256_shuffle_epi8(_mm256_loadu_si256(p), order));
    }
}

// A panel's scales or biases as floats [groups][16], zero past the matrix's rows.
void packFactors(const MatrixView& w, const std::byte* source, std::int64_t n0, std::int64_t valid, float* out)
{
    const std::int64_t groups = w.groupsPerRow();
    for (std::int64_t n = 0; n < kQuantPanel; ++n) {
        const std::int64_t r = n0 + n;
        for (std::int64_t g = 0; g < groups; ++g) {
            float value = 0.0f;
            if (n < valid) {
                if (w.scaleType == DType::BF16) {
                    std::uint16_t half;
                    std::memcpy(&half, source + 2 * (r * groups + g), 2);
                    value = bf16ToFloat(half);
                } else {
                    value = loadAsFloat(w.scaleType, source, r * groups + g);
                }
            }
            out[g * kQuantPanel + n] = value;
        }
    }
}

// Eight words of eight rows (rows[j] holds row j's) as eight vectors of one word of every row.
void transpose8x8(__m256i* rows)
{
    __m256i t[8], u[8];
    for (int j = 0; j < 8; j += 2) {
        t[j] = _mm256_unpacklo_epi32(rows[j], rows[j + 1]);
        t[j + 1] = _mm256_unpackhi_epi32(rows[j], rows[j + 1]);
    }
    for (int j = 0; j < 8; j += 4) {
        u[j] = _mm256_unpacklo_epi64(t[j], t[j + 2]);
        u[j + 1] = _mm256_unpackhi_epi64(t[j], t[j + 2]);
        u[j + 2] = _mm256_unpacklo_epi64(t[j + 1], t[j + 3]);
        u[j + 3] = _mm256_unpackhi_epi64(t[j + 1], t[j + 3]);
    }
    for (int j = 0; j < 4; ++j) {
        rows[j] = _mm256_permute2x128_si256(u[j], u[j + 4], 0x20);
        rows[j + 4] = _mm256_permute2x128_si256(u[j], u[j + 4], 0x31);
    }
}

void packQuantPanel(const MatrixView& w, std::int64_t n0, std::uint8_t* codes, float* scales, float* biases)
{
    const std::int64_t words = w.wordsPerRow();
    const std::int64_t valid = std::min(kQuantPanel, w.rows - n0);
    const std::byte* source = w.data + 4 * n0 * words;
    const __m256i low = _mm256_set1_epi8(0x0f);
    // Whole blocks of eight words, eight rows at a time, transposed in registers.
    const std::int64_t whole = words / 8 * 8;
    for (std::int64_t half = 0; half < 2; ++half) {
        for (std::int64_t k = 0; k < whole; k += 8) {
            __m256i block[8];
            for (int j = 0; j < 8; ++j) {
                const std::int64_t n = 8 * half + j;
                block[j] = n < valid
                    ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + 4 * (n * words + k)))
                    : _mm256_setzero_si256();
            }
            transpose8x8(block);
            for (int j = 0; j < 8; ++j) {
                auto* target = reinterpret_cast<__m256i*>(codes + (k + j) * kPanelWordBytes + half * 32);
                _mm256_storeu_si256(target, _mm256_and_si256(block[j], low));
                _mm256_storeu_si256(target + 2, _mm256_and_si256(_mm256_srli_epi16(block[j], 4), low));
            }
        }
    }
    for (std::int64_t n = 0; n < kQuantPanel; ++n) {
        std::uint8_t* target = codes + whole * kPanelWordBytes + (n / 8) * 32 + (n % 8) * 4;
        for (std::int64_t k = whole; k < words; ++k, target += kPanelWordBytes) {
            std::uint32_t word = 0;
            if (n < valid)
                std::memcpy(&word, source + 4 * (n * words + k), 4);
            const std::uint32_t even = word & 0x0f0f0f0fu, odd = (word >> 4) & 0x0f0f0f0fu;
            std::memcpy(target, &even, 4);
            std::memcpy(target + 64, &odd, 4);
        }
    }
    packFactors(w, w.scales, n0, valid, scales);
    packFactors(w, w.biases, n0, valid, biases);
}

// Rows rows of x against a panel. The tiles unroll every loop over their rows (GCC at -O2
// otherwise keeps the accumulator arrays on the stack, so each product waits on a load and a
// store), but not the loop over a widening's words: unrolled, GCC reassociates the 16-bit sums
// and computes every product first, which spills them. With Vnni, vpdpbusd adds each word's
// products into the 32-bit sums at once; the sums are the same integers either way.
template<int Rows, bool Vnni>
void quantizedTile(const std::uint8_t* codes, const float* scales, const float* biases, std::int64_t cols,
    int groupSize, const QuantizedRow* xr, float* y, std::int64_t ldy, std::int64_t valid)
{
    const __m256i ones = _mm256_set1_epi16(1);
    __m256 out[Rows][2];
#pragma GCC unroll 16
    for (int i = 0; i < Rows; ++i)
        out[i][0] = out[i][1] = _mm256_setzero_ps();
    const std::int64_t groups = cols / groupSize;
    const int wordsPerGroup = groupSize / 8;
    for (std::int64_t g = 0; g < groups; ++g) {
        __m256i sum[Rows][2];
#pragma GCC unroll 16
        for (int i = 0; i < Rows; ++i)
            sum[i][0] = sum[i][1] = _mm256_setzero_si256();
        // vpdpbusd adds into the 32-bit sums directly, so a group is one run of its words.
        const int run = Vnni ? wordsPerGroup : kWordsPerWidening;
        for (int part = 0; part < wordsPerGroup; part += run) {
            [[maybe_unused]] __m256i partial[Rows][2];
            if constexpr (!Vnni) {
#pragma GCC unroll 16
                for (int i = 0; i < Rows; ++i)
                    partial[i][0] = partial[i][1] = _mm256_setzero_si256();
            }
            const std::int64_t first = g * wordsPerGroup + part;
#pragma GCC unroll 1
            for (int k = 0; k < run; ++k) {
                const auto* p = reinterpret_cast<const __m256i*>(codes + (first + k) * kPanelWordBytes);
                const __m256i even0 = _mm256_loadu_si256(p);
                const __m256i even1 = _mm256_loadu_si256(p + 1);
                const __m256i odd0 = _mm256_loadu_si256(p + 2);
                const __m256i odd1 = _mm256_loadu_si256(p + 3);
#pragma GCC unroll 16
                for (int i = 0; i < Rows; ++i) {
                    std::int32_t evenX, oddX;
                    std::memcpy(&evenX, xr[i].q + 8 * (first + k), 4);
                    std::memcpy(&oddX, xr[i].q + 8 * (first + k) + 4, 4);
                    const __m256i a = _mm256_set1_epi32(evenX);
                    const __m256i b = _mm256_set1_epi32(oddX);
                    if constexpr (Vnni) {
                        dotBytesVnni(sum[i][0], even0, a);
                        dotBytesVnni(sum[i][1], even1, a);
                        dotBytesVnni(sum[i][0], odd0, b);
                        dotBytesVnni(sum[i][1], odd1, b);
                    } else {
                        partial[i][0] = _mm256_add_epi16(partial[i][0],
                            _mm256_add_epi16(_mm256_maddubs_epi16(even0, a), _mm256_maddubs_epi16(odd0, b)));
                        partial[i][1] = _mm256_add_epi16(partial[i][1],
                            _mm256_add_epi16(_mm256_maddubs_epi16(even1, a), _mm256_maddubs_epi16(odd1, b)));
                    }
                }
            }
            if constexpr (!Vnni) {
#pragma GCC unroll 16
                for (int i = 0; i < Rows; ++i) {
                    sum[i][0] = _mm256_add_epi32(sum[i][0], _mm256_madd_epi16(partial[i][0], ones));
                    sum[i][1] = _mm256_add_epi32(sum[i][1], _mm256_madd_epi16(partial[i][1], ones));
                }
            }
        }
        const __m256 s0 = _mm256_loadu_ps(scales + g * kQuantPanel);
        const __m256 s1 = _mm256_loadu_ps(scales + g * kQuantPanel + 8);
        const __m256 c0 = _mm256_loadu_ps(biases + g * kQuantPanel);
        const __m256 c1 = _mm256_loadu_ps(biases + g * kQuantPanel + 8);
#pragma GCC unroll 16
        for (int i = 0; i < Rows; ++i) {
            const __m256 d = _mm256_set1_ps(xr[i].d[g]);
            const __m256 total = _mm256_set1_ps(xr[i].sum[g]);
            out[i][0] = _mm256_fmadd_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(sum[i][0]), s0), d, out[i][0]);
            out[i][1] = _mm256_fmadd_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(sum[i][1]), s1), d, out[i][1]);
            out[i][0] = _mm256_fmadd_ps(c0, total, out[i][0]);
            out[i][1] = _mm256_fmadd_ps(c1, total, out[i][1]);
        }
    }
#pragma GCC unroll 16
    for (int i = 0; i < Rows; ++i) {
        storeColumns(y + i * ldy, out[i][0], valid);
        storeColumns(y + i * ldy + 8, out[i][1], valid - 8);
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
            pairOrder(out.q, w.cols);
        });
    const ProductPanels panels(products, kQuantPanel);
    const bool vnni = usesVnni(context);
    const std::size_t codeBytes = std::size_t(w.wordsPerRow() * kPanelWordBytes);
    const std::size_t panelBytes = codeBytes + std::size_t(2 * kQuantPanel * groups) * 4;
    productOverPanels<kQuantTileRows>(
        context, panels.count(), panelBytes, m,
        [&](std::int64_t p, std::int64_t part, std::int64_t parts) { panels.prefetch(p, part, parts); },
        [&](std::int64_t p, std::byte* panel) {
            const ProductPanels::Panel source = panels[p];
            auto* scales = reinterpret_cast<float*>(panel + codeBytes);
            packQuantPanel(*source.product->weight, source.n0, reinterpret_cast<std::uint8_t*>(panel), scales,
                scales + kQuantPanel * groups);
        },
        [&](auto rowCount, const std::byte* panel, std::int64_t p, std::int64_t i) {
            const ProductPanels::Panel source = panels[p];
            const SharedProduct& product = *source.product;
            const auto* codes = reinterpret_cast<const std::uint8_t*>(panel);
            const auto* scales = reinterpret_cast<const float*>(panel + codeBytes);
            float* y = product.y + i * product.ldy + source.n0;
            const std::int64_t valid = product.weight->rows - source.n0;
            constexpr int kRows = decltype(rowCount)::value;
            if (vnni)
                quantizedTile<kRows, true>(codes, scales, scales + kQuantPanel * groups, w.cols, w.groupSize,
                    &rows[std::size_t(i)], y, product.ldy, valid);
            else
                quantizedTile<kRows, false>(codes, scales, scales + kQuantPanel * groups, w.cols, w.groupSize,
                    &rows[std::size_t(i)], y, product.ldy, valid);
        });
}

} // namespace

bool matmulAvx2(const ComputeContext& context, const MatrixView& w, const float* x, std::int64_t ldx, std::int64_t m,
    float* y, std::int64_t ldy)
{
    if (w.quantized()) {
        const SharedProduct product {&w, y, ldy};
        return matmulSharedAvx2(context, {&product, 1}, x, ldx, m);
    }
    if (m < kPanelMinRows)
        return false;
    matmulDenseAvx2(context, w, x, ldx, m, y, ldy);
    return true;
}

bool matmulSharedAvx2(const ComputeContext& context, std::span<const SharedProduct> products, const float* x,
    std::int64_t ldx, std::int64_t m)
{
    if (context.precision != Precision::Fast || !quantizedAlike(products))
        return false;
    // Activations are quantized 32 columns at a time, and panels widen every 32.
    const MatrixView& first = *products.front().weight;
    if (first.bits != 4 || first.groupSize % 32 != 0)
        return false;
    if (m < kPanelMinRows)
        quantizedRows(context, products, x, ldx, m);
    else
        quantizedPanels(context, products, x, ldx, m);
    return true;
}

} // namespace vr::detail

#if defined(__clang__)
#pragma clang attribute pop
#elif defined(__GNUC__)
#pragma GCC pop_options
#endif
