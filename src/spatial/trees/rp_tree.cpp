#include "spatial/trees/rp_tree.h"

#include "spatial/tree_build.h"

namespace qm::spatial {

namespace {

// The build reads each node's rows contiguously (`TreeOrderRows`).
template <class T>
class RPBuilder {
public:
    explicit RPBuilder(RPTree<T>& t) : t_(t), keys_(t.n_points), rows_(t) {}

    void finish(bool copy) { rows_.finish(copy); }

    // Appends the subtree over [start, end): the node first, its direction
    // drawn before any direction of its subtrees, the left subtree before the
    // right. The rows are split at the median of their projections on the
    // direction.
    uint64_t build(uint64_t start, uint64_t end, int side) {
        const uint64_t n = t_.nodes.size();
        const uint64_t count = end - start, dim = t_.dim;
        t_.nodes.push_back({start, end, kNoChild, kNoChild, 0.0});
        t_.directions.emplace_back();
        if (is_leaf_count(count, t_.leaf_size)) {
            rows_.settle(start, end, side);
            return n;
        }
        ProjectionDirection u = RandomProjection::generate_direction(dim, t_.projection_type, t_.rng);
        // Each key carries its row's offset in the node.
        std::span<Keyed<double>> keys(keys_.data() + start, count);
        const T* rows = rows_.rows(side, start);
        for (uint64_t i = 0; i < count; ++i) keys[i] = {u.template project_t<T>({rows + i * dim, dim}), i};
        const uint64_t k = count / 2;
        select_nth(keys, k, "rp_split: a projection is NaN and cannot be compared");
        rows_.reorder(keys, start, side);
        t_.directions[n] = std::move(u);
        t_.nodes[n].split = keys[k].key;
        return grow_halves(t_.nodes, n, start, start + k, end,
                           [&](uint64_t a, uint64_t b) { return build(a, b, 1 - side); });
    }

private:
    RPTree<T>& t_;
    std::vector<Keyed<double>> keys_;
    TreeOrderRows<T> rows_;
};

}  // namespace

template <class T>
RPTree<T> RPTree<T>::build(NdArray<T> data, uint64_t leaf_size, DistanceMetric metric, ProjectionType projection_type,
                           uint64_t seed, bool copy) {
    RPTree<T> t;
    prepare_points(t, std::move(data), metric, leaf_size);
    t.projection_type = projection_type;
    t.rng = Generator::from_seed(seed);
    RPBuilder<T> builder(t);
    builder.build(0, t.n_points, 0);
    builder.finish(copy);
    return t;
}

template struct RPTree<double>;
template struct RPTree<float>;

}  // namespace qm::spatial
