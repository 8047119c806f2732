// Spatial indexes: metrics, the worked construction cases of the trees, the
// candidate heap's tie order, and the mended edge cases of construction.
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "check.h"
#include "kernel_model.h"
#include "spatial/queries/ann.h"
#include "spatial/search.h"

using namespace qm;
using namespace qm::spatial;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double qnan = std::numeric_limits<double>::quiet_NaN();

template <class T>
NdArray<T> points(uint64_t rows, uint64_t cols, std::vector<T> v) {
    return NdArray<T>::from_vec(Shape::d2(rows, cols), Vec<T>(v.begin(), v.end()));
}

template <class Index>
std::vector<int64_t> knn_indices(const Index& ix, std::vector<typename Index::value_type> q, uint64_t k) {
    KnnResult r = query_knn(ix, QueryRows<typename Index::value_type>(std::span(q)), k);
    return std::vector<int64_t>(r.indices.begin(), r.indices.end());
}

using V = std::vector<double>;
using I = std::vector<int64_t>;

// --- metrics -------------------------------------------------------------
TEST_CASE(metrics) {
    V a{0, 0, 0}, b{qnan, 3, -5};
    CHECK(reduced_distance<double>(DistanceMetric::Chebyshev, a, b) == 5);
    V c{qnan, qnan};
    CHECK(reduced_distance<double>(DistanceMetric::Chebyshev, V{1, 2}, c) == 0);
    CHECK(std::isnan(reduced_distance<double>(DistanceMetric::Manhattan, a, b)));
    CHECK(reduced_distance<double>(DistanceMetric::Manhattan, V{}, V{}) == 0);
    CHECK(reduced_distance<double>(DistanceMetric::Cosine, V{1, 0}, V{-1, 0}) == 4);
    CHECK(to_distance(DistanceMetric::Cosine, 4.0) == 2);
    CHECK(to_reduced(DistanceMetric::Cosine, 0.25) == 0.5);
    CHECK(to_reduced(DistanceMetric::Euclidean, 0.25) == 0.0625);
    // A second operand shorter than the first is never read past its end.
    CHECK(reduced_distance<double>(DistanceMetric::Euclidean, V{1, 2, 3}, V{1}) == 0);
    CHECK_FAULT(reduced_distance<double>(DistanceMetric::Manhattan, V{1, 2, 3}, V{1}),
                "index out of bounds: the len is 1 but the index is 2");
    CHECK(normalize<double>(V{3, 4}) == (V{0.6, 0.8}));
    CHECK(normalize<double>(V{0, 0}) == (V{0, 0}));
    CHECK(normalize<double>(V{1e-200, 1e-200}) == (V{1e-200, 1e-200}));
    CHECK(kernel_evaluate(KernelType::Gaussian, 1.0) == std::exp(-0.5));
    for (KernelType k : {KernelType::Epanechnikov, KernelType::Uniform, KernelType::Triangular}) {
        CHECK(kernel_evaluate(k, 1.0) == 0.0);
        CHECK(kernel_evaluate(k, qnan) == 0.0);
    }
    CHECK(kernel_evaluate(KernelType::Epanechnikov, 0.0) == 0.75);
    // The kernel constants in 1, 2 and 3 dimensions, and 1 in none.
    const double table[3][4] = {{2.506628, 1.333333, 2, 1},
                                {6.283185, 1.570796, 3.141593, 1.047198},
                                {15.749610, 1.675516, 4.188790, 1.047198}};
    const KernelType kernels[] = {KernelType::Gaussian, KernelType::Epanechnikov, KernelType::Uniform,
                                  KernelType::Triangular};
    for (uint64_t d = 1; d <= 3; ++d)
        for (int k = 0; k < 4; ++k) CHECK(std::fabs(kernel_normalization(kernels[k], d, 1.0) - table[d - 1][k]) < 1e-6);
    // Γ(1) is 1 up to the Lanczos approximation's rounding.
    for (KernelType k : kernels) CHECK(std::fabs(kernel_normalization(k, 0, 7.5) - 1.0) < 1e-15);
    CHECK(kernel_normalization(KernelType::Uniform, 3, 2.0) == 8 * kernel_normalization(KernelType::Uniform, 3, 1.0));
}

