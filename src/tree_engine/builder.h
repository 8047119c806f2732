// Growing one decision tree from a configuration, a row-major feature matrix,
// one label per row and a list of row indices.
#pragma once

#include <cstdint>
#include <span>

#include "tree_engine/config.h"
#include "tree_engine/tree.h"

namespace qm::tree_engine {

// Refuses training inputs before anything is built:
// - data must hold exactly n_samples * n_features values (the exact product);
// - classification and regression need a label for each of the n_samples rows;
// - classification needs every one of those labels to name a class below n_classes.
// Anomaly detection reads no labels. Each refusal is a ValueError.
void check_training_data(const TreeConfig& config, std::span<const double> data, std::span<const double> labels,
                         uint64_t n_samples, uint64_t n_features);

// Checks the inputs, then grows a tree over rows 0 to n_samples - 1 in
// ascending order, seeded from config.seed.
Tree fit_tree(const TreeConfig& config, std::span<const double> data, std::span<const double> labels,
              uint64_t n_samples, uint64_t n_features);

}  // namespace qm::tree_engine
