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

// The kernel over two rows at a time (sharing each load of the query), then a
// last row alone. Below 8 vectors a row has one accumulator over blocks of one
// vector; from 8 vectors on, four accumulators over passes of four vectors,
// summed as (a0 + a1) + (a2 + a3).
template <class K, class Rows>
QM_AVX2_FMA void avx2_block(const typename K::T* q, Rows row, std::size_t count, std::size_t n,
                            typename K::T* out) noexcept {
    using T = typename K::T;
    using V = typename K::V;
    constexpr std::size_t L = K::lanes;
    std::size_t i = 0;
    if (n < 8 * L) {
        const std::size_t blocks = n / L;
        for (; i + 2 <= count; i += 2) {
            const T* p0 = row(i);
            const T* p1 = row(i + 1);
            V acc0 = K::zero(), acc1 = K::zero();
            for (std::size_t k = 0; k < blocks; ++k) {
                const V qv = K::load(q + L * k);
                const V d0 = K::sub(qv, K::load(p0 + L * k));
                const V d1 = K::sub(qv, K::load(p1 + L * k));
                acc0 = K::fma(d0, d0, acc0);
                acc1 = K::fma(d1, d1, acc1);
            }
            out[i] = tail(q, p0, blocks * L, n, hsum(acc0));
            out[i + 1] = tail(q, p1, blocks * L, n, hsum(acc1));
        }
        for (; i < count; ++i) {
            const T* p = row(i);
            V acc = K::zero();
            for (std::size_t k = 0; k < blocks; ++k) {
                const V d = K::sub(K::load(q + L * k), K::load(p + L * k));
                acc = K::fma(d, d, acc);
            }
            out[i] = tail(q, p, blocks * L, n, hsum(acc));
        }
        return;
    }
    const std::size_t passes = n / (4 * L);
    for (; i + 2 <= count; i += 2) {
        const T* p0 = row(i);
        const T* p1 = row(i + 1);
        V a0 = K::zero(), a1 = K::zero(), a2 = K::zero(), a3 = K::zero();
        V b0 = K::zero(), b1 = K::zero(), b2 = K::zero(), b3 = K::zero();
        for (std::size_t r = 0; r < passes; ++r) {
            const T* x = q + 4 * L * r;
            const T* y0 = p0 + 4 * L * r;
            const T* y1 = p1 + 4 * L * r;
            V qv = K::load(x);
            V d = K::sub(qv, K::load(y0));
            a0 = K::fma(d, d, a0);
            d = K::sub(qv, K::load(y1));
            b0 = K::fma(d, d, b0);
            qv = K::load(x + L);
            d = K::sub(qv, K::load(y0 + L));
            a1 = K::fma(d, d, a1);
            d = K::sub(qv, K::load(y1 + L));
            b1 = K::fma(d, d, b1);
            qv = K::load(x + 2 * L);
            d = K::sub(qv, K::load(y0 + 2 * L));
            a2 = K::fma(d, d, a2);
            d = K::sub(qv, K::load(y1 + 2 * L));
            b2 = K::fma(d, d, b2);
            qv = K::load(x + 3 * L);
            d = K::sub(qv, K::load(y0 + 3 * L));
            a3 = K::fma(d, d, a3);
            d = K::sub(qv, K::load(y1 + 3 * L));
            b3 = K::fma(d, d, b3);
        }
        out[i] = tail(q, p0, passes * 4 * L, n, hsum(K::add(K::add(a0, a1), K::add(a2, a3))));
        out[i + 1] = tail(q, p1, passes * 4 * L, n, hsum(K::add(K::add(b0, b1), K::add(b2, b3))));
    }
    for (; i < count; ++i) {
        const T* p = row(i);
        V a0 = K::zero(), a1 = K::zero(), a2 = K::zero(), a3 = K::zero();
        for (std::size_t r = 0; r < passes; ++r) {
            const T* x = q + 4 * L * r;
            const T* y = p + 4 * L * r;
            V d = K::sub(K::load(x), K::load(y));
            a0 = K::fma(d, d, a0);
            d = K::sub(K::load(x + L), K::load(y + L));
            a1 = K::fma(d, d, a1);
            d = K::sub(K::load(x + 2 * L), K::load(y + 2 * L));
            a2 = K::fma(d, d, a2);
            d = K::sub(K::load(x + 3 * L), K::load(y + 3 * L));
            a3 = K::fma(d, d, a3);
        }
        out[i] = tail(q, p, passes * 4 * L, n, hsum(K::add(K::add(a0, a1), K::add(a2, a3))));
    }
}

