#include "spatial/trees/vp_tree.h"

#include <limits>

#include "random/generator.h"
#include "spatial/tree_build.h"

namespace qm::spatial {

namespace {

// The build reads each node's rows contiguously (`TreeOrderRows`).
template <class T, class M>
class VPBuilder {
public:
    explicit VPBuilder(VPTree<T>& t) : t_(t), dim_(t.dim), keys_(t.n_points), rows_(t) {}

    void finish(bool copy) { rows_.finish(copy); }

    uint64_t build(uint64_t start, uint64_t end, int side) {
        const uint64_t c = end - start;
        points_ = rows_.reader(side);

        const uint64_t at = t_.centers.size();
        t_.centers.resize(at + dim_);
        T* centre = t_.centers.data() + at;
        centroid(points_, start, end, centre);
        T bounding = T(0);
        for (uint64_t i = start; i < end; ++i) {
            const T d = distance(point(i), std::span<const T>(centre, dim_));
            if (d > bounding) bounding = d;
        }

        if (is_leaf_count(c, t_.leaf_size)) {
            rows_.settle(start, end, side);
            t_.nodes.push_back({start, end, kNoChild, kNoChild, T(0), bounding});
            return t_.nodes.size() - 1;
        }

        // The vantage point goes first; the others follow as they stand once it
        // has swapped places with the node's first point, each key carrying its
        // row's offset in the node.
        const uint64_t m = vantage(start, end);
        std::span<Keyed<T>> keys(keys_.data() + start, c);
        keys[0] = {T(0), m - start};
        const std::span<const T> vp = point(m);
        for (uint64_t k = 1; k < c; ++k) {
            const uint64_t offset = start + k == m ? 0 : k;
            keys[k] = {distance(point(start + offset), vp), offset};
        }

        // The other points by their distance to the vantage point, the median in
        // the middle. NaN orders after every number, so the selection never
        // compares it as a number.
        const uint64_t count = c - 1;
        const std::span<Keyed<T>> pairs = keys.subspan(1);
        const uint64_t half = count / 2;
        std::nth_element(pairs.begin(), pairs.begin() + std::ptrdiff_t(half), pairs.end(),
                         [](const Keyed<T>& a, const Keyed<T>& b) {
                             return a.key < b.key || (!std::isnan(a.key) && std::isnan(b.key));
                         });
        T radius = pairs[half].key;
        if (count % 2 == 0) {
            T below = -std::numeric_limits<T>::infinity();
            for (uint64_t k = 0; k < half; ++k)
                if (pairs[k].key > below) below = pairs[k].key;
            radius = (below + pairs[half].key) * T(0.5);
        }
        rows_.reorder(keys, start, side);

        const uint64_t n = t_.nodes.size();
        t_.nodes.push_back({start, end, kNoChild, kNoChild, radius, bounding});
        return grow_halves(t_.nodes, n, start, start + 1 + half, end,
                           [&](uint64_t a, uint64_t b) { return build(a, b, 1 - side); });
    }

private:
    std::span<const T> point(uint64_t pos) const { return points_.point(pos); }
    static T distance(std::span<const T> a, std::span<const T> b) { return true_distance<M, T>(a, b); }

    // The vantage position of [start, end) by the tree's selection.
    uint64_t vantage(uint64_t start, uint64_t end) {
        const VantagePointSelection sel = t_.selection_method;
        if (sel.kind == VantagePointSelection::First) return start;
        const uint64_t c = end - start;
        Generator rng = Generator::from_clock();
        auto draw = [&] { return start + rng.next_u64() % c; };
        if (sel.kind == VantagePointSelection::Random) return draw();
        // Variance: the candidate whose squared distances to all drawn
        // candidates sum highest; ties and NaN scores go to the later one.
        const uint64_t k = std::min(c, sel.sample_size);
        if (k == 0) return start;
        candidates_.resize(k);
        for (uint64_t& x : candidates_) x = draw();
        uint64_t best = candidates_[0];
        T best_score = score(best);
        for (uint64_t i = 1; i < k; ++i) {
            const T s = score(candidates_[i]);
            if (!(best_score > s)) {
                best = candidates_[i];
                best_score = s;
            }
        }
        return best;
    }

    T score(uint64_t x) const {
        T s = T(-0.0);
        for (uint64_t y : candidates_) {
            const T d = distance(point(y), point(x));
            const T sq = d * d;
            s = s + sq;
        }
        return s;
    }

    VPTree<T>& t_;
    uint64_t dim_;
    std::vector<Keyed<T>> keys_;
    std::vector<uint64_t> candidates_;
    TreeOrderRows<T> rows_;
    // The rows of the node being built, on its side.
    PointReader<T> points_ = rows_.reader(0);
};

}  // namespace

template <class T>
VPTree<T> VPTree<T>::build(NdArray<T> data, uint64_t leaf_size, DistanceMetric metric,
                           VantagePointSelection selection, bool copy) {
    VPTree<T> t;
    prepare_points(t, std::move(data), metric, leaf_size);
    t.selection_method = selection;
    with_metric(metric, [&](auto m) {
        VPBuilder<T, decltype(m)> builder(t);
        builder.build(0, t.n_points, 0);
        builder.finish(copy);
    });
    return t;
}

template struct VPTree<double>;
template struct VPTree<float>;

}  // namespace qm::spatial
