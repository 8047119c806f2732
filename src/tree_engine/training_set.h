// The training inputs as the tree builders read them, prepared once per fit
// and shared read-only by every tree of a forest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "tree_engine/config.h"

namespace qm::tree_engine {

// Values closer than this are never split apart, and a range narrower than
// this is no range to draw a threshold from.
constexpr double kMinGap = 1e-12;

// The split search a build's nodes run; it decides what a training set
// prepares.
enum class Search { BestAxis, RandomAxis, DrawFeatures, BestProjection, DrawDirection };

Search search_for(const TreeConfig& c);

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

}  // namespace qm::tree_engine
