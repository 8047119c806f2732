// The random-projection tree: every internal node draws a random unit direction
// and splits its points at the median projection. Reproducible from a seed.
//
// Its k-nearest bound is 0 for every child, so the exact search visits every
// leaf, nearer side first. The traversal plan (radius and approximate searches)
// bounds the far child by the projection gap, turned into the metric's units:
// the squared gap for Euclidean and Cosine (the direction has unit length), and
// by Hölder's inequality |gap| / max|u_i| for Manhattan and |gap| / Σ|u_i| for
// Chebyshev.
#pragma once

#include "projection/random_projection.h"
#include "random/generator.h"
#include "spatial/spatial_tree.h"

namespace qm::spatial {

struct RPNode {
    uint64_t start;
    uint64_t end;
    uint64_t left;   // kNoChild in a leaf
    uint64_t right;  // kNoChild in a leaf
    double split;    // the median projection; 0 in a leaf
};

template <class T>
struct RPTree : PointIndex<T> {
    std::vector<RPNode> nodes;
    // Per node, its direction (Empty in a leaf).
    std::vector<ProjectionDirection> directions;
    ProjectionType projection_type;
    // The generator after the build: every split drew its direction from it.
    Generator rng;

    // Builds over `data` (n_points, dim) from a generator seeded with `seed`;
    // `copy` as for KDTree::build.
    static RPTree build(NdArray<T> data, uint64_t leaf_size, DistanceMetric metric, ProjectionType projection_type,
                        uint64_t seed, bool copy = false);
};

extern template struct RPTree<double>;
extern template struct RPTree<float>;

template <class T, class M>
class RPSearch : public ReducedUnits<T, M>, public SearchBase<RPSearch<T, M>, RPTree<T>, M> {
    using Base = SearchBase<RPSearch<T, M>, RPTree<T>, M>;
    using Base::t_;

public:
    using typename Base::Scratch;

    using Base::Base;

    T child_lower_bound(uint64_t, std::span<const T>, Scratch&) const noexcept { return T(0); }

    // The near child (left when the projection is at or below the split, right
    // otherwise and when it is NaN) with bound 0, then the far child with the
    // projection gap in the metric's units (0 where the gap is NaN).
    Plan<T> plan_traversal(uint64_t node, std::span<const T> query, Scratch&) const {
        const Order o = order(node, query);
        double far;
        if constexpr (M::kSquared) {
            far = o.gap * o.gap;
        } else {
            double scale = 0.0;  // max |u_i| for Manhattan, Σ|u_i| for Chebyshev
            for_each_weight(t_.directions[node], [&](double w) {
                const double a = std::fabs(w);
                if constexpr (M::kind == DistanceMetric::Manhattan) scale = a > scale ? a : scale;
                else scale = scale + a;
            });
            far = std::fabs(o.gap) / scale;
        }
        return {o.near, T(0), o.far, std::isnan(far) ? T(0) : T(far)};
    }

    // Both children bounded by 0: every leaf is visited, the near one first.
    Plan<T> knn_plan(uint64_t node, std::span<const T> query, Scratch&) const {
        const Order o = order(node, query);
        return {o.near, T(0), o.far, T(0)};
    }

private:
    struct Order {
        uint64_t near;
        uint64_t far;
        double gap;  // projection minus split
    };

    Order order(uint64_t node, std::span<const T> query) const {
        const RPNode& n = t_.nodes[node];
        if (n.right == kNoChild) absent_child();
        const double p = t_.directions[node].template project_t<T>(query);
        if (p <= n.split) return {n.left, n.right, p - n.split};
        return {n.right, n.left, p - n.split};
    }

    template <class F>
    static void for_each_weight(const ProjectionDirection& u, F&& f) {
        if (const DenseDirection* d = u.dense())
            for (double w : d->values) f(w);
        else if (const SparseVector* s = u.sparse())
            for (double w : s->values) f(w);
    }
};

template <class T, class M>
RPSearch<T, M> searcher(const RPTree<T>& t, M) {
    return RPSearch<T, M>(t);
}

}  // namespace qm::spatial
