/*
 * Returns the debug names of the enumerations and builds TreeConfig and EnsembleConfig records,
 * either from the Python constructor's arguments or from presets for classification, regression
 * and isolation. Each factory starts from the default member values and overwrites only the fields
 * it names, so anything it leaves out keeps its declared default.
 */
#include "tree_engine/config.h"

#include <cmath>

namespace qm::tree_engine {

const char* debug_name(TaskType t) {
    static const char* const names[] = {"Classification", "Regression", "AnomalyDetection"};
    return name_of(t, names);
}

const char* debug_name(SplitCriterion c) {
    static const char* const names[] = {"Gini", "Entropy", "Mse", "Random"};
    return name_of(c, names);
}

const char* debug_name(SplitGeometry g) {
    static const char* const names[] = {"Axis", "RandomProjection"};
    return name_of(g, names);
}

namespace {

SplitCriterion default_criterion(TaskType t) {
    switch (t) {
        case TaskType::Classification: return SplitCriterion::Gini;
        case TaskType::Regression: return SplitCriterion::Mse;
        case TaskType::AnomalyDetection: return SplitCriterion::Random;
    }
    // Reached only by a value outside the three named tasks.
    return SplitCriterion::Gini;
}

}  // namespace

TreeConfig TreeConfig::make(TaskType task_type, uint64_t n_classes, std::optional<uint64_t> max_depth,
                            uint64_t min_samples_split, uint64_t min_samples_leaf,
                            std::optional<uint64_t> max_features, std::optional<SplitCriterion> criterion,
                            uint64_t seed, std::optional<SplitGeometry> split_geometry,
                            std::optional<std::string_view> projection_type,
                            std::optional<double> projection_density) {
    TreeConfig c;
    c.task_type = task_type;
    c.n_classes = n_classes;
    c.max_depth = max_depth;
    c.min_samples_split = min_samples_split;
    c.min_samples_leaf = min_samples_leaf;
    c.max_features = max_features;
    c.criterion = criterion.value_or(default_criterion(task_type));
    c.seed = seed;
    c.split_geometry = split_geometry.value_or(SplitGeometry::Axis);
    // With Axis geometry, projection stays empty whatever projection_type and projection_density
    // say.
    if (c.split_geometry == SplitGeometry::RandomProjection) {
        // Any other text, and a missing one, falls through to Gaussian.
        if (projection_type && *projection_type == "sparse")
            c.projection = ProjectionType::sparse(projection_density.value_or(0.3));
        else
            c.projection = ProjectionType::gaussian();
    }
    return c;
}

// No depth limit, min_samples_split 2, min_samples_leaf 1, all features, seed 0 and Axis geometry,
// all from the declared defaults.
TreeConfig TreeConfig::classification(uint64_t n_classes) {
    TreeConfig c;
    c.task_type = TaskType::Classification;
    c.criterion = SplitCriterion::Gini;
    c.n_classes = n_classes;
    return c;
}

TreeConfig TreeConfig::regression() {
    TreeConfig c;
    c.task_type = TaskType::Regression;
    c.criterion = SplitCriterion::Mse;
    // Overwrites the default n_classes of 2.
    c.n_classes = 0;
    return c;
}

TreeConfig TreeConfig::isolation(uint64_t max_samples) {
    TreeConfig c;
    c.task_type = TaskType::AnomalyDetection;
    c.criterion = SplitCriterion::Random;
    c.n_classes = 0;
    // log2 of 0 is -inf, which saturates to 0 like the 0 of log2(1).
    c.max_depth = saturating_size(std::ceil(std::log2(static_cast<double>(max_samples))));
    // Each isolation node draws from a single candidate feature.
    c.max_features = 1;
    return c;
}

EnsembleConfig EnsembleConfig::random_forest_classifier(uint64_t n_trees, uint64_t n_classes) {
    // Fields in declaration order: tree count, tree settings, bootstrap on, no row cap, seed 42;
    // (100, 3) gives 100 bootstrapped three-class Gini trees.
    return {n_trees, TreeConfig::classification(n_classes), true, std::nullopt, 42};
}

EnsembleConfig EnsembleConfig::random_forest_regressor(uint64_t n_trees) {
    return {n_trees, TreeConfig::regression(), true, std::nullopt, 42};
}

EnsembleConfig EnsembleConfig::isolation_forest(uint64_t n_trees, uint64_t max_samples) {
    // No bootstrap, so each tree gets a subsample of max_samples rows; 256 also caps depth at
    // ceil(log2 256) = 8.
    return {n_trees, TreeConfig::isolation(max_samples), false, max_samples, 42};
}

}  // namespace qm::tree_engine
