// Growing one decision tree from a configuration, a row-major feature matrix,
// one label per row and a list of row indices.
//
// Growth is depth-first, left before right, on an explicit stack, so the node
// list comes out in pre-order and every draw of the builder's generator
// happens in a fixed order: the same configuration, data, labels and row list
// always give the same tree.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "random/generator.h"
#include "tree_engine/config.h"
#include "tree_engine/training_set.h"
#include "tree_engine/tree.h"

namespace qm::tree_engine {

// Refuses training inputs before anything is built:
// - data must hold exactly n_samples * n_features values (the exact product);
// - classification and regression need a label for each of the n_samples rows;
// - classification needs every one of those labels to name a class below n_classes.
// Anomaly detection reads no labels. Each refusal is a ValueError.
void check_training_data(const TreeConfig& config, std::span<const double> data, std::span<const double> labels,
                         uint64_t n_samples, uint64_t n_features);

class TreeBuilder {
public:
    // The generator is seeded from config.seed.
    TreeBuilder(const TreeConfig& config, const TrainingSet& set);

    // Grows a tree over `rows` (indices below n_samples, repeats allowed); its
    // n_training_samples is their count.
    Tree build_with_indices(std::vector<uint64_t> rows);

private:
    TreeConfig config_;
    const TrainingSet& set_;
    Generator rng_;
};

// A list of n row indices, all 0; MemoryError (std::bad_alloc) when it
// cannot be allocated, however large n is.
std::vector<uint64_t> row_list(uint64_t n);

// Checks the inputs, then grows a tree over rows 0 to n_samples - 1 in
// ascending order, seeded from config.seed.
Tree fit_tree(const TreeConfig& config, std::span<const double> data, std::span<const double> labels,
              uint64_t n_samples, uint64_t n_features);

}  // namespace qm::tree_engine
