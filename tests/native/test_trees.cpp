// Tree engine: the configuration rules that Python cannot see (the projection
// kind), saturating conversions and the exact size checks.
#include <cmath>
#include <limits>

#include "check.h"
#include "tree_engine/config.h"
#include "tree_engine/ensemble.h"
#include "tree_engine/tree.h"

using namespace qm;
using namespace qm::tree_engine;

namespace {

TreeConfig with_projection(std::optional<SplitGeometry> geometry, std::optional<std::string_view> type,
                           std::optional<double> density) {
    return TreeConfig::make(TaskType::Classification, 2, std::nullopt, 2, 1, std::nullopt, std::nullopt, 0, geometry,
                            type, density);
}

bool is_gaussian(const TreeConfig& c) { return c.projection == ProjectionType::gaussian(); }
bool is_sparse(const TreeConfig& c, double density) {
    return c.projection == ProjectionType::sparse(density);
}

// Returns the message of a ValueError, or a marker string for another Error kind or for no throw.
// Exceptions that are not Error propagate.
template <class F>
std::string value_error_of(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.kind() == ErrorKind::ValueError ? e.message() : "<other error>";
    }
    return "<no error>";
}

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();
const auto projection = SplitGeometry::RandomProjection;

// The projection kind exists only with projection geometry at construction.
TEST_CASE(projection_kind) {
    // With no type given, the projection is expected to be Gaussian, even when a density is
    // passed.
    CHECK(is_gaussian(with_projection(projection, std::nullopt, std::nullopt)));
    CHECK(is_gaussian(with_projection(projection, std::nullopt, 0.5)));
    // "sparse" with no density is expected to use 0.3.
    CHECK(is_sparse(with_projection(projection, "sparse", std::nullopt), 0.3));
    CHECK(is_sparse(with_projection(projection, "sparse", 0.5), 0.5));
    // A negative density is kept as given at construction.
    CHECK(is_sparse(with_projection(projection, "sparse", -1.0), -1.0));
    // Only the exact string "sparse" selects sparse. Case changes, spaces, an empty string or
    // other names fall back to Gaussian.
    for (const char* near_miss : {"Sparse", "sparse ", " sparse", "SPARSE", "", "gaussian"})
        CHECK(is_gaussian(with_projection(projection, near_miss, 0.5)));
    CHECK(!with_projection(std::nullopt, "sparse", 0.5).projection);
    CHECK(!with_projection(SplitGeometry::Axis, "sparse", 0.5).projection);
    for (const TreeConfig& preset : {TreeConfig::classification(2), TreeConfig::regression(), TreeConfig::isolation(9)})
        CHECK(!preset.projection && preset.split_geometry == SplitGeometry::Axis);
}

// Saturating float-to-size conversion.
TEST_CASE(saturating_sizes) {
    // NaN and all negative values are expected to map to 0.
    CHECK(saturating_size(nan) == 0 && saturating_size(-3.0) == 0 && saturating_size(-inf) == 0);
    // Fractions are truncated toward zero.
    CHECK(saturating_size(0.99) == 0 && saturating_size(1.9) == 1 && saturating_size(7.0) == 7);
    // 2^64 itself, and anything above it, saturates to UINT64_MAX.
    CHECK(saturating_size(18446744073709551616.0) == UINT64_MAX && saturating_size(inf) == UINT64_MAX);
    // This double lies below 2^64 and is expected to convert exactly, without saturating.
    CHECK(saturating_size(18446744073709549568.0) == 18446744073709549568ull);
}

