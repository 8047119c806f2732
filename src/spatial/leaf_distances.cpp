#include "spatial/leaf_distances.h"

#include "quill_float.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qm::spatial {

namespace {

// Row i of a block stored one row after another.
template <class T>
struct Consecutive {
    const T* rows;
    std::size_t dim;
    const T* operator()(std::size_t i) const noexcept { return rows + i * dim; }
};

// Row i of a block named by row numbers.
template <class T>
struct Indexed {
    const T* base;
    const uint64_t* row_index;
    std::size_t dim;
    const T* operator()(std::size_t i) const noexcept { return base + row_index[i] * dim; }
};

// The fallback: the kernels' scalar loop, row by row.
template <class T, class Rows>
void scalar_block(const T* q, Rows row, std::size_t count, std::size_t dim, T* out) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        const T* p = row(i);
        T s = T(-0.0);
        for (std::size_t j = 0; j < dim; ++j) {
            const T d = q[j] - p[j];
            const T sq = d * d;
            s = s + sq;
        }
        out[i] = s;
    }
}

template <class T>
std::size_t scalar_first_below(const T* d, std::size_t j, std::size_t count, T t) noexcept {
    for (; j < count; ++j)
        if (d[j] < t) return j;
    return count;
}

#if defined(__x86_64__)

#define QM_AVX2_FMA __attribute__((target("avx2,fma")))

// (l0 + l2) + (l1 + l3): the kernel's horizontal sum of four doubles.
QM_AVX2_FMA inline double hsum(__m256d v) noexcept {
    const __m128d pair = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    return _mm_cvtsd_f64(pair) + _mm_cvtsd_f64(_mm_unpackhi_pd(pair, pair));
}

// ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7)): the kernel's sum of eight floats.
QM_AVX2_FMA inline float hsum(__m256 v) noexcept {
    const __m128 m = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 pairs = _mm_add_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1)));  // m0+m1, _, m2+m3, _
    return _mm_cvtss_f32(pairs) + _mm_cvtss_f32(_mm_movehl_ps(pairs, pairs));
}

// The vector operations of one element type.
struct F64 {
    using T = double;
    using V = __m256d;
    static constexpr std::size_t lanes = 4;
    QM_AVX2_FMA static V zero() noexcept { return _mm256_setzero_pd(); }
    QM_AVX2_FMA static V load(const T* p) noexcept { return _mm256_loadu_pd(p); }
    QM_AVX2_FMA static V sub(V a, V b) noexcept { return _mm256_sub_pd(a, b); }
    QM_AVX2_FMA static V add(V a, V b) noexcept { return _mm256_add_pd(a, b); }
    QM_AVX2_FMA static V fma(V a, V b, V c) noexcept { return _mm256_fmadd_pd(a, b, c); }
};

struct F32 {
    using T = float;
    using V = __m256;
    static constexpr std::size_t lanes = 8;
    QM_AVX2_FMA static V zero() noexcept { return _mm256_setzero_ps(); }
    QM_AVX2_FMA static V load(const T* p) noexcept { return _mm256_loadu_ps(p); }
    QM_AVX2_FMA static V sub(V a, V b) noexcept { return _mm256_sub_ps(a, b); }
    QM_AVX2_FMA static V add(V a, V b) noexcept { return _mm256_add_ps(a, b); }
    QM_AVX2_FMA static V fma(V a, V b, V c) noexcept { return _mm256_fmadd_ps(a, b, c); }
};

// The scalar tail of the kernel: each square rounded, then added.
template <class T>
QM_AVX2_FMA inline T tail(const T* q, const T* p, std::size_t from, std::size_t n, T s) noexcept {
    for (std::size_t i = from; i < n; ++i) {
        const T d = q[i] - p[i];
        const T sq = d * d;
        s = s + sq;
    }
    return s;
}

// The kernel for R rows at once, each vector of the query loaded once for all
// of them; N is the row length when it is known at compile time (0: `n`), so
// that the loops unroll completely. Below 8 vectors a distance has one
// accumulator over blocks of one vector; from 8 vectors on, four accumulators
// over passes of four vectors, summed as (a0 + a1) + (a2 + a3); then the
// horizontal sum and the scalar tail.
template <class K, std::size_t R, std::size_t N>
QM_AVX2_FMA inline void avx2_tile_short(const typename K::T* q, const typename K::T* const* p, std::size_t n,
                                        typename K::T* out) noexcept {
    using V = typename K::V;
    constexpr std::size_t L = K::lanes;
    if constexpr (N != 0) n = N;
    const std::size_t blocks = n / L;
    V acc[R];
    for (std::size_t b = 0; b < R; ++b) acc[b] = K::zero();
    for (std::size_t k = 0; k < blocks; ++k) {
        const V qv = K::load(q + L * k);
        for (std::size_t b = 0; b < R; ++b) {
            const V d = K::sub(qv, K::load(p[b] + L * k));
            acc[b] = K::fma(d, d, acc[b]);
        }
    }
    for (std::size_t b = 0; b < R; ++b) out[b] = tail(q, p[b], blocks * L, n, hsum(acc[b]));
}

