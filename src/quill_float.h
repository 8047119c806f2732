// Vector kernels: dot products and squared Euclidean distances of contiguous
// runs of floats, with AVX2/FMA where the processor offers both and a scalar
// fallback elsewhere.
//
// The order of every addition is part of the result: for one path the result
// is bit-for-bit reproducible; the AVX2/FMA path and the fallback may differ in
// their last bits. Callers go through `dot` and `squared_euclidean`, which pick
// the path on each call. The AVX2/FMA code is in quill_float_avx2.h, inline for
// the spatial leaf scans, which compute the same distances many rows at a time.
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

// What a kernel sums, term by term: a[i] * b[i], or (a[i] - b[i])^2, each term
// rounded on its own.
struct Product {
    template <class T>
    static T term(T a, T b) noexcept {
        return a * b;
    }
};
struct SquaredDifference {
    template <class T>
    static T term(T a, T b) noexcept {
        const T d = a - b;
        return d * d;
    }
};

// s plus the terms of elements [from, to), one rounded addition each, in index
// order, never fused: the scalar fallback from -0.0, and the kernels' tails.
template <class Term, class T>
T add_terms(const T* a, const T* b, std::size_t from, std::size_t to, T s) noexcept {
    for (std::size_t i = from; i < to; ++i) s = s + Term::term(a[i], b[i]);
    return s;
}

// The length the kernels and the fallback read: a's, or b's when b is
// (against the kernels' contract) shorter.
template <class T>
std::size_t common_length(std::span<const T> a, std::span<const T> b) noexcept {
    return a.size() < b.size() ? a.size() : b.size();
}

// The scalar fallback.
template <class T>
T fallback_dot(std::span<const T> a, std::span<const T> b) noexcept {
    return add_terms<Product>(a.data(), b.data(), 0, common_length(a, b), T(-0.0));
}

template <class T>
T fallback_squared_euclidean(std::span<const T> a, std::span<const T> b) noexcept {
    return add_terms<SquaredDifference>(a.data(), b.data(), 0, common_length(a, b), T(-0.0));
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
