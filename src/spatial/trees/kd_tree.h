// The k-d tree: every node keeps the bounding box of its points and splits at
// the median of the coordinate of largest spread. A child's bound is the reduced
// distance from the query to the child's box, a true lower bound under every
// metric.
#pragma once

#include "spatial/spatial_tree.h"

namespace qm::spatial {

template <class T>
struct KDNode {
    uint64_t start;
    uint64_t end;
    uint64_t left;   // kNoChild in a leaf
    uint64_t right;  // kNoChild in a leaf
    uint64_t axis;   // the axis of largest spread, leaves included
    T split;         // 0 in a leaf
};

template <class T>
struct KDTree : PointIndex<T> {
    std::vector<KDNode<T>> nodes;
    // Per node, dim box minima then dim box maxima (NaN coordinates left out:
    // +inf and -inf where a coordinate has no value).
    std::vector<T> boxes;

    // Builds over `data` (n_points, dim). With `copy`, the index ends holding
    // its own points in tree order, as if `data` had been copied first.
    static KDTree build(NdArray<T> data, uint64_t leaf_size, DistanceMetric metric, bool copy = false);

    const T* box_min(uint64_t node) const noexcept { return boxes.data() + node * 2 * this->dim; }
    const T* box_max(uint64_t node) const noexcept { return box_min(node) + this->dim; }
};

extern template struct KDTree<double>;
extern template struct KDTree<float>;

// The query clamped into a box, per thread.
template <class T>
struct ClampScratch {
    std::vector<T> clamped;
};

template <class T, class M>
class KDSearch : public ReducedUnits<T, M>, public SearchBase<KDSearch<T, M>, KDTree<T>, M, ClampScratch<T>> {
    using Base = SearchBase<KDSearch<T, M>, KDTree<T>, M, ClampScratch<T>>;
    using Base::t_;

public:
    using typename Base::Scratch;

    using Base::Base;

    Scratch make_scratch() const { return {std::vector<T>(t_.dim)}; }

    // The reduced distance from the query to the nearest point of the child's
    // box: the query clamped into the box (maxNum and minNum, so a NaN query
    // coordinate takes the box minimum and a NaN box bound is ignored).
    // It holds after rounding with no allowance: each clamped difference is
    // no larger than the point's own (rounding is monotone), and the same
    // kernel sums both in the same order with monotone steps, so the rounded
    // bound never exceeds a rounded distance of a point in the box.
    T child_lower_bound(uint64_t child, std::span<const T> query, Scratch& s) const {
        const T* lo = t_.box_min(child);
        const T* hi = t_.box_max(child);
        T* c = s.clamped.data();
        for (std::size_t i = 0; i < query.size(); ++i) {
            T x = query[i];
            if (x < lo[i] || x != x) x = lo[i];
            if (x > hi[i] || x != x) x = hi[i];
            c[i] = x;
        }
        return M::template reduced<T>(std::span<const T>(c, query.size()), query);
    }

    // Left first when the split lies above the query's coordinate; a coordinate
    // equal to the split, or NaN, takes the right child first.
    std::pair<uint64_t, uint64_t> ordered_children(uint64_t node, std::span<const T> query) const {
        const KDNode<T>& n = t_.nodes[node];
        if (n.right == kNoChild) absent_child();
        if (n.split > query[n.axis]) return {n.left, n.right};
        return {n.right, n.left};
    }

    Plan<T> plan_traversal(uint64_t node, std::span<const T> query, Scratch& s) const {
        return ordered_plan(*this, node, query, s);
    }
};

template <class T, class M>
KDSearch<T, M> searcher(const KDTree<T>& t, M) {
    return KDSearch<T, M>(t);
}

}  // namespace qm::spatial
