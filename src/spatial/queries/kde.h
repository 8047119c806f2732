// Kernel density sums over the point indexes: for every query row, the sum
// over the stored points of the kernel at (reported distance / bandwidth),
// optionally divided by the kernel's normalising constant.
//
// The sum runs over the same depth-first walk as the neighbour searches, in
// walk order: a child is skipped when its kernel at the child's lower bound,
// times its point count, is below 1e-10 (so a skipped subtree changes the sum
// by less than that); the brute-force index scans every point. The aggregation
// tree's density runs over the same walk, with its approximated leaves summed
// from their moments. Each row is summed by one thread in one order, so sums
// never depend on the thread count.
#pragma once

#include <cmath>
#include <concepts>
#include <type_traits>

#include "spatial/trees/agg_tree.h"
#include "spatial/trees/ball_tree.h"
#include "spatial/trees/brute_force.h"
#include "spatial/trees/kd_tree.h"
#include "spatial/trees/vp_tree.h"
#include "spatial/walk.h"

// X(Index) for every index the density query runs on, over both element types.
#define QM_SPATIAL_DENSITY_INDEXES(X)                                                             \
    X(KDTree<double>) X(KDTree<float>) X(BallTree<double>) X(BallTree<float>) X(VPTree<double>)    \
    X(VPTree<float>) X(BruteForce<double>) X(BruteForce<float>)

namespace qm::spatial {

// The kernel sum of one query row over the points of the leaves it is offered.
// Distances enter the kernel in reported units (a float32 distance converted
// in float32, then widened).
template <class S, class K>
class KernelSum {
public:
    using T = typename S::value_type;
    static constexpr bool kKnn = false;

    explicit KernelSum(double bandwidth) noexcept : h_(bandwidth) {}

    // The search distances of `count` points of a leaf, in tree order.
    QM_HOT void offer_block(T* d, std::size_t count) noexcept {
        for (std::size_t j = 0; j < count; ++j) d[j] = S::to_output_distance(d[j]);
        sum_ = add_kernels<K>(sum_, d, count, h_);
    }

    double sum() const noexcept { return sum_; }

protected:
    double h_;
    double sum_ = 0.0;
};

// The density over a point index.
template <class S, class K>
class DensityCollector : public KernelSum<S, K> {
public:
    using T = typename S::value_type;
    using KernelSum<S, K>::KernelSum;

    // A child is visited when its kernel at the bound times its point count
    // reaches 1e-10; a NaN never does.
    bool admits(T bound, NodeRange r) const noexcept {
        const double m = double(r.end - r.start);
        return K::evaluate(double(S::to_output_distance(bound)) / this->h_) * m >= kNegligibleDensity;
    }
};

// A tree some of whose leaves stand for their points by the moments of their
// distances from the leaf's centre (the aggregation tree).
template <class S>
concept Approximating = requires(const S& s, uint64_t node) {
    { s.is_approximated(node) } -> std::same_as<bool>;
};

// The moment expansion of the kernel sum of an approximated leaf, per point:
// w is the query's distance from the leaf's centre over the bandwidth h.
template <class K>
double expansion(double w, double h, double variance, double moment3, double moment4) noexcept {
    double f = 0.0, second = 0.0, third = 0.0, fourth = 0.0;
    if constexpr (K::kind == KernelType::Gaussian) {
        const double e = std::exp((-0.5 * w) * w);
        const double w2 = w * w, w4 = w2 * w2;
        const double h2 = h * h, h3 = h * h2, h4 = h3 * h;
        f = e;
        second = e * (w2 / h2 - 1.0 / h2);
        third = e * (3.0 * w - w * w2) / h3 * 0.16666666666666666;
        fourth = e * ((w2 * -6.0 + w4) + 3.0) / h4 * 0.041666666666666664;
    } else if constexpr (K::kind == KernelType::Epanechnikov) {
        if (w < 1.0) {
            f = (1.0 - w * w) * 0.75;
            second = -1.5 / (h * h);
        }
    } else if constexpr (K::kind == KernelType::Uniform) {
        f = w < 1.0 ? 0.5 : 0.0;
    } else {
        f = w < 1.0 ? 1.0 - w : 0.0;
    }
    return ((f + 0.5 * second * variance) + third * moment3) + fourth * moment4;
}

// The density over a tree of approximated leaves. Its nodes are judged when the
// walk reaches them, the root included, rather than by their bounds; leaves are
// never skipped.
template <class S, class K>
class ApproximatedDensityCollector : public KernelSum<S, K> {
public:
    using T = typename S::value_type;
    using KernelSum<S, K>::KernelSum;