template <class K, std::size_t R, std::size_t N>
QM_AVX2_FMA inline void avx2_tile_long(const typename K::T* q, const typename K::T* const* p, std::size_t n,
                                       typename K::T* out) noexcept {
    using V = typename K::V;
    constexpr std::size_t L = K::lanes;
    if constexpr (N != 0) n = N;
    const std::size_t passes = n / (4 * L);
    V acc[R][4];
    for (std::size_t b = 0; b < R; ++b)
        for (std::size_t j = 0; j < 4; ++j) acc[b][j] = K::zero();
    for (std::size_t r = 0; r < passes; ++r)
        for (std::size_t j = 0; j < 4; ++j) {
            const std::size_t at = 4 * L * r + L * j;
            const V qv = K::load(q + at);
            for (std::size_t b = 0; b < R; ++b) {
                const V d = K::sub(qv, K::load(p[b] + at));
                acc[b][j] = K::fma(d, d, acc[b][j]);
            }
        }
    for (std::size_t b = 0; b < R; ++b) {
        const V sum = K::add(K::add(acc[b][0], acc[b][1]), K::add(acc[b][2], acc[b][3]));
        out[b] = tail(q, p[b], passes * 4 * L, n, hsum(sum));
    }
}

// hsum of one vector per lane at once: out[i] = hsum(v[i]), the same additions
// in the same order, paired across the vectors.
QM_AVX2_FMA inline void hsum_lanes(const __m256d* v, double* out) noexcept {
    // [l0 + l2, l1 + l3] of two vectors side by side, then the pair sums.
    const __m256d m01 = _mm256_add_pd(_mm256_permute2f128_pd(v[0], v[1], 0x20), _mm256_permute2f128_pd(v[0], v[1], 0x31));
    const __m256d m23 = _mm256_add_pd(_mm256_permute2f128_pd(v[2], v[3], 0x20), _mm256_permute2f128_pd(v[2], v[3], 0x31));
    const __m256d s = _mm256_hadd_pd(m01, m23);  // v0, v2, v1, v3
    _mm256_storeu_pd(out, _mm256_permute4x64_pd(s, _MM_SHUFFLE(3, 1, 2, 0)));
}
QM_AVX2_FMA inline void hsum_lanes(const __m256* v, float* out) noexcept {
    // m = [l0 + l4, l1 + l5, l2 + l6, l3 + l7] of two vectors side by side,
    // then (m0 + m1) and (m2 + m3), then their sum.
    __m256 m[4];
    for (int i = 0; i < 4; ++i)
        m[i] = _mm256_add_ps(_mm256_permute2f128_ps(v[2 * i], v[2 * i + 1], 0x20),
                             _mm256_permute2f128_ps(v[2 * i], v[2 * i + 1], 0x31));
    const __m256 s = _mm256_hadd_ps(_mm256_hadd_ps(m[0], m[1]), _mm256_hadd_ps(m[2], m[3]));  // v0 v2 v4 v6 v1 v3 v5 v7
    _mm256_storeu_ps(out, _mm256_permutevar8x32_ps(s, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

// The kernel for Q query rows against one row: each vector of the row loaded
// once for all queries, four accumulators per query as in avx2_tile_long,
// combined as (a0 + a1) + (a2 + a3) into sum[a] (before the horizontal sum).
template <class K, std::size_t Q, std::size_t N>
QM_AVX2_FMA inline void avx2_sums_queries(const typename K::T* const* q, const typename K::T* p, std::size_t n,
                                          typename K::V* sum) noexcept {
    using V = typename K::V;
    constexpr std::size_t L = K::lanes;
    if constexpr (N != 0) n = N;
    const std::size_t passes = n / (4 * L);
    V acc[Q][4];
    for (std::size_t a = 0; a < Q; ++a)
        for (std::size_t j = 0; j < 4; ++j) acc[a][j] = K::zero();
    for (std::size_t r = 0; r < passes; ++r)
        for (std::size_t j = 0; j < 4; ++j) {
            const std::size_t at = 4 * L * r + L * j;
            const V pv = K::load(p + at);
            for (std::size_t a = 0; a < Q; ++a) {
                const V d = K::sub(K::load(q[a] + at), pv);
                acc[a][j] = K::fma(d, d, acc[a][j]);
            }
        }
    for (std::size_t a = 0; a < Q; ++a) sum[a] = K::add(K::add(acc[a][0], acc[a][1]), K::add(acc[a][2], acc[a][3]));
}

// Rows a vector's lanes at a time, their horizontal sums taken together; then
// the scalar tails.
template <class K, std::size_t Q, std::size_t N>
QM_AVX2_FMA void avx2_queries_n(const typename K::T* const* q, const typename K::T* rows, std::size_t count,
                                std::size_t n, typename K::T* out) noexcept {
    using T = typename K::T;
    using V = typename K::V;
    constexpr std::size_t L = K::lanes;
    if constexpr (N != 0) n = N;
    const std::size_t done = n / (4 * L) * 4 * L;
    V sums[L][Q];
    V lanes[L];
    T h[L];
    for (std::size_t i = 0; i < count; i += L) {
        const std::size_t g = std::min(L, count - i);
        for (std::size_t r = 0; r < g; ++r) avx2_sums_queries<K, Q, N>(q, rows + (i + r) * n, n, sums[r]);
        for (std::size_t a = 0; a < Q; ++a) {
            for (std::size_t r = 0; r < L; ++r) lanes[r] = r < g ? sums[r][a] : K::zero();
            hsum_lanes(lanes, h);
            for (std::size_t r = 0; r < g; ++r) out[a * kDistanceBlock + i + r] = tail(q[a], rows + (i + r) * n, done, n, h[r]);
        }
    }
}

// Row lengths of 8 to 32 whole vectors get loops unrolled for their length.
template <class K, std::size_t Q>
QM_AVX2_FMA void avx2_queries(const typename K::T* const* q, const typename K::T* rows, std::size_t count,
                              std::size_t n, typename K::T* out) noexcept {
    constexpr std::size_t L = K::lanes;
    switch (n) {
        case 8 * L: return avx2_queries_n<K, Q, 8 * L>(q, rows, count, n, out);
        case 16 * L: return avx2_queries_n<K, Q, 16 * L>(q, rows, count, n, out);
        case 32 * L: return avx2_queries_n<K, Q, 32 * L>(q, rows, count, n, out);
        default: return avx2_queries_n<K, Q, 0>(q, rows, count, n, out);
    }
}

// The distances to `count` rows in tiles of R rows, then one by one.
template <class K, std::size_t R, std::size_t N, bool Long, class Rows>
QM_AVX2_FMA void avx2_rows(const typename K::T* q, Rows row, std::size_t count, std::size_t n,
                           typename K::T* out) noexcept {
    using T = typename K::T;
    auto tile = [&]<std::size_t RR>(std::size_t i) QM_AVX2_FMA {
        const T* p[RR];
        for (std::size_t b = 0; b < RR; ++b) p[b] = row(i + b);
        if constexpr (Long) avx2_tile_long<K, RR, N>(q, p, n, out + i);
        else avx2_tile_short<K, RR, N>(q, p, n, out + i);
    };
    std::size_t i = 0;
    for (; i + R <= count; i += R) tile.template operator()<R>(i);
    for (; i < count; ++i) tile.template operator()<1>(i);
}

// Tiles of two long rows (eight accumulators) or four short ones.
template <class K, std::size_t N, class Rows>
QM_AVX2_FMA void avx2_block_n(const typename K::T* q, Rows row, std::size_t count, std::size_t n,
                              typename K::T* out) noexcept {
    if ((N != 0 ? N : n) >= 8 * K::lanes) avx2_rows<K, 2, N, true>(q, row, count, n, out);
    else avx2_rows<K, 4, N, false>(q, row, count, n, out);
}

// Row lengths of 2 to 32 whole vectors get loops unrolled for their length.
template <class K, class Rows>
QM_AVX2_FMA void avx2_block(const typename K::T* q, Rows row, std::size_t count, std::size_t n,
                            typename K::T* out) noexcept {
    constexpr std::size_t L = K::lanes;
    switch (n) {
        case 2 * L: return avx2_block_n<K, 2 * L>(q, row, count, n, out);
        case 4 * L: return avx2_block_n<K, 4 * L>(q, row, count, n, out);
        case 8 * L: return avx2_block_n<K, 8 * L>(q, row, count, n, out);
        case 16 * L: return avx2_block_n<K, 16 * L>(q, row, count, n, out);
        case 32 * L: return avx2_block_n<K, 32 * L>(q, row, count, n, out);
        default: return avx2_block_n<K, 0>(q, row, count, n, out);
    }
}

template <class K, class Rows>
void block(const typename K::T* q, Rows row, std::size_t count, std::size_t dim, typename K::T* out) noexcept {
    if (detail::use_kernels()) avx2_block<K>(q, row, count, dim, out);
    else scalar_block(q, row, count, dim, out);
}

template <class K>
void queries_block(const typename K::T* const* q, std::size_t nq, const typename K::T* rows, std::size_t count,
                   std::size_t dim, typename K::T* out) noexcept {
    if (detail::use_kernels() && dim >= 8 * K::lanes) {
        if (nq == kQueryGroup) return avx2_queries<K, kQueryGroup>(q, rows, count, dim, out);
        if (nq == 2) return avx2_queries<K, 2>(q, rows, count, dim, out);
    }
    for (std::size_t a = 0; a < nq; ++a)
        block<K>(q[a], Consecutive<typename K::T>{rows, dim}, count, dim, out + a * kDistanceBlock);
}

QM_AVX2_FMA inline unsigned below_mask(const double* d, double t) noexcept {
    return unsigned(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(d), _mm256_set1_pd(t), _CMP_LT_OQ)));
}
QM_AVX2_FMA inline unsigned below_mask(const float* d, float t) noexcept {
    return unsigned(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(d), _mm256_set1_ps(t), _CMP_LT_OQ)));
}

