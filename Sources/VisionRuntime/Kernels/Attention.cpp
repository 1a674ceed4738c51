#include "Kernels/Attention.h"

#include "DType.h"
#include "Kernels/Activations.h"
#include "Kernels/AttentionBf16.h"
#include "Kernels/FastMath.h"
#include "RuntimeError.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace vr {

namespace {

void checkShape(const AttentionShape& shape)
{
    if (shape.queryHeads <= 0 || shape.kvHeads <= 0 || shape.headDim <= 0 || shape.queryHeads % shape.kvHeads != 0)
        throw RuntimeError("An attention call was given inconsistent head counts.");
}

// One query against keys [0, keyCount): softmax(q·kᵀ · scale) · v.
void attendOne(const AttentionShape& shape, const float* q, const float* keys, const float* values, std::int64_t ldkv,
    std::int64_t keyCount, float* scores, float* out)
{
    float maximum = -std::numeric_limits<float>::infinity();
    for (std::int64_t j = 0; j < keyCount; ++j) {
        const float* k = keys + j * ldkv;
        float sum = 0;
        for (std::int64_t d = 0; d < shape.headDim; ++d)
            sum += q[d] * k[d];
        scores[j] = sum * shape.scale;
        maximum = std::max(maximum, scores[j]);
    }
    float total = 0;
    for (std::int64_t j = 0; j < keyCount; ++j) {
        scores[j] = std::exp(scores[j] - maximum);
        total += scores[j];
    }
    const float inverse = keyCount ? 1.0f / total : 0.0f;
    std::fill(out, out + shape.headDim, 0.0f);
    for (std::int64_t j = 0; j < keyCount; ++j) {
        const float weight = scores[j] * inverse;
        const float* v = values + j * ldkv;
        for (std::int64_t d = 0; d < shape.headDim; ++d)
            out[d] += weight * v[d];
    }
}

// Decoding: a few queries against a long cache. Work is split by ranges of keys, each task taking
// every head, so that each task streams whole cache rows (one head's part of a row is a short run
// at a wide stride, which the prefetchers miss). A range's result is unnormalised (its maximum
// score, the sum of its exponentials and the weighted values); the ranges are merged afterwards.
constexpr std::int64_t kMaxHeadDim = 256; // larger heads take the fused path
constexpr std::int64_t kDecodingRanges = 16;

using PartialAttention = ExponentiatedRow;

// Sixteen floats as one vector of whatever width the clone has (GCC's vector extension); only
// ever a local, never passed, so no clone's calling convention depends on it.
typedef float Floats16 __attribute__((vector_size(64)));
typedef std::uint16_t Halves16 __attribute__((vector_size(32)));
typedef std::uint16_t Halves32 __attribute__((vector_size(64)));

// Cache elements as floats: float32 as they are, bfloat16 widened (exactly, by a shift).
[[gnu::always_inline]] inline void load16(Floats16& to, const float* from)
{
    std::memcpy(&to, from, sizeof to);
}
[[gnu::always_inline]] inline void load16(Floats16& to, const std::uint16_t* from)
{
    Halves16 bits;
    std::memcpy(&bits, from, sizeof bits);
    // Each value as the high half of its float, the low half zero: one permutation with AVX-512,
    // where GCC widens a converted vector in quarters and reassembles it.
    const Halves16 zero = {};
    const Halves32 wide = __builtin_shufflevector(zero, bits, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23, 8,
        24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    std::memcpy(&to, &wide, sizeof to);
}
inline float toFloat(float value)
{
    return value;
}
inline float toFloat(std::uint16_t bits)
{
    return bf16ToFloat(bits);
}

// Eight floats: AVX2's register. The tiles below are written for a vector type, so that each
// clone's accumulators are its registers: GCC keeps wider vectors split in memory.
typedef float Floats8 __attribute__((vector_size(32)));
typedef std::uint32_t Words8 __attribute__((vector_size(32)));

// The helpers take and give vectors by reference: a vector wider than the baseline's registers
// is never passed by value, so no clone's calling convention depends on it.
template<typename Vector> [[gnu::always_inline]] inline void load(Vector& to, const float* from)
{
    std::memcpy(&to, from, sizeof to);
}

// Sixteen cache elements as two vectors, in the order queryOrder gives the query: float32 as they
// are; bfloat16 as its even and its odd elements, a shift and a mask instead of two widenings.
[[gnu::always_inline]] inline void loadPair(Floats8& a, Floats8& b, const float* from)
{
    std::memcpy(&a, from, sizeof a);
    std::memcpy(&b, from + 8, sizeof b);
}
[[gnu::always_inline]] inline void loadPair(Floats8& a, Floats8& b, const std::uint16_t* from)
{
    Words8 words;
    std::memcpy(&words, from, sizeof words);
    const Words8 even = words << 16, odd = words & 0xffff0000u;
    std::memcpy(&a, &even, sizeof a);
    std::memcpy(&b, &odd, sizeof b);
}

// `n` floats (a multiple of 16) in loadPair's order for T, so that a query block meets its key
// block element for element.
template<typename T> inline void queryOrder(const float* __restrict from, float* __restrict to, std::int64_t n)
{
    if constexpr (std::is_same_v<T, float>) {
        std::memcpy(to, from, std::size_t(n) * sizeof(float));
    } else {
        for (std::int64_t block = 0; block < n; block += 16) {
            for (int k = 0; k < 8; ++k) {
                to[block + k] = from[block + 2 * k];
                to[block + 8 + k] = from[block + 2 * k + 1];
            }
        }
    }
}

// Two vectors of loadPair's order as the sixteen floats in order.
template<typename T> [[gnu::always_inline]] inline void storeInOrder(float* to, const Floats8& a, const Floats8& b)
{
    if constexpr (std::is_same_v<T, float>) {
        std::memcpy(to, &a, sizeof a);
        std::memcpy(to + 8, &b, sizeof b);
    } else {
        const Floats8 low = __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11);
        const Floats8 high = __builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15);
        std::memcpy(to, &low, sizeof low);
        std::memcpy(to + 8, &high, sizeof high);
    }
}

// The four sums of a, b, c and d's lanes, in that order.
[[gnu::always_inline]] inline void sumLanes4(
    const Floats8& a, const Floats8& b, const Floats8& c, const Floats8& d, float* to)
{
    const Floats8 ab = __builtin_shufflevector(a, b, 0, 2, 8, 10, 4, 6, 12, 14)
        + __builtin_shufflevector(a, b, 1, 3, 9, 11, 5, 7, 13, 15);
    const Floats8 cd = __builtin_shufflevector(c, d, 0, 2, 8, 10, 4, 6, 12, 14)
        + __builtin_shufflevector(c, d, 1, 3, 9, 11, 5, 7, 13, 15);
    const Floats8 all = __builtin_shufflevector(ab, cd, 0, 2, 8, 10, 4, 6, 12, 14)
        + __builtin_shufflevector(ab, cd, 1, 3, 9, 11, 5, 7, 13, 15);
    for (int i = 0; i < 4; ++i)
        to[i] = all[i] + all[i + 4];
}

