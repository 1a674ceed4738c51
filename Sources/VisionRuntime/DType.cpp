/*
 * Describes the tensor element types and reads them as float. kDTypes is indexed by the enum's
 * value, so its rows must stay in the enum's order; dtypeSize and dtypeName index it without a
 * range check. f16ToFloat decodes half precision bit by bit, and loadAsFloat and loadAsFloats
 * dispatch on the type to the converters in DType.h.
 */
#include "DType.h"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace vr {

namespace {

struct DTypeInfo
{
    DType type;
    std::string_view name;
    std::size_t size;
};

constexpr std::array<DTypeInfo, 13> kDTypes {{
    {DType::Bool, "BOOL", 1},
    {DType::U8, "U8", 1},
    {DType::I8, "I8", 1},
    {DType::U16, "U16", 2},
    {DType::I16, "I16", 2},
    {DType::F16, "F16", 2},
    {DType::BF16, "BF16", 2},
    {DType::U32, "U32", 4},
    {DType::I32, "I32", 4},
    {DType::F32, "F32", 4},
    {DType::U64, "U64", 8},
    {DType::I64, "I64", 8},
    {DType::F64, "F64", 8},
}};

} // namespace

std::size_t dtypeSize(DType type)
{
    return kDTypes[std::size_t(type)].size;
}

std::string_view dtypeName(DType type)
{
    return kDTypes[std::size_t(type)].name;
}

std::optional<DType> parseDType(std::string_view name)
{
    for (const DTypeInfo& info : kDTypes) {
        // Exact, case-sensitive match against the header names; anything else is none.
        if (info.name == name)
            return info.type;
    }
    return std::nullopt;
}

float f16ToFloat(std::uint16_t bits)
{
    const std::uint32_t sign = std::uint32_t(bits & 0x8000u) << 16;
    const std::uint32_t exponent = (bits >> 10) & 0x1fu;
    const std::uint32_t mantissa = bits & 0x3ffu;
    float magnitude;
    if (exponent == 0)
        magnitude = std::ldexp(float(mantissa), -24); // zero and subnormals
    else if (exponent == 31)
        magnitude = mantissa ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    else
        magnitude = std::ldexp(float(mantissa | 0x400u), int(exponent) - 25);
    std::uint32_t out;
    std::memcpy(&out, &magnitude, sizeof out);
    out |= sign;
    float value;
    std::memcpy(&value, &out, sizeof value);
    return value;
}

float loadAsFloat(DType type, const void* base, std::int64_t index)
{
    switch (type) {
    case DType::BF16:
        return bf16ToFloat(loadUnaligned<std::uint16_t>(base, index));
    case DType::F16:
        return f16ToFloat(loadUnaligned<std::uint16_t>(base, index));
    case DType::F32:
        return loadUnaligned<float>(base, index);
    default:
        // Types other than BF16, F16 and F32 read as NaN.
        return std::numeric_limits<float>::quiet_NaN();
    }
}

void loadAsFloats(DType type, const void* base, std::int64_t first, std::int64_t count, float* out)
{
    switch (type) {
    case DType::BF16:
        for (std::int64_t i = 0; i < count; ++i)
            out[i] = bf16ToFloat(loadUnaligned<std::uint16_t>(base, first + i));
        break;
    case DType::F32:
        for (std::int64_t i = 0; i < count; ++i)
            out[i] = loadUnaligned<float>(base, first + i);
        break;
    // F16 and unsupported types fall back to the per-element dispatch.
    default:
        for (std::int64_t i = 0; i < count; ++i)
            out[i] = loadAsFloat(type, base, first + i);
        break;
    }
}

} // namespace vr