    bool admits(T) const noexcept { return true; }

    // An inner node is skipped when the kernel at the nearest distance its ball
    // allows, times its point count, is below 1e-10 (a NaN is not); an
    // approximated leaf adds its moment expansion; an exact leaf is scanned.
    bool takes_whole(const S& s, uint64_t node, std::span<const T> query) {
        const NodeRange r = s.node_range(node);
        const double n = double(r.end - r.start);
        const double h = this->h_;
        if (!s.is_leaf(node)) return K::evaluate(double(s.lower_bound(node, query)) / h) * n < kNegligibleDensity;
        if (!s.is_approximated(node)) return false;
        const auto& a = s.node(node);
        const double w = double(s.center_distance(node, query)) / h;
        this->sum_ += n * expansion<K>(w, h, a.variance, a.moment3, a.moment4);
        return true;
    }
};

// The sums of every row into out[row], or into out[place[row]] when `place`
// is given (a permutation of the rows).
template <SpatialTree S, class K>
void density_sums(const S& s, const QueryRows<typename S::value_type>& queries, double bandwidth,
                  const uint64_t* place, double* out) {
    using Collector = std::conditional_t<Approximating<S>, ApproximatedDensityCollector<S, K>, DensityCollector<S, K>>;
    RowRuns(queries.count()).run([&](uint64_t, uint64_t begin, uint64_t end) {
        Walker<S> w(s);
        for (uint64_t r = begin; r < end; ++r) {
            Collector c(bandwidth);
            walk(s, queries.row(r), c, w);
            out[place ? place[r] : r] = c.sum();
        }
    });
}

// The densities at the rows of `rows`, placed as density_sums places them.
template <class Index>
NdArray<double> place_densities(const Index& index, const QueryRows<typename Index::value_type>& rows,
                                double bandwidth, KernelType kernel, bool normalize, const uint64_t* place) {
    const uint64_t n = rows.count();
    Vec<double> sums = uninit_vec<double>(n);
    with_metric(index.metric, [&](auto m) {
        with_kernel(kernel, [&](auto k) {
            density_sums<decltype(searcher(index, m)), decltype(k)>(searcher(index, m), rows, bandwidth, place,
                                                                    sums.data());
        });
    });
    if (normalize && n > 0) {
        const double c = kernel_normalization(kernel, index.dim, bandwidth);
        for (double& x : sums) x = x / c;
    }
    return NdArray<double>::from_vec(Shape::d1(n), std::move(sums));
}

// The density (or, without `normalize`, the kernel sum) at every row of
// `queries` (n_queries, dim): shape (n_queries,). Never divided by the number
// of points. Faults as every batch: "Expected 2D array (n_queries, dim)" and
// "Query dimension must match tree dimension".
template <class Index>
NdArray<double> kernel_density(const Index& index, const NdArray<typename Index::value_type>& queries,
                               double bandwidth, KernelType kernel, bool normalize) {
    return place_densities(index, QueryRows<typename Index::value_type>(queries, index.dim), bandwidth, kernel,
                           normalize, nullptr);
}

// The density at every stored point of a point index, element i at input row
// i: the same values as kernel_density over the points in input order. The
// rows are walked in the order they are stored (tree order when the index
// reordered its copy, which keeps consecutive walks in the same nodes) and
// each answer is placed by its point's input row.
template <class Index>
NdArray<double> stored_point_density(const Index& index, double bandwidth, KernelType kernel, bool normalize) {
    return place_densities(index, QueryRows<typename Index::value_type>(index.data, index.dim), bandwidth, kernel,
                           normalize, index.data_is_reordered ? index.indices.data() : nullptr);
}

#define QM_DECLARE_DENSITY(Index)                                                                             \
    extern template NdArray<double> kernel_density(const Index&, const NdArray<Index::value_type>&, double, \
                                                   KernelType, bool);                                       \
    extern template NdArray<double> stored_point_density(const Index&, double, KernelType, bool);
QM_SPATIAL_DENSITY_INDEXES(QM_DECLARE_DENSITY)
#undef QM_DECLARE_DENSITY

}  // namespace qm::spatial
