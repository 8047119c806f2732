#include "linalg/householder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "quill_float.h"

namespace qm::detail {

namespace {

constexpr double kTiny = 1e-14;
// Columns of R (or rows of Q) that one reflection updates together: the lanes
// of a panel stored position by position, panel[p * kLanes + t].
constexpr std::size_t kLanes = kQRows;
static_assert(kLanes == 32);

// sqrt of the sum of squares of x from -0.0, in index order.
double norm(const double* x, std::size_t n) {
    double s = -0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double sq = x[i] * x[i];
        s = s + sq;
    }
    return std::sqrt(s);
}

typedef double V8 __attribute__((vector_size(64)));
constexpr std::size_t kVecs = kLanes / 8;

typedef long long I8 __attribute__((vector_size(64)));

// value in every lane: one broadcast (an element-by-element build compiles to
// a chain of masked inserts).
[[gnu::always_inline]] inline void splat(V8& x, double value) {
    V8 one = {};
    one[0] = value;
    x = __builtin_shuffle(one, I8{});
}

// The sums of one reflection over every lane of a panel, positions
// 0 .. len - 1: s[t] = sum over p of v[p] * panel[p, t] from +0.0.
[[gnu::always_inline]] inline void lane_sums(const double* v, std::size_t len, const double* panel, V8* s) {
    for (std::size_t q = 0; q < kVecs; ++q) s[q] = V8{};
    for (std::size_t p = 0; p < len; ++p) {
        V8 vp;
        splat(vp, v[p]);
        for (std::size_t q = 0; q < kVecs; ++q) {
            V8 x;
            std::memcpy(&x, panel + p * kLanes + q * 8, sizeof(V8));
            const V8 prod = vp * x;
            s[q] = s[q] + prod;
        }
    }
}

// Reflections applied in order to every lane of a panel (panel[p, t] at
// absolute position p): with s[t] the lane's sums for reflection f,
// panel[p, t] -= (2 v[p]) s[t] for R (DoubleV), or (2 s[t]) v[p] for Q.
// Lanes never mix, so each column (row) gets exactly its own sums. The pass
// that applies one reflection also forms the next one's sums from the values
// it has just written (the next reflection starts further down), so the
// panel is read once per reflection rather than twice.
template <bool DoubleV>
[[gnu::always_inline]] inline void reflect(const Reflector* first, const Reflector* last, std::size_t m,
                                           double* panel) {
    if (first == last) return;
    V8 s[kVecs], next[kVecs];
    lane_sums(first->v.data(), m - first->k, panel + first->k * kLanes, s);
    for (const Reflector* f = first; f != last; ++f) {
        const Reflector* g = f + 1 != last ? f + 1 : nullptr;
        if constexpr (!DoubleV) {
            for (V8& x : s) x = x + x;
        }
        for (std::size_t q = 0; q < kVecs; ++q) next[q] = V8{};
        for (std::size_t p = f->k; p < m; ++p) {
            const double vp = f->v[p - f->k];
            V8 a;
            splat(a, DoubleV ? 2.0 * vp : vp);
            const bool feeds_next = g && p >= g->k;
            V8 b;
            splat(b, feeds_next ? g->v[p - g->k] : 0.0);
            for (std::size_t q = 0; q < kVecs; ++q) {
                V8 x;
                std::memcpy(&x, panel + p * kLanes + q * 8, sizeof(V8));
                const V8 prod = DoubleV ? a * s[q] : s[q] * a;
                x = x - prod;
                std::memcpy(panel + p * kLanes + q * 8, &x, sizeof(V8));
                if (feeds_next) {
                    const V8 term = b * x;
                    next[q] = next[q] + term;
                }
            }
        }
        for (std::size_t q = 0; q < kVecs; ++q) s[q] = next[q];
    }
}

// R by panels of columns: a panel first meets every earlier reflection, in
// order, then its own columns are factored one by one. Every column meets the
// same reflections in the same order as when each reflection is applied to
// all columns at once, and a panel stays in cache while they stream by. A
// reflection also passes over the panel's columns left of its own, but only
// below their diagonal, which is zeroed at the end.
[[gnu::always_inline]] inline void factor(Householder& h, double* r) {
    const std::size_t m = h.m, n = h.n, steps = std::min(m, n);
    Vec<double> panel = uninit_vec<double>(m * kLanes), v(m);
    for (std::size_t j0 = 0; j0 < n; j0 += kLanes) {
        const std::size_t width = std::min(kLanes, n - j0);
        for (std::size_t p = 0; p < m; ++p)
            for (std::size_t t = 0; t < kLanes; ++t) panel[p * kLanes + t] = t < width ? r[p * n + j0 + t] : 0.0;
        reflect<true>(h.reflectors.data(), h.reflectors.data() + h.reflectors.size(), m, panel.data());
        for (std::size_t k = j0; k < std::min(j0 + width, steps); ++k) {
            const std::size_t len = m - k, t = k - j0;
            for (std::size_t i = 0; i < len; ++i) v[i] = panel[(k + i) * kLanes + t];
            const double xnorm = norm(v.data(), len);
            if (xnorm < kTiny) continue;
            const double x0 = v[0];
            v[0] = x0 >= 0.0 ? x0 + xnorm : x0 - xnorm;
            const double vnorm = norm(v.data(), len);
            if (vnorm < kTiny) continue;
            for (std::size_t i = 0; i < len; ++i) v[i] = v[i] / vnorm;
            h.reflectors.push_back({k, Vec<double>(v.begin(), v.begin() + std::ptrdiff_t(len))});
            reflect<true>(&h.reflectors.back(), &h.reflectors.back() + 1, m, panel.data());
        }
        for (std::size_t p = 0; p < m; ++p)
            for (std::size_t t = 0; t < width; ++t) r[p * n + j0 + t] = panel[p * kLanes + t];
    }
}

// Rows of Q as lanes: the identity's rows, then every reflection in order.
[[gnu::always_inline]] inline void rows_of_q(const Householder& h, std::size_t i0, std::size_t count, double* block) {
    const std::size_t m = h.m;
    std::fill(block, block + kLanes * m, 0.0);
    for (std::size_t t = 0; t < count; ++t) block[(i0 + t) * kLanes + t] = 1.0;
    reflect<false>(h.reflectors.data(), h.reflectors.data() + h.reflectors.size(), m, block);
}

// The same code compiled for the widest vectors the processor offers; the
// arithmetic is unfused, so every path gives the same values.
void factor_baseline(Householder& h, double* r) { factor(h, r); }
void rows_baseline(const Householder& h, std::size_t i0, std::size_t count, double* block) {
    rows_of_q(h, i0, count, block);
}
#if defined(__x86_64__)
__attribute__((target("avx2"), flatten)) void factor_avx2(Householder& h, double* r) { factor(h, r); }
__attribute__((target("avx2"), flatten)) void rows_avx2(const Householder& h, std::size_t i0, std::size_t count,
                                                        double* block) {
    rows_of_q(h, i0, count, block);
}
__attribute__((target("avx512f"), flatten)) void factor_avx512(Householder& h, double* r) { factor(h, r); }
__attribute__((target("avx512f"), flatten)) void rows_avx512(const Householder& h, std::size_t i0, std::size_t count,
                                                             double* block) {
    rows_of_q(h, i0, count, block);
}
#endif

}  // namespace

