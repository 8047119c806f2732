// The interface the queries search every point index through, and the
// construction steps that all point indexes share.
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

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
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
    using value_type = T;
    using metric = M;
    QM_HOT static T point_distance(std::span<const T> query, std::span<const T> point) {
        return M::template reduced<T>(query, point);
    }
    static T to_output_distance(T d) noexcept { return M::to_distance(d); }
    static T to_search_radius(T r) noexcept { return M::to_reduced(r); }
    // The search distance of a squared Euclidean distance (Euclidean and Cosine).
    static T from_squared(T sq) noexcept { return sq; }
};

[[noreturn]] inline void absent_child() { fault("absent child: an internal node without a right child"); }

// ------------------------------------------------------------ construction

// A node of at most `leaf_size` points is a leaf, and so is a node of at most
// one point: with a leaf size of 0 the build still ends.
inline bool is_leaf_count(uint64_t count, uint64_t leaf_size) noexcept {
    return count <= leaf_size || count <= 1;
}

// Grows the halves [start, mid) and [mid, end) of node n's range with
// grow(start, end), left first so the arena stays in pre-order, and links them
// under n. Returns n.
template <class Node, class Grow>
uint64_t grow_halves(std::vector<Node>& nodes, uint64_t n, uint64_t start, uint64_t mid, uint64_t end, Grow&& grow) {
    const uint64_t left = grow(start, mid);
    const uint64_t right = grow(mid, end);
    nodes[n].left = left;
    nodes[n].right = right;
    return n;
}

// Calls f with std::integral_constant<uint64_t, dim> for rows of 1 to 4 values
// and with 0 (any length) otherwise, so that loops over short rows have a
// fixed length and keep their running values in registers.
template <class F>
decltype(auto) with_row_length(uint64_t dim, F&& f) {
    switch (dim) {
        case 1: return f(std::integral_constant<uint64_t, 1>{});
        case 2: return f(std::integral_constant<uint64_t, 2>{});
        case 3: return f(std::integral_constant<uint64_t, 3>{});
        case 4: return f(std::integral_constant<uint64_t, 4>{});
        default: return f(std::integral_constant<uint64_t, 0>{});
    }
}

// The number of nodes of a tree over `count` points whose nodes split at
// count / 2 unless they are leaves: the shape follows from the counts alone.
inline uint64_t tree_node_count(uint64_t count, uint64_t leaf_size) noexcept {
    if (is_leaf_count(count, leaf_size)) return 1;
    return 1 + tree_node_count(count / 2, leaf_size) + tree_node_count(count - count / 2, leaf_size);
}

// The shared first steps: the shape check, a contiguous Owned copy of a strided
// view (and, under Cosine, of any memory not owned), unit rows under Cosine,
// and the identity permutation.
template <class T>
void prepare_points(PointIndex<T>& p, NdArray<T>&& data, DistanceMetric metric, uint64_t leaf_size) {
    if (data.ndim() != 2) fault("Expected 2D array (n_points, dim)");
    p.n_points = data.dims()[0];
    p.dim = data.dims()[1];
    p.leaf_size = leaf_size;
    p.metric = metric;
    if (data.is_view() || (metric == DistanceMetric::Cosine && !data.storage.is_owned()))
        data = data.to_contiguous();
    if (metric == DistanceMetric::Cosine) {
        std::span<T> flat = data.as_mut_slice();
        const uint64_t dim = p.dim;
        for (uint64_t i = 0; i < p.n_points; ++i) {
            std::span<T> row = flat.subspan(i * dim, dim);
            std::vector<T> unit = normalize<T>(row);
            std::copy(unit.begin(), unit.end(), row.begin());
        }
    }
    p.data = std::move(data);
    p.indices.resize(p.n_points);
    for (uint64_t i = 0; i < p.n_points; ++i) p.indices[i] = i;
    p.data_is_reordered = false;
}

