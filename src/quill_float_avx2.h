// The AVX2/FMA pieces of the vector kernels: the lane operations of each
// element type, the horizontal sums and the squared-distance tiles. They are
// inline so that the loops calling them (the kernels in quill_float.cpp, the
// leaf scans in spatial/leaf_distances.cpp) compile them in and unroll them for
// row lengths known at compile time; the single-pair kernels are the one-row
// case of the same tiles, so a distance comes out with the same bits whichever
// of them computed it.
//
// A function calling them is marked QM_AVX2_FMA and may run only where
// detail::use_kernels() says yes. x86-64 only.
#pragma once

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>

#include "quill_float.h"

#define QM_AVX2_FMA __attribute__((target("avx2,fma")))

namespace qm::avx2 {

// The operations on one 256-bit vector of T.
template <class T>
struct Lanes;

template <>
struct Lanes<double> {
    using V = __m256d;
    static constexpr std::size_t width = 4;
    QM_AVX2_FMA static V zero() noexcept { return _mm256_setzero_pd(); }
    QM_AVX2_FMA static V load(const double* p) noexcept { return _mm256_loadu_pd(p); }
    QM_AVX2_FMA static V sub(V a, V b) noexcept { return _mm256_sub_pd(a, b); }
    QM_AVX2_FMA static V add(V a, V b) noexcept { return _mm256_add_pd(a, b); }
    QM_AVX2_FMA static V fma(V a, V b, V c) noexcept { return _mm256_fmadd_pd(a, b, c); }

    // The horizontal sum: (l0 + l2) + (l1 + l3).
    QM_AVX2_FMA static double hsum(V v) noexcept {
        const __m128d pair = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
        return _mm_cvtsd_f64(pair) + _mm_cvtsd_f64(_mm_unpackhi_pd(pair, pair));
    }

    // out[i] = hsum(v[i]) for the four vectors at once: the same additions in
    // the same order, paired across the vectors.
    QM_AVX2_FMA static void hsum_each(const V* v, double* out) noexcept {
        // [l0 + l2, l1 + l3] of two vectors side by side, then the pair sums.
        const V m01 = _mm256_add_pd(_mm256_permute2f128_pd(v[0], v[1], 0x20), _mm256_permute2f128_pd(v[0], v[1], 0x31));
        const V m23 = _mm256_add_pd(_mm256_permute2f128_pd(v[2], v[3], 0x20), _mm256_permute2f128_pd(v[2], v[3], 0x31));
        const V s = _mm256_hadd_pd(m01, m23);  // v0, v2, v1, v3
        _mm256_storeu_pd(out, _mm256_permute4x64_pd(s, _MM_SHUFFLE(3, 1, 2, 0)));
    }

    // Bit l set when d[l] < t (an ordered comparison: NaN never is).
    QM_AVX2_FMA static unsigned below(const double* d, double t) noexcept {
        return unsigned(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(d), _mm256_set1_pd(t), _CMP_LT_OQ)));
    }
};

template <>
struct Lanes<float> {
    using V = __m256;
    static constexpr std::size_t width = 8;
    QM_AVX2_FMA static V zero() noexcept { return _mm256_setzero_ps(); }
    QM_AVX2_FMA static V load(const float* p) noexcept { return _mm256_loadu_ps(p); }
    QM_AVX2_FMA static V sub(V a, V b) noexcept { return _mm256_sub_ps(a, b); }
    QM_AVX2_FMA static V add(V a, V b) noexcept { return _mm256_add_ps(a, b); }
    QM_AVX2_FMA static V fma(V a, V b, V c) noexcept { return _mm256_fmadd_ps(a, b, c); }

    // The horizontal sum: ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7)).
    QM_AVX2_FMA static float hsum(V v) noexcept {
        const __m128 m = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        const __m128 pairs = _mm_add_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1)));  // m0+m1, _, m2+m3, _
        return _mm_cvtss_f32(pairs) + _mm_cvtss_f32(_mm_movehl_ps(pairs, pairs));
    }

    // out[i] = hsum(v[i]) for the eight vectors at once, as for double.
    QM_AVX2_FMA static void hsum_each(const V* v, float* out) noexcept {
        // m = [l0 + l4, l1 + l5, l2 + l6, l3 + l7] of two vectors side by side,
        // then (m0 + m1) and (m2 + m3), then their sum.
        V m[4];
        for (int i = 0; i < 4; ++i)
            m[i] = _mm256_add_ps(_mm256_permute2f128_ps(v[2 * i], v[2 * i + 1], 0x20),
                                 _mm256_permute2f128_ps(v[2 * i], v[2 * i + 1], 0x31));
        const V s = _mm256_hadd_ps(_mm256_hadd_ps(m[0], m[1]), _mm256_hadd_ps(m[2], m[3]));  // v0 v2 v4 v6 v1 v3 v5 v7
        _mm256_storeu_ps(out, _mm256_permutevar8x32_ps(s, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
    }

    QM_AVX2_FMA static unsigned below(const float* d, float t) noexcept {
        return unsigned(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(d), _mm256_set1_ps(t), _CMP_LT_OQ)));
    }
};