// Exact products for the size checks, also past 64 bits.
TEST_CASE(exact_products) {
    CHECK(product_text(0, UINT64_MAX) == "0");
    // (2^32)^2 = 2^64 does not fit in 64 bits, but the text is still exact.
    CHECK(product_text(1ull << 32, 1ull << 32) == "18446744073709551616");
    CHECK(product_text(UINT64_MAX, UINT64_MAX) == "340282366920938463426481119284349108225");
    // A product taken modulo 2^64 would be 0 here and falsely match, so the comparison must be
    // exact.
    CHECK(equals_product(6, 2, 3) && !equals_product(0, 1ull << 32, 1ull << 32));
    // holds_product is expected to accept a size at least the product: 7 >= 6, but UINT64_MAX <
    // 2^64.
    CHECK(holds_product(7, 2, 3) && !holds_product(UINT64_MAX, 1ull << 32, 1ull << 32));
    std::vector<double> five(5);
    CHECK(value_error_of([&] { check_prediction_data(five, 3, 2); }) ==
          "Data size 5 is smaller than n_samples * n_features (6)");
    // A size exactly equal to n_samples * n_features passes.
    CHECK(value_error_of([&] { check_prediction_data(five, 5, 1); }) == "<no error>");
}

// Average path lengths, with the ten-digit Euler constant.
TEST_CASE(average_path_lengths) {
    // Sizes 0 and 1 give 0 and size 2 gives 1; the cases below pin exact values bit for bit.
    CHECK(average_path_length(0) == 0.0 && average_path_length(1) == 0.0 && average_path_length(2) == 1.0);
    CHECK(average_path_length(3) == 1.207392357586557);
    CHECK(average_path_length(4) == 1.8516559071362195);
    CHECK(average_path_length(10) == 3.7488804844724397);
    CHECK(average_path_length(256) == 10.244770920116851);
}

// A hand-made tree: x0 <= 0.5 goes to a leaf of 3 rows; otherwise x1 <= -1
// goes to a leaf of 2 rows, the rest to a leaf of 1 row.
TEST_CASE(hand_made_tree) {
    Tree tree;
    tree.n_features = 2;
    tree.n_training_samples = 6;
    tree.task_type = TaskType::Regression;
    // Arena order: the root split, its 3-row leaf, the second split, then that split's two leaves.
    tree.nodes = {Node::axis(0, 0.5, 2), Node::leaf(10.0, 3), Node::axis(1, -1.0, 4), Node::leaf(20.0, 2),
                  Node::leaf(30.0, 1)};
    // Rows: at the threshold, just above it, NaN at the root, NaN at the second split.
    std::vector<double> rows = {0.5, 9.0, 0.5000000000000001, -1.0, nan, 5.0, 2.0, nan, 99.0};
    // NaN fails the <= test, so the test expects it to go to the second branch. Row 2 (NaN, 5) and
    // row 3 (2, NaN) both end at the 1-row leaf with value 30.
    auto values = tree.predict_values(rows, 4);
    CHECK(values.size() == 4 && values[0] == 10.0 && values[1] == 20.0 && values[2] == 30.0 && values[3] == 30.0);
    auto paths = tree.predict_path_lengths(rows, 4);
    // A path length is the leaf's depth plus average_path_length of the leaf's row count. Row 1
    // gets 2 + 1, and row 2 gets 2 + 0 for its single row.
    CHECK(paths[0] == 1.0 + average_path_length(3) && paths[1] == 2.0 + 1.0 && paths[2] == 2.0);
    const double c = average_path_length(6);
    auto scores = tree.predict_anomaly_scores(rows, 4);
    // A score is 2 raised to minus the path length divided by average_path_length of the training
    // size, here 6.
    CHECK(scores[0] == std::exp2(-(1.0 + average_path_length(3)) / c) && scores[2] == std::exp2(-2.0 / c));
    CHECK(tree.predict_values(rows, 0).empty());
    CHECK(value_error_of([&] { tree.predict_values(rows, 5); }) ==
          "Data size 9 is smaller than n_samples * n_features (10)");
    // With one training sample the normaliser is 0, and the test expects a score of 0.5 instead of
    // a NaN.
    tree.n_training_samples = 1;
    auto half = tree.predict_anomaly_scores(rows, 3);
    CHECK(half.size() == 3 && half[0] == 0.5 && half[2] == 0.5);
}

