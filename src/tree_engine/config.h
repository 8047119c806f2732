// The settings records of the tree engine: what one tree predicts and how it is
// grown (TreeConfig), and how many trees a forest has, which rows each sees and
// how it is seeded (EnsembleConfig). Plain values, copied wherever handed on;
// nothing here validates a value, the builder and the forest decide what each
// combination does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "projection/random_projection.h"

namespace qm::tree_engine {

enum class TaskType : uint8_t { Classification, Regression, AnomalyDetection };
enum class SplitCriterion : uint8_t { Gini, Entropy, Mse, Random };
enum class SplitGeometry : uint8_t { Axis, RandomProjection };

// The text of an enumeration value in a table of texts in the order of the
// values ("?" past its end).
template <class E, std::size_t N>
const char* name_of(E value, const char* const (&texts)[N]) {
    const auto i = static_cast<std::size_t>(value);
    return i < N ? texts[i] : "?";
}

// Debug names: "Classification", "Gini", "RandomProjection", ...
const char* debug_name(TaskType t);
const char* debug_name(SplitCriterion c);
const char* debug_name(SplitGeometry g);

// A float as an unsigned size, saturating: NaN and anything below 1 give 0
// (fractions truncate toward zero), 2^64 and above give the largest value.
inline uint64_t saturating_size(double x) {
    if (!(x >= 1.0)) return 0;
    if (x >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(x);
}

struct TreeConfig {
    TaskType task_type = TaskType::Classification;
    uint64_t n_classes = 2;
    std::optional<uint64_t> max_depth;
    uint64_t min_samples_split = 2;
    uint64_t min_samples_leaf = 1;
    std::optional<uint64_t> max_features;
    SplitCriterion criterion = SplitCriterion::Gini;
    uint64_t seed = 0;
    SplitGeometry split_geometry = SplitGeometry::Axis;
    // Consulted only with RandomProjection geometry, where none means Gaussian.
    std::optional<ProjectionType> projection;

    // The record the Python constructor builds: the criterion defaults by task
    // (Gini, Mse, Random), the geometry to Axis; with RandomProjection geometry
    // the projection is sparse exactly when projection_type is "sparse" (byte
    // for byte; density projection_density, else 0.3) and Gaussian otherwise.
    static TreeConfig make(TaskType task_type, uint64_t n_classes, std::optional<uint64_t> max_depth,
                           uint64_t min_samples_split, uint64_t min_samples_leaf, std::optional<uint64_t> max_features,
                           std::optional<SplitCriterion> criterion, uint64_t seed,
                           std::optional<SplitGeometry> split_geometry, std::optional<std::string_view> projection_type,
                           std::optional<double> projection_density);

    static TreeConfig classification(uint64_t n_classes);
    static TreeConfig regression();
    // Depth limit ceil(log2(max_samples)), one feature per node, random splits.
    static TreeConfig isolation(uint64_t max_samples);
};

struct EnsembleConfig {
    uint64_t n_trees = 0;
    TreeConfig tree_config;
    bool bootstrap = true;
    std::optional<uint64_t> max_samples;
    uint64_t seed = 42;

    static EnsembleConfig random_forest_classifier(uint64_t n_trees, uint64_t n_classes);
    static EnsembleConfig random_forest_regressor(uint64_t n_trees);
    static EnsembleConfig isolation_forest(uint64_t n_trees, uint64_t max_samples);
};

}  // namespace qm::tree_engine
