// The brute-force index: one leaf holding every point, in input order.
#pragma once

#include "spatial/spatial_tree.h"
#include "spatial/tree_build.h"

namespace qm::spatial {

struct BFNode {
    uint64_t start;
    uint64_t end;
};

template <class T>
struct BruteForce : PointIndex<T> {
    std::vector<BFNode> nodes;

    // The shared first construction steps and one node over all points. The
    // permutation is the identity, so input order is tree order: the data is
    // never copied for that, and `data_is_reordered` is true whatever memory
    // holds it. `leaf_size` is the number of points.
    static BruteForce build(NdArray<T> data, DistanceMetric metric) {
        BruteForce b;
        prepare_points(b, std::move(data), metric, 0);
        b.leaf_size = b.n_points;
        b.nodes.push_back({0, b.n_points});
        b.data_is_reordered = true;
        return b;
    }
};

template <class T, class M>
class BruteSearch : public ReducedUnits<T, M>, public SearchBase<BruteSearch<T, M>, BruteForce<T>, M> {
    using Base = SearchBase<BruteSearch<T, M>, BruteForce<T>, M>;

public:
    using typename Base::Scratch;
    static constexpr bool kHasChildren = false;

    using Base::Base;

    Plan<T> plan_traversal(uint64_t, std::span<const T>, Scratch&) const { absent_child(); }
};

template <class T, class M>
BruteSearch<T, M> searcher(const BruteForce<T>& t, M) {
    return BruteSearch<T, M>(t);
}

}  // namespace qm::spatial