// --- block distances follow the kernel's order, row by row -----------------
TEST_CASE(block_distances) {
    auto check = [](auto zero) {
        using T = decltype(zero);
        constexpr std::size_t kRows = 9;  // a whole vector of float rows and one more
        std::vector<T> q(260 + kQueryGroup), rows(kRows * 260);
        for (std::size_t i = 0; i < q.size(); ++i) q[i] = T(std::sin(double(i) * 0.7) * 3);
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = T(std::cos(double(i) * 1.3) * 2);
        const uint64_t order[kRows] = {4, 0, 3, 1, 2, 8, 6, 5, 7};
        bool same = true;
        auto expect = [&](const T* query, const T* row, std::size_t dim, T got) {
            const T want = qm_test::model_squared_distance(std::span<const T>(query, dim), std::span<const T>(row, dim));
            same &= std::memcmp(&got, &want, sizeof(T)) == 0;
        };
        for (std::size_t dim = 0; dim <= 260; ++dim)
            for (std::size_t count = 0; count <= kRows; ++count) {
                T out[kRows], via_index[kRows], grouped[kQueryGroup * kDistanceBlock];
                std::vector<T> packed(rows.begin(), rows.begin() + std::ptrdiff_t(count * dim));
                squared_distances(q.data(), packed.data(), count, dim, out);
                squared_distances(q.data(), rows.data(), order, count, dim, via_index);
                for (std::size_t i = 0; i < count; ++i) {
                    expect(q.data(), packed.data() + i * dim, dim, out[i]);
                    expect(q.data(), rows.data() + order[i] * dim, dim, via_index[i]);
                }
                // Several query rows at once: query a starts a elements in.
                const T* qs[kQueryGroup];
                for (std::size_t a = 0; a < kQueryGroup; ++a) qs[a] = q.data() + a;
                for (std::size_t nq = 1; nq <= kQueryGroup; ++nq) {
                    squared_distances(qs, nq, packed.data(), count, dim, grouped);
                    for (std::size_t a = 0; a < nq; ++a)
                        for (std::size_t i = 0; i < count; ++i)
                            expect(qs[a], packed.data() + i * dim, dim, grouped[a * kDistanceBlock + i]);
                }
            }
        return same;
    };
    CHECK(check(0.0));
    CHECK(check(0.0f));
}

// --- the heap's tie order ---------------------------------------------------
TEST_CASE(brute_force_tie_order) {
    auto bf = BruteForce<double>::build(points<double>(3, 2, {1, 0, -1, 0, 0, 1}), DistanceMetric::Euclidean);
    CHECK(knn_indices(bf, {0, 0}, 1) == (I{0}));
    CHECK(knn_indices(bf, {0, 0}, 2) == (I{1, 0}));
    CHECK(knn_indices(bf, {0, 0}, 3) == (I{1, 2, 0}));
    CHECK(bf.leaf_size == 3 && bf.data_is_reordered);
}

TEST_CASE(heap_pops_and_pushes) {
    // Pops and pushes: the entry at the worst distance stays, a nearer one displaces the top.
    CandidateHeap<double> h;
    for (double d : {5.0, 3.0, 9.0, 1.0, 9.0}) h.push({d, uint64_t(d * 10)});
    CHECK(h.worst() == 9 && h.pop().dist == 9 && h.worst() == 9);
    h.sort();
    std::vector<double> got;
    for (auto& e : h.entries()) got.push_back(e.dist);
    CHECK(got == (V{1, 3, 5, 9}));
}

// --- multi-probe helpers --------------------------------------------------------
TEST_CASE(multi_probe_helpers) {
    // Start positions fall from the end of the branch list to its beginning,
    // without wrap-around where (n_probes - i) * len exceeds 64 bits.
    CHECK(probe_start(1, 4, 10) == 7 && probe_start(3, 4, 10) == 2 && probe_start(9, 10, 3) == 0);
    CHECK(probe_start(1, uint64_t(1) << 63, 1000) == 999);
    CHECK(probe_start(UINT64_MAX - 1, UINT64_MAX, 1000) == 0);
    // The median far bound is the element at len / 2, NaN ordered last.
    std::vector<double> b{3, qnan, 0, 1};
    CHECK(median_bound(b) == 3);
    b = {qnan, 2, qnan};
    CHECK(std::isnan(median_bound(b)));
    b = {5};
    CHECK(median_bound(b) == 5);
}

