// The ball tree: every node keeps the mean of its points and a radius enclosing
// them, and splits its points in halves along the direction between two far
// points. A child's bound follows from the triangle inequality.
#pragma once

#include "spatial/spatial_tree.h"

namespace qm::spatial {

template <class T>
struct BallNode {
    // In reported units: the Euclidean length, the sum or largest absolute
    // difference, and for Cosine half the squared Euclidean distance; enlarged by
    // the factor 1.00000001 converted to T (exactly 1 in float32).
    T radius;
    uint64_t start;
    uint64_t end;
    uint64_t left;   // kNoChild in a leaf
    uint64_t right;  // kNoChild in a leaf
};

template <class T>
struct BallTree : PointIndex<T> {
    std::vector<BallNode<T>> nodes;
    // Per node, its centre (dim values).
    std::vector<T> centers;

    // Builds over `data` (n_points, dim); `copy` as for KDTree::build.
    static BallTree build(NdArray<T> data, uint64_t leaf_size, DistanceMetric metric, bool copy = false);

    const T* center(uint64_t node) const noexcept { return centers.data() + node * this->dim; }
};

extern template struct BallTree<double>;
extern template struct BallTree<float>;

template <class T, class M>
class BallSearch : public ReducedUnits<T, M>, public SearchBase<BallSearch<T, M>, BallTree<T>, M> {
    using Base = SearchBase<BallSearch<T, M>, BallTree<T>, M>;
    using Base::t_;

public:
    using typename Base::Scratch;

    explicit BallSearch(const BallTree<T>& t) : Base(t), slack_(t.dim) {}

    T center_distance(uint64_t node, std::span<const T> query) const {
        return M::template reduced<T>(query, std::span<const T>(t_.center(node), t_.dim));
    }

    // The bound from the query's reduced distance `rd` to a child's centre and
    // the child's radius, by the triangle inequality: the centre's distance
    // less the radius, squared for the squared metrics; 0 for a NaN. The
    // distance, its square root and the radius each carry rounding, and the
    // gap between them carries it absolutely: the gap is widened by their
    // error terms and the result lowered below the leaf's rounded distances
    // (`RoundingAllowance`), so no point at exactly a limit is pruned.
    T bound_from(T rd, uint64_t child) const noexcept {
        const T r = t_.nodes[child].radius;
        if constexpr (M::kind == DistanceMetric::Euclidean) {
            const T g = slack_.gap(std::sqrt(rd), r);
            return slack_.lowered(g * g);
        } else if constexpr (M::kind == DistanceMetric::Cosine) {
            // The radius is half a squared distance: √(2r) is the Euclidean radius.
            const T g = slack_.gap(std::sqrt(rd), std::sqrt(r * T(2)));
            return slack_.lowered(g * g);
        } else {
            return slack_.lowered(slack_.gap(rd, r));
        }
    }

    T child_lower_bound(uint64_t child, std::span<const T> query, Scratch&) const {
        return bound_from(center_distance(child, query), child);
    }

    Plan<T> plan_traversal(uint64_t node, std::span<const T> query, Scratch&) const {
        const BallNode<T>& n = t_.nodes[node];
        if (n.right == kNoChild) absent_child();
        const T dl = center_distance(n.left, query);
        const T dr = center_distance(n.right, query);
        // Left first when nearer or equally near; a NaN distance takes the right first.
        if (dl <= dr) return {n.left, bound_from(dl, n.left), n.right, bound_from(dr, n.right)};
        return {n.right, bound_from(dr, n.right), n.left, bound_from(dl, n.left)};
    }

private:
    RoundingAllowance<T> slack_;
};

template <class T, class M>
BallSearch<T, M> searcher(const BallTree<T>& t, M) {
    return BallSearch<T, M>(t);
}

}  // namespace qm::spatial
