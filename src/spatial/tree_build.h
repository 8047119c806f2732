// The construction steps that the trees share: the shape of a tree, the
// first steps over the input points, the rows kept in tree order during a
// build, and the selections and projections the splits are made of.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "array/ndarray.h"
#include "spatial/common.h"
#include "spatial/spatial_tree.h"

namespace qm::spatial {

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
// holds it (rewritten in place), else a copy; a leaf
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
    template <class Key>
    void reorder(std::span<Keyed<Key>> keys, uint64_t start, int side) {
        // Short rows are copied by a fixed count rather than by a call per row.
        with_row_length(p_.dim, [&](auto d) { reorder_rows<decltype(d)::value, Key>(keys, start, side); });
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
    template <uint64_t Dim, class Key>
    void reorder_rows(std::span<Keyed<Key>> keys, uint64_t start, int side) {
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
// in the order, and a selection must never compare it (the fault says so in
// the builder's words).
template <class T>
void select_nth(std::span<Keyed<T>> items, std::size_t k,
                const char* nan_fault = "NaN split key: the points of a node cannot be ordered") {
    for (const Keyed<T>& it : items)
        if (std::isnan(it.key)) fault(nan_fault);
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
