// The aggregation tree's construction (node moments, error bounds, compaction
// and renumbering) and its density evaluation where Python cannot see inside.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "check.h"
#include "spatial/trees/agg_tree.h"

using namespace qm;
using namespace qm::spatial;

namespace {

constexpr double qnan = std::numeric_limits<double>::quiet_NaN();

template <class T>
NdArray<T> points(uint64_t rows, uint64_t cols, std::vector<T> v) {
    return NdArray<T>::from_vec(Shape::d2(rows, cols), Vec<T>(v.begin(), v.end()));
}

std::vector<double> densities(const AggTree<double>& t, uint64_t rows, std::vector<double> q, bool normalize = false) {
    NdArray<double> d = t.kernel_density(points<double>(rows, t.dim, std::move(q)), normalize);
    auto s = d.as_slice_unchecked();
    return {s.begin(), s.end()};
}

std::vector<double> rows_of(const AggTree<double>& t) {
    auto s = t.data.as_slice_unchecked();
    return {s.begin(), s.end()};
}

// Exact leaves cover the kept rows one after another, from 0, in arena order.
bool exact_leaves_tile_the_rows(const AggTree<double>& t) {
    uint64_t next = 0;
    for (const auto& n : t.nodes) {
        if (!t.is_leaf(n) || t.is_approximated(n)) continue;
        if (n.start != next || n.end < n.start) return false;
        next = n.end;
    }
    return t.data.ndim() == 2 && next == t.data.dims()[0];
}

using V = std::vector<double>;
constexpr auto E = DistanceMetric::Euclidean;
constexpr auto G = KernelType::Gaussian;

// --- the root's moments and error bound -------------------------------------
TEST_CASE(root_moments_and_error_bound) {
    // 120 points at distance 1 from their centre (0, 0).
    std::vector<double> v;
    for (int i = 0; i < 120; ++i) v.insert(v.end(), {i % 2 ? 1.0 : -1.0, 0.0});
    const double want[4] = {2.5221, 90, 60, 120};
    const KernelType kernels[4] = {G, KernelType::Epanechnikov, KernelType::Uniform, KernelType::Triangular};
    for (int k = 0; k < 4; ++k) {
        auto t = AggTree<double>::build(points<double>(120, 2, v), 200, E, kernels[k], 1.0, 0.0);
        const auto& root = t.nodes[0];
        CHECK(t.nodes.size() == 1 && root.radius == 1 && root.variance == 1 && root.moment3 == 1 &&
              root.moment4 == 1);
        CHECK(std::fabs(root.max_abs_error - want[k]) < 1e-12);
        CHECK(t.center(0)[0] == 0 && t.center(0)[1] == 0);
    }
    auto wide = AggTree<double>::build(points<double>(120, 2, v), 200, E, G, 2.0, 0.0);
    CHECK(std::fabs(wide.nodes[0].max_abs_error - 2.5221 / 32) < 1e-15);
}

// --- approximated roots -----------------------------------------------------
TEST_CASE(approximated_roots) {
    // One point: radius, moments and error 0, so approximated; no rows kept,
    // and the density is the kernel at the query's distance.
    auto one = AggTree<double>::build(points<double>(1, 1, {2.0}), 20, E, G, 1.0, 0.01);
    CHECK(one.nodes.size() == 1 && one.is_approximated(one.nodes[0]) && one.nodes[0].radius == 0);
    CHECK(one.data.dims()[0] == 0 && one.data.dims()[1] == 1 && one.n_points == 1);
    CHECK(densities(one, 2, {2.5, 0.0}) == (V{std::exp(-0.125), std::exp(-2.0)}));
    // Identical points: approximated with atol > 0, split down to the leaf size without.
    auto same = AggTree<double>::build(points<double>(6, 2, V(12, 1.5)), 2, E, G, 1.0, 0.01);
    CHECK(same.nodes.size() == 1 && same.data.dims()[0] == 0);
    CHECK(densities(same, 1, {1.5, 1.5}) == (V{6.0}));
    auto split = AggTree<double>::build(points<double>(6, 2, V(12, 1.5)), 2, E, G, 1.0, 0.0);
    CHECK(split.nodes.size() == 7 && split.data.dims()[0] == 6 && exact_leaves_tile_the_rows(split));
}

// --- compaction and renumbering ------------------------------------------------
TEST_CASE(compaction_and_renumbering) {
    std::vector<double> v;
    for (int i = 0; i < 200; ++i) v.insert(v.end(), {std::sin(i * 1.7) * 3, std::cos(i * 0.3) * (i % 7)});
    // Nothing approximated: every row kept, row p holding input row indices[p].
    auto all = AggTree<double>::build(points<double>(200, 2, v), 5, E, G, 0.5, -1.0);
    CHECK(all.data.dims()[0] == 200 && all.indices.size() == 200 && exact_leaves_tile_the_rows(all));
    const V kept = rows_of(all);
    bool in_tree_order = true;
    for (uint64_t p = 0; p < 200; ++p)
        for (uint64_t j = 0; j < 2; ++j) in_tree_order &= kept[p * 2 + j] == v[all.indices[p] * 2 + j];
    CHECK(in_tree_order);
    // A wide bandwidth approximates most nodes: fewer rows, kept leaf after leaf.
    auto some = AggTree<double>::build(points<double>(200, 2, v), 5, E, G, 20.0, 0.01);
    uint64_t approximated = 0;
    for (const auto& n : some.nodes) approximated += some.is_leaf(n) && some.is_approximated(n);
    CHECK(approximated > 0 && some.data.dims()[0] < 200 && exact_leaves_tile_the_rows(some));
    CHECK(some.n_points == 200 && some.indices.size() == 200);
    // Internal nodes keep their build ranges, which count their points.
    CHECK(some.nodes[0].start == 0 && some.nodes[0].end == 200);
}

TEST_CASE(one_leaf_rows_in_projection_order) {
    // One leaf: its rows follow the projection on its far-point direction,
    // here 3, 1, 2 become 1, 2, 3.
    auto t = AggTree<double>::build(points<double>(3, 1, {3, 1, 2}), 10, E, G, 1.0, -1.0);
    CHECK(rows_of(t) == (V{1, 2, 3}) && t.indices == (std::vector<uint64_t>{1, 2, 0}));
}

// --- leaf size 0, no points, Cosine, NaN -------------------------------------------
TEST_CASE(leaf_size_zero_no_points_and_cosine) {
    // A node of one point is a leaf, so leaf size 0 without approximation ends.
    auto t = AggTree<double>::build(points<double>(5, 1, V(5, 1.0)), 0, E, G, 0.0, -1.0);
    CHECK(t.nodes.size() == 9 && t.data.dims()[0] == 5);
    for (const auto& n : t.nodes) CHECK(!t.is_leaf(n) || n.end - n.start == 1);
    // No points: one empty leaf, densities 0, with or without approximation.
    for (double atol : {0.01, -1.0}) {
        auto e = AggTree<double>::build(points<double>(0, 2, {}), 20, E, G, 1.0, atol);
        CHECK(e.nodes.size() == 1 && e.data.dims()[0] == 0 && e.data.dims()[1] == 2);
        CHECK(densities(e, 2, {0, 0, 5, -1}, true) == (V{0, 0}));
    }
    // Cosine: half the squared chord between unit rows, at most 2.
    auto c = AggTree<double>::build(points<double>(2, 2, {2, 0, 0, 3}), 5, DistanceMetric::Cosine, G, 1.0, -1.0);
    CHECK(c.center(0)[0] == 0.5 && c.center(0)[1] == 0.5 && c.nodes[0].radius == 0.25);
    auto opposite = AggTree<double>::build(points<double>(2, 1, {-1, 1}), 5, DistanceMetric::Cosine, G, 1.0, -1.0);
    CHECK(densities(opposite, 1, {1}) == (V{1 + std::exp(-2.0)}));
}

TEST_CASE(nan_and_shape_faults) {
    CHECK_FAULT(AggTree<double>::build(points<double>(3, 1, {0, qnan, 1}), 10, E, G, 1.0, 0.01),
                "NaN distance: the far points of a node cannot be ordered");
    // Chebyshev passes over NaN coordinates, but the projection cannot be ordered.
    CHECK_FAULT(AggTree<double>::build(points<double>(2, 2, {0, qnan, 1, 1}), 10, DistanceMetric::Chebyshev, G, 1.0,
                                       0.01),
                "NaN split key: the points of a node cannot be ordered");
    CHECK_FAULT(AggTree<double>::build(NdArray<double>::from_vec(Shape::d1(2), Vec<double>{1, 2}), 1, E, G, 1.0, 0.0),
                "Expected 2D array (n_points, dim)");
}

// --- the batch checks ----------------------------------------------------------
TEST_CASE(batch_checks) {
    auto t = AggTree<float>::build(points<float>(4, 2, {0, 1, 2, 3, 4, 5, 6, 7}), 1, E, G, 1.0, 0.0);
    CHECK_FAULT(t.kernel_density(NdArray<float>::from_vec(Shape::d1(2), Vec<float>{0, 0}), true),
                "Expected 2D array (n_queries, dim)");
    CHECK_FAULT(t.kernel_density(points<float>(1, 3, {0, 0, 0}), true),
                "Query dimension must match tree dimension: query width 3, tree dimension 2");
    CHECK(t.kernel_density(points<float>(0, 2, {}), true).dims() == Dims{0});
}

}  // namespace

TEST_MAIN()
