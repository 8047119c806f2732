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

// The sum of squares of x from -0.0, in index order.
double squares(const double* x, std::size_t n) {
    double s = -0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double sq = x[i] * x[i];
        s = s + sq;
    }
    return s;
}

// The vectors the lanes are processed in: 2, 4 or 8 doubles, as wide as the
// instruction set each build of the code below is compiled for. A pass takes
// a group of kVecs vectors of lanes at a time (8, 16 or 32 lanes), so its running
// sums stay in registers and groups of lanes whose values are never used
// (padding, or columns below their diagonal) are skipped; lanes never mix, so
// any grouping gives the same values.
typedef double V2 __attribute__((vector_size(16)));
typedef double V4 __attribute__((vector_size(32)));
typedef double V8 __attribute__((vector_size(64)));

template <class V>
constexpr std::size_t kWidth = sizeof(V) / sizeof(double);
template <class V>
constexpr std::size_t kVecs = 4;
template <class V>
constexpr std::size_t kGroup = kVecs<V> * kWidth<V>;
static_assert(kLanes % kGroup<V8> == 0 && kLanes % kGroup<V4> == 0 && kLanes % kGroup<V2> == 0);

// value in every lane: one broadcast (an element-by-element build compiles to
// a chain of masked inserts).
template <class V>
[[gnu::always_inline]] inline void splat(V& x, double value) {
    typedef long long I __attribute__((vector_size(sizeof(V))));
    V one = {};
    one[0] = value;
    x = __builtin_shuffle(one, I{});
}

// The sums of one reflection over the lanes of a group, positions
// 0 .. len - 1: s[t] = sum over p of v[p] * panel[p, t] from +0.0.
template <class V>
[[gnu::always_inline]] inline void lane_sums(const double* v, std::size_t len, const double* panel, V* s) {
    constexpr std::size_t W = kWidth<V>;
    for (std::size_t q = 0; q < kVecs<V>; ++q) s[q] = V{};
    for (std::size_t p = 0; p < len; ++p) {
        V vp;
        splat(vp, v[p]);
        for (std::size_t q = 0; q < kVecs<V>; ++q) {
            V x;
            std::memcpy(&x, panel + p * kLanes + q * W, sizeof(V));
            const V prod = vp * x;
            s[q] = s[q] + prod;
        }
    }
}

// Reflections applied in order to the lanes of one group of a panel
// (panel[p, t] at absolute position p): with s[t] the lane's sums for
// reflection f, panel[p, t] -= (2 v[p]) s[t] for R (DoubleV), or
// (2 s[t]) v[p] for Q. Each lane gets exactly its own sums. The pass that
// applies one reflection also forms the next one's sums from the values it
// has just written (the next reflection starts further down), so the panel
// is read once per reflection rather than twice.
//
// With Track, the pass also sums the squares of lane `lane` of the group at
// positions `from`, from + 1, ... as they are written, from -0.0 in position
// order: the squared norm that the next column's step needs, formed while the
// reflection streams by instead of after it.
template <class V, bool DoubleV, bool Track = false>
[[gnu::always_inline]] inline double reflect_group(const Reflector* first, const Reflector* last, const double* vs,
                                                   std::size_t m, double* panel, std::size_t lane = 0,
                                                   std::size_t from = 0) {
    constexpr std::size_t W = kWidth<V>, kV = kVecs<V>;
    double tracked = -0.0;
    V s[kV], next[kV];
    lane_sums(vs + first->offset, m - first->k, panel + first->k * kLanes, s);
    for (const Reflector* f = first; f != last; ++f) {
        const Reflector* g = f + 1 != last ? f + 1 : nullptr;
        const double* fv = vs + f->offset;
        if constexpr (!DoubleV) {
            for (V& x : s) x = x + x;
        }
        for (std::size_t q = 0; q < kV; ++q) next[q] = V{};
        for (std::size_t p = f->k; p < m; ++p) {
            const double vp = fv[p - f->k];
            V a;
            splat(a, DoubleV ? 2.0 * vp : vp);
            const bool feeds_next = g && p >= g->k;
            V b;
            splat(b, feeds_next ? vs[g->offset + (p - g->k)] : 0.0);
            for (std::size_t q = 0; q < kV; ++q) {
                V x;
                std::memcpy(&x, panel + p * kLanes + q * W, sizeof(V));
                const V prod = DoubleV ? a * s[q] : s[q] * a;
                x = x - prod;
                std::memcpy(panel + p * kLanes + q * W, &x, sizeof(V));
                if (feeds_next) {
                    const V term = b * x;
                    next[q] = next[q] + term;
                }
            }
            if constexpr (Track) {
                if (p >= from) {
                    const double y = panel[p * kLanes + lane];
                    const double sq = y * y;
                    tracked = tracked + sq;
                }
            }
        }
        for (std::size_t q = 0; q < kV; ++q) s[q] = next[q];
    }
    return tracked;
}