// One fused step of a kernel over a vector of each operand.
template <class T>
QM_AVX2_FMA inline typename Lanes<T>::V step(detail::Product, typename Lanes<T>::V x, typename Lanes<T>::V y,
                                             typename Lanes<T>::V acc) noexcept {
    return Lanes<T>::fma(x, y, acc);
}
template <class T>
QM_AVX2_FMA inline typename Lanes<T>::V step(detail::SquaredDifference, typename Lanes<T>::V x,
                                             typename Lanes<T>::V y, typename Lanes<T>::V acc) noexcept {
    const typename Lanes<T>::V d = Lanes<T>::sub(x, y);
    return Lanes<T>::fma(d, d, acc);
}

// From this many elements on, a squared distance keeps four accumulators: their
// independent chains of fused steps outrun the one chain of short rows.
template <class T>
inline constexpr std::size_t kFourAccumulatorsFrom = 8 * Lanes<T>::width;

// The tiles compute R sums of terms at once, q against each of p[0 .. R), and
// load each vector of q once for all of them. N is the row length when it is
// known at compile time (0: `n`), so that the loops unroll completely.

// One accumulator over blocks of one vector, the horizontal sum, then the
// scalar tail: out[b] = the sum of Term(q[i], p[b][i]).
template <class Term, class T, std::size_t R, std::size_t N>
QM_AVX2_FMA inline void tile_one_accumulator(const T* q, const T* const* p, std::size_t n, T* out) noexcept {
    using K = Lanes<T>;
    using V = typename K::V;
    constexpr std::size_t L = K::width;
    if constexpr (N != 0) n = N;
    const std::size_t blocks = n / L;
    V acc[R];
    for (std::size_t b = 0; b < R; ++b) acc[b] = K::zero();
    for (std::size_t k = 0; k < blocks; ++k) {
        const V qv = K::load(q + L * k);
        for (std::size_t b = 0; b < R; ++b) acc[b] = step<T>(Term{}, qv, K::load(p[b] + L * k), acc[b]);
    }
    for (std::size_t b = 0; b < R; ++b) out[b] = detail::add_terms<Term>(q, p[b], blocks * L, n, K::hsum(acc[b]));
}

// Which operand of the passes one tile shares between its R pairs; the
// difference is query minus row either way.
enum class Shared { Query, Row };

// Squared distances over passes of four vectors, four accumulators per pair,
// combined lane by lane as (a0 + a1) + (a2 + a3) into sum[b], before the
// horizontal sum. With Shared::Query the pairs are (one, many[b]); with
// Shared::Row they are (many[b], one).
template <class T, std::size_t R, std::size_t N, Shared S>
QM_AVX2_FMA inline void pass_sums(const T* one, const T* const* many, std::size_t n,
                                  typename Lanes<T>::V* sum) noexcept {
    using K = Lanes<T>;
    using V = typename K::V;
    constexpr std::size_t L = K::width;
    if constexpr (N != 0) n = N;
    const std::size_t passes = n / (4 * L);
    V acc[R][4];
    for (std::size_t b = 0; b < R; ++b)
        for (std::size_t j = 0; j < 4; ++j) acc[b][j] = K::zero();
    for (std::size_t r = 0; r < passes; ++r)
        for (std::size_t j = 0; j < 4; ++j) {
            const std::size_t at = 4 * L * r + L * j;
            const V shared = K::load(one + at);
            for (std::size_t b = 0; b < R; ++b) {
                const V other = K::load(many[b] + at);
                const V d = S == Shared::Query ? K::sub(shared, other) : K::sub(other, shared);
                acc[b][j] = K::fma(d, d, acc[b][j]);
            }
        }
    for (std::size_t b = 0; b < R; ++b) sum[b] = K::add(K::add(acc[b][0], acc[b][1]), K::add(acc[b][2], acc[b][3]));
}

// Where the scalar tail of the four-accumulator passes starts.
template <class T>
constexpr std::size_t passes_end(std::size_t n) noexcept {
    return n / (4 * Lanes<T>::width) * (4 * Lanes<T>::width);
}

// Four accumulators: the passes, the horizontal sum, then the scalar tail.
template <class T, std::size_t R, std::size_t N>
QM_AVX2_FMA inline void tile_four_accumulators(const T* q, const T* const* p, std::size_t n, T* out) noexcept {
    if constexpr (N != 0) n = N;
    typename Lanes<T>::V sum[R];
    pass_sums<T, R, N, Shared::Query>(q, p, n, sum);
    for (std::size_t b = 0; b < R; ++b)
        out[b] = detail::add_terms<detail::SquaredDifference>(q, p[b], passes_end<T>(n), n, Lanes<T>::hsum(sum[b]));
}

// The squared distance of the first n elements of a and b.
template <class T>
QM_AVX2_FMA inline T squared_distance(const T* a, const T* b, std::size_t n) noexcept {
    T out;
    if (n < kFourAccumulatorsFrom<T>) tile_one_accumulator<detail::SquaredDifference, T, 1, 0>(a, &b, n, &out);
    else tile_four_accumulators<T, 1, 0>(a, &b, n, &out);
    return out;
}

// The dot product of the first n elements of a and b: one accumulator at every length.
template <class T>
QM_AVX2_FMA inline T dot(const T* a, const T* b, std::size_t n) noexcept {
    T out;
    tile_one_accumulator<detail::Product, T, 1, 0>(a, &b, n, &out);
    return out;
}

}  // namespace qm::avx2

#endif
