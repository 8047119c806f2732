// A forest: trees grown on the worker pool, one task per tree, each on its own
// sample of the rows, combined by majority vote, by averaging or into
// isolation anomaly scores.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree_engine/config.h"
#include "tree_engine/tree.h"

namespace qm::tree_engine {

class Ensemble {
public:
    // The configuration fitted with, its tree max_features filled in when absent.
    EnsembleConfig config;
    std::vector<Tree> trees;
    // The rows given to fit (each tree keeps its own sample size).
    uint64_t n_training_samples = 0;

    static Ensemble fit(const EnsembleConfig& config, std::span<const double> data, std::span<const double> labels,
                        uint64_t n_samples, uint64_t n_features);

    // Majority class, mean value, or isolation score per row, by the task.
    Vec<double> predict(std::span<const double> data, uint64_t n_samples) const;
};

}  // namespace qm::tree_engine