// --- k-d tree ------------------------------------------------------------------
TEST_CASE(kd_tree_worked_case) {
    auto t = KDTree<double>::build(points<double>(4, 2, {0, 0, 1, 5, 2, 1, 3, 2}), 1, DistanceMetric::Euclidean);
    CHECK(t.nodes[0].axis == 1 && t.nodes[0].split == 2);
    CHECK(t.nodes[0].left == 1);
    const auto& left = t.nodes[t.nodes[0].left];
    const auto& right = t.nodes[t.nodes[0].right];
    CHECK(left.end - left.start == 2 && right.end - right.start == 2);
    // Left holds second coordinates 0 and 1, right 2 and 5 (rows in tree order).
    auto d = t.data.as_slice_unchecked();
    CHECK(std::max(d[1], d[3]) == 1 && std::min(d[5], d[7]) == 2);
    CHECK(t.data_is_reordered);
    // The box of a leaf over one point.
    CHECK(t.box_min(left.left)[0] == t.box_max(left.left)[0]);
}

TEST_CASE(kd_tree_no_points) {
    auto t = KDTree<double>::build(points<double>(0, 3, {}), 5, DistanceMetric::Euclidean);
    CHECK(t.nodes.size() == 1 && t.nodes[0].axis == 0 && t.nodes[0].split == 0);
    CHECK(t.box_min(0)[2] == inf && t.box_max(0)[2] == -inf);
    CHECK(knn_indices(t, {0, 0, 0}, 3).empty());
}

TEST_CASE(kd_tree_leaf_size_zero) {
    // Leaf size 0 ends the build with one-point leaves.
    auto t = KDTree<double>::build(points<double>(5, 1, {4, 3, 2, 1, 0}), 0, DistanceMetric::Euclidean);
    CHECK(t.leaf_size == 0 && t.nodes.size() == 9);
    for (const auto& n : t.nodes) CHECK(n.left != kNoChild || n.end - n.start == 1);
    CHECK(knn_indices(t, {2.2}, 2) == (I{2, 1}));
}

TEST_CASE(kd_tree_faults) {
    CHECK_FAULT(KDTree<double>::build(points<double>(2, 1, {qnan, 1}), 1, DistanceMetric::Euclidean),
                "NaN split key: the points of a node cannot be ordered");
    CHECK_FAULT(KDTree<double>::build(points<double>(3, 0, {}), 1, DistanceMetric::Euclidean),
                "index out of bounds: the len is 0 but the index is 0");
    CHECK_FAULT(KDTree<double>::build(NdArray<double>::from_vec(Shape::d1(2), Vec<double>{1, 2}), 1,
                                      DistanceMetric::Euclidean),
                "Expected 2D array (n_points, dim)");
}

TEST_CASE(kd_tree_nan_off_split_axis) {
    // NaN off the split axis is harmless and left out of the box.
    auto t = KDTree<double>::build(points<double>(2, 2, {0, qnan, 1, 0}), 1, DistanceMetric::Euclidean);
    CHECK(t.nodes[0].axis == 0 && t.box_min(0)[1] == 0 && t.box_max(0)[1] == 0);
}

// --- ball tree -------------------------------------------------------------
TEST_CASE(ball_tree) {
    auto t = BallTree<double>::build(points<double>(2, 1, {0, 1}), 1, DistanceMetric::Euclidean);
    CHECK(t.indices == (std::vector<uint64_t>{1, 0}));
    CHECK(t.nodes[0].radius == 0.5 * 1.00000001);
    auto f = BallTree<float>::build(points<float>(2, 1, {0, 1}), 1, DistanceMetric::Euclidean);
    CHECK(f.nodes[0].radius == 0.5f);
    auto c = BallTree<double>::build(points<double>(2, 2, {1, 0, 0, 1}), 5, DistanceMetric::Cosine);
    CHECK(c.center(0)[0] == 0.5 && c.center(0)[1] == 0.5);
    CHECK(c.nodes[0].radius == 0.25 * 1.00000001);
    auto e = BallTree<double>::build(points<double>(0, 2, {}), 5, DistanceMetric::Euclidean);
    CHECK(std::isnan(e.center(0)[0]) && e.nodes[0].radius == 0);
}

TEST_CASE(ball_tree_nan_fault) {
    CHECK_FAULT(BallTree<double>::build(points<double>(3, 1, {0, qnan, 1}), 1, DistanceMetric::Euclidean),
                "NaN distance: the far points of a node cannot be ordered");
}

