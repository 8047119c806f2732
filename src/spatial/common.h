// What every spatial index and query shares: the distance metric with its
// reduced distance and unit conversions, the density kernels, and the scaling
// of a row to unit length.
//
// The reduced distance is the cheapest quantity that orders points like the
// metric: squared Euclidean for Euclidean and Cosine (an index built with Cosine
// stores unit rows), the sum of absolute differences for Manhattan, the largest
// absolute difference for Chebyshev. Searches compare reduced distances and
// convert only what they report.
//
// Every metric exists twice: as a run-time value (`DistanceMetric`, stored and
// persisted with an index) and as a compile-time policy (`Metric<M>`), chosen
// once per call so that no search switches on the metric per distance.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "array/storage.h"
#include "common/error.h"
#include "quill_float.h"

// For the few small functions of the innermost loops (a distance, a heap
// offer), which the compiler would otherwise leave as calls.
#define QM_HOT [[gnu::always_inline]] inline

namespace qm::spatial {

enum class DistanceMetric : uint8_t { Euclidean = 0, Manhattan = 1, Chebyshev = 2, Cosine = 3 };

enum class KernelType : uint8_t { Gaussian = 0, Epanechnikov = 1, Uniform = 2, Triangular = 3 };

namespace detail {

[[noreturn]] inline void short_operand(std::size_t need, std::size_t have) {
    fault(format("index out of bounds: the len is {} but the index is {}", have, need - 1));
}

// The larger of `acc` and `x` under IEEE maxNum when `acc` is never NaN: a NaN
// `x` leaves it.
template <class T>
inline T max_num(T acc, T x) noexcept {
    return x > acc ? x : acc;
}

}  // namespace detail

// The compile-time form of a metric. `reduced(a, b)` reads a.size() elements of
// both rows; every caller passes rows of the index dimension.
template <DistanceMetric M>
struct Metric {
    static constexpr DistanceMetric kind = M;
    // Squared Euclidean distances (Euclidean and Cosine).
    static constexpr bool kSquared = M == DistanceMetric::Euclidean || M == DistanceMetric::Cosine;

    template <class T>
    QM_HOT static T reduced(std::span<const T> a, std::span<const T> b) {
        if constexpr (kSquared) {
            // The vector kernel reads a.size() elements of b: never past b's end.
            if (b.size() < a.size()) a = a.first(b.size());
            // Shorter than one vector block, the kernel adds the squares one by
            // one in index order, like the scalar loop: the same sum, inline.
            const std::size_t n = a.size();
            if (n > 0 && n < 32 / sizeof(T)) {
                const T* pa = a.data();
                const T* pb = b.data();
                T d = pa[0] - pb[0];
                T s = d * d;
                for (std::size_t i = 1; i < n; ++i) {
                    d = pa[i] - pb[i];
                    const T sq = d * d;
                    s = s + sq;
                }
                return s;
            }
            return qm::squared_euclidean<T>(a, b);
        } else {
            const std::size_t n = a.size();
            if (b.size() < n) detail::short_operand(n, b.size());
            const T* pa = a.data();
            const T* pb = b.data();
            if constexpr (M == DistanceMetric::Manhattan) {
                T s = T(0);
                for (std::size_t i = 0; i < n; ++i) s = s + std::fabs(pa[i] - pb[i]);
                return s;
            } else {
                T s = T(0);
                for (std::size_t i = 0; i < n; ++i) s = detail::max_num(s, std::fabs(pa[i] - pb[i]));
                return s;
            }
        }
    }

    // Reduced distance to the distance reported to users.
    template <class T>
    static T to_distance(T d) noexcept {
        if constexpr (M == DistanceMetric::Euclidean) return std::sqrt(d);
        else if constexpr (M == DistanceMetric::Cosine) return d * T(0.5);
        else return d;
    }

    // A reported distance (a radius) to reduced units.
    template <class T>
    static T to_reduced(T r) noexcept {
        if constexpr (M == DistanceMetric::Euclidean) return r * r;
        else if constexpr (M == DistanceMetric::Cosine) return r * T(2);
        else return r;
    }
};

// ---------------------------------------------------- bounds after rounding
//
// A search prunes a node when its bound exceeds a limit, so a bound must not
// exceed any distance to a point beneath the node as the leaf scans compute
// it, rounding included: a point at exactly the radius must not be lost
// because the bound rounded one step above it. The bounds of the ball,
// vantage-point, random-projection and aggregation trees subtract a radius
// from a distance (or a split from a projection), and the error of that
// difference is absolute, not relative to it; these helpers widen it by a
// one-sided error term.
//
// The allowance: a reduced distance over n coordinates is a sum of n
// non-negative terms, each a rounded difference rounded again (squared, or its
// absolute value), so in any order of summation, fused or not, it lies within
// (n + 2)·u of its exact value, u = ε/2 the unit roundoff of T; a square root
// halves that. `rel` = (n + 8)·ε is twice this, with room for the few
// operations that form a bound from such distances. `abs` covers results that
// underflow to subnormals, where the error is absolute: a sum of n + 8 steps
// of at most ε_min (the least subnormal), or its square root for a gap taken
// between square roots. Neither changes a bound of a normal size in the
// unpruned cases: subtracting `abs` from it rounds back to it.
template <class T>
struct RoundingAllowance {
    T rel;
    T abs;
    T abs_root;