// The shared last step of the trees: Owned data is rewritten in tree order, and
// so is data that the caller asked to be copied; memory shared with the caller
// otherwise stays in input order and is read through the permutation.
template <class T>
void finish_points(PointIndex<T>& p, bool copy) {
    const uint64_t n = p.n_points, dim = p.dim;
    Owned<T>* owned = p.data.storage.owned();
    if (owned && owned->block.use_count() == 1) {
        // Apply the permutation in place, one cycle at a time.
        std::span<T> flat = p.data.as_mut_slice();
        std::vector<bool> done(n, false);
        std::vector<T> held(dim);
        for (uint64_t start = 0; start < n; ++start) {
            if (done[start] || p.indices[start] == start) continue;
            std::copy_n(flat.begin() + std::ptrdiff_t(start * dim), dim, held.begin());
            uint64_t at = start;
            for (;;) {
                done[at] = true;
                const uint64_t from = p.indices[at];
                if (from == start) {
                    std::copy(held.begin(), held.end(), flat.begin() + std::ptrdiff_t(at * dim));
                    break;
                }
                std::copy_n(flat.begin() + std::ptrdiff_t(from * dim), dim, flat.begin() + std::ptrdiff_t(at * dim));
                at = from;
            }
        }
        p.data_is_reordered = true;
    } else if (owned || copy) {
        std::span<const T> src = p.data.as_slice_unchecked();
        Vec<T> out = uninit_vec<T>(n * dim);
        for (uint64_t i = 0; i < n; ++i)
            std::copy_n(src.begin() + std::ptrdiff_t(p.indices[i] * dim), dim, out.begin() + std::ptrdiff_t(i * dim));
        p.data = NdArray<T>::from_vec(Shape::d2(n, dim), std::move(out));
        p.data_is_reordered = true;
    }
}

// The mean of the points at positions [start, end): their sum in position
// order, each coordinate then divided by the count (0 / 0 for no points).
template <class T>
void centroid(const PointReader<T>& points, uint64_t start, uint64_t end, T* out) {
    const uint64_t dim = points.dim();
    std::fill(out, out + dim, T(0));
    for (uint64_t i = start; i < end; ++i) {
        const T* p = points.row_ptr(i);
        for (uint64_t j = 0; j < dim; ++j) out[j] = out[j] + p[j];
    }
    const T count = T(end - start);
    for (uint64_t j = 0; j < dim; ++j) out[j] = out[j] / count;
}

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

// A split key and the input row it belongs to.
template <class T>
struct Keyed {
    T key;
    uint64_t row;
};

// The rows of a build kept in tree order, so that a node reads its rows
// contiguously instead of through the permutation: a node's rows lie in one of
// two buffers (its side), and a split gathers them into the other buffer in the
// children's order. Buffer 0 is the index's own Owned data when nothing else
// holds it (rewritten in place, as `finish_points` would), else a copy; a leaf
// left in buffer 1 is copied back, so buffer 0 ends in tree order.
template <class T>
class TreeOrderRows {
public:
    explicit TreeOrderRows(PointIndex<T>& p) : p_(p) {
        const uint64_t size = p.n_points * p.dim;
        Owned<T>* owned = p.data.storage.owned();
        in_place_ = owned && owned->block.use_count() == 1;
        if (in_place_) {
            rows_[0] = p.data.as_mut_slice().data();
        } else {
            copy_ = uninit_vec<T>(size);
            const std::span<const T> src = p.data.as_slice_unchecked();
            std::copy_n(src.begin(), size, copy_.begin());
            rows_[0] = copy_.data();
        }
        spare_ = uninit_vec<T>(size);
        rows_[1] = spare_.data();
    }

    // The first row of position `pos` on a side.
    const T* rows(int side, uint64_t pos) const noexcept { return rows_[side] + pos * p_.dim; }
    PointReader<T> reader(int side) const { return PointReader<T>(rows_[side], p_.indices.data(), p_.dim); }

    // A leaf's rows into buffer 0.
    void settle(uint64_t start, uint64_t end, int side) {
        if (side == 1) std::copy_n(rows(1, start), (end - start) * p_.dim, rows_[0] + start * p_.dim);
    }

    // After a selection over the keys of the node at `start` on `side`, each
    // carrying its row's offset in the node: the rows gathered into the other
    // side in the keys' order, and `indices` rewritten to match (each key then
    // carries its input row).
    void reorder(std::span<Keyed<T>> keys, uint64_t start, int side) {
        // Short rows are copied by a fixed count rather than by a call per row.
        with_row_length(p_.dim, [&](auto d) { reorder_rows<decltype(d)::value>(keys, start, side); });
    }