// --- vantage-point tree ----------------------------------------------------
TEST_CASE(vantage_point_tree) {
    const auto first = VantagePointSelection::first();
    auto two = VPTree<double>::build(points<double>(2, 1, {0, 3}), 1, DistanceMetric::Euclidean, first);
    CHECK(two.nodes[0].radius == 3 && two.nodes.size() == 3);
    CHECK(two.indices == (std::vector<uint64_t>{0, 1}));
    CHECK(two.nodes[1].end - two.nodes[1].start == 1);
    // Four points: the median of three distances; five: the mean of the middle two.
    auto four = VPTree<double>::build(points<double>(4, 1, {0, 5, 1, 2}), 1, DistanceMetric::Euclidean, first);
    CHECK(four.nodes[0].radius == 2);
    auto five = VPTree<double>::build(points<double>(5, 1, {0, 5, 1, 2, 9}), 1, DistanceMetric::Euclidean, first);
    CHECK(five.nodes[0].radius == 3.5);
    CHECK(five.nodes[0].bounding_radius == 5.6);
    // First is reproducible, and the left child starts with its parent's vantage point.
    auto again = VPTree<double>::build(points<double>(5, 1, {0, 5, 1, 2, 9}), 1, DistanceMetric::Euclidean, first);
    CHECK(again.indices == five.indices && five.indices[0] == 0 && five.nodes[1].start == 0);
    // A variance sample of 0 picks like First.
    auto var0 = VPTree<double>::build(points<double>(5, 1, {0, 5, 1, 2, 9}), 1, DistanceMetric::Euclidean,
                                      VantagePointSelection::variance(0));
    CHECK(var0.indices == five.indices);
    auto empty = VPTree<double>::build(points<double>(0, 2, {}), 1, DistanceMetric::Euclidean, first);
    CHECK(empty.nodes.size() == 1 && std::isnan(empty.center(0)[0]) && empty.nodes[0].bounding_radius == 0);
    auto same = VPTree<double>::build(points<double>(6, 2, std::vector<double>(12, 1.5)), 2, DistanceMetric::Euclidean,
                                      VantagePointSelection::variance(10));
    CHECK(same.nodes[0].radius == 0 && same.nodes[0].bounding_radius == 0);
    CHECK(same.nodes[same.nodes[0].left].end == 3);
    // Cosine distances are chords between unit rows.
    auto chord = VPTree<double>::build(points<double>(2, 2, {2, 0, 0, 5}), 1, DistanceMetric::Cosine, first);
    CHECK(chord.nodes[0].radius == std::sqrt(2.0));
    // NaN distances order last and never fault; Random picks a point of the node.
    auto nan = VPTree<double>::build(points<double>(4, 1, {0, qnan, 2, 1}), 1, DistanceMetric::Euclidean,
                                     VantagePointSelection::random());
    CHECK(nan.nodes.size() == 7);
}

// --- random-projection tree --------------------------------------------------
TEST_CASE(random_projection_tree) {
    auto data = [] { return points<double>(40, 3, std::vector<double>(120, 0.0)); };
    std::vector<double> v(120);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(double(i) * 1.7);
    auto a = RPTree<double>::build(points<double>(40, 3, v), 4, DistanceMetric::Euclidean, ProjectionType::gaussian(), 7);
    auto b = RPTree<double>::build(points<double>(40, 3, v), 4, DistanceMetric::Euclidean, ProjectionType::gaussian(), 7);
    auto c = RPTree<double>::build(points<double>(40, 3, v), 4, DistanceMetric::Euclidean, ProjectionType::gaussian(), 8);
    CHECK(a.indices == b.indices && a.directions == b.directions && a.rng.state == b.rng.state);
    CHECK(a.directions[0] != c.directions[0]);
    CHECK(a.directions[0].dense() && a.directions[1].dense() && a.nodes[0].left == 1);
    auto sparse = RPTree<float>::build(points<float>(40, 3, std::vector<float>(v.begin(), v.end())), 4,
                                       DistanceMetric::Manhattan, ProjectionType::sparse(0.5), 7);
    CHECK(sparse.directions[0].sparse() != nullptr);
    // A single leaf draws nothing: the generator stays as seeded.
    auto leaf = RPTree<double>::build(data(), 40, DistanceMetric::Euclidean, ProjectionType::gaussian(), 3);
    CHECK(leaf.nodes.size() == 1 && leaf.directions[0].is_empty() && leaf.rng.state == Generator::from_seed(3).state);
    auto empty = RPTree<double>::build(points<double>(0, 3, {}), 1, DistanceMetric::Euclidean, ProjectionType::gaussian(), 3);
    CHECK(empty.nodes.size() == 1 && empty.rng.state == Generator::from_seed(3).state);
}

