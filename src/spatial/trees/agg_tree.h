// The aggregation tree: the kernel-density index. A binary tree of centroid
// balls, split like the ball tree along the direction between two far points,
// whose nodes also carry the first raw moments of their points' distances from
// the centroid and a bound on the error of replacing the points by those
// moments. Kernel, bandwidth and tolerance are fixed at construction: a node
// whose error bound is below `atol` becomes an approximated leaf and its
// points are dropped; only the points of the exact leaves are kept.
//
// Distances here are reported distances (`Metric::to_distance` of the reduced
// one), computed in T: the Euclidean length, half the squared chord under
// Cosine (1 - cos on the unit rows the tree keeps), the sum or largest absolute
// difference under Manhattan and Chebyshev.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "array/ndarray.h"
#include "spatial/common.h"
#include "spatial/spatial_tree.h"

namespace qm::spatial {

template <class T>
struct AggNode {
    // The largest distance from the centre to a point of the node (never below 0).
    T radius;
    // Raw moments of the distances from the centre: means of d², d³ and d⁴.
    double variance;
    double moment3;
    double moment4;
    // The error bound of the moment approximation of the node.
    double max_abs_error;
    // The positions [start, end) covered during the build. An exact leaf's
    // range is renumbered to the rows of `data` holding its points; the others
    // keep theirs, which then only count points.
    uint64_t start;
    uint64_t end;
    uint64_t left;   // kNoChild in a leaf
    uint64_t right;  // kNoChild in a leaf
};

template <class T>
struct AggTree {
    using value_type = T;

    // In pre-order: node 0 the root, a node before its left subtree, the left
    // subtree before the right one.
    std::vector<AggNode<T>> nodes;
    // Per node, its centre, the mean of its points (dim values).
    std::vector<T> centers;
    // Tree position to input row, as the build left it (before compaction).
    std::vector<uint64_t> indices;
    // The points of the exact leaves, leaf after leaf in tree order: (live rows, dim), Owned.
    NdArray<T> data;
    uint64_t n_points = 0;
    uint64_t dim = 0;
    uint64_t leaf_size = 0;
    DistanceMetric metric = DistanceMetric::Euclidean;
    KernelType kernel = KernelType::Gaussian;
    double bandwidth = 1.0;
    double atol = 0.01;

    // Builds over `data` (n_points, dim); nothing is validated. The tree works
    // on memory of its own whatever `data` is. A node of at most one point is a
    // leaf whatever `leaf_size`, so the build always ends; a tree over no points
    // is one empty leaf, and its densities are 0.
    static AggTree build(NdArray<T> data, uint64_t leaf_size, DistanceMetric metric, KernelType kernel,
                         double bandwidth, double atol);

    const T* center(uint64_t node) const noexcept { return centers.data() + node * dim; }
    bool is_leaf(const AggNode<T>& n) const noexcept { return n.left == kNoChild; }
    // A leaf whose points are replaced by its moments.
    bool is_approximated(const AggNode<T>& n) const noexcept { return atol > n.max_abs_error; }

    // The density (without `normalize`, the kernel sum) at every row of
    // `queries` (n_queries, dim): shape (n_queries,), in row order, parallel
    // from 512 rows. Faults as every batch: "Expected 2D array (n_queries, dim)"
    // and "Query dimension must match tree dimension". Defined with the density
    // query, over the shared walk (queries/kde.cpp).
    NdArray<double> kernel_density(const NdArray<T>& queries, bool normalize) const;
};

extern template struct AggTree<double>;
extern template struct AggTree<float>;

// The aggregation tree bound to a metric, for the density walk. It searches in
// reported distances, the units of its radii. The pruning of a node needs the
// node's own ball and point count, and is tested on the root too, so the plan
// bounds both children by 0 and the density collector judges each node when the
// walk reaches it (its takes_whole).
template <class T, class M>
class AggSearch : public SearchBase<AggSearch<T, M>, AggTree<T>, M> {
    using Base = SearchBase<AggSearch<T, M>, AggTree<T>, M>;
    using Base::t_;

public:
    using typename Base::Scratch;

    // The kept rows, in place. They have no input rows to report, so only a
    // sink of distances may scan them.
    explicit AggSearch(const AggTree<T>& t)
        : Base(t, PointReader<T>(t.data.as_slice_unchecked().data(), nullptr, t.dim)), slack_(t.dim) {}

    static T point_distance(std::span<const T> query, std::span<const T> point) {
        return M::to_distance(M::template reduced<T>(query, point));
    }
    static T to_output_distance(T d) noexcept { return d; }
    static T to_search_radius(T r) noexcept { return r; }
    static T from_squared(T sq) noexcept { return M::to_distance(sq); }

    Plan<T> plan_traversal(uint64_t node, std::span<const T>, Scratch&) const {
        const AggNode<T>& n = t_.nodes[node];
        if (n.right == kNoChild) absent_child();
        return {n.left, T(0), n.right, T(0)};
    }

    const AggNode<T>& node(uint64_t node) const noexcept { return t_.nodes[node]; }
    bool is_approximated(uint64_t node) const noexcept { return t_.is_approximated(t_.nodes[node]); }

    T center_distance(uint64_t node, std::span<const T> query) const {
        return point_distance(query, std::span<const T>(t_.center(node), t_.dim));
    }

    // The least distance from the query to a point of the node's ball; 0 for a
    // NaN. Under Cosine distances are half squared chords, for which
    // d - radius is no bound: the chords are subtracted. The gap is widened by
    // the rounding of d and the radius, and the result lowered below the
    // leaves' rounded distances (`RoundingAllowance`).
    T lower_bound(uint64_t node, std::span<const T> query) const {
        const T d = center_distance(node, query);
        const T radius = t_.nodes[node].radius;
        if constexpr (M::kind == DistanceMetric::Cosine) {
            const T g = slack_.gap(std::sqrt(d * T(2)), std::sqrt(radius * T(2)));
            return slack_.lowered(g * g * T(0.5));
        } else {
            return slack_.lowered(slack_.gap(d, radius));
        }
    }

private:
    RoundingAllowance<T> slack_;
};

template <class T, class M>
AggSearch<T, M> searcher(const AggTree<T>& t, M) {
    return AggSearch<T, M>(t);
}

}  // namespace qm::spatial
