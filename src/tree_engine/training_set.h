// The training inputs as the tree builders read them: the fit's data prepared
// once and shared read-only by every tree (TrainingSet), and one tree's list
// of rows with the node ranges its growth partitions (Entries).
#pragma once

#include <algorithm>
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

// One tree's row list as entries 0..N-1 (a row drawn twice is two entries),
// shared by the growth and the split search. Every node owns a range [b, e)
// of `rows`, its entries in list order; a split partitions the range stably,
// so every node's list is its entries in ascending order.
struct Entries {
    Entries(const TreeConfig& config, const TrainingSet& set, std::vector<uint64_t> list);

    const TrainingSet& set;
    std::vector<uint64_t> row;    // the training row of each entry
    std::vector<double> y;        // its label (regression)
    std::vector<uint64_t> slot;   // its class slot (classification)
    std::vector<uint64_t> rows;   // entries, each node owning a range
    std::size_t n_slots;          // classes present in the training set
    std::vector<uint64_t> totals; // class counts of the node counted last
    std::vector<uint8_t> goes_left;  // by entry, for the partition under way

    uint64_t size() const { return row.size(); }
    // Feature f of entry x.
    double value(uint64_t f, uint64_t x) const { return set.value(f, row[x]); }

    // Counts the classes of rows[b, e) into totals.
    void count_classes(uint64_t b, uint64_t e);

    // Marks the entries of rows[b, e) whose value(i, entry) (i counting from 0
    // at b) is at most the threshold as going left, NaN going right, and
    // counts them.
    template <class Value>
    uint64_t mark_left(uint64_t b, uint64_t e, double threshold, Value&& value) {
        uint64_t n_left = 0;
        for (uint64_t i = b; i < e; ++i) {
            const uint64_t x = rows[i];
            const bool left = value(i - b, x) <= threshold;
            goes_left[x] = left;
            n_left += left;
        }
        return n_left;
    }

    // Moves the items of [b, e) whose entry goes left before the others,
    // keeping the order on both sides.
    template <class Entry>
    void stable_partition(uint64_t* items, uint64_t b, uint64_t e, Entry&& entry) {
        scratch_.resize(e - b);
        uint64_t l = b, r = 0;
        for (uint64_t i = b; i < e; ++i) {
            // Both stores happen and one cursor moves: no branch to mispredict.
            const uint64_t x = items[i];
            const uint64_t left = goes_left[entry(x)];
            items[l] = x;
            scratch_[r] = x;
            l += left;
            r += 1 - left;
        }
        std::copy(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(r), items + l);
    }

private:
    std::vector<uint64_t> scratch_;
};

}  // namespace qm::tree_engine
