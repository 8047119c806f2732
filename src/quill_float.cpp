/*
 * Finds out once per process, through CPUID and XGETBV, which of AVX2, FMA and AVX-512F both the
 * processor and the operating system support, and answers the cpu_has_* queries from that cached
 * record. vector_isa combines the widest supported set with a process-wide cap held in an atomic,
 * so the cap can be lowered while running. The AVX2/FMA kernels defined here run the inline tile
 * code of quill_float_avx2.h over the common length of the two slices. On other targets the same
 * symbols run the scalar fallback instead.
 */
#include "quill_float.h"
#include "quill_float_avx2.h"

#include <algorithm>
#include <atomic>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace qm {

namespace {

struct CpuFeatures {
    bool avx2 = false;
    bool fma = false;
    bool avx512f = false;
};

#if defined(__x86_64__)
// AVX2 and FMA need the processor's support and the operating system's saving
// of the 256-bit register state (OSXSAVE, then XCR0 bits 1 and 2).
CpuFeatures detect() noexcept {
    CpuFeatures f;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // When leaf 1 is unavailable, every feature stays false.
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
    const bool osxsave = (ecx & bit_OSXSAVE) != 0;
    const bool fma = (ecx & bit_FMA) != 0;
    const bool avx = (ecx & bit_AVX) != 0;
    if (!osxsave || !avx) return f;
    unsigned xcr0_lo = 0, xcr0_hi = 0;
    // XGETBV with ecx 0 reads XCR0. It is reached only after OSXSAVE has been seen set, because
    // the instruction needs it.
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    if ((xcr0_lo & 0x6u) != 0x6u) return f;
    // AVX2 and AVX-512F are reported by leaf 7, subleaf 0. A processor whose highest leaf is below
    // 7 reports neither of them, and FMA stays false too, since it is only stored below.
    if (__get_cpuid_max(0, nullptr) < 7) return f;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    f.avx2 = (ebx & bit_AVX2) != 0;
    f.fma = fma;
    // AVX-512 also needs the opmask and upper register state saved (XCR0 bits 5-7).
    f.avx512f = (ebx & bit_AVX512F) != 0 && (xcr0_lo & 0xE0u) == 0xE0u;
    return f;
}
#else
CpuFeatures detect() noexcept { return {}; }
#endif

// Filled by whichever caller asks first; concurrent first callers store the
// same answer.
const CpuFeatures& features() noexcept {
    static const CpuFeatures f = detect();
    return f;
}

}  // namespace

bool cpu_has_avx2() noexcept { return features().avx2; }
bool cpu_has_fma() noexcept { return features().fma; }
bool cpu_has_avx512f() noexcept { return features().avx512f; }

namespace {
// The cap starts at the widest set, so until cap_vector_isa is called it lowers nothing.
std::atomic<VectorIsa> isa_cap{VectorIsa::Avx512};
}  // namespace

VectorIsa vector_isa() noexcept {
    const VectorIsa cap = isa_cap.load(std::memory_order_relaxed);
    // The enum order Baseline < Avx2 < Avx512 lets std::min pick the narrower set. An AVX2-only
    // processor with the cap left at Avx512 gets Avx2, and a cap of Baseline gives Baseline
    // everywhere.
    const VectorIsa have = cpu_has_avx512f() ? VectorIsa::Avx512 : cpu_has_avx2() ? VectorIsa::Avx2 : VectorIsa::Baseline;
    return std::min(have, cap);
}

// Returns the cap it replaces, so the caller can put it back afterwards.
VectorIsa cap_vector_isa(VectorIsa cap) noexcept { return isa_cap.exchange(cap, std::memory_order_relaxed); }

#if defined(__x86_64__)

QM_AVX2_FMA double simd_dot_avx2_fma_f64(std::span<const double> a, std::span<const double> b) noexcept {
    // Both slices are read only up to the shorter length, as the fallback reads them.
    return avx2::dot(a.data(), b.data(), detail::common_length(a, b));
}
QM_AVX2_FMA float simd_dot_avx2_fma_f32(std::span<const float> a, std::span<const float> b) noexcept {
    return avx2::dot(a.data(), b.data(), detail::common_length(a, b));
}
QM_AVX2_FMA double simd_squared_euclidean_avx2_fma(std::span<const double> a, std::span<const double> b) noexcept {
    return avx2::squared_distance(a.data(), b.data(), detail::common_length(a, b));
}
QM_AVX2_FMA float simd_squared_euclidean_avx2_fma_f32(std::span<const float> a, std::span<const float> b) noexcept {
    return avx2::squared_distance(a.data(), b.data(), detail::common_length(a, b));
}

#else  // no x86-64: dispatch never selects the kernels; these keep the symbols defined.

double simd_dot_avx2_fma_f64(std::span<const double> a, std::span<const double> b) noexcept {
    return detail::fallback_dot(a, b);
}
float simd_dot_avx2_fma_f32(std::span<const float> a, std::span<const float> b) noexcept {
    return detail::fallback_dot(a, b);
}
double simd_squared_euclidean_avx2_fma(std::span<const double> a, std::span<const double> b) noexcept {
    return detail::fallback_squared_euclidean(a, b);
}
float simd_squared_euclidean_avx2_fma_f32(std::span<const float> a, std::span<const float> b) noexcept {
    return detail::fallback_squared_euclidean(a, b);
}

#endif

}  // namespace qm