// The decoder's shape (heads of 128, four query heads per key-value head) with eight-float
// vectors: every query head of one token against keys [begin, end), as attendRangeOf below.
// Scores take two key rows at a time against the four heads, eight sums in registers, each key
// block loaded once; values take sixteen dimensions at a time for the four heads. `ordered` is
// scratch of queryHeads · 128 floats, for the query in loadPair's order and then the values' sums.
template<typename T>
[[gnu::always_inline]] inline void attendRangeNarrow(const AttentionShape& shape, const float* __restrict q,
    const T* __restrict keys, const T* __restrict values, std::int64_t ldkv, std::int64_t begin, std::int64_t end,
    float* __restrict scores, float* __restrict ordered, PartialAttention* __restrict partial, float* __restrict out)
{
    constexpr std::int64_t kDim = 128;
    constexpr int kBlocks = int(kDim / 16);
    constexpr int kRows = 2;
    // Prefetches go one per cache line.
    constexpr int kElementsPerLine = int(64 / sizeof(T));
    const std::int64_t heads = shape.queryHeads;
    const std::int64_t count = end - begin;
    queryOrder<T>(q, ordered, heads * kDim);
    for (std::int64_t j = 0; j < count; j += kRows) {
        const bool pair = j + 1 < count;
        for (std::int64_t kvHead = 0; kvHead < shape.kvHeads; ++kvHead) {
            // The next rows' key slices of this head while these are used (the prefetchers stop
            // at every page, and a row of every head is half a page or more), and these rows'
            // value slices: the value loop below does too little per row to wait for memory.
            for (std::int64_t ahead = j + kRows; ahead < std::min(j + 2 * kRows, count); ++ahead) {
                for (int e = 0; e < int(kDim); e += kElementsPerLine)
                    __builtin_prefetch(keys + (begin + ahead) * ldkv + kvHead * kDim + e);
            }
            for (std::int64_t row = j; row < std::min(j + kRows, count); ++row) {
                for (int e = 0; e < int(kDim); e += kElementsPerLine)
                    __builtin_prefetch(values + (begin + row) * ldkv + kvHead * kDim + e);
            }
            const T* row0 = keys + (begin + j) * ldkv + kvHead * kDim;
            const T* row1 = pair ? row0 + ldkv : row0;
            const float* qg = ordered + 4 * kvHead * kDim;
            // acc[2 · head + row]
            Floats8 acc[8] = {};
#pragma GCC unroll 8
            for (int b = 0; b < kBlocks; ++b) {
                Floats8 k0a, k0b, k1a, k1b;
                loadPair(k0a, k0b, row0 + 16 * b);
                loadPair(k1a, k1b, row1 + 16 * b);
#pragma GCC unroll 4
                for (int i = 0; i < 4; ++i) {
                    Floats8 qa, qb;
                    std::memcpy(&qa, qg + i * kDim + 16 * b, sizeof qa);
                    std::memcpy(&qb, qg + i * kDim + 16 * b + 8, sizeof qb);
                    acc[2 * i] += qa * k0a + qb * k0b;
                    acc[2 * i + 1] += qa * k1a + qb * k1b;
                }
            }
            float sums[8];
            sumLanes4(acc[0], acc[1], acc[2], acc[3], sums);
            sumLanes4(acc[4], acc[5], acc[6], acc[7], sums + 4);
            for (int i = 0; i < 4; ++i) {
                float* to = scores + (4 * kvHead + i) * count + j;
                to[0] = sums[2 * i] * shape.scale;
                if (pair)
                    to[1] = sums[2 * i + 1] * shape.scale;
            }
        }
    }
    for (std::int64_t h = 0; h < heads; ++h)
        partial[h] = exponentiateRow(scores + h * count, count, 1.0f);
    // Values in runs of a few rows, every head of a run before the next: the rows are then read
    // in order, as the scores read them. One head's slices of many rows, at the rows' stride of a
    // power of two, would fall into two sets of the L1 cache and overflow their ways. The sums
    // wait between runs where the ordered query was, in loadPair's order.
    constexpr std::int64_t kValueRows = 8;
    float* sums = ordered;
    std::fill(sums, sums + heads * kDim, 0.0f);
    for (std::int64_t j0 = 0; j0 < count; j0 += kValueRows) {
        const std::int64_t j1 = std::min(j0 + kValueRows, count);
        for (std::int64_t kvHead = 0; kvHead < shape.kvHeads; ++kvHead) {
            const float* headScores = scores + 4 * kvHead * count;
            float* headSums = sums + 4 * kvHead * kDim;
            for (int b = 0; b < kBlocks; ++b) {
                // sum[2 · head + half]
                Floats8 sum[8];
#pragma GCC unroll 4
                for (int i = 0; i < 4; ++i) {
                    load(sum[2 * i], headSums + i * kDim + 16 * b);
                    load(sum[2 * i + 1], headSums + i * kDim + 16 * b + 8);
                }
                const T* v = values + (begin + j0) * ldkv + kvHead * kDim + 16 * b;
                for (std::int64_t j = j0; j < j1; ++j, v += ldkv) {
                    Floats8 va, vb;
                    loadPair(va, vb, v);
#pragma GCC unroll 4
                    for (int i = 0; i < 4; ++i) {
                        const float weight = headScores[i * count + j];
                        sum[2 * i] += weight * va;
                        sum[2 * i + 1] += weight * vb;
                    }
                }
#pragma GCC unroll 4
                for (int i = 0; i < 4; ++i) {
                    std::memcpy(headSums + i * kDim + 16 * b, &sum[2 * i], sizeof(Floats8));
                    std::memcpy(headSums + i * kDim + 16 * b + 8, &sum[2 * i + 1], sizeof(Floats8));
                }
            }
        }
    }
    for (std::int64_t h = 0; h < heads; ++h) {
        for (int b = 0; b < kBlocks; ++b) {
            Floats8 a, c;
            load(a, sums + h * kDim + 16 * b);
            load(c, sums + h * kDim + 16 * b + 8);
            storeInOrder<T>(out + h * kDim + 16 * b, a, c);
        }
    }
}

// sum[0, dim) += weight · v[0, dim), in fixed blocks of 16: the compiler vectorises loops of known
// length only.
template<typename T> inline void addScaled(float* __restrict sum, float weight, const T* __restrict v, std::int64_t dim)
{
    constexpr int kBlock = 16;
    const std::int64_t whole = dim / kBlock * kBlock;
    for (std::int64_t d = 0; d < whole; d += kBlock) {
        for (int e = 0; e < kBlock; ++e)
            sum[d + e] += weight * toFloat(v[d + e]);
    }
    for (std::int64_t d = whole; d < dim; ++d)
        sum[d] += weight * toFloat(v[d]);
}