// reflect_group over every group of lanes of a panel that holds one of the
// lanes lo .. hi - 1 whose values are used.
template <class V, bool DoubleV>
[[gnu::always_inline]] inline void reflect(const Reflector* first, const Reflector* last, const double* vs,
                                           std::size_t m, double* panel, std::size_t lo, std::size_t hi) {
    if (first == last) return;
    for (std::size_t g0 = 0; g0 < kLanes; g0 += kGroup<V>)
        if (g0 + kGroup<V> > lo && g0 < hi) reflect_group<V, DoubleV>(first, last, vs, m, panel + g0);
}

// One reflection over the used lanes lo .. hi - 1 of a panel, returning the
// tracked squares of lane `lane` (among them) from position `from` (see
// reflect_group).
template <class V>
[[gnu::always_inline]] inline double reflect_tracking(const Reflector* f, const double* vs, std::size_t m,
                                                      double* panel, std::size_t lo, std::size_t hi,
                                                      std::size_t lane, std::size_t from) {
    double tracked = -0.0;
    for (std::size_t g0 = 0; g0 < kLanes; g0 += kGroup<V>) {
        if (g0 + kGroup<V> <= lo || g0 >= hi) continue;
        if (lane - g0 < kGroup<V>) tracked = reflect_group<V, true, true>(f, f + 1, vs, m, panel + g0, lane - g0, from);
        else reflect_group<V, true>(f, f + 1, vs, m, panel + g0);
    }
    return tracked;
}

// R by panels of columns: a panel first meets every earlier reflection, in
// order, then its own columns are factored one by one. Every column meets the
// same reflections in the same order as when each reflection is applied to
// all columns at once, and a panel stays in cache while they stream by. A
// reflection also passes over the panel's columns left of its own, but only
// below their diagonal, which is zeroed at the end.
template <class V>
[[gnu::always_inline]] inline void factor(Householder& h) {
    const std::size_t m = h.m, n = h.n, steps = std::min(m, n);
    double* r = h.r.data();
    h.panel.resize(m * kLanes);
    h.v.resize(m);
    double* panel = h.panel.data();
    double* v = h.v.data();
    h.reflectors.clear();
    h.reflectors.reserve(steps);
    h.vs.clear();
    h.vs.reserve(steps * m - (steps > 0 ? steps * (steps - 1) / 2 : 0));
    for (std::size_t j0 = 0; j0 < n; j0 += kLanes) {
        const std::size_t width = std::min(kLanes, n - j0), end = std::min(j0 + width, steps);
        for (std::size_t p = 0; p < m; ++p)
            for (std::size_t t = 0; t < kLanes; ++t) panel[p * kLanes + t] = t < width ? r[p * n + j0 + t] : 0.0;
        reflect<V, true>(h.reflectors.data(), h.reflectors.data() + h.reflectors.size(), h.vs.data(), m, panel, 0,
                         width);
        // The squared norm of column k below its diagonal, when the previous
        // column's reflection has just formed it.
        bool have_sq = false;
        double next_sq = 0.0;
        for (std::size_t k = j0; k < end; ++k) {
            const std::size_t len = m - k, t = k - j0;
            for (std::size_t i = 0; i < len; ++i) v[i] = panel[(k + i) * kLanes + t];
            const double xnorm = std::sqrt(have_sq ? next_sq : squares(v, len));
            have_sq = false;
            if (xnorm < kTiny) continue;
            const double x0 = v[0];
            v[0] = x0 >= 0.0 ? x0 + xnorm : x0 - xnorm;
            const double vnorm = std::sqrt(squares(v, len));
            if (vnorm < kTiny) continue;
            for (std::size_t i = 0; i < len; ++i) v[i] = v[i] / vnorm;
            h.reflectors.push_back({k, h.vs.size()});
            h.vs.insert(h.vs.end(), v, v + len);
            const Reflector* f = &h.reflectors.back();
            // Columns left of k are below their diagonal from here down: unused.
            if (k + 1 < end) {
                next_sq = reflect_tracking<V>(f, h.vs.data(), m, panel, t, width, t + 1, k + 1);
                have_sq = true;
            } else {
                reflect<V, true>(f, f + 1, h.vs.data(), m, panel, t, width);
            }
        }
        for (std::size_t p = 0; p < m; ++p)
            for (std::size_t t = 0; t < width; ++t) r[p * n + j0 + t] = panel[p * kLanes + t];
    }
}