    explicit RoundingAllowance(uint64_t n) noexcept
        : rel(T(double(n) + 8.0) * std::numeric_limits<T>::epsilon()),
          abs(T(double(n) + 8.0) * std::numeric_limits<T>::denorm_min()),
          abs_root(std::sqrt(abs)) {}

    // A lower bound on A − B, where a and b are non-negative values computed
    // within `rel` of A and B: a·(1 − rel) − b·(1 + rel), less `abs_root`;
    // 0 when that is not positive, or NaN.
    T gap(T a, T b) const noexcept {
        const T g = a * (T(1) - rel) - b * (T(1) + rel) - abs_root;
        return g > T(0) ? g : T(0);
    }

    // x ≥ 0, an exact lower bound on exact distances, lowered below the
    // distances as computed: x·(1 − rel) − abs, never below 0.
    T lowered(T x) const noexcept {
        const T y = x * (T(1) - rel) - abs;
        return y > T(0) ? y : T(0);
    }
};

// Calls f(Metric<M>{}) for the run-time metric: the one switch of a call.
template <class F>
decltype(auto) with_metric(DistanceMetric metric, F&& f) {
    switch (metric) {
        case DistanceMetric::Euclidean: return f(Metric<DistanceMetric::Euclidean>{});
        case DistanceMetric::Manhattan: return f(Metric<DistanceMetric::Manhattan>{});
        case DistanceMetric::Chebyshev: return f(Metric<DistanceMetric::Chebyshev>{});
        case DistanceMetric::Cosine: return f(Metric<DistanceMetric::Cosine>{});
    }
    fault(format("invalid distance metric {}", unsigned(metric)));
}

template <class T>
T reduced_distance(DistanceMetric metric, std::span<const T> a, std::span<const T> b) {
    return with_metric(metric, [&](auto m) { return decltype(m)::template reduced<T>(a, b); });
}

template <class T>
T to_distance(DistanceMetric metric, T d) {
    return with_metric(metric, [&](auto m) { return decltype(m)::to_distance(d); });
}

template <class T>
T to_reduced(DistanceMetric metric, T r) {
    return with_metric(metric, [&](auto m) { return decltype(m)::to_reduced(r); });
}

// The compile-time form of a kernel: its profile at t = distance / bandwidth
// (t >= 0), always in float64. Compact kernels are 0 from t = 1 on and for a NaN t.
template <KernelType K>
struct Kernel {
    static constexpr KernelType kind = K;
    QM_HOT static double evaluate(double t) noexcept {
        if constexpr (K == KernelType::Gaussian) return std::exp(-0.5 * t * t);
        else if constexpr (K == KernelType::Epanechnikov) return t < 1.0 ? 0.75 * (1.0 - t * t) : 0.0;
        else if constexpr (K == KernelType::Uniform) return t < 1.0 ? 0.5 : 0.0;
        else return t < 1.0 ? 1.0 - t : 0.0;
    }
};

// Calls f(Kernel<K>{}) for the run-time kernel.
template <class F>
decltype(auto) with_kernel(KernelType kernel, F&& f) {
    switch (kernel) {
        case KernelType::Gaussian: return f(Kernel<KernelType::Gaussian>{});
        case KernelType::Epanechnikov: return f(Kernel<KernelType::Epanechnikov>{});
        case KernelType::Uniform: return f(Kernel<KernelType::Uniform>{});
        case KernelType::Triangular: return f(Kernel<KernelType::Triangular>{});
    }
    fault(format("invalid kernel type {}", unsigned(kernel)));
}

// The density walks skip a subtree whose kernel sum is bounded below this.
inline constexpr double kNegligibleDensity = 1e-10;

// acc plus the kernel at each of `count` reported distances over the
// bandwidth, added in order (the quotients are formed a run at a time, apart
// from the kernel, so that they vectorise).
template <class K, class T>
QM_HOT double add_kernels(double acc, const T* distance, std::size_t count, double bandwidth) noexcept {
    constexpr std::size_t kRun = 64;
    double t[kRun];
    for (std::size_t start = 0; start < count; start += kRun) {
        const std::size_t n = count - start < kRun ? count - start : kRun;
        for (std::size_t j = 0; j < n; ++j) t[j] = double(distance[start + j]) / bandwidth;
        for (std::size_t j = 0; j < n; ++j) acc += K::evaluate(t[j]);
    }
    return acc;
}

// The kernel profile of a run-time kernel.
double kernel_evaluate(KernelType kernel, double t) noexcept;

// The divisor that turns a kernel sum into a density: bandwidth^dim times the
// integral of the unscaled profile over d-space (the factors 0.75 and 0.5 of
// `kernel_evaluate` are not in it). Nothing divides by the number of points.
double kernel_normalization(KernelType kernel, uint64_t dim, double bandwidth);

// The row scaled to unit Euclidean length; a row whose squares sum to 0 is
// returned unchanged, and a row holding NaN becomes all NaN.
template <class T>
std::vector<T> normalize(std::span<const T> row) {
    T s = T(-0.0);
    for (T x : row) {
        const T sq = x * x;
        s = s + sq;
    }
    std::vector<T> out(row.begin(), row.end());
    if (s == T(0)) return out;
    const T norm = std::sqrt(s);
    for (T& x : out) x = x / norm;
    return out;
}

}  // namespace qm::spatial
