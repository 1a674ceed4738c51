/*
 * Detects once which SIMD extensions both the CPU and the OS support, and maps them to kernel
 * levels. detect reads CPUID leaf 1, then XCR0, then leaf 7 subleaves 0 and 1. It returns
 * all-false features at the first missing step. cpuFeatures caches the result in a static
 * initialised on first call. isaSupported and bestIsaLevel only read that cached result, and
 * bestIsaLevel tries the widest level first.
 */
#include "CpuFeatures.h"

#include <cpuid.h>
#include <cstdint>

namespace vr {

namespace {

std::uint64_t readXcr0()
{
    std::uint32_t low = 0, high = 0;
    // xgetbv is only valid once OSXSAVE has been checked.
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (std::uint64_t(high) << 32) | low;
}

CpuFeatures detect()
{
    CpuFeatures features;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return features;
    const bool osxsave = ecx & (1u << 27);
    const bool avx = ecx & (1u << 28);
    const bool fma = ecx & (1u << 12);
    const bool f16c = ecx & (1u << 29);
    // Without OSXSAVE, reading XCR0 is not allowed, so nothing beyond this point is tried.
    if (!osxsave || !avx)
        return features;
    const std::uint64_t xcr0 = readXcr0();
    const bool osYmm = (xcr0 & 0x6) == 0x6; // XMM and YMM state
    const bool osZmm = (xcr0 & 0xe6) == 0xe6; // plus opmask, ZMM0-15 upper halves, ZMM16-31
    if (!osYmm)
        return features;
    unsigned maxLeaf = __get_cpuid_max(0, nullptr);
    // Leaf 7 must exist before it is queried; otherwise AVX2 and everything later stay false even
    // though AVX was found.
    if (maxLeaf < 7)
        return features;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    features.avx2 = ebx & (1u << 5);
    features.fma = fma;
    features.f16c = f16c;
    // Leaf 7's EAX is its last subleaf; subleaf 1 holds AVX-VNNI and AVX512-BF16.
    unsigned eax1 = 0, ebx1 = 0, ecx1 = 0, edx1 = 0;
    if (eax >= 1)
        __cpuid_count(7, 1, eax1, ebx1, ecx1, edx1);
    // When subleaf 1 is not present, eax1 stays 0, so AVX-VNNI and AVX512-BF16 read false.
    features.avxvnni = eax1 & (1u << 4);
    // AVX-512 bits count only when the OS also saves the opmask and ZMM state.
    if (osZmm) {
        features.avx512f = ebx & (1u << 16);
        features.avx512dq = ebx & (1u << 17);
        features.avx512bw = ebx & (1u << 30);
        features.avx512vl = ebx & (1u << 31);
        features.avx512vnni = ecx & (1u << 11);
        features.avx512bf16 = eax1 & (1u << 5);
    }
    return features;
}

} // namespace

const CpuFeatures& cpuFeatures()
{
    static const CpuFeatures features = detect();
    return features;
}

bool isaSupported(IsaLevel level)
{
    const CpuFeatures& f = cpuFeatures();
    switch (level) {
    case IsaLevel::Generic:
        return true;
    case IsaLevel::Avx2:
        return f.avx2 && f.fma && f.f16c;
    case IsaLevel::AvxVnni:
        return f.avx2 && f.fma && f.f16c && f.avxvnni;
    case IsaLevel::Avx512:
        // avx512bf16 is not required for this level.
        return f.avx2 && f.fma && f.f16c && f.avx512f && f.avx512bw && f.avx512dq && f.avx512vl && f.avx512vnni;
    }
    return false;
}

IsaLevel bestIsaLevel()
{
    if (isaSupported(IsaLevel::Avx512))
        return IsaLevel::Avx512;
    if (isaSupported(IsaLevel::AvxVnni))
        return IsaLevel::AvxVnni;
    if (isaSupported(IsaLevel::Avx2))
        return IsaLevel::Avx2;
    return IsaLevel::Generic;
}

std::string_view isaName(IsaLevel level)
{
    switch (level) {
    case IsaLevel::Generic:
        return "generic";
    case IsaLevel::Avx2:
        return "avx2";
    case IsaLevel::AvxVnni:
        return "avx-vnni";
    case IsaLevel::Avx512:
        return "avx512";
    }
    return "unknown";
}

} // namespace vr