template <class T>
QM_AVX2_FMA std::size_t avx2_first_below(const T* d, std::size_t j, std::size_t count, T t) noexcept {
    constexpr std::size_t L = 32 / sizeof(T);
    for (; j + L <= count; j += L)
        if (const unsigned m = below_mask(d + j, t)) return j + std::size_t(__builtin_ctz(m));
    for (; j < count; ++j)
        if (d[j] < t) return j;
    return count;
}

#else  // no x86-64: the dispatch never selects the kernels.

template <class T>
std::size_t avx2_first_below(const T* d, std::size_t j, std::size_t count, T t) noexcept {
    return scalar_first_below(d, j, count, t);
}

struct F64 {
    using T = double;
};
struct F32 {
    using T = float;
};

template <class K, class Rows>
void block(const typename K::T* q, Rows row, std::size_t count, std::size_t dim, typename K::T* out) noexcept {
    scalar_block(q, row, count, dim, out);
}

template <class K>
void queries_block(const typename K::T* const* q, std::size_t nq, const typename K::T* rows, std::size_t count,
                   std::size_t dim, typename K::T* out) noexcept {
    for (std::size_t a = 0; a < nq; ++a)
        scalar_block(q[a], Consecutive<typename K::T>{rows, dim}, count, dim, out + a * kDistanceBlock);
}

