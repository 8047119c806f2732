// Vector kernels: dot products and squared Euclidean distances of contiguous
// runs of floats, with AVX2/FMA where the processor offers both and a scalar
// fallback elsewhere.
//
// The order of every addition is part of the result: for one path the result
// is bit-for-bit reproducible; the AVX2/FMA path and the fallback may differ in
// their last bits. Callers go through `dot` and `squared_euclidean`, which pick
// the path on each call.
#pragma once

#include <cstddef>
#include <span>

namespace qm {

// True when the processor and the operating system support both AVX2 and FMA.
// Detected on the first call, then read from a process-wide cache.
bool cpu_has_avx2() noexcept;
bool cpu_has_fma() noexcept;
// True when the processor and the operating system support AVX-512F (the
// opmask and full 512-bit register state). Only unfused code uses it: its
// results equal those of narrower vectors.
bool cpu_has_avx512f() noexcept;

// The vector instruction sets of the unfused code compiled for several widths
// (the blocked matrix products, the Householder reflections, the element-wise
// loops). Every width gives the same values.
enum class VectorIsa { Baseline, Avx2, Avx512 };

// The widest of them the processor and operating system support, lowered to
// the cap of cap_vector_isa.
VectorIsa vector_isa() noexcept;

// Caps vector_isa() for the whole process and returns the cap before; for the
// native tests, which run each narrower path on a processor offering a wider
// one. Nothing else calls it.
VectorIsa cap_vector_isa(VectorIsa cap) noexcept;

// The kernels. Exactly the first a.size() elements of each slice are read; `b`
// must hold at least that many (a shorter `b` is read over the common length,
// as the fallback does, never beyond its end). Call them only where AVX2 and
// FMA are usable.
double simd_dot_avx2_fma_f64(std::span<const double> a, std::span<const double> b) noexcept;
float simd_dot_avx2_fma_f32(std::span<const float> a, std::span<const float> b) noexcept;
double simd_squared_euclidean_avx2_fma(std::span<const double> a, std::span<const double> b) noexcept;
float simd_squared_euclidean_avx2_fma_f32(std::span<const float> a, std::span<const float> b) noexcept;

namespace detail {

// The scalar fallback over the common length: starts at -0.0, adds each
// rounded product (or square) in index order, never fused.
template <class T>
T fallback_dot(std::span<const T> a, std::span<const T> b) noexcept {
    const std::size_t m = a.size() < b.size() ? a.size() : b.size();
    T s = T(-0.0);
    for (std::size_t i = 0; i < m; ++i) {
        const T p = a[i] * b[i];
        s = s + p;
    }
    return s;
}

template <class T>
T fallback_squared_euclidean(std::span<const T> a, std::span<const T> b) noexcept {
    const std::size_t m = a.size() < b.size() ? a.size() : b.size();
    T s = T(-0.0);
    for (std::size_t i = 0; i < m; ++i) {
        const T d = a[i] - b[i];
        const T sq = d * d;
        s = s + sq;
    }
    return s;
}

// Whether the kernels may run. A build for testing the fallback defines
// QM_FORCE_SCALAR_FALLBACK so that dispatch always answers no.
inline bool use_kernels() noexcept {
#ifdef QM_FORCE_SCALAR_FALLBACK
    return false;
#else
    return cpu_has_avx2() && cpu_has_fma();
#endif
}

}  // namespace detail

// The dispatch rule, applied on every call: the kernel of the element type
// when AVX2 and FMA are usable, else the scalar fallback.
template <class T>
T dot(std::span<const T> a, std::span<const T> b) noexcept {
    if (detail::use_kernels()) {
        if constexpr (sizeof(T) == sizeof(double))
            return simd_dot_avx2_fma_f64(a, b);
        else
            return simd_dot_avx2_fma_f32(a, b);
    }
    return detail::fallback_dot(a, b);
}

template <class T>
T squared_euclidean(std::span<const T> a, std::span<const T> b) noexcept {
    if (detail::use_kernels()) {
        if constexpr (sizeof(T) == sizeof(double))
            return simd_squared_euclidean_avx2_fma(a, b);
        else
            return simd_squared_euclidean_avx2_fma_f32(a, b);
    }
    return detail::fallback_squared_euclidean(a, b);
}

}  // namespace qm
