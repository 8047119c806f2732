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
        far_point_direction(points_, std::span<const T>(mean_.data(), dim_), start, end, Reduced{}, a_, b_);
        split_along(points_, std::span<const T>(b_.data(), dim_), t_.indices, keys_, start, end);

        const uint64_t mid = start + count / 2;
        const uint64_t left = build(start, mid);
        const uint64_t right = build(mid, end);
        t_.nodes[n].left = left;
        t_.nodes[n].right = right;
        return n;
    }

private:
    // Far points are found by reduced distance, which orders as the true one does.
    struct Reduced {
        T operator()(std::span<const T> a, std::span<const T> b) const { return M::template reduced<T>(a, b); }
    };

    std::span<const T> point(uint64_t pos) const { return points_.point(pos); }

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