// The kernel for two queries at once over the same rows, each row loaded once
// for both: per query the accumulators, sums and tails of avx2_block.
template <class K, class Rows>
QM_AVX2_FMA void avx2_block2(const typename K::T* q0, const typename K::T* q1, Rows row, std::size_t count,
                             std::size_t n, typename K::T* out0, typename K::T* out1) noexcept {
    using T = typename K::T;
    using V = typename K::V;
    constexpr std::size_t L = K::lanes;
    if (n < 8 * L) {
        const std::size_t blocks = n / L;
        for (std::size_t i = 0; i < count; ++i) {
            const T* p = row(i);
            V acc0 = K::zero(), acc1 = K::zero();
            for (std::size_t k = 0; k < blocks; ++k) {
                const V pv = K::load(p + L * k);
                const V d0 = K::sub(K::load(q0 + L * k), pv);
                const V d1 = K::sub(K::load(q1 + L * k), pv);
                acc0 = K::fma(d0, d0, acc0);
                acc1 = K::fma(d1, d1, acc1);
            }
            out0[i] = tail(q0, p, blocks * L, n, hsum(acc0));
            out1[i] = tail(q1, p, blocks * L, n, hsum(acc1));
        }
        return;
    }
    const std::size_t passes = n / (4 * L);
    for (std::size_t i = 0; i < count; ++i) {
        const T* p = row(i);
        V a0 = K::zero(), a1 = K::zero(), a2 = K::zero(), a3 = K::zero();
        V b0 = K::zero(), b1 = K::zero(), b2 = K::zero(), b3 = K::zero();
        for (std::size_t r = 0; r < passes; ++r) {
            const T* y = p + 4 * L * r;
            const T* x0 = q0 + 4 * L * r;
            const T* x1 = q1 + 4 * L * r;
            V pv = K::load(y);
            V d = K::sub(K::load(x0), pv);
            a0 = K::fma(d, d, a0);
            d = K::sub(K::load(x1), pv);
            b0 = K::fma(d, d, b0);
            pv = K::load(y + L);
            d = K::sub(K::load(x0 + L), pv);
            a1 = K::fma(d, d, a1);
            d = K::sub(K::load(x1 + L), pv);
            b1 = K::fma(d, d, b1);
            pv = K::load(y + 2 * L);
            d = K::sub(K::load(x0 + 2 * L), pv);
            a2 = K::fma(d, d, a2);
            d = K::sub(K::load(x1 + 2 * L), pv);
            b2 = K::fma(d, d, b2);
            pv = K::load(y + 3 * L);
            d = K::sub(K::load(x0 + 3 * L), pv);
            a3 = K::fma(d, d, a3);
            d = K::sub(K::load(x1 + 3 * L), pv);
            b3 = K::fma(d, d, b3);
        }
        out0[i] = tail(q0, p, passes * 4 * L, n, hsum(K::add(K::add(a0, a1), K::add(a2, a3))));
        out1[i] = tail(q1, p, passes * 4 * L, n, hsum(K::add(K::add(b0, b1), K::add(b2, b3))));
    }
}

template <class K, class Rows>
void block(const typename K::T* q, Rows row, std::size_t count, std::size_t dim, typename K::T* out) noexcept {
    if (detail::use_kernels()) avx2_block<K>(q, row, count, dim, out);
    else scalar_block(q, row, count, dim, out);
}

template <class K, class Rows>
void block2(const typename K::T* q0, const typename K::T* q1, Rows row, std::size_t count, std::size_t dim,
            typename K::T* out0, typename K::T* out1) noexcept {
    if (detail::use_kernels()) {
        avx2_block2<K>(q0, q1, row, count, dim, out0, out1);
    } else {
        scalar_block(q0, row, count, dim, out0);
        scalar_block(q1, row, count, dim, out1);
    }
}

#else  // no x86-64: the dispatch never selects the kernels.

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

template <class K, class Rows>
void block2(const typename K::T* q0, const typename K::T* q1, Rows row, std::size_t count, std::size_t dim,
            typename K::T* out0, typename K::T* out1) noexcept {
    scalar_block(q0, row, count, dim, out0);
    scalar_block(q1, row, count, dim, out1);
}

#endif

}  // namespace

void squared_distances(const double* query, const double* rows, std::size_t count, std::size_t dim, double* out) {
    block<F64>(query, Consecutive<double>{rows, dim}, count, dim, out);
}
void squared_distances(const float* query, const float* rows, std::size_t count, std::size_t dim, float* out) {
    block<F32>(query, Consecutive<float>{rows, dim}, count, dim, out);
}
void squared_distances(const double* query, const double* base, const uint64_t* row_index, std::size_t count,
                       std::size_t dim, double* out) {
    block<F64>(query, Indexed<double>{base, row_index, dim}, count, dim, out);
}
void squared_distances(const float* query, const float* base, const uint64_t* row_index, std::size_t count,
                       std::size_t dim, float* out) {
    block<F32>(query, Indexed<float>{base, row_index, dim}, count, dim, out);
}

void squared_distances2(const double* q0, const double* q1, const double* rows, std::size_t count, std::size_t dim,
                        double* out0, double* out1) {
    block2<F64>(q0, q1, Consecutive<double>{rows, dim}, count, dim, out0, out1);
}
void squared_distances2(const float* q0, const float* q1, const float* rows, std::size_t count, std::size_t dim,
                        float* out0, float* out1) {
    block2<F32>(q0, q1, Consecutive<float>{rows, dim}, count, dim, out0, out1);
}

}  // namespace qm::spatial
