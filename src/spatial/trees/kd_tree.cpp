#include "spatial/trees/kd_tree.h"

#include <limits>

namespace qm::spatial {

namespace {

template <class T>
class KDBuilder {
public:
    KDBuilder(KDTree<T>& t)
        : t_(t), points_(t), dim_(t.dim), keys_(t.n_points) {}

    uint64_t build(uint64_t start, uint64_t end) {
        const uint64_t n = t_.nodes.size();
        const uint64_t box_at = t_.boxes.size();
        t_.boxes.resize(box_at + 2 * dim_);
        T* lo = t_.boxes.data() + box_at;
        T* hi = lo + dim_;
        std::fill(lo, lo + dim_, std::numeric_limits<T>::infinity());
        std::fill(hi, hi + dim_, -std::numeric_limits<T>::infinity());
        for (uint64_t i = start; i < end; ++i) {
            const T* p = points_.row_ptr(i);
            for (uint64_t j = 0; j < dim_; ++j) {
                const T v = p[j];
                if (v > hi[j]) hi[j] = v;
                if (v < lo[j]) lo[j] = v;
            }
        }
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

        const uint64_t count = end - start;
        if (is_leaf_count(count, t_.leaf_size)) return n;
        if (dim_ == 0) fault("index out of bounds: the len is 0 but the index is 0");

        std::span<Keyed<T>> keys(keys_.data() + start, count);
        for (uint64_t i = 0; i < count; ++i) keys[i] = {points_.row_ptr(start + i)[axis], t_.indices[start + i]};
        const uint64_t k = count / 2;
        select_nth(keys, k);
        for (uint64_t i = 0; i < count; ++i) t_.indices[start + i] = keys[i].row;
        t_.nodes[n].split = keys[k].key;

        const uint64_t mid = start + k;
        const uint64_t left = build(start, mid);
        const uint64_t right = build(mid, end);
        t_.nodes[n].left = left;
        t_.nodes[n].right = right;
        return n;
    }

private:
    KDTree<T>& t_;
    PointReader<T> points_;
    uint64_t dim_;
    std::vector<Keyed<T>> keys_;
};

}  // namespace

template <class T>
KDTree<T> KDTree<T>::build(NdArray<T> data, uint64_t leaf_size, DistanceMetric metric, bool copy) {
    KDTree<T> t;
    prepare_points(t, std::move(data), metric, leaf_size);
    KDBuilder<T>(t).build(0, t.n_points);
    finish_points(t, copy);
    return t;
}

template struct KDTree<double>;
template struct KDTree<float>;

}  // namespace qm::spatial
