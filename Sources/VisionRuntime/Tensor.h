#pragma once

#include "DType.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vr {

// A tensor inside a memory-mapped model file: read-only, possibly unaligned, valid while the
// file that holds it stays open. The loader has checked that the bytes lie inside the mapping
// and that byteSize == elementCount() * dtypeSize(dtype).
struct TensorView
{
    std::string name;
    DType dtype = DType::F32;
    std::vector<std::int64_t> shape;
    const std::byte* data = nullptr;
    std::size_t byteSize = 0;

    std::int64_t elementCount() const
    {
        std::int64_t count = 1;
        for (std::int64_t extent : shape)
            count *= extent;
        return count;
    }
    std::size_t rank() const { return shape.size(); }
};

// Copies a BF16, F16 or F32 tensor as float (for norms, biases and other small tensors);
// throws RuntimeError for other types.
std::vector<float> toFloatVector(const TensorView& tensor);

} // namespace vr