// Every query head of one token (q, heads side by side) against keys [begin, end). scores holds
// queryHeads · (end − begin) floats; out[h · headDim …] receives the weighted values of head h.
// The decoder's head size, 128, takes a path whose sums stay in registers. wideVectors: sixteen
// floats fit a register (AVX-512, 32 of them); narrower ones are split and many kept in memory,
// where the four-head value sums, with twice the broadcasts of one head's, are the slower way.
// T: the cache's element, float or bfloat16 bits. Inlined into each instruction set's clone below.
template<typename T>
[[gnu::always_inline]] inline void attendRangeOf(const AttentionShape& shape, const float* __restrict q,
    const T* __restrict keys, const T* __restrict values, std::int64_t ldkv, std::int64_t begin, std::int64_t end,
    float* __restrict scores, float* __restrict ordered, PartialAttention* __restrict partial, float* __restrict out,
    bool wideVectors)
{
    constexpr int kBlock = 16;
    // Prefetches go one per cache line.
    constexpr int kBlocksPerLine = int(64 / (kBlock * sizeof(T)));
    constexpr std::int64_t kFastDim = 128;
    constexpr int kFastBlocks = int(kFastDim / kBlock);
    const std::int64_t dim = shape.headDim;
    const std::int64_t whole = dim / kBlock * kBlock;
    const std::int64_t heads = shape.queryHeads;
    const std::int64_t group = shape.queryHeads / shape.kvHeads;
    const std::int64_t count = end - begin;
    const bool fast = dim == kFastDim;
    if (fast && group == 4 && !wideVectors) {
        attendRangeNarrow(shape, q, keys, values, ldkv, begin, end, scores, ordered, partial, out);
        return;
    }
    // A cache row is a large part of a page (8 key-value heads of 128 floats: 4 KiB, or 2 KiB in
    // bfloat16), and the hardware prefetchers stop at pages, so every row would start with a run
    // of misses: ask for the rows ahead while these are used.
    if (fast && group == 4) {
        // Four key rows against the four query heads of each key-value head: each query block
        // serves four rows and each key block four heads. A short last block repeats its last
        // row and keeps only the rows it has.
        constexpr int kRows = 4;
        for (std::int64_t j = 0; j < count; j += kRows) {
            const int rows = int(std::min<std::int64_t>(kRows, count - j));
            const T* row[kRows];
            for (int r = 0; r < kRows; ++r)
                row[r] = keys + (begin + j + std::min(r, rows - 1)) * ldkv;
            for (std::int64_t kvHead = 0; kvHead < shape.kvHeads; ++kvHead) {
                // The next block's rows, one head's slice at a time: a burst of a whole block's
                // requests would stall on the miss buffers.
                for (std::int64_t ahead = j + kRows; ahead < std::min(j + 2 * kRows, count); ++ahead) {
                    for (int b = 0; b < kFastBlocks; b += kBlocksPerLine)
                        __builtin_prefetch(keys + (begin + ahead) * ldkv + kvHead * dim + kBlock * b);
                }
                const float* qg = q + 4 * kvHead * dim;
                // acc[4 · head + row]
                Floats16 acc[16] = {};
#pragma GCC unroll 8
                for (int b = 0; b < kFastBlocks; ++b) {
                    Floats16 kv[kRows];
#pragma GCC unroll 4
                    for (int r = 0; r < kRows; ++r)
                        load16(kv[r], row[r] + kvHead * dim + kBlock * b);
#pragma GCC unroll 4
                    for (int i = 0; i < 4; ++i) {
                        Floats16 qv;
                        std::memcpy(&qv, qg + i * dim + kBlock * b, sizeof qv);
#pragma GCC unroll 4
                        for (int r = 0; r < kRows; ++r)
                            acc[4 * i + r] += qv * kv[r];
                    }
                }
                // Each step adds pairs of vectors' halves, so that after four the lanes hold the
                // sixteen sums in order: head by head, four rows each.
                Floats16 half[8], quarter[4], eighth[2];
#pragma GCC unroll 8
                for (int n = 0; n < 8; ++n)
                    half[n] = __builtin_shufflevector(
                                  acc[2 * n], acc[2 * n + 1], 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23)
                        + __builtin_shufflevector(
                            acc[2 * n], acc[2 * n + 1], 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
#pragma GCC unroll 4
                for (int n = 0; n < 4; ++n)
                    quarter[n] = __builtin_shufflevector(half[2 * n], half[2 * n + 1], 0, 1, 2, 3, 8, 9, 10, 11, 16, 17,
                                     18, 19, 24, 25, 26, 27)
                        + __builtin_shufflevector(
                            half[2 * n], half[2 * n + 1], 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31);
#pragma GCC unroll 2
                for (int n = 0; n < 2; ++n)
                    eighth[n] = __builtin_shufflevector(quarter[2 * n], quarter[2 * n + 1], 0, 1, 4, 5, 8, 9, 12, 13,
                                    16, 17, 20, 21, 24, 25, 28, 29)
                        + __builtin_shufflevector(quarter[2 * n], quarter[2 * n + 1], 2, 3, 6, 7, 10, 11, 14, 15, 18,
                            19, 22, 23, 26, 27, 30, 31);
                const Floats16 sums = (__builtin_shufflevector(eighth[0], eighth[1], 0, 2, 4, 6, 8, 10, 12, 14, 16, 18,
                                           20, 22, 24, 26, 28, 30)
                                          + __builtin_shufflevector(eighth[0], eighth[1], 1, 3, 5, 7, 9, 11, 13, 15, 17,
                                              19, 21, 23, 25, 27, 29, 31))
                    * shape.scale;
                float lanes[16];
                std::memcpy(lanes, &sums, sizeof lanes);
                for (int i = 0; i < 4; ++i) {
                    float* to = scores + (4 * kvHead + i) * count + j;
                    if (rows == kRows) {
                        std::memcpy(to, lanes + 4 * i, kRows * sizeof(float));
                    } else {
                        for (int r = 0; r < rows; ++r)
                            to[r] = lanes[4 * i + r];
                    }
                }
            }
        }
    } else {
        const std::int64_t rowElements = shape.kvHeads * dim;
        for (std::int64_t j = 0; j < count; ++j) {
            const T* row = keys + (begin + j) * ldkv;
            if (j + 2 < count) {
                for (std::int64_t offset = 0; offset < rowElements; offset += kBlock * kBlocksPerLine)
                    __builtin_prefetch(row + 2 * ldkv + offset);
            }
            for (std::int64_t h = 0; h < heads; ++h) {
                const float* qh = q + h * dim;
                const T* k = row + (h / group) * dim;
                float sums[kBlock] = {};
                if (fast) {
                    Floats16 even = {}, odd = {};
#pragma GCC unroll 8
                    for (int b = 0; b < kFastBlocks; b += 2) {
                        Floats16 qv, kv;
                        std::memcpy(&qv, qh + kBlock * b, sizeof qv);
                        load16(kv, k + kBlock * b);
                        even += qv * kv;
                        std::memcpy(&qv, qh + kBlock * (b + 1), sizeof qv);
                        load16(kv, k + kBlock * (b + 1));
                        odd += qv * kv;
                    }
                    const Floats16 total = even + odd;
                    std::memcpy(sums, &total, sizeof sums);
                } else {
                    for (std::int64_t d = 0; d < whole; d += kBlock) {
                        for (int e = 0; e < kBlock; ++e)
                            sums[e] += qh[d + e] * toFloat(k[d + e]);
                    }
                }
                // A fixed tree, so the lanes add in four dependent steps rather than sixteen.
                const float quarter[4]
                    = {(sums[0] + sums[8]) + (sums[4] + sums[12]), (sums[1] + sums[9]) + (sums[5] + sums[13]),
                        (sums[2] + sums[10]) + (sums[6] + sums[14]), (sums[3] + sums[11]) + (sums[7] + sums[15])};
                float sum = (quarter[0] + quarter[2]) + (quarter[1] + quarter[3]);
                for (std::int64_t d = whole; d < dim; ++d)
                    sum += qh[d] * toFloat(k[d]);
                scores[h * count + j] = sum * shape.scale;
            }
        }
    }
    for (std::int64_t h = 0; h < heads; ++h)
        partial[h] = exponentiateRow(scores + h * count, count, 1.0f);
    if (fast && group == 4 && wideVectors) {
        // The four heads of a key-value head together, half the dimensions at a time, so that each
        // value block is loaded once for all four; the first half asks for the whole slice ahead.
        constexpr int kHalfBlocks = kFastBlocks / 2;
        for (std::int64_t kvHead = 0; kvHead < shape.kvHeads; ++kvHead) {
            const float* headScores = scores + 4 * kvHead * count;
            for (int part = 0; part < 2; ++part) {
                const T* v = values + begin * ldkv + kvHead * dim + part * kHalfBlocks * kBlock;
                // sum[4 · head + block]
                Floats16 sum[16] = {};
                for (std::int64_t j = 0; j < count; ++j, v += ldkv) {
                    if (part == 0 && j + 2 < count) {
                        for (int b = 0; b < kFastBlocks; b += kBlocksPerLine)
                            __builtin_prefetch(v + 2 * ldkv + kBlock * b);
                    }
                    Floats16 vv[kHalfBlocks];
#pragma GCC unroll 4
                    for (int b = 0; b < kHalfBlocks; ++b)
                        load16(vv[b], v + kBlock * b);
#pragma GCC unroll 4
                    for (int i = 0; i < 4; ++i) {
                        const float weight = headScores[i * count + j];
#pragma GCC unroll 4
                        for (int b = 0; b < kHalfBlocks; ++b)
                            sum[kHalfBlocks * i + b] += weight * vv[b];
                    }
                }
                for (int i = 0; i < 4; ++i)
                    std::memcpy(out + (4 * kvHead + i) * dim + part * kHalfBlocks * kBlock, sum + kHalfBlocks * i,
                        kHalfBlocks * sizeof(Floats16));
            }
        }
        return;
    }
    // Head by head, the sums in registers (fast path) or a local array, which nothing else can
    // alias, so the loop vectorises; the heads of one key-value head read the same value rows,
    // the first of them from memory (asked for ahead) and the others from cache.
    for (std::int64_t h = 0; h < heads; ++h) {
        const float* rowScores = scores + h * count;
        const T* v = values + begin * ldkv + (h / group) * dim;
        if (fast) {
            const bool first = h % group == 0;
            Floats16 sum[kFastBlocks] = {};
            for (std::int64_t j = 0; j < count; ++j, v += ldkv) {
                if (first && j + 2 < count) {
                    for (int b = 0; b < kFastBlocks; b += kBlocksPerLine)
                        __builtin_prefetch(v + 2 * ldkv + kBlock * b);
                }
                const float weight = rowScores[j];
#pragma GCC unroll 8
                for (int b = 0; b < kFastBlocks; ++b) {
                    Floats16 vv;
                    load16(vv, v + kBlock * b);
                    sum[b] += weight * vv;
                }
            }
            std::memcpy(out + h * dim, sum, sizeof sum);
            continue;
        }
        float sum[kMaxHeadDim];
        for (std::int64_t d = 0; d < dim; ++d)
            sum[d] = 0.0f;
        for (std::int64_t j = 0; j < count; ++j, v += ldkv)
            addScaled(sum, rowScores[j], v, dim);
        for (std::int64_t d = 0; d < dim; ++d)
            out[h * dim + d] = sum[d];
    }
}

VR_VECTOR_CLONES void attendRange(const AttentionShape& shape, const float* __restrict q, const float* __restrict keys,
    const float* __restrict values, std::int64_t ldkv, std::int64_t begin, std::int64_t end, float* __restrict scores,
    float* __restrict ordered, PartialAttention* __restrict partial, float* __restrict out, bool wideVectors)
{
    attendRangeOf(shape, q, keys, values, ldkv, begin, end, scores, ordered, partial, out, wideVectors);
}

VR_VECTOR_CLONES void attendRange(const AttentionShape& shape, const float* __restrict q,
    const std::uint16_t* __restrict keys, const std::uint16_t* __restrict values, std::int64_t ldkv, std::int64_t begin,
    std::int64_t end, float* __restrict scores, float* __restrict ordered, PartialAttention* __restrict partial,
    float* __restrict out, bool wideVectors)
{
    attendRangeOf(shape, q, keys, values, ldkv, begin, end, scores, ordered, partial, out, wideVectors);
}

template<typename T>
void attendDecoding(const ComputeContext& context, const AttentionShape& shape, const float* q, std::int64_t ldq,
    std::int64_t tokens, const T* keys, const T* values, std::int64_t ldkv, std::int64_t past, float* out,
    std::int64_t ldo)
{
    const std::int64_t heads = shape.queryHeads;
    const std::int64_t dim = shape.headDim;
    const std::int64_t keyCount = past + tokens;
    // The ranges follow the number of keys only, never the threads: merging other ranges rounds
    // differently, and a long greedy reply would then depend on how many processors were idle.
    // Up to kDecodingRanges ranges of at least 32 keys, shared out among the threads.
    const std::int64_t ranges
        = std::max<std::int64_t>(1, std::min<std::int64_t>((keyCount + 31) / 32, kDecodingRanges));
    const std::int64_t rangeKeys = (keyCount + ranges - 1) / ranges;
    const std::int64_t tasks = tokens * ranges;
    Buffer partialOut = context.buffers().acquireFloats(std::size_t(tasks * heads * dim));
    Buffer partialStats = context.buffers().acquire(std::size_t(tasks * heads) * sizeof(PartialAttention));
    auto* partials = reinterpret_cast<PartialAttention*>(partialStats.data());
    context.pool->parallelFor(tasks, 1, [&](std::int64_t first, std::int64_t last) {
        // The range's scores, then the narrow path's room for the ordered query and its sums.
        float* scores = reinterpret_cast<float*>(threadScratch(std::size_t(heads * (rangeKeys + dim)) * sizeof(float)));
        float* ordered = scores + heads * rangeKeys;
        for (std::int64_t task = first; task < last; ++task) {
            const std::int64_t t = task / ranges;
            const std::int64_t begin = (task % ranges) * rangeKeys;
            const std::int64_t end = std::min(begin + rangeKeys, past + t + 1); // causal
            PartialAttention* partial = partials + task * heads;
            if (begin >= end) {
                for (std::int64_t h = 0; h < heads; ++h)
                    partial[h] = {-std::numeric_limits<float>::infinity(), 0.0f};
                continue;
            }
            attendRange(shape, q + t * ldq, keys, values, ldkv, begin, end, scores, ordered, partial,
                partialOut.floats() + task * heads * dim, context.isa == IsaLevel::Avx512);
        }
    });
    // Merge the ranges of each head, each rescaled by e^(its maximum − the overall maximum). The
    // ranges' sums are in other cores' caches, so the heads are merged in parallel too: on one
    // thread the transfers take a good part of the whole call.
    const std::int64_t mergeGrain = std::max<std::int64_t>(1, heads / std::int64_t(context.pool->size()));
    context.pool->parallelFor(tokens * heads, mergeGrain, [&](std::int64_t first, std::int64_t last) {
        for (std::int64_t item = first; item < last; ++item) {
            const std::int64_t t = item / heads, h = item % heads;
            float maximum = -std::numeric_limits<float>::infinity();
            for (std::int64_t r = 0; r < ranges; ++r)
                maximum = std::max(maximum, partials[(t * ranges + r) * heads + h].maximum);
            // In a local array, which nothing else can alias, so the sums vectorise.
            float sum[kMaxHeadDim];
            std::fill(sum, sum + dim, 0.0f);
            float total = 0;
            for (std::int64_t r = 0; r < ranges; ++r) {
                const PartialAttention& p = partials[(t * ranges + r) * heads + h];
                if (p.total == 0.0f)
                    continue;
                const float factor = std::exp(p.maximum - maximum);
                total += factor * p.total;
                addScaled(sum, factor, partialOut.floats() + ((t * ranges + r) * heads + h) * dim, dim);
            }
            const float inverse = 1.0f / total;
            float* o = out + t * ldo + h * dim;
            for (std::int64_t d = 0; d < dim; ++d)
                o[d] = sum[d] * inverse;
        }
    });
}

// Prefill and the vision tower: many queries against many keys, in one pass (online softmax). A
// task takes one key-value head and a block of queries; its rows are the (query, query head)
// pairs of that key-value head, so the query heads sharing keys read each key block once. Keys go
// in blocks: the block's scores stay in L1, each row keeps its running maximum and sum (its
// weighted values are rescaled when the maximum grows), and causal blocks past the task's last
// query are never computed. Keys and values are packed once per call, as floats, into the
// layouts the register tiles read contiguously.
namespace fused {

constexpr std::int64_t kLanes = 16; // keys per key panel; value columns per tile
// Rows per register tile: 6 rows × 16 sums are 12 of AVX2's 16 registers, 12 rows 12 of
// AVX-512's 32 (enough sums in flight to cover the multiply-adds' latency).
template<typename Vector> constexpr std::int64_t kTileRows = sizeof(Vector) == 32 ? 6 : 12;
// The BF16 tiles take the queries packed for the sixteen-float tiles' rows.
static_assert(kTileRows<Floats16> == detail::kBf16TileRows);
constexpr std::int64_t kMostTileRows = 12;
// Keys per softmax step and rows per task. Causal tasks are smaller: the blocks that straddle the
// diagonal compute masked scores, and tasks of unequal length balance better in small pieces.
constexpr std::int64_t kCausalKeyBlock = 64, kCausalTaskRows = 48; // 12 queries of 4 heads
constexpr std::int64_t kSegmentKeyBlock = 128, kSegmentTaskRows = 96;

struct Job
{
    const float* q;
    std::int64_t ldq;
    const float* keys = nullptr; // [kvHead][panel][dim][16]: each panel's 16 keys side by side
    const float* values = nullptr; // [kvHead][paddedKeys][paddedDim]
    std::int64_t group;
    std::int64_t dim;
    std::int64_t paddedDim = 0; // dim rounded up to 8
    std::int64_t keyCount;
    std::int64_t panels = 0; // keyCount rounded up to 16, in panels
    float scale;
    bool causal;
    std::int64_t past = 0; // causal: query t sees keys [0, past + t]
    float* out;
    std::int64_t ldo;
    std::int64_t keyBlock; // keys per softmax step, a multiple of 16
    std::int64_t taskRows; // rows per task, where the group allows
    // BF16 dot products (Precision::Fast on AVX-512 BF16): queries, keys, probabilities and
    // values as bfloat16 pairs. Keys [kvHead][panel][pair][16][2]; values [kvHead][key pair]
    // [paddedDim][2], paddedDim then a multiple of 16.
    bool bf16 = false;
    const std::uint16_t* keyPairs = nullptr;
    const std::uint16_t* valuePairs = nullptr;
};

std::int64_t roundUp(std::int64_t n, std::int64_t to)
{
    return (n + to - 1) / to * to;
}

// One panel of 16 keys and their values for one key-value head; the panel's keys past keyCount
// and the columns past dim are zeros (they must be finite: their weights are zero).
template<typename T>
void packPanel(const Job& job, const T* keys, const T* values, std::int64_t ldkv, std::int64_t kvHead,
    std::int64_t panel, float* packedKeys, float* packedValues)
{
    float* k = packedKeys + (kvHead * job.panels + panel) * job.dim * kLanes;
    float* v = packedValues + (kvHead * job.panels + panel) * kLanes * job.paddedDim;
    for (std::int64_t j = 0; j < kLanes; ++j) {
        const std::int64_t key = panel * kLanes + j;
        float* row = v + j * job.paddedDim;
        if (key >= job.keyCount) {
            for (std::int64_t d = 0; d < job.dim; ++d)
                k[d * kLanes + j] = 0.0f;
            std::fill(row, row + job.paddedDim, 0.0f);
            continue;
        }
        const T* from = keys + key * ldkv + kvHead * job.dim;
        for (std::int64_t d = 0; d < job.dim; ++d)
            k[d * kLanes + j] = toFloat(from[d]);
        from = values + key * ldkv + kvHead * job.dim;
        for (std::int64_t d = 0; d < job.dim; ++d)
            row[d] = toFloat(from[d]);
        std::fill(row + job.dim, row + job.paddedDim, 0.0f);
    }
}

inline std::uint16_t toBf16(float value)
{
    return floatToBf16(value);
}
inline std::uint16_t toBf16(std::uint16_t bits)
{
    return bits;
}

// packPanel's keys and values as bfloat16 pairs, in the layouts of Job's keyPairs and valuePairs:
// key j's pair t is word t · 16 + j of its panel; keys 2i and 2i + 1 share the words of pair i of
// the values, column c at word i · paddedDim + c.
template<typename T>
void packPanelBf16(const Job& job, const T* keys, const T* values, std::int64_t ldkv, std::int64_t kvHead,
    std::int64_t panel, std::uint16_t* packedKeys, std::uint16_t* packedValues)
{
    const std::int64_t pairs = (job.dim + 1) / 2;
    auto* k = reinterpret_cast<std::uint32_t*>(packedKeys) + (kvHead * job.panels + panel) * pairs * kLanes;
    auto* v
        = reinterpret_cast<std::uint32_t*>(packedValues) + (kvHead * job.panels + panel) * (kLanes / 2) * job.paddedDim;
    if constexpr (std::is_same_v<T, float>) {
        const auto row = [&](const float* data, std::int64_t key) {
            return key < job.keyCount ? data + key * ldkv + kvHead * job.dim : nullptr;
        };
        for (std::int64_t j = 0; j < kLanes; ++j) {
            if (const float* from = row(keys, panel * kLanes + j))
                detail::toPairs(from, job.dim, 1.0f, k + j, kLanes);
            else
                for (std::int64_t t = 0; t < pairs; ++t)
                    k[t * kLanes + j] = 0;
        }
        for (std::int64_t i = 0; i < kLanes / 2; ++i) {
            const std::int64_t key = panel * kLanes + 2 * i;
            detail::toColumnPairs(
                row(values, key), row(values, key + 1), job.dim, job.paddedDim, v + i * job.paddedDim);
        }
    } else {
        // Element c of a key's row, as bfloat16 bits; zero past the row's end and for missing keys.
        const auto element = [&](const T* data, std::int64_t key, std::int64_t c) -> std::uint32_t {
            return key < job.keyCount && c < job.dim ? toBf16(data[key * ldkv + kvHead * job.dim + c]) : 0u;
        };
        for (std::int64_t j = 0; j < kLanes; ++j) {
            const std::int64_t key = panel * kLanes + j;
            for (std::int64_t t = 0; t < pairs; ++t)
                k[t * kLanes + j] = element(keys, key, 2 * t) | element(keys, key, 2 * t + 1) << 16;
        }
        for (std::int64_t i = 0; i < kLanes / 2; ++i) {
            const std::int64_t key = panel * kLanes + 2 * i;
            std::uint32_t* row = v + i * job.paddedDim;
            for (std::int64_t c = 0; c < job.paddedDim; ++c)
                row[c] = element(values, key, c) | element(values, key + 1, c) << 16;
        }
    }
}

typedef std::int32_t Ints8 __attribute__((vector_size(32)));
typedef std::int32_t Ints16 __attribute__((vector_size(64)));
constexpr std::int64_t kNarrow = 8; // values' columns are padded to this; a last tile may be this wide

template<typename Vector> [[gnu::always_inline]] inline void splat(Vector& to, float value)
{
    to = Vector {} + value;
}

// x ← e^x for x ≤ 0 (a score less its row's maximum, or −inf), with fastExp's arithmetic on a
// vector (the scalar form is not vectorised inside these tiles): about 2 ulp, 0 below −87.
template<typename Vector> [[gnu::always_inline]] inline void exponentiateNonPositive(Vector& x)
{
    using Ints = std::conditional_t<sizeof(Vector) == sizeof(Floats8), Ints8, Ints16>;
    fastExpLanes<Vector, Ints>(x, x);
}

// s[r · lds + 0 … 16 · Panels − 1] = q row r · the keys of `Panels` consecutive panels, for a
// tile's rows (q packed [dim][rows]). Two panels share each broadcast of q between twice the
// multiply-adds, where one panel's tile reads as many broadcasts as it multiplies.
template<typename Vector, std::int64_t Rows, int Panels = 1>
[[gnu::always_inline]] inline void scoreTile(
    const float* __restrict q, const float* __restrict panel, std::int64_t dim, float* __restrict s, std::int64_t lds)
{
    constexpr int kParts = int(kLanes * sizeof(float) / sizeof(Vector));
    constexpr int kWidth = int(sizeof(Vector) / sizeof(float));
    Vector acc[Rows][Panels * kParts] = {};
#pragma GCC unroll 2
    for (std::int64_t d = 0; d < dim; ++d) {
        Vector k[Panels * kParts];
#pragma GCC unroll 4
        for (int part = 0; part < Panels * kParts; ++part)
            std::memcpy(&k[part], panel + (part / kParts) * dim * kLanes + d * kLanes + (part % kParts) * kWidth,
                sizeof(Vector));
#pragma GCC unroll 12
        for (int r = 0; r < Rows; ++r) {
            const float x = q[d * Rows + r];
#pragma GCC unroll 4
            for (int part = 0; part < Panels * kParts; ++part)
                acc[r][part] += x * k[part];
        }
    }
#pragma GCC unroll 12
    for (int r = 0; r < Rows; ++r)
        std::memcpy(s + r * lds, acc[r], sizeof acc[r]);
}

// o[r · ldo + c] += Σ_j p[r · ldp + j] · v[j · ldv + c] over j < n and c < Columns, for a tile's
// rows.
template<typename Vector, std::int64_t Rows, std::int64_t Columns>
[[gnu::always_inline]] inline void valueTile(const float* __restrict p, std::int64_t ldp, const float* __restrict v,
    std::int64_t ldv, std::int64_t n, float* __restrict o, std::int64_t ldo)
{
    constexpr int kParts = int(Columns * sizeof(float) / sizeof(Vector));
    Vector acc[Rows][kParts];
#pragma GCC unroll 12
    for (int r = 0; r < Rows; ++r)
        std::memcpy(acc[r], o + r * ldo, sizeof acc[r]);
#pragma GCC unroll 2
    for (std::int64_t j = 0; j < n; ++j) {
        Vector x[kParts];
#pragma GCC unroll 2
        for (int part = 0; part < kParts; ++part)
            std::memcpy(&x[part], v + j * ldv + part * int(sizeof(Vector) / sizeof(float)), sizeof(Vector));
#pragma GCC unroll 12
        for (int r = 0; r < Rows; ++r) {
            const float weight = p[r * ldp + j];
#pragma GCC unroll 2
            for (int part = 0; part < kParts; ++part)
                acc[r][part] += weight * x[part];
        }
    }
#pragma GCC unroll 12
    for (int r = 0; r < Rows; ++r)
        std::memcpy(o + r * ldo, acc[r], sizeof acc[r]);
}

// Queries per task: a task's rows fill whole register tiles where the group allows.
std::int64_t queriesPerTask(const Job& job)
{
    return std::max<std::int64_t>(1, job.taskRows / job.group);
}

// The floats a task's scratch holds: packed queries, a key block's scores, the weighted values,
// and each row's maximum, sum and visible keys.
std::int64_t scratchFloats(const Job& job)
{
    const std::int64_t rows = roundUp(queriesPerTask(job) * job.group, kMostTileRows);
    return rows * (job.dim + job.keyBlock + job.paddedDim + 3);
}

// Queries [first, first + count) against every key they see, for one key-value head.
template<typename Vector>
[[gnu::always_inline]] inline void attendRowsWith(
    const Job& job, std::int64_t kvHead, std::int64_t first, std::int64_t count, float* __restrict scratch)
{
    constexpr int kWidth = int(sizeof(Vector) / sizeof(float));
    constexpr std::int64_t kRows = kTileRows<Vector>;
    // Twice the sums per tile: 24 of AVX-512's 32 registers.
    constexpr bool kWide = sizeof(Vector) == 64;
    const std::int64_t dim = job.dim, paddedDim = job.paddedDim, group = job.group, keyBlock = job.keyBlock;
    const std::int64_t rows = count * group;
    const std::int64_t tiles = (rows + kRows - 1) / kRows;
    const std::int64_t padded = tiles * kRows;
    float* __restrict q = scratch; // [tile][dim][kRows], scaled
    float* __restrict s = q + padded * dim; // [row][keyBlock]
    float* __restrict o = s + padded * keyBlock; // [row][paddedDim]
    float* __restrict maxima = o + padded * paddedDim;
    float* __restrict totals = maxima + padded;
    float* __restrict limits = totals + padded; // keys each row sees, as floats (exact below 2^24)
    const bool bf16 = kWide && job.bf16;
    const std::int64_t pairs = (dim + 1) / 2;
    for (std::int64_t row = 0; row < padded; ++row) {
        // Rows past the last repeat it, so that every row sees at least the first key.
        const std::int64_t real = std::min(row, rows - 1);
        const float* from = job.q + (first + real / group) * job.ldq + (kvHead * group + real % group) * dim;
        if (bf16) {
            // [tile][pair][kRows] pairs, in q's room (half of it).
            detail::toPairs(from, dim, job.scale,
                reinterpret_cast<std::uint32_t*>(q) + (row / kRows) * pairs * kRows + row % kRows, kRows);
        } else {
            float* to = q + (row / kRows) * dim * kRows + row % kRows;
            for (std::int64_t d = 0; d < dim; ++d)
                to[d * kRows] = from[d] * job.scale;
        }
        limits[row] = float(job.causal ? job.past + first + real / group + 1 : job.keyCount);
        maxima[row] = -std::numeric_limits<float>::infinity();
        totals[row] = 0.0f;
    }
    std::fill(o, o + padded * paddedDim, 0.0f);
    const std::int64_t keyEnd = job.causal ? std::min(job.keyCount, job.past + first + count) : job.keyCount;
    // Only one of the two packings exists.
    const float* keys = bf16 ? nullptr : job.keys + kvHead * job.panels * dim * kLanes;
    const float* values = bf16 ? nullptr : job.values + kvHead * job.panels * kLanes * paddedDim;
    const std::uint16_t* keyPairs = bf16 ? job.keyPairs + kvHead * job.panels * pairs * kLanes * 2 : nullptr;
    const std::uint16_t* valuePairs = bf16 ? job.valuePairs + kvHead * job.panels * kLanes * paddedDim : nullptr;
    for (std::int64_t begin = 0; begin < keyEnd; begin += keyBlock) {
        const std::int64_t n = std::min(keyBlock, keyEnd - begin);
        const std::int64_t width = roundUp(n, kLanes);
        for (std::int64_t p = 0; bf16 && p < width / kLanes;) {
            const int panels = p + 1 < width / kLanes ? 2 : 1;
            const std::int64_t stride = pairs * kLanes * 2;
            const std::uint16_t* panel = keyPairs + (begin / kLanes + p) * stride;
            for (std::int64_t tile = 0; tile < tiles; ++tile)
                detail::scoreTileBf16(reinterpret_cast<const std::uint32_t*>(q) + tile * pairs * kRows, panel, stride,
                    panels, pairs, s + tile * kRows * keyBlock + p * kLanes, keyBlock);
            p += panels;
        }
        for (std::int64_t p = 0; !bf16 && p < width / kLanes;) {
            const float* panel = keys + (begin / kLanes + p) * dim * kLanes;
            // Two panels at a time where their sums fit the registers (AVX-512's 32).
            if constexpr (kWide) {
                if (p + 1 < width / kLanes) {
                    for (std::int64_t tile = 0; tile < tiles; ++tile)
                        scoreTile<Vector, kRows, 2>(
                            q + tile * dim * kRows, panel, dim, s + tile * kRows * keyBlock + p * kLanes, keyBlock);
                    p += 2;
                    continue;
                }
            }
            for (std::int64_t tile = 0; tile < tiles; ++tile)
                scoreTile<Vector, kRows>(
                    q + tile * dim * kRows, panel, dim, s + tile * kRows * keyBlock + p * kLanes, keyBlock);
            ++p;
        }
        for (std::int64_t row = 0; row < padded; ++row) {
            float* __restrict sr = s + row * keyBlock;
            const std::int64_t visible = std::min(std::int64_t(limits[row]) - begin, n);
            if (visible <= 0) {
                std::fill(sr, sr + width, 0.0f);
                continue;
            }
            float maximum = maxima[row];
            float sum = 0.0f;
            if (bf16) {
                sum = detail::exponentiateToBf16Pairs(sr, width, visible, maximum);
            } else {
                for (std::int64_t j = visible; j < width; ++j)
                    sr[j] = -std::numeric_limits<float>::infinity();
                Vector best;
                splat(best, -std::numeric_limits<float>::infinity());
                for (std::int64_t j = 0; j < width; j += kWidth) {
                    Vector x;
                    load(x, sr + j);
                    best = x > best ? x : best;
                }
                for (int e = 0; e < kWidth; ++e)
                    maximum = std::max(maximum, best[e]);
                Vector sums = {};
                for (std::int64_t j = 0; j < width; j += kWidth) {
                    Vector x;
                    load(x, sr + j);
                    x -= maximum;
                    exponentiateNonPositive(x);
                    std::memcpy(sr + j, &x, sizeof x);
                    sums += x;
                }
                for (int e = 0; e < kWidth; ++e)
                    sum += sums[e];
            }
            if (maximum != maxima[row]) {
                const float factor = fastExp(maxima[row] - maximum);
                float* __restrict orow = o + row * paddedDim;
                for (std::int64_t d = 0; d < paddedDim; d += kNarrow) {
                    for (int e = 0; e < kNarrow; ++e)
                        orow[d + e] *= factor;
                }
                totals[row] *= factor;
                maxima[row] = maximum;
            }
            totals[row] += sum;
        }
        const std::uint16_t* pairBlock = bf16 ? valuePairs + (begin / 2) * paddedDim * 2 : nullptr;
        for (std::int64_t tile = 0; bf16 && tile < tiles; ++tile) {
            // Each row's probabilities are pairs now, at the start of its scores.
            const auto* p = reinterpret_cast<const std::uint32_t*>(s + tile * kRows * keyBlock);
            float* to = o + tile * kRows * paddedDim;
            for (std::int64_t c = 0; c < paddedDim; c += 2 * kLanes) {
                detail::valueTileBf16(p, keyBlock, pairBlock + c * 2, paddedDim * 2, (n + 1) / 2,
                    c + 2 * kLanes <= paddedDim ? 2 : 1, to + c, paddedDim);
            }
        }
        const float* block = bf16 ? nullptr : values + begin * paddedDim;
        for (std::int64_t tile = 0; !bf16 && tile < tiles; ++tile) {
            const float* p = s + tile * kRows * keyBlock;
            float* to = o + tile * kRows * paddedDim;
            std::int64_t c = 0;
            if constexpr (kWide) {
                for (; c + 2 * kLanes <= paddedDim; c += 2 * kLanes)
                    valueTile<Vector, kRows, 2 * kLanes>(p, keyBlock, block + c, paddedDim, n, to + c, paddedDim);
            }
            for (; c + kLanes <= paddedDim; c += kLanes)
                valueTile<Vector, kRows, kLanes>(p, keyBlock, block + c, paddedDim, n, to + c, paddedDim);
            if (c < paddedDim)
                valueTile<Floats8, kRows, kNarrow>(p, keyBlock, block + c, paddedDim, n, to + c, paddedDim);
        }
    }
    for (std::int64_t row = 0; row < rows; ++row) {
        const float inverse = 1.0f / totals[row];
        const float* from = o + row * paddedDim;
        float* to = job.out + (first + row / group) * job.ldo + (kvHead * group + row % group) * dim;
        for (std::int64_t d = 0; d < dim; ++d)
            to[d] = from[d] * inverse;
    }
}

// wide: sixteen floats fit a register (AVX-512).
VR_VECTOR_CLONES void attendRows(
    const Job& job, std::int64_t kvHead, std::int64_t first, std::int64_t count, float* __restrict scratch, bool wide)
{
    if (wide)
        attendRowsWith<Floats16>(job, kvHead, first, count, scratch);
    else
        attendRowsWith<Floats8>(job, kvHead, first, count, scratch);
}

// Every query of the job (count of them), for every key-value head, on the pool.
template<typename T>
void attend(const ComputeContext& context, Job job, std::int64_t count, const T* keys, const T* values,
    std::int64_t ldkv, std::int64_t kvHeads)
{
    job.bf16 = context.precision == Precision::Fast && context.isa == IsaLevel::Avx512 && isaSupported(IsaLevel::Avx512)
        && cpuFeatures().avx512bf16;
    job.paddedDim = roundUp(job.dim, job.bf16 ? kLanes : kNarrow);
    job.panels = roundUp(job.keyCount, kLanes) / kLanes;
    const std::size_t packed = std::size_t(kvHeads * job.panels * kLanes);
    Buffer packedKeys, packedValues;
    if (job.bf16) {
        packedKeys = context.buffers().acquire(packed * std::size_t(roundUp(job.dim, 2)) * 2);
        packedValues = context.buffers().acquire(packed * std::size_t(job.paddedDim) * 2);
        job.keyPairs = reinterpret_cast<const std::uint16_t*>(packedKeys.data());
        job.valuePairs = reinterpret_cast<const std::uint16_t*>(packedValues.data());
    } else {
        packedKeys = context.buffers().acquireFloats(packed * std::size_t(job.dim));
        packedValues = context.buffers().acquireFloats(packed * std::size_t(job.paddedDim));
        job.keys = packedKeys.floats();
        job.values = packedValues.floats();
    }
    context.pool->parallelFor(kvHeads * job.panels, 4, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t item = begin; item < end; ++item) {
            if (job.bf16)
                packPanelBf16(job, keys, values, ldkv, item / job.panels, item % job.panels,
                    reinterpret_cast<std::uint16_t*>(packedKeys.data()),
                    reinterpret_cast<std::uint16_t*>(packedValues.data()));
            else
                packPanel(job, keys, values, ldkv, item / job.panels, item % job.panels, packedKeys.floats(),
                    packedValues.floats());
        }
    });
    const std::int64_t perTask = queriesPerTask(job);
    const std::int64_t blocks = (count + perTask - 1) / perTask;
    const std::size_t scratchBytes = std::size_t(scratchFloats(job)) * sizeof(float);
    // The last query blocks, which see the most keys, go first, so the short ones fill in at the end.
    context.pool->parallelFor(kvHeads * blocks, 1, [&](std::int64_t begin, std::int64_t end) {
        float* scratch = reinterpret_cast<float*>(threadScratch(scratchBytes));
        for (std::int64_t task = begin; task < end; ++task) {
            const std::int64_t block = blocks - 1 - task / kvHeads;
            const std::int64_t first = block * perTask;
            attendRows(
                job, task % kvHeads, first, std::min(perTask, count - first), scratch, context.isa == IsaLevel::Avx512);
        }
    });
}

} // namespace fused

