// The random-projection tree: every internal node draws a random unit direction
// and splits its points at the median projection. Reproducible from a seed.
//
// Every search, the exact k-nearest one included, visits the near child first,
// at bound 0, and bounds the far child by the projection gap turned into the
// metric's units: |u·(q − x)| is at most ‖u‖₂·‖q − x‖₂ (Cauchy–Schwarz),
// max|u_i|·‖q − x‖₁ and Σ|u_i|·‖q − x‖_∞ (Hölder), so the gap over that
// factor bounds the distance, squared for Euclidean and Cosine.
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

    explicit RPSearch(const RPTree<T>& t)
        : Base(t), slack_(t.dim), rel64_(RoundingAllowance<double>(t.dim).rel) {}

    // The near child (left when the projection is at or below the split, right
    // otherwise and when it is NaN) with bound 0, then the far child with the
    // projection gap in the metric's units (0 where the gap is NaN).
    //
    // The projections are rounded sums: the query's p and every point's (the
    // split is one of them, and the far points lie beyond it as rounded) are
    // each within γ·Σ|u_i x_i| of the exact u·x, γ = `rel64_`. That error is
    // absolute and grows with the distance from the origin, not with the gap.
    // With S = Σ|u_i q_i|, K the metric's factor (at the top of this file) and
    // D the distance from q to x, Σ|u_i x_i| ≤ S + K·D, so the exact gap is at
    // least |gap| − γ·(|gap| + 2S) − γ·K·D and at most K·D, which gives
    // D ≥ (|gap| − γ·(|gap| + 2S)) / (K·(1 + γ)). The result is then lowered
    // below the leaf's rounded distances in T (`RoundingAllowance`) before it
    // is rounded to T. A sparse direction's indices lie within the query:
    // projecting the query checked them.
    //
    // The exact search prunes with the same far bound (the base's knn_plan):
    // it skips a far child only when the heap is full and the bound lies
    // strictly beyond its worst distance, and since the heap takes a point
    // only when it is strictly nearer than that, no point of a skipped child
    // could have entered it. The walk's order, the heap and the equal
    // distances' order are those of a walk over every leaf.
    Plan<T> plan_traversal(uint64_t node, std::span<const T> query, Scratch&) const {
        const Order o = order(node, query);
        double factor = 0.0, s = 0.0;  // K (Σu_i² for Euclidean and Cosine) and S
        for_each_weight(t_.directions[node], query.size(), [&](double w, uint64_t i) {
            const double a = std::fabs(w);
            s = s + a * std::fabs(double(query[i]));
            if constexpr (M::kSquared) factor = factor + w * w;
            else if constexpr (M::kind == DistanceMetric::Manhattan) factor = a > factor ? a : factor;
            else factor = factor + a;
        });
        if constexpr (M::kSquared) factor = std::sqrt(factor);
        const double gap = std::fabs(o.gap);
        const double exact_gap = gap - rel64_ * (gap + 2.0 * s);
        double far = exact_gap > 0.0 ? exact_gap / (factor * (1.0 + rel64_)) : 0.0;
        if constexpr (M::kSquared) far = far * far;
        // A NaN gives 0.
        far = far * (1.0 - double(slack_.rel)) - double(slack_.abs);
        return {o.near, T(0), o.far, far > 0.0 ? T(far) : T(0)};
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

    // f(weight, coordinate) over the weights a projection of a row of `dim`
    // values multiplies (none for Empty).
    template <class F>
    static void for_each_weight(const ProjectionDirection& u, std::size_t dim, F&& f) {
        if (const DenseDirection* d = u.dense()) {
            const std::size_t m = std::min(dim, d->values.size());
            for (std::size_t i = 0; i < m; ++i) f(d->values[i], uint64_t(i));
        } else if (const SparseVector* s = u.sparse()) {
            const std::size_t m = std::min(s->indices.size(), s->values.size());
            for (std::size_t i = 0; i < m; ++i) f(s->values[i], uint64_t(s->indices[i]));
        }
    }

    RoundingAllowance<T> slack_;
    double rel64_;  // the allowance of the float64 projections
};

template <class T, class M>
RPSearch<T, M> searcher(const RPTree<T>& t, M) {
    return RPSearch<T, M>(t);
}

}  // namespace qm::spatial
