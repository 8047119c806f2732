// The interface the queries search every index through.
//
// A point index (KDTree, BallTree, VPTree, RPTree, BruteForce) is a record of
// plain fields: a node arena in pre-order (node 0 the root, a node before its
// left subtree, the left subtree before the right one), the permutation
// `indices` from tree position to input row, the points `data` (n_points, dim),
// and its metric. The queries do not read it directly: they read a searcher,
// the index bound to a compile-time metric policy (`KDSearch<T, M>` and so on),
// which satisfies `SpatialTree`. No search makes a virtual call or switches on
// the metric per distance.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <vector>

#include "array/ndarray.h"
#include "spatial/common.h"

namespace qm::spatial {

// An absent child in a node record.
inline constexpr uint64_t kNoChild = UINT64_MAX;

struct NodeRange {
    uint64_t start;
    uint64_t end;
};

// The two children of an internal node for one query: the one to visit first,
// then the other, each with a lower bound (in search units) on the search
// distance from the query to any point beneath it.
template <class T>
struct Plan {
    uint64_t first;
    T first_bound;
    uint64_t second;
    T second_bound;
};

// The fields every point index holds beside its nodes.
template <class T>
struct PointIndex {
    using value_type = T;
    // Tree position i holds input row indices[i].
    std::vector<uint64_t> indices;
    // (n_points, dim); Owned (in tree order when `data_is_reordered`), or the
    // caller's External or Buffer memory in input order. Never a strided view.
    NdArray<T> data;
    uint64_t n_points = 0;
    uint64_t dim = 0;
    uint64_t leaf_size = 0;
    DistanceMetric metric = DistanceMetric::Euclidean;
    bool data_is_reordered = false;
};

// The points of an index by tree position, read through raw pointers: row
// `pos` of the data when it is in tree order, else row indices[pos] (so also
// during a build, which permutes only the indices).
template <class T>
class PointReader {
public:
    explicit PointReader(const PointIndex<T>& p)
        : base_(p.data.as_slice_unchecked().data()),
          indices_(p.indices.data()),
          dim_(p.dim),
          reordered_(p.data_is_reordered) {}
    // Rows kept in tree order apart from the index's data (a build's own copy).
    PointReader(const T* rows, const uint64_t* indices, uint64_t dim)
        : base_(rows), indices_(indices), dim_(dim), reordered_(true) {}

    uint64_t dim() const noexcept { return dim_; }
    uint64_t row_of(uint64_t pos) const noexcept { return reordered_ ? pos : indices_[pos]; }
    const T* row_ptr(uint64_t pos) const noexcept { return base_ + row_of(pos) * dim_; }
    std::span<const T> point(uint64_t pos) const noexcept { return {row_ptr(pos), dim_}; }
    uint64_t index_of(uint64_t pos) const noexcept { return indices_[pos]; }
    const T* base() const noexcept { return base_; }
    const uint64_t* indices() const noexcept { return indices_; }
    // True when the rows of consecutive positions are consecutive in memory.
    bool contiguous() const noexcept { return reordered_; }

private:
    const T* base_;
    const uint64_t* indices_;
    uint64_t dim_;
    bool reordered_;
};

// What the query families need of an index, resolved at compile time.
template <class S>
concept SpatialTree = requires(const S& s, uint64_t node, std::span<const typename S::value_type> q,
                               typename S::Scratch& scratch, typename S::value_type d) {
    typename S::value_type;
    typename S::metric;
    typename S::Scratch;
    // An index without children (BruteForce) is one leaf, node 0.
    { S::kHasChildren } -> std::convertible_to<bool>;
    { s.make_scratch() } -> std::same_as<typename S::Scratch>;
    { s.n_points() } -> std::same_as<uint64_t>;
    { s.node_range(node) } -> std::same_as<NodeRange>;
    { s.is_leaf(node) } -> std::same_as<bool>;
    // Child order and bounds for the radius and approximate searches.
    { s.plan_traversal(node, q, scratch) } -> std::same_as<Plan<typename S::value_type>>;
    // Child order and bounds for the k-nearest search: `child_lower_bound` of
    // each child, or the index's own plan where it has one.
    { s.knn_plan(node, q, scratch) } -> std::same_as<Plan<typename S::value_type>>;
    { s.reader() } -> std::same_as<const PointReader<typename S::value_type>&>;
    { s.point_distance(q, q) } -> std::same_as<typename S::value_type>;
    { S::to_output_distance(d) } -> std::same_as<typename S::value_type>;
    { S::to_search_radius(d) } -> std::same_as<typename S::value_type>;
    { S::from_squared(d) } -> std::same_as<typename S::value_type>;
};

// The search units of the indexes that search in reduced distances (k-d, ball,
// random-projection and brute-force): a point is measured by its reduced
// distance, reported through `to_distance`, and a radius enters as `to_reduced`.
template <class T, class M>
struct ReducedUnits {
    QM_HOT static T point_distance(std::span<const T> query, std::span<const T> point) {
        return M::template reduced<T>(query, point);
    }
    static T to_output_distance(T d) noexcept { return M::to_distance(d); }
    static T to_search_radius(T r) noexcept { return M::to_reduced(r); }
    // The search distance of a squared Euclidean distance (Euclidean and Cosine).
    static T from_squared(T sq) noexcept { return sq; }
};

[[noreturn]] inline void absent_child() { fault("absent child: an internal node without a right child"); }

// The scratch of a searcher that needs none.
struct NoScratch {};

// What every searcher of an index under metric M reads the same way from the
// index (node arena `nodes` with start, end and left; `n_points`): the point
// count, a node's range and whether it is a leaf, the reader and the scratch,
// and a k-nearest plan that is the traversal plan unless the searcher has one
// of its own. A searcher adds its units, its bounds and its plan, and hides
// what it does otherwise (an index without children sets kHasChildren false).
template <class Derived, class Index, class M, class ScratchType = NoScratch>
class SearchBase {
public:
    using T = typename Index::value_type;
    using value_type = T;
    using metric = M;
    using Scratch = ScratchType;
    static constexpr bool kHasChildren = true;

    explicit SearchBase(const Index& t) : t_(t), reader_(t) {}
    SearchBase(const Index& t, PointReader<T> reader) : t_(t), reader_(reader) {}

    Scratch make_scratch() const { return {}; }
    uint64_t n_points() const noexcept { return t_.n_points; }
    NodeRange node_range(uint64_t node) const noexcept { return {t_.nodes[node].start, t_.nodes[node].end}; }
    bool is_leaf(uint64_t node) const noexcept {
        if constexpr (Derived::kHasChildren) return t_.nodes[node].left == kNoChild;
        else return true;
    }
    const PointReader<T>& reader() const noexcept { return reader_; }
    Plan<T> knn_plan(uint64_t node, std::span<const T> query, Scratch& s) const {
        return static_cast<const Derived&>(*this).plan_traversal(node, query, s);
    }

protected:
    const Index& t_;
    PointReader<T> reader_;
};

// The traversal plan of an index from its child order and child bounds: the
// order, then the first child's bound, then the second's.
template <class S>
Plan<typename S::value_type> ordered_plan(const S& s, uint64_t node, std::span<const typename S::value_type> query,
                                          typename S::Scratch& scratch) {
    const auto [first, second] = s.ordered_children(node, query);
    const auto b1 = s.child_lower_bound(first, query, scratch);
    const auto b2 = s.child_lower_bound(second, query, scratch);
    return {first, b1, second, b2};
}

}  // namespace qm::spatial
