#include "quill_float.h"

#include <algorithm>
#include <atomic>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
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
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
    const bool osxsave = (ecx & bit_OSXSAVE) != 0;
    const bool fma = (ecx & bit_FMA) != 0;
    const bool avx = (ecx & bit_AVX) != 0;
    if (!osxsave || !avx) return f;
    unsigned xcr0_lo = 0, xcr0_hi = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    if ((xcr0_lo & 0x6u) != 0x6u) return f;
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
std::atomic<VectorIsa> isa_cap{VectorIsa::Avx512};
}  // namespace

VectorIsa vector_isa() noexcept {
    const VectorIsa cap = isa_cap.load(std::memory_order_relaxed);
    const VectorIsa have = cpu_has_avx512f() ? VectorIsa::Avx512 : cpu_has_avx2() ? VectorIsa::Avx2 : VectorIsa::Baseline;
    return std::min(have, cap);
}

VectorIsa cap_vector_isa(VectorIsa cap) noexcept { return isa_cap.exchange(cap, std::memory_order_relaxed); }

#if defined(__x86_64__)

#define QM_AVX2_FMA __attribute__((target("avx2,fma")))

namespace {

// The length a kernel reads: a's, or b's when b is (against the contract) shorter.
template <class T>
inline std::size_t common_length(std::span<const T> a, std::span<const T> b) noexcept {
    return a.size() < b.size() ? a.size() : b.size();
}

// s = (acc[0] + acc[2]) + (acc[1] + acc[3])
QM_AVX2_FMA inline double hsum4(__m256d acc) noexcept {
    alignas(32) double l[4];
    _mm256_store_pd(l, acc);
    const double a = l[0] + l[2];
    const double b = l[1] + l[3];
    return a + b;
}

// s = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]))
QM_AVX2_FMA inline float hsum8(__m256 acc) noexcept {
    alignas(32) float l[8];
    _mm256_store_ps(l, acc);
    const float a = (l[0] + l[4]) + (l[1] + l[5]);
    const float b = (l[2] + l[6]) + (l[3] + l[7]);
    return a + b;
}

}  // namespace

QM_AVX2_FMA double simd_dot_avx2_fma_f64(std::span<const double> a, std::span<const double> b) noexcept {
    const std::size_t n = common_length(a, b);
    const double* pa = a.data();
    const double* pb = b.data();
    __m256d acc = _mm256_setzero_pd();
    const std::size_t blocks = n / 4;
    for (std::size_t k = 0; k < blocks; ++k)
        acc = _mm256_fmadd_pd(_mm256_loadu_pd(pa + 4 * k), _mm256_loadu_pd(pb + 4 * k), acc);
    double s = hsum4(acc);
    for (std::size_t i = blocks * 4; i < n; ++i) {
        const double p = pa[i] * pb[i];
        s = s + p;
    }
    return s;
}

QM_AVX2_FMA float simd_dot_avx2_fma_f32(std::span<const float> a, std::span<const float> b) noexcept {
    const std::size_t n = common_length(a, b);
    const float* pa = a.data();
    const float* pb = b.data();
    __m256 acc = _mm256_setzero_ps();
    const std::size_t blocks = n / 8;
    for (std::size_t k = 0; k < blocks; ++k)
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(pa + 8 * k), _mm256_loadu_ps(pb + 8 * k), acc);
    float s = hsum8(acc);
    for (std::size_t i = blocks * 8; i < n; ++i) {
        const float p = pa[i] * pb[i];
        s = s + p;
    }
    return s;
}

QM_AVX2_FMA double simd_squared_euclidean_avx2_fma(std::span<const double> a, std::span<const double> b) noexcept {
    const std::size_t n = common_length(a, b);
    const double* pa = a.data();
    const double* pb = b.data();
    std::size_t tail_start;
    double s;
    if (n < 32) {
        __m256d acc = _mm256_setzero_pd();
        const std::size_t blocks = n / 4;
        for (std::size_t k = 0; k < blocks; ++k) {
            const __m256d d = _mm256_sub_pd(_mm256_loadu_pd(pa + 4 * k), _mm256_loadu_pd(pb + 4 * k));
            acc = _mm256_fmadd_pd(d, d, acc);
        }
        s = hsum4(acc);
        tail_start = blocks * 4;
    } else {
        __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd();
        __m256d a2 = _mm256_setzero_pd(), a3 = _mm256_setzero_pd();
        const std::size_t passes = n / 16;
        for (std::size_t r = 0; r < passes; ++r) {
            const double* x = pa + 16 * r;
            const double* y = pb + 16 * r;
            const __m256d d0 = _mm256_sub_pd(_mm256_loadu_pd(x), _mm256_loadu_pd(y));
            const __m256d d1 = _mm256_sub_pd(_mm256_loadu_pd(x + 4), _mm256_loadu_pd(y + 4));
            const __m256d d2 = _mm256_sub_pd(_mm256_loadu_pd(x + 8), _mm256_loadu_pd(y + 8));
            const __m256d d3 = _mm256_sub_pd(_mm256_loadu_pd(x + 12), _mm256_loadu_pd(y + 12));
            a0 = _mm256_fmadd_pd(d0, d0, a0);
            a1 = _mm256_fmadd_pd(d1, d1, a1);
            a2 = _mm256_fmadd_pd(d2, d2, a2);
            a3 = _mm256_fmadd_pd(d3, d3, a3);
        }
        s = hsum4(_mm256_add_pd(_mm256_add_pd(a0, a1), _mm256_add_pd(a2, a3)));
        tail_start = passes * 16;
    }
    for (std::size_t i = tail_start; i < n; ++i) {
        const double d = pa[i] - pb[i];
        const double sq = d * d;
        s = s + sq;
    }
    return s;
}

QM_AVX2_FMA float simd_squared_euclidean_avx2_fma_f32(std::span<const float> a, std::span<const float> b) noexcept {
    const std::size_t n = common_length(a, b);
    const float* pa = a.data();
    const float* pb = b.data();
    std::size_t tail_start;
    float s;
    if (n < 64) {
        __m256 acc = _mm256_setzero_ps();
        const std::size_t blocks = n / 8;
        for (std::size_t k = 0; k < blocks; ++k) {
            const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(pa + 8 * k), _mm256_loadu_ps(pb + 8 * k));
            acc = _mm256_fmadd_ps(d, d, acc);
        }
        s = hsum8(acc);
        tail_start = blocks * 8;
    } else {
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
        __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
        const std::size_t passes = n / 32;
        for (std::size_t r = 0; r < passes; ++r) {
            const float* x = pa + 32 * r;
            const float* y = pb + 32 * r;
            const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(x), _mm256_loadu_ps(y));
            const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(x + 8), _mm256_loadu_ps(y + 8));
            const __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(x + 16), _mm256_loadu_ps(y + 16));
            const __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(x + 24), _mm256_loadu_ps(y + 24));
            a0 = _mm256_fmadd_ps(d0, d0, a0);
            a1 = _mm256_fmadd_ps(d1, d1, a1);
            a2 = _mm256_fmadd_ps(d2, d2, a2);
            a3 = _mm256_fmadd_ps(d3, d3, a3);
        }
        s = hsum8(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
        tail_start = passes * 32;
    }
    for (std::size_t i = tail_start; i < n; ++i) {
        const float d = pa[i] - pb[i];
        const float sq = d * d;
        s = s + sq;
    }
    return s;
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