// A row that faults inside a parallel batch: the fault of the lowest row is
// raised again on the calling thread, after every row has run.
TEST_CASE(parallel_batch_fault) {
    std::vector<double> v(2 * 600);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(double(i));
    auto t = RPTree<double>::build(points<double>(600, 2, v), 8, DistanceMetric::Euclidean,
                                   ProjectionType::gaussian(), 1);
    SparseVector broken;
    broken.indices = {7};
    broken.values = {1.0};
    broken.dim = 8;
    t.directions[0] = ProjectionDirection(broken);
    auto queries = points<double>(600, 2, v);
    CHECK_FAULT(query_knn(t, QueryRows<double>(queries, 2), 3), "index out of bounds: the len is 2 but the index is 7");
    CHECK_FAULT(query_radius(t, QueryRows<double>(queries, 2), 0.5), "index out of bounds: the len is 2 but the index is 7");
    CHECK_FAULT(QueryRows<double>(queries, 3), "Query dimension must match tree dimension: query width 2, tree dimension 3");
    CHECK_FAULT(QueryRows<double>(NdArray<double>::from_vec(Shape::d1(2), Vec<double>{1, 2}), 2),
                "Expected 2D array (n_queries, dim)");
}

// A NaN projection and a sparse direction without coordinates are faults, never a crash.
TEST_CASE(nan_projection_and_empty_sparse_direction) {
    std::vector<std::size_t> idx{0, 1, 2};
    Generator rng = Generator::from_seed(1);
    auto d = points<double>(3, 2, {0, 1, qnan, 2, 3, 4});
    bool faulted = false;
    try {
        RandomProjection::rp_split(d, std::span<std::size_t>(idx), 0, 3, 2, ProjectionType::gaussian(), rng);
    } catch (const Fault&) {
        faulted = true;
    }
    CHECK(faulted);
    faulted = false;
    try {
        RandomProjection::generate_direction(0, ProjectionType::sparse(0.5), rng);
    } catch (const Fault&) {
        faulted = true;
    }
    CHECK(faulted);
}

// Leaves that miss points (a state the loader refuses, here made by hand):
// every k-nearest path faults instead of reporting entries it never wrote.
TEST_CASE(leaves_missing_points) {
    V v(5 * 4);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::cos(double(i));
    auto kd = KDTree<double>::build(points<double>(5, 4, v), 5, DistanceMetric::Euclidean);
    kd.nodes[0].end = 4;
    auto queries = points<double>(2, 4, V(v.begin(), v.begin() + 8));
    CHECK_FAULT(query_knn(kd, QueryRows<double>(queries, 4), 5), "k-nearest search kept 4 of 5 neighbours");
    CHECK_FAULT(knn_indices(kd, V(4, 0.5), 5), "k-nearest search kept 4 of 5 neighbours");
    // The brute-force index's ordered collector: distinct distances, equal
    // ones (replayed through the heap), and rows of a vector block at once.
    auto brute = BruteForce<double>::build(points<double>(5, 4, v), DistanceMetric::Manhattan);
    brute.nodes[0] = {0, 2};
    CHECK_FAULT(knn_indices(brute, V(4, 0.5), 3), "k-nearest search kept 2 of 3 neighbours");
    auto same = BruteForce<double>::build(points<double>(5, 4, V(20, 1.0)), DistanceMetric::Manhattan);
    same.nodes[0] = {0, 2};
    CHECK_FAULT(knn_indices(same, V(4, 0.5), 3), "k-nearest search kept 2 of 3 neighbours");
    auto grouped = BruteForce<double>::build(points<double>(5, 4, v), DistanceMetric::Euclidean);
    grouped.nodes[0] = {0, 2};
    CHECK_FAULT(query_knn(grouped, QueryRows<double>(queries, 4), 3), "k-nearest search kept 2 of 3 neighbours");
}

}  // namespace

TEST_MAIN()
