#include "spatial/trees/rp_tree.h"

namespace qm::spatial {

namespace {

// Appends the subtree over [start, end): the node first, its direction drawn
// before any direction of its subtrees, the left subtree before the right.
template <class T>
uint64_t build_recursive(RPTree<T>& t, uint64_t start, uint64_t end) {
    const uint64_t n = t.nodes.size();
    t.nodes.push_back({start, end, kNoChild, kNoChild, 0.0});
    t.directions.emplace_back();
    if (is_leaf_count(end - start, t.leaf_size)) return n;
    RpSplit s = RandomProjection::rp_split(t.data, std::span<std::size_t>(t.indices), start, end, t.dim,
                                           t.projection_type, t.rng);
    t.directions[n] = std::move(s.direction);
    t.nodes[n].split = s.split;
    return grow_halves(t.nodes, n, start, s.mid, end,
                       [&](uint64_t a, uint64_t b) { return build_recursive(t, a, b); });
}

}  // namespace

template <class T>
RPTree<T> RPTree<T>::build(NdArray<T> data, uint64_t leaf_size, DistanceMetric metric, ProjectionType projection_type,
                           uint64_t seed, bool copy) {
    RPTree<T> t;
    prepare_points(t, std::move(data), metric, leaf_size);
    t.projection_type = projection_type;
    t.rng = Generator::from_seed(seed);
    build_recursive(t, 0, t.n_points);
    finish_points(t, copy);
    return t;
}

template struct RPTree<double>;
template struct RPTree<float>;

}  // namespace qm::spatial