template<typename T>
void attendCausal(const ComputeContext& context, const AttentionShape& shape, const float* q, std::int64_t ldq,
    std::int64_t tokens, const T* keys, const T* values, std::int64_t ldkv, std::int64_t past, float* out,
    std::int64_t ldo)
{
    const std::int64_t keyCount = past + tokens;
    if (tokens >= kFusedAttentionQueries || shape.headDim > kMaxHeadDim) {
        const fused::Job job {.q = q,
            .ldq = ldq,
            .group = shape.queryHeads / shape.kvHeads,
            .dim = shape.headDim,
            .keyCount = keyCount,
            .scale = shape.scale,
            .causal = true,
            .past = past,
            .out = out,
            .ldo = ldo,
            .keyBlock = fused::kCausalKeyBlock,
            .taskRows = fused::kCausalTaskRows};
        fused::attend(context, job, tokens, keys, values, ldkv, shape.kvHeads);
        return;
    }
    attendDecoding(context, shape, q, ldq, tokens, keys, values, ldkv, past, out, ldo);
}

} // namespace

void causalAttention(const ComputeContext& context, const AttentionShape& shape, const float* q, std::int64_t ldq,
    std::int64_t tokens, const KVCache& cache, std::int64_t layer, float* out, std::int64_t ldo)
{
    checkShape(shape);
    if (tokens <= 0)
        return;
    const std::int64_t past = cache.length(layer) - tokens;
    if (past < 0 || cache.rowStride() != shape.kvHeads * shape.headDim)
        throw RuntimeError("An attention call was given a cache that doesn\u2019t hold its tokens.");
    if (cache.element() == KVCache::Element::BFloat16) {
        attendCausal(context, shape, q, ldq, tokens, static_cast<const std::uint16_t*>(cache.keys(layer)),
            static_cast<const std::uint16_t*>(cache.values(layer)), cache.rowStride(), past, out, ldo);
    } else {
        attendCausal(context, shape, q, ldq, tokens, static_cast<const float*>(cache.keys(layer)),
            static_cast<const float*>(cache.values(layer)), cache.rowStride(), past, out, ldo);
    }
}

