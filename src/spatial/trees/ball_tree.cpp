#include "spatial/trees/ball_tree.h"

namespace qm::spatial {

namespace {

template <class T, class M>
class BallBuilder {
public:
    explicit BallBuilder(BallTree<T>& t)
        : t_(t),
          points_(t),
          dim_(t.dim),
          keys_(t.n_points),
          mean_(t.dim),
          a_(t.dim),
          b_(t.dim) {}

    uint64_t build(uint64_t start, uint64_t end) {
        const uint64_t n = t_.nodes.size();
        const uint64_t count = end - start;
        const T cnt = T(count);

        const uint64_t at = t_.centers.size();
        t_.centers.resize(at + dim_);
        T* c = t_.centers.data() + at;
        centroid(points_, start, end, c);

        // The largest distance to the centre, NaN passed over.
        T radius = T(0);
        const std::span<const T> center(c, dim_);
        for (uint64_t i = start; i < end; ++i) {
            const T d = M::to_distance(M::template reduced<T>(point(i), center));
            if (d > radius) radius = d;
        }
        radius = radius * T(1.00000001);
        t_.nodes.push_back({radius, start, end, kNoChild, kNoChild});
        if (is_leaf_count(count, t_.leaf_size)) return n;

        // A second mean, each coordinate divided before it is added; only the
        // split uses it.
        std::fill(mean_.begin(), mean_.end(), T(0));
        for (uint64_t i = start; i < end; ++i) {
            const T* p = points_.row_ptr(i);
            for (uint64_t j = 0; j < dim_; ++j) mean_[j] = mean_[j] + p[j] / cnt;
        }
        copy_point(furthest_from(mean_, start, end), a_);
        copy_point(furthest_from(a_, start, end), b_);
        for (uint64_t j = 0; j < dim_; ++j) b_[j] = b_[j] - a_[j];  // the direction b - a

        std::span<Keyed<T>> keys(keys_.data() + start, count);
        for (uint64_t i = 0; i < count; ++i) {
            const T* p = points_.row_ptr(start + i);
            T s = T(-0.0);
            for (uint64_t j = 0; j < dim_; ++j) {
                const T prod = p[j] * b_[j];
                s = s + prod;
            }
            keys[i] = {s, t_.indices[start + i]};
        }
        const uint64_t k = count / 2;
        select_nth(keys, k);
        for (uint64_t i = 0; i < count; ++i) t_.indices[start + i] = keys[i].row;

        const uint64_t mid = start + k;
        const uint64_t left = build(start, mid);
        const uint64_t right = build(mid, end);
        t_.nodes[n].left = left;
        t_.nodes[n].right = right;
        return n;
    }

private:
    std::span<const T> point(uint64_t pos) const { return points_.point(pos); }
    void copy_point(uint64_t pos, std::vector<T>& out) const { std::copy_n(points_.row_ptr(pos), dim_, out.begin()); }

    // The last position of [start, end) holding the largest reduced distance
    // from `from`. A NaN distance cannot be ordered: a fault.
    uint64_t furthest_from(const std::vector<T>& from, uint64_t start, uint64_t end) const {
        const std::span<const T> f(from.data(), dim_);
        uint64_t best = start;
        T best_d = M::template reduced<T>(f, point(start));
        for (uint64_t i = start + 1; i < end; ++i) {
            const T d = M::template reduced<T>(f, point(i));
            if (std::isnan(best_d) || std::isnan(d)) fault("NaN distance: the far points of a node cannot be ordered");
            if (best_d <= d) {
                best = i;
                best_d = d;
            }
        }
        return best;
    }

    BallTree<T>& t_;
    PointReader<T> points_;
    uint64_t dim_;
    std::vector<Keyed<T>> keys_;
    std::vector<T> mean_, a_, b_;
};

}  // namespace

template <class T>
BallTree<T> BallTree<T>::build(NdArray<T> data, uint64_t leaf_size, DistanceMetric metric, bool copy) {
    BallTree<T> t;
    prepare_points(t, std::move(data), metric, leaf_size);
    with_metric(metric, [&](auto m) { BallBuilder<T, decltype(m)>(t).build(0, t.n_points); });
    finish_points(t, copy);
    return t;
}

template struct BallTree<double>;
template struct BallTree<float>;

}  // namespace qm::spatial
