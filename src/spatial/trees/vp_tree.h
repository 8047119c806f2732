// The vantage-point tree: every internal node picks one of its points as the
// vantage point and splits the others at the median of their distances to it;
// every node keeps a centroid ball for the search's bounds. Unlike the other
// indexes it measures, bounds and reports true distances.
#pragma once

#include "spatial/spatial_tree.h"

namespace qm::spatial {

// How internal nodes pick their vantage point.
struct VantagePointSelection {
    enum Kind : uint8_t { First, Random, Variance };
    Kind kind = First;
    uint64_t sample_size = 0;  // Variance only

    static constexpr VantagePointSelection first() { return {First, 0}; }
    static constexpr VantagePointSelection random() { return {Random, 0}; }
    static constexpr VantagePointSelection variance(uint64_t sample_size) { return {Variance, sample_size}; }
    bool operator==(const VantagePointSelection&) const = default;
};

template <class T>
struct VPNode {
    uint64_t start;
    uint64_t end;
    uint64_t left;    // kNoChild in a leaf
    uint64_t right;   // kNoChild in a leaf
    T radius;         // the median distance to the vantage point; 0 in a leaf
    T bounding_radius;  // the largest true distance from the centre to a point of the node
};

template <class T>
struct VPTree : PointIndex<T> {
    std::vector<VPNode<T>> nodes;
    // Per node, its centroid (dim values); not the vantage point.
    std::vector<T> centers;
    VantagePointSelection selection_method;

    // Builds over `data` (n_points, dim); `copy` as for KDTree::build. Random and
    // Variance selections draw from a clock-seeded generator made at every
    // internal node, so two such builds of the same data may differ.
    static VPTree build(NdArray<T> data, uint64_t leaf_size, DistanceMetric metric,
                        VantagePointSelection selection, bool copy = false);

    const T* center(uint64_t node) const noexcept { return centers.data() + node * this->dim; }
};

extern template struct VPTree<double>;
extern template struct VPTree<float>;

// The distance of every measurement of the tree: the Euclidean length for
// Euclidean and Cosine (on unit rows, the chord), the reduced distance itself
// for Manhattan and Chebyshev.
template <class M, class T>
T true_distance(std::span<const T> a, std::span<const T> b) {
    const T d = M::template reduced<T>(a, b);
    if constexpr (M::kSquared) return std::sqrt(d);
    else return d;
}

template <class T, class M>
class VPSearch : public SearchBase<VPSearch<T, M>, VPTree<T>, M> {
    using Base = SearchBase<VPSearch<T, M>, VPTree<T>, M>;
    using Base::t_;
    using Base::reader_;

public:
    using typename Base::Scratch;

    explicit VPSearch(const VPTree<T>& t) : Base(t), slack_(t.dim) {}

    static T point_distance(std::span<const T> query, std::span<const T> point) {
        return true_distance<M, T>(query, point);
    }
    static T to_output_distance(T d) noexcept { return d; }
    static T to_search_radius(T r) noexcept { return r; }
    static T from_squared(T sq) noexcept { return std::sqrt(sq); }

    // No point of the child lies nearer than its centroid ball: the distance
    // to the centroid less the ball's radius, 0 for a NaN. Both are rounded
    // (the centroid's coordinates are rarely exact, even on integer data), so
    // the gap is widened by their error terms and lowered below the leaf's
    // rounded distances (`RoundingAllowance`).
    T child_lower_bound(uint64_t child, std::span<const T> query, Scratch&) const {
        const T d = true_distance<M, T>(query, std::span<const T>(t_.center(child), t_.dim));
        return slack_.lowered(slack_.gap(d, t_.nodes[child].bounding_radius));
    }

    // Left first when the query lies strictly inside the node's radius around
    // the point now at its first position; a NaN distance takes the right first.
    std::pair<uint64_t, uint64_t> ordered_children(uint64_t node, std::span<const T> query) const {
        const VPNode<T>& n = t_.nodes[node];
        if (n.right == kNoChild) absent_child();
        const T d = true_distance<M, T>(query, reader_.point(n.start));
        if (d < n.radius) return {n.left, n.right};
        return {n.right, n.left};
    }

    Plan<T> plan_traversal(uint64_t node, std::span<const T> query, Scratch& s) const {
        return ordered_plan(*this, node, query, s);
    }

private:
    RoundingAllowance<T> slack_;
};

template <class T, class M>
VPSearch<T, M> searcher(const VPTree<T>& t, M) {
    return VPSearch<T, M>(t);
}

}  // namespace qm::spatial
