// The brute-force index: one leaf holding every point, in input order.
#pragma once

#include "spatial/spatial_tree.h"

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
class BruteSearch : public ReducedUnits<T, M> {
public:
    static constexpr bool kHasChildren = false;
    struct Scratch {};

    explicit BruteSearch(const BruteForce<T>& b) : b_(b), reader_(b) {}

    Scratch make_scratch() const { return {}; }
    uint64_t n_points() const noexcept { return b_.n_points; }
    NodeRange node_range(uint64_t node) const { return {b_.nodes[node].start, b_.nodes[node].end}; }
    bool is_leaf(uint64_t) const noexcept { return true; }
    Plan<T> plan_traversal(uint64_t, std::span<const T>, Scratch&) const { absent_child(); }
    Plan<T> knn_plan(uint64_t, std::span<const T>, Scratch&) const { absent_child(); }
    const PointReader<T>& reader() const noexcept { return reader_; }

private:
    const BruteForce<T>& b_;
    PointReader<T> reader_;
};

template <class T, class M>
BruteSearch<T, M> searcher(const BruteForce<T>& t, M) {
    return BruteSearch<T, M>(t);
}

}  // namespace qm::spatial
