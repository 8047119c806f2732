#include "spatial/trees/kd_tree.h"

#include <limits>

#include "spatial/tree_build.h"

namespace qm::spatial {

namespace {

// The build reads each node's rows contiguously (`TreeOrderRows`).
template <class T>
class KDBuilder {
public:
    explicit KDBuilder(KDTree<T>& t) : t_(t), dim_(t.dim), keys_(t.n_points), lo_(t.dim), hi_(t.dim), rows_(t) {
        const uint64_t nodes = tree_node_count(t.n_points, t.leaf_size);
        t.nodes.reserve(nodes);
        t.boxes.reserve(nodes * 2 * t.dim);
    }

    void finish(bool copy) { rows_.finish(copy); }

    uint64_t build(uint64_t start, uint64_t end, int side) {
        const uint64_t n = t_.nodes.size();
        const uint64_t count = end - start;
        const T* rows = rows_.rows(side, start);
        T* lo = lo_.data();
        T* hi = hi_.data();
        with_row_length(dim_, [&](auto d) { bounding_box<decltype(d)::value>(rows, count, lo, hi); });
        t_.boxes.insert(t_.boxes.end(), lo, lo + dim_);
        t_.boxes.insert(t_.boxes.end(), hi, hi + dim_);
        // The lowest coordinate of strictly largest positive spread; axis 0 when
        // every spread is zero, NaN or -inf.
        uint64_t axis = 0;
        T best = T(0);
        for (uint64_t j = 0; j < dim_; ++j) {
            const T spread = hi[j] - lo[j];
            if (spread > best) {
                axis = j;
                best = spread;
            }
        }
        t_.nodes.push_back({start, end, kNoChild, kNoChild, axis, T(0)});

        if (is_leaf_count(count, t_.leaf_size)) {
            rows_.settle(start, end, side);
            return n;
        }
        if (dim_ == 0) fault("index out of bounds: the len is 0 but the index is 0");

        // Each key carries its row's offset in the node; the selection moves
        // whole entries, so its order does not depend on what they carry.
        std::span<Keyed<T>> keys(keys_.data() + start, count);
        for (uint64_t i = 0; i < count; ++i) keys[i] = {rows[i * dim_ + axis], i};
        const uint64_t k = count / 2;
        select_nth(keys, k);
        rows_.reorder(keys, start, side);
        t_.nodes[n].split = keys[k].key;

        return grow_halves(t_.nodes, n, start, start + k, end,
                           [&](uint64_t a, uint64_t b) { return build(a, b, 1 - side); });
    }

private:
    // The box of `count` rows: their minima into lo, maxima into hi, over rows
    // of Dim values (of dim_ values when Dim is 0). NaN never replaces a bound:
    // each comparison with it is false.
    template <uint64_t Dim>
    void bounding_box(const T* rows, uint64_t count, T* lo_out, T* hi_out) const {
        const uint64_t dim = Dim ? Dim : dim_;
        T lo_fixed[Dim ? Dim : 1], hi_fixed[Dim ? Dim : 1];
        T* __restrict lo = Dim ? lo_fixed : lo_out;
        T* __restrict hi = Dim ? hi_fixed : hi_out;
        std::fill(lo, lo + dim, std::numeric_limits<T>::infinity());
        std::fill(hi, hi + dim, -std::numeric_limits<T>::infinity());
        for (uint64_t i = 0; i < count; ++i) {
            const T* __restrict p = rows + i * dim;
            for (uint64_t j = 0; j < dim; ++j) {
                const T v = p[j];
                hi[j] = v > hi[j] ? v : hi[j];
                lo[j] = v < lo[j] ? v : lo[j];
            }
        }
        if (Dim) {
            std::copy_n(lo, dim, lo_out);
            std::copy_n(hi, dim, hi_out);
        }
    }

    KDTree<T>& t_;
    uint64_t dim_;
    std::vector<Keyed<T>> keys_;
    std::vector<T> lo_, hi_;
    TreeOrderRows<T> rows_;
};

}  // namespace

template <class T>
KDTree<T> KDTree<T>::build(NdArray<T> data, uint64_t leaf_size, DistanceMetric metric, bool copy) {
    KDTree<T> t;
    prepare_points(t, std::move(data), metric, leaf_size);
    KDBuilder<T> builder(t);
    builder.build(0, t.n_points, 0);
    builder.finish(copy);
    return t;
}

template struct KDTree<double>;
template struct KDTree<float>;

}  // namespace qm::spatial
