#include "spatial/trees/ball_tree.h"

#include "spatial/tree_build.h"

namespace qm::spatial {

namespace {

template <class T, class M>
class BallBuilder {
public:
    explicit BallBuilder(BallTree<T>& t)
        : t_(t),
          rows_(t),
          readers_{rows_.reader(0), rows_.reader(1)},
          dim_(t.dim),
          keys_(t.n_points),
          mean_(t.dim),
          a_(t.dim),
          b_(t.dim) {
        const uint64_t nodes = tree_node_count(t.n_points, t.leaf_size);
        t.nodes.reserve(nodes);
        t.centers.reserve(nodes * t.dim);
    }

    void finish(bool copy) { rows_.finish(copy); }

    // The node's rows are read contiguously on its side (`TreeOrderRows`).
    uint64_t build(uint64_t start, uint64_t end, int side) {
        const PointReader<T>& points = readers_[side];
        const uint64_t n = t_.nodes.size();
        const uint64_t count = end - start;

        const uint64_t at = t_.centers.size();
        t_.centers.resize(at + dim_);
        T* c = t_.centers.data() + at;
        const bool leaf = is_leaf_count(count, t_.leaf_size);
        if (leaf) {
            centroid(points, start, end, c);
        } else {
            // The centroid (`centroid`'s sums) and, beside it in the same pass,
            // a second mean, each coordinate divided before it is added; only
            // the split uses the second.
            const T* rows = points.row_ptr(start);
            with_row_length(dim_, [&](auto d) { centre_and_mean<decltype(d)::value>(rows, count, c); });
        }

        // The largest distance to the centre, NaN passed over.
        T radius = T(0);
        const std::span<const T> center(c, dim_);
        for (uint64_t i = start; i < end; ++i) {
            const T d = M::to_distance(M::template reduced<T>(points.point(i), center));
            if (d > radius) radius = d;
        }
        radius = radius * T(1.00000001);
        t_.nodes.push_back({radius, start, end, kNoChild, kNoChild});
        if (leaf) {
            rows_.settle(start, end, side);
            return n;
        }
        far_point_direction(points, std::span<const T>(mean_.data(), dim_), start, end, Reduced{}, a_, b_);
        // The count / 2 smallest projections on b - a first; each key carries
        // its row's offset in the node, which the selection's order ignores.
        const std::span<const T> direction(b_.data(), dim_);
        std::span<Keyed<T>> keys(keys_.data() + start, count);
        for (uint64_t i = 0; i < count; ++i) keys[i] = {projection(points.row_ptr(start + i), direction), i};
        select_nth(keys, count / 2);
        rows_.reorder(keys, start, side);

        return grow_halves(t_.nodes, n, start, start + count / 2, end,
                           [&](uint64_t a, uint64_t b) { return build(a, b, 1 - side); });
    }

private:
    // Far points are found by reduced distance, which orders as the true one does.
    struct Reduced {
        T operator()(std::span<const T> a, std::span<const T> b) const { return M::template reduced<T>(a, b); }
    };

    // The centroid of `count` contiguous rows into `centre` and the second
    // mean into mean_, over rows of Dim values (of dim_ values when Dim is 0,
    // the sums then kept in memory).
    template <uint64_t Dim>
    void centre_and_mean(const T* rows, uint64_t count, T* centre) {
        const uint64_t dim = Dim ? Dim : dim_;
        const T cnt = T(count);
        T sum_fixed[Dim ? Dim : 1], mean_fixed[Dim ? Dim : 1];
        T* __restrict sum = Dim ? sum_fixed : centre;
        T* __restrict mean = Dim ? mean_fixed : mean_.data();
        std::fill(sum, sum + dim, T(0));
        std::fill(mean, mean + dim, T(0));
        for (uint64_t i = 0; i < count; ++i) {
            const T* __restrict p = rows + i * dim;
            for (uint64_t j = 0; j < dim; ++j) {
                sum[j] = sum[j] + p[j];
                mean[j] = mean[j] + p[j] / cnt;
            }
        }
        for (uint64_t j = 0; j < dim; ++j) sum[j] = sum[j] / cnt;
        if (Dim) {
            std::copy_n(sum, dim, centre);
            std::copy_n(mean, dim, mean_.data());
        }
    }

    BallTree<T>& t_;
    TreeOrderRows<T> rows_;
    PointReader<T> readers_[2];
    uint64_t dim_;
    std::vector<Keyed<T>> keys_;
    std::vector<T> mean_, a_, b_;
};

}  // namespace

template <class T>
BallTree<T> BallTree<T>::build(NdArray<T> data, uint64_t leaf_size, DistanceMetric metric, bool copy) {
    BallTree<T> t;
    prepare_points(t, std::move(data), metric, leaf_size);
    with_metric(metric, [&](auto m) {
        BallBuilder<T, decltype(m)> builder(t);
        builder.build(0, t.n_points, 0);
        builder.finish(copy);
    });
    return t;
}

template struct BallTree<double>;
template struct BallTree<float>;

}  // namespace qm::spatial