// Forest combination: votes with ties to the highest class, ignored
// out-of-range votes; sums in tree order divided by the tree count.
TEST_CASE(forest_combination) {
    auto leaf_tree = [](double value, uint64_t n) {
        Tree t;
        t.n_features = 1;
        t.n_training_samples = n;
        t.nodes = {Node::leaf(value, n)};
        return t;
    };
    // Few classes are counted per class, many by sorting the votes: alike.
    Ensemble forest;
    std::vector<double> one = {0.0};
    for (uint64_t n_classes : {uint64_t{3}, uint64_t{300}}) {
        const double last = static_cast<double>(n_classes - 1);
        forest.config = EnsembleConfig::random_forest_classifier(4, n_classes);
        forest.trees = {leaf_tree(0.0, 1), leaf_tree(1.0, 1), leaf_tree(1.9, 1), leaf_tree(0.0, 1)};
        // Votes 0, 1, 1.9, 0 give class 1, so 1.9 is expected to count toward class 1. Class 1
        // then ties with class 0 at two votes each, and the higher class wins.
        CHECK(forest.predict(one, 1)[0] == 1.0);
        forest.trees = {leaf_tree(7.0, 1), leaf_tree(-2.0, 1), leaf_tree(nan, 1), leaf_tree(2.0, 1)};
        CHECK(forest.predict(one, 1)[0] == 0.0);
        forest.trees = {leaf_tree(7.0, 1), leaf_tree(1e300, 1)};
        // With 3 classes both votes are out of range, so all counts tie at zero and the highest
        // class wins. With 300 classes, 7 is the only valid vote.
        CHECK(forest.predict(one, 1)[0] == (n_classes > 7 ? 7.0 : last));
        forest.trees = {leaf_tree(5.0, 1), leaf_tree(0.0, 1), leaf_tree(0.0, 1), leaf_tree(5.0, 1)};
        // With 3 classes only the two 0s count. With 300 classes, 5 and 0 tie at two votes, and 5
        // is higher.
        CHECK(forest.predict(one, 1)[0] == (n_classes > 5 ? 5.0 : 0.0));
        forest.trees.clear();
        // With no trees, every row (three here) gets the highest class.
        CHECK(forest.predict({}, 3)[2] == last);
    }
    forest.config.tree_config.n_classes = 1;
    CHECK(forest.predict({}, 2)[1] == 0.0);
    forest.config = EnsembleConfig::random_forest_regressor(0);
    // A regressor with no trees gives NaN for each row.
    CHECK(std::isnan(forest.predict({}, 1)[0]));
    forest.trees = {leaf_tree(0.1, 1), leaf_tree(0.2, 1), leaf_tree(0.3, 1)};
    // The sum starts from -0.0 and adds in tree order before dividing by the tree count.
    CHECK(forest.predict(one, 1)[0] == ((-0.0 + 0.1) + 0.2 + 0.3) / 3.0);
    forest.trees = {leaf_tree(-0.0, 1)};
    // Because the sum starts from -0.0, a single -0.0 leaf keeps its negative sign.
    CHECK(std::signbit(forest.predict(one, 1)[0]));
    forest.config = EnsembleConfig::isolation_forest(0, 256);
    forest.trees.clear();
    CHECK(std::isnan(forest.predict({}, 1)[0]));
    forest.config.max_samples = 1;
    // With max_samples of 1 the score is 0.5, even with no trees.
    CHECK(forest.predict({}, 1)[0] == 0.5);
    forest.config.max_samples = 256;
    forest.trees = {leaf_tree(0.0, 4), leaf_tree(0.0, 2)};
    // Each tree's path is a depth of 0 plus average_path_length of its leaf size: 4 gives
    // average_path_length(4), and 2 gives 1. These are averaged over the two trees and normalised
    // by average_path_length(256).
    const double h = -0.0 + average_path_length(4) + 1.0;
    CHECK(forest.predict(one, 1)[0] == std::exp2((-h / 2.0) / average_path_length(256)));
}

}  // namespace

TEST_MAIN()
