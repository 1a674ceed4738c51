#pragma once

#include "BufferCache.h"
#include "CpuFeatures.h"
#include "ThreadPool.h"

namespace vr {

// How activations meet weights in matrix products. Accumulation is float32 in both.
//   Exact: activations stay float32 (the reference numerics; use for fixture comparisons).
//   Fast: activations are rounded for the hardware's dot products: to 8-bit integers per weight
//         group (scale = max|x| / 127, the group's float sum kept for the bias term) against
//         quantized weights; to bfloat16 against dense weights (F32 and F16 weights too) where
//         the processor has BF16 dot products, and there the fused attention of prefill and the
//         vision tower rounds queries, keys, probabilities and values to bfloat16 as well.
//         Normalised squared error of a product is of order 1e-4, of attention 1e-5 (see the
//         runtime tests). Paths without such instructions compute exactly.
enum class Precision { Exact, Fast };

// What every kernel call needs: where to run, where to take scratch memory, which instructions.
struct ComputeContext
{
    ThreadPool* pool = nullptr; // required
    BufferCache* cache = nullptr; // null: the shared cache
    IsaLevel isa = bestIsaLevel(); // tests lower it to reach each variant; never above what the CPU has
    Precision precision = Precision::Fast;

    BufferCache& buffers() const { return cache ? *cache : sharedBufferCache(); }
};

} // namespace vr