    // The index's data in tree order when it owns its points or `copy` asks for
    // them; memory shared with the caller otherwise stays as it was.
    void finish(bool copy) {
        if (in_place_) {
            p_.data_is_reordered = true;
        } else if (p_.data.storage.owned() || copy) {
            p_.data = NdArray<T>::from_vec(Shape::d2(p_.n_points, p_.dim), std::move(copy_));
            p_.data_is_reordered = true;
        }
    }

private:
    // `reorder` for rows of Dim values, or of p_.dim values when Dim is 0.
    template <uint64_t Dim>
    void reorder_rows(std::span<Keyed<T>> keys, uint64_t start, int side) {
        const uint64_t dim = Dim ? Dim : p_.dim, count = keys.size();
        const T* src = rows(side, start);
        T* out = rows_[1 - side] + start * dim;
        uint64_t* idx = p_.indices.data() + start;
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t from = keys[i].row;
            std::copy_n(src + from * dim, dim, out + i * dim);
            keys[i].row = idx[from];
        }
        for (uint64_t i = 0; i < count; ++i) idx[i] = keys[i].row;
    }

    PointIndex<T>& p_;
    bool in_place_ = false;
    Vec<T> copy_, spare_;
    T* rows_[2] = {nullptr, nullptr};
};


// Rearranges `items` so that items[k] holds the k-th smallest key, none before
// it larger and none after it smaller. Keys are checked first: NaN has no place
// in the order, and a selection must never compare it.
template <class T>
void select_nth(std::span<Keyed<T>> items, std::size_t k) {
    for (const Keyed<T>& it : items)
        if (std::isnan(it.key)) fault("NaN split key: the points of a node cannot be ordered");
    std::nth_element(items.begin(), items.begin() + std::ptrdiff_t(k), items.end(),
                     [](const Keyed<T>& a, const Keyed<T>& b) { return a.key < b.key; });
}

// The last position of [start, end) at the largest distance(from, point). A NaN
// distance cannot be ordered: a fault.
template <class T, class Distance>
uint64_t furthest_from(const PointReader<T>& points, std::span<const T> from, uint64_t start, uint64_t end,
                       Distance distance) {
    uint64_t best = start;
    T best_d = distance(from, points.point(start));
    for (uint64_t i = start + 1; i < end; ++i) {
        const T d = distance(from, points.point(i));
        if (std::isnan(best_d) || std::isnan(d)) fault("NaN distance: the far points of a node cannot be ordered");
        if (best_d <= d) {
            best = i;
            best_d = d;
        }
    }
    return best;
}

// The direction between two far points of [start, end) into `direction`: b - a,
// where a is the point furthest from `center` and b the point furthest from a.
// `a` receives the coordinates of a. Both buffers hold dim values.
template <class T, class Distance>
void far_point_direction(const PointReader<T>& points, std::span<const T> center, uint64_t start, uint64_t end,
                         Distance distance, std::vector<T>& a, std::vector<T>& direction) {
    const uint64_t dim = points.dim();
    std::copy_n(points.row_ptr(furthest_from(points, center, start, end, distance)), dim, a.begin());
    const std::span<const T> from(a.data(), dim);
    std::copy_n(points.row_ptr(furthest_from(points, from, start, end, distance)), dim, direction.begin());
    for (uint64_t j = 0; j < dim; ++j) direction[j] = direction[j] - a[j];
}

// The projection of a row on `direction`: summed from -0.0 in coordinate order,
// each product rounded before its add.
template <class T>
T projection(const T* p, std::span<const T> direction) {
    T s = T(-0.0);
    for (std::size_t j = 0; j < direction.size(); ++j) {
        const T prod = p[j] * direction[j];
        s = s + prod;
    }
    return s;
}

// Orders the positions [start, end) so that the count / 2 smallest projections
// on `direction` come first (by `projection`), rewriting `indices` there.
// `keys` holds a slot for every position.
template <class T>
void split_along(const PointReader<T>& points, std::span<const T> direction, std::vector<uint64_t>& indices,
                 std::vector<Keyed<T>>& keys, uint64_t start, uint64_t end) {
    const uint64_t count = end - start;
    std::span<Keyed<T>> part(keys.data() + start, count);
    for (uint64_t i = 0; i < count; ++i)
        part[i] = {projection(points.row_ptr(start + i), direction), indices[start + i]};
    select_nth(part, count / 2);
    for (uint64_t i = 0; i < count; ++i) indices[start + i] = part[i].row;
}

}  // namespace qm::spatial
