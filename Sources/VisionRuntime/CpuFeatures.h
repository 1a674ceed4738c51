#pragma once

#include <string_view>

namespace vr {

// What the processor and the operating system together allow: a feature counts only when CPUID
// reports it and XGETBV shows the OS saves the registers it needs.
struct CpuFeatures
{
    bool avx2 = false;
    bool fma = false;
    bool f16c = false;
    bool avx512f = false;
    bool avx512bw = false;
    bool avx512dq = false;
    bool avx512vl = false;
    bool avx512vnni = false;
    bool avx512bf16 = false;
    bool avxvnni = false; // VEX-encoded vpdpbusd on 256-bit vectors
};

const CpuFeatures& cpuFeatures();

// Kernel families. Avx2 needs AVX2, FMA and F16C; AvxVnni needs those and AVX-VNNI, and runs the
// AVX2 kernels with vpdpbusd in the integer tiles; Avx512 needs F, BW, DQ, VL and VNNI (BF16
// instructions are used by the dense kernels when present, checked separately).
enum class IsaLevel { Generic, Avx2, AvxVnni, Avx512 };

bool isaSupported(IsaLevel level);
IsaLevel bestIsaLevel();
std::string_view isaName(IsaLevel level);

} // namespace vr