Householder householder(const NdArray<double>& a) {
    Householder h;
    h.m = a.dims()[0];
    h.n = a.dims()[1];
    h.r = a.to_contiguous();
    double* r = h.r.as_mut_slice().data();
    switch (vector_isa()) {
#if defined(__x86_64__)
        case VectorIsa::Avx512: factor_avx512(h, r); break;
        case VectorIsa::Avx2: factor_avx2(h, r); break;
#else
        case VectorIsa::Avx512:
        case VectorIsa::Avx2:
#endif
        case VectorIsa::Baseline: factor_baseline(h, r); break;
    }
    for (std::size_t i = 1; i < h.m; ++i)
        for (std::size_t j = 0; j < std::min(i, h.n); ++j) r[i * h.n + j] = 0.0;
    return h;
}

void q_rows(const Householder& h, std::size_t i0, std::size_t count, double* block) {
    switch (vector_isa()) {
#if defined(__x86_64__)
        case VectorIsa::Avx512: return rows_avx512(h, i0, count, block);
        case VectorIsa::Avx2: return rows_avx2(h, i0, count, block);
#else
        case VectorIsa::Avx512:
        case VectorIsa::Avx2:
#endif
        case VectorIsa::Baseline: return rows_baseline(h, i0, count, block);
    }
}

}  // namespace qm::detail