// Rows of Q as lanes: the identity's rows, then every reflection in order.
template <class V>
[[gnu::always_inline]] inline void rows_of_q(const Householder& h, std::size_t i0, std::size_t count, double* block) {
    const std::size_t m = h.m;
    std::fill(block, block + kLanes * m, 0.0);
    for (std::size_t t = 0; t < count; ++t) block[(i0 + t) * kLanes + t] = 1.0;
    reflect<V, false>(h.reflectors.data(), h.reflectors.data() + h.reflectors.size(), h.vs.data(), m, block, 0,
                      count);
}

// The same code compiled for each vector width, on vectors of that width; the
// arithmetic is unfused, so every path gives the same values.
void factor_baseline(Householder& h) { factor<V2>(h); }
void rows_baseline(const Householder& h, std::size_t i0, std::size_t count, double* block) {
    rows_of_q<V2>(h, i0, count, block);
}
#if defined(__x86_64__)
__attribute__((target("avx2"), flatten)) void factor_avx2(Householder& h) { factor<V4>(h); }
__attribute__((target("avx2"), flatten)) void rows_avx2(const Householder& h, std::size_t i0, std::size_t count,
                                                        double* block) {
    rows_of_q<V4>(h, i0, count, block);
}
__attribute__((target("avx512f"), flatten)) void factor_avx512(Householder& h) { factor<V8>(h); }
__attribute__((target("avx512f"), flatten)) void rows_avx512(const Householder& h, std::size_t i0, std::size_t count,
                                                             double* block) {
    rows_of_q<V8>(h, i0, count, block);
}
#endif

}  // namespace

void householder_into(Householder& h, const double* a, std::size_t m, std::size_t n) {
    h.m = m;
    h.n = n;
    h.r.assign(a, a + m * n);
    switch (vector_isa()) {
#if defined(__x86_64__)
        case VectorIsa::Avx512: factor_avx512(h); break;
        case VectorIsa::Avx2: factor_avx2(h); break;
#else
        case VectorIsa::Avx512:
        case VectorIsa::Avx2:
#endif
        case VectorIsa::Baseline: factor_baseline(h); break;
    }
    double* r = h.r.data();
    for (std::size_t i = 1; i < m; ++i)
        for (std::size_t j = 0; j < std::min(i, n); ++j) r[i * n + j] = 0.0;
}

Householder householder(const NdArray<double>& a) {
    Householder h;
    ContiguousSlice<double> x = a.as_contiguous_slice();
    householder_into(h, x.data(), a.dims()[0], a.dims()[1]);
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