void segmentAttention(const ComputeContext& context, const AttentionShape& shape, const float* q, const float* k,
    const float* v, std::int64_t ld, std::span<const std::int64_t> bounds, float* out, std::int64_t ldo)
{
    checkShape(shape);
    if (shape.queryHeads != shape.kvHeads)
        throw RuntimeError("Segment attention needs as many key-value heads as query heads.");
    for (std::size_t s = 0; s + 1 < bounds.size(); ++s) {
        const std::int64_t begin = bounds[s];
        const std::int64_t count = bounds[s + 1] - begin;
        if (count <= 0)
            continue;
        const fused::Job job {.q = q + begin * ld,
            .ldq = ld,
            .group = 1,
            .dim = shape.headDim,
            .keyCount = count,
            .scale = shape.scale,
            .causal = false,
            .out = out + begin * ldo,
            .ldo = ldo,
            .keyBlock = fused::kSegmentKeyBlock,
            .taskRows = fused::kSegmentTaskRows};
        fused::attend(context, job, count, k + begin * ld, v + begin * ld, ld, shape.kvHeads);
    }
}

void causalAttentionReference(const AttentionShape& shape, const float* q, std::int64_t ldq, std::int64_t tokens,
    const float* keys, const float* values, std::int64_t ldkv, std::int64_t past, float* out, std::int64_t ldo)
{
    checkShape(shape);
    const std::int64_t group = shape.queryHeads / shape.kvHeads;
    std::vector<float> scores(std::size_t(past + tokens));
    for (std::int64_t t = 0; t < tokens; ++t) {
        for (std::int64_t h = 0; h < shape.queryHeads; ++h) {
            const std::int64_t kvOffset = (h / group) * shape.headDim;
            attendOne(shape, q + t * ldq + h * shape.headDim, keys + kvOffset, values + kvOffset, ldkv, past + t + 1,
                scores.data(), out + t * ldo + h * shape.headDim);
        }
    }
}

void segmentAttentionReference(const AttentionShape& shape, const float* q, const float* k, const float* v,
    std::int64_t ld, std::span<const std::int64_t> bounds, float* out, std::int64_t ldo)
{
    checkShape(shape);
    for (std::size_t s = 0; s + 1 < bounds.size(); ++s) {
        const std::int64_t begin = bounds[s];
        const std::int64_t count = bounds[s + 1] - begin;
        std::vector<float> scores(std::size_t(std::max<std::int64_t>(count, 1)));
        for (std::int64_t t = 0; t < count; ++t) {
            for (std::int64_t h = 0; h < shape.queryHeads; ++h) {
                attendOne(shape, q + (begin + t) * ld + h * shape.headDim, k + begin * ld + h * shape.headDim,
                    v + begin * ld + h * shape.headDim, ld, count, scores.data(),
                    out + (begin + t) * ldo + h * shape.headDim);
            }
        }
    }
}

} // namespace vr
