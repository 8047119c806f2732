// Growing one decision tree from a configuration, a row-major feature matrix,
// one label per row and a list of row indices.
//
// Growth is depth-first, left before right, on an explicit stack, so the node
// list comes out in pre-order and every draw of the builder's generator
// happens in a fixed order: the same configuration, data, labels and row list
// always give the same tree.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "random/generator.h"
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

// The training inputs as the builders read them, prepared once per fit and
// shared read-only by every tree of a forest.
struct TrainingSet {
    // `data` and `labels` stay borrowed; they must have passed check_training_data.
    TrainingSet(const TreeConfig& config, std::span<const double> data, std::span<const double> labels,
                uint64_t n_samples, uint64_t n_features);

    std::span<const double> data;  // row-major
    std::span<const double> labels;
    uint64_t n_samples;
    uint64_t n_features;

    // Best axis splits over fewer than 2^31 - 1 rows: each value's code, its
    // rank among its feature's distinct values times 2, plus 1 when the next
    // distinct value lies less than 1e-12 above it (kNaNCode for NaN); feature
    // f of row r at f * n_samples + r. Sorting a node's rows by code orders
    // them exactly as by value. And each feature's distinct values, ascending.
    static constexpr uint32_t kNaNCode = UINT32_MAX;
    std::vector<uint32_t> codes;
    std::vector<std::vector<double>> distinct;
    // Classification: the classes present, ascending, and each row's position
    // among them. Counting by position instead of by class gives the same
    // impurities and leaves (absent classes add nothing) without sizing
    // counters by n_classes.
    std::vector<uint64_t> classes;
    std::vector<uint64_t> class_slot;

    bool has_codes() const { return !distinct.empty(); }
    const uint32_t* code_column(uint64_t f) const { return codes.data() + f * n_samples; }
    // Feature f of row r.
    double value(uint64_t f, uint64_t r) const {
        if (!has_codes()) return data[r * n_features + f];
        uint32_t code = codes[f * n_samples + r];
        return code == kNaNCode ? std::numeric_limits<double>::quiet_NaN() : distinct[f][code >> 1];
    }
};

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