#endif

}  // namespace

template <class T>
FirstBelow<T>::FirstBelow() {
    if (detail::use_kernels()) find_ = avx2_first_below<T>;
    else find_ = scalar_first_below<T>;
}

template class FirstBelow<double>;
template class FirstBelow<float>;

void squared_distances(const double* query, const double* rows, std::size_t count, std::size_t dim, double* out) {
    block<F64>(query, Consecutive<double>{rows, dim}, count, dim, out);
}
void squared_distances(const float* query, const float* rows, std::size_t count, std::size_t dim, float* out) {
    block<F32>(query, Consecutive<float>{rows, dim}, count, dim, out);
}
void squared_distances(const double* const* queries, std::size_t n_queries, const double* rows, std::size_t count,
                       std::size_t dim, double* out) {
    queries_block<F64>(queries, n_queries, rows, count, dim, out);
}
void squared_distances(const float* const* queries, std::size_t n_queries, const float* rows, std::size_t count,
                       std::size_t dim, float* out) {
    queries_block<F32>(queries, n_queries, rows, count, dim, out);
}
void squared_distances(const double* query, const double* base, const uint64_t* row_index, std::size_t count,
                       std::size_t dim, double* out) {
    block<F64>(query, Indexed<double>{base, row_index, dim}, count, dim, out);
}
void squared_distances(const float* query, const float* base, const uint64_t* row_index, std::size_t count,
                       std::size_t dim, float* out) {
    block<F32>(query, Indexed<float>{base, row_index, dim}, count, dim, out);
}

}  // namespace qm::spatial
