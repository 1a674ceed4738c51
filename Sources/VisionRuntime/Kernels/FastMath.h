#pragma once

#include <cstdint>
#include <cstring>

namespace vr {

// Element-wise loops are written in blocks of a fixed 16 elements or in GCC vectors, which the
// compiler turns into vector code for each processor level these clones name; the processor picks
// one clone at load time (CPUID), so one binary runs everywhere. The sanitizers run before the
// clones are resolved, so their builds use the baseline code.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define VR_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define VR_VECTOR_CLONES
#endif

// e^(x − n · ln 2) for x and its rounded multiple n of ln 2: the reduction in two parts and the
// polynomial of fastExp, for a float or a vector of them (GCC's vector extension; by reference,
// since a vector passed or returned by value would depend on the clone's calling convention).
template<typename T> [[gnu::always_inline]] inline void expOfReduction(const T& x, const T& n, T& p)
{
    const T r = (x - n * 0.693359375f) + n * 2.12194440e-4f;
    p = r * 1.9875691500e-4f + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
}

// e^x to about 2 ulp (Cephes' single-precision polynomial after reduction by ln 2), branch-free
// so that it vectorises; 0 below −87, e^88 above 88.
inline float fastExp(float x)
{
    const float clamped = x > 88.0f ? 88.0f : x < -87.0f ? -87.0f : x;
    // Round to nearest by the 1.5 · 2^23 trick (exact in round-to-nearest mode).
    const float n = (clamped * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
    float p;
    expOfReduction(clamped, n, p);
    const std::int32_t bits = (std::int32_t(n) + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, 4);
    return x < -87.0f ? 0.0f : p * scale;
}

// fastExp on every lane of a GCC float vector, with the same arithmetic: GCC does not vectorise the
// scalar form's loops (its clamps and its conversion to an integer). Ints: the vector of as many
// 32-bit integers. By reference, as expOfReduction.
template<typename Vector, typename Ints> [[gnu::always_inline]] inline void fastExpLanes(const Vector& x, Vector& e)
{
    const Vector high = Vector {} + 88.0f, low = Vector {} + -87.0f, rounding = Vector {} + 12582912.0f;
    const Vector clamped = x > high ? high : x < low ? low : x;
    const Vector n = (clamped * 1.44269504088896341f + rounding) - rounding;
    Vector p;
    expOfReduction(clamped, n, p);
    const Ints bits = (__builtin_convertvector(n, Ints) + 127) << 23;
    Vector scale;
    std::memcpy(&scale, &bits, sizeof scale);
    e = x < low ? Vector {} : p * scale;
}

} // namespace vr
