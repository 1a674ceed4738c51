#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace vr {

// Element types of safetensors files, named as in their headers.
enum class DType : std::uint8_t { Bool, U8, I8, U16, I16, F16, BF16, U32, I32, F32, U64, I64, F64 };

std::size_t dtypeSize(DType type);
std::string_view dtypeName(DType type);
std::optional<DType> parseDType(std::string_view name);

// bfloat16 is the upper half of a float32: widening is exact.
inline float bf16ToFloat(std::uint16_t bits)
{
    const std::uint32_t wide = std::uint32_t(bits) << 16;
    float value;
    std::memcpy(&value, &wide, sizeof value);
    return value;
}

// Round to nearest even, as MLX and PyTorch do; NaN stays a (quiet) NaN.
inline std::uint16_t floatToBf16(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    if ((bits & 0x7fffffffu) > 0x7f800000u)
        return std::uint16_t((bits >> 16) | 0x40u);
    bits += 0x7fffu + ((bits >> 16) & 1u);
    return std::uint16_t(bits >> 16);
}

float f16ToFloat(std::uint16_t bits);

// Tensor data in MLX files is not aligned: every typed read goes through memcpy.
template<typename T> inline T loadUnaligned(const void* base, std::int64_t index)
{
    T value;
    std::memcpy(&value, static_cast<const unsigned char*>(base) + index * std::int64_t(sizeof(T)), sizeof value);
    return value;
}

// Reads element `index` of a BF16, F16 or F32 array as float.
float loadAsFloat(DType type, const void* base, std::int64_t index);
// Reads elements [first, first + count) of such an array into out, the type looked up once.
void loadAsFloats(DType type, const void* base, std::int64_t first, std::int64_t count, float* out);

} // namespace vr
