// The impurity criteria of the best splits: Gini and entropy over class
// counts, variance over label sums.
//
// A criterion is made once per build over the tree's entries and scores the
// positions of a sweep, in which a node's rows, sorted by the compared value,
// join the left side one by one. Per node, node_impurity(b, e) comes first;
// each sweep then calls start(), and per block of up to kBlock positions
// add_block (the left side at each position of the block) and gains (every
// position's gain, each independent of the others, so the loops vectorize).
// Every sum runs in a fixed order, so gains are the same bits on every
// processor.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "ops/scalar.h"
#include "tree_engine/training_set.h"

namespace qm::tree_engine {

// Sweep positions whose gains are computed together, and 0, 1, ... as floats.
constexpr uint64_t kBlock = 256;
inline constexpr auto kSteps = [] {
    std::array<double, kBlock> steps{};
    for (std::size_t j = 0; j < kBlock; ++j) steps[j] = static_cast<double>(j);
    return steps;
}();

// The left side's class counts during a sweep, and per block position a copy
// of them, class-major, for the gains.
class ClassCounts {
public:
    explicit ClassCounts(const Entries& entries)
        : entries_(entries), left_(entries.n_slots), block_counts_(entries.n_slots * kBlock) {}

    void start() { std::fill(left_.begin(), left_.end(), 0); }

    // Sorted rows first .. first + len - 1 join the left side; `entry(i)` is
    // the entry of sorted row i.
    template <class Entry>
    void add_block(uint64_t first, uint64_t len, Entry&& entry) {
        const std::size_t n_slots = entries_.n_slots;
        for (uint64_t j = 0; j < len; ++j) {
            ++left_[entries_.slot[entry(first + j)]];
            for (std::size_t c = 0; c < n_slots; ++c) block_counts_[c * kBlock + j] = static_cast<double>(left_[c]);
        }
    }

protected:
    // The node's class counts are the ones the growth counted for its purity
    // test, before the search.
    const uint64_t* totals() const { return entries_.totals.data(); }

    // The sum of term(p) over the node's classes present, p being a class's
    // count over the total, in class order.
    template <class Term>
    double node_sum(uint64_t total, Term term) const {
        const double t = static_cast<double>(total);
        double s = 0.0;
        for (std::size_t c = 0; c < entries_.n_slots; ++c)
            if (totals()[c] != 0) s += term(static_cast<double>(totals()[c]) / t);
        return s;
    }

    const Entries& entries_;
    std::vector<uint64_t> left_;
    std::vector<double> block_counts_;
};

// Gini impurity 1 - sum p^2 (absent classes would add 0.0).
class Gini : public ClassCounts {
public:
    using ClassCounts::ClassCounts;

    double node_impurity(uint64_t b, uint64_t e) const {
        if (e == b) return 0.0;
        return 1.0 - node_sum(e - b, [](double p) { return p * p; });
    }

    // Side sizes are whole numbers below 2^53, so base + step and nd - tl are exact.
    void gains(uint64_t i0, uint64_t len, uint64_t n, double impurity, double* g) {
        const double nd = static_cast<double>(n);
        const std::size_t n_slots = entries_.n_slots;
        double* sl = sl_.data();
        double* sr = sr_.data();
        const double base = static_cast<double>(i0);
        detail::vectorized([&] {
            for (uint64_t j = 0; j < len; ++j) sl[j] = sr[j] = 0.0;
            for (std::size_t c = 0; c < n_slots; ++c) {
                const double* counts = block_counts_.data() + c * kBlock;
                const double total = static_cast<double>(totals()[c]);
                for (uint64_t j = 0; j < len; ++j) {
                    const double tl = base + kSteps[j], tr = nd - tl;
                    const double cl = counts[j];
                    const double pl = cl / tl, pr = (total - cl) / tr;
                    sl[j] += pl * pl;
                    sr[j] += pr * pr;
                }
            }
            for (uint64_t j = 0; j < len; ++j) {
                const double tl = base + kSteps[j], tr = nd - tl;
                g[j] = impurity - (tr * (1.0 - sr[j]) + tl * (1.0 - sl[j])) / nd;
            }
        });
    }

private:
    // Per block position, the sums of squares of the two sides.
    std::vector<double> sl_ = std::vector<double>(kBlock), sr_ = std::vector<double>(kBlock);
};

// Entropy -sum p log2 p over the classes present.
class Entropy : public ClassCounts {
public:
    using ClassCounts::ClassCounts;

    double node_impurity(uint64_t b, uint64_t e) const {
        if (e == b) return 0.0;
        return -node_sum(e - b, [](double p) { return p * std::log2(p); });
    }

    void gains(uint64_t i0, uint64_t len, uint64_t n, double impurity, double* g) const {
        const double nd = static_cast<double>(n);
        const std::size_t n_slots = entries_.n_slots;
        for (uint64_t j = 0; j < len; ++j) {
            const uint64_t nl = i0 + j;
            double sl = 0.0, sr = 0.0;
            const double tl = static_cast<double>(nl), tr = static_cast<double>(n - nl);
            for (std::size_t c = 0; c < n_slots; ++c) {
                const double cl = block_counts_[c * kBlock + j], cr = static_cast<double>(totals()[c]) - cl;
                if (cl != 0.0) {
                    double p = cl / tl;
                    sl += p * std::log2(p);
                }
                if (cr != 0.0) {
                    double p = cr / tr;
                    sr += p * std::log2(p);
                }
            }
            g[j] = impurity - (tr * -sr + tl * -sl) / nd;
        }
    }
};

// Variance of m labels from their sum and sum of squares; NaN and negative
// results give 0.
inline double variance(double sum, double sum_sq, double m) {
    double mean = sum / m;
    double v = sum_sq / m - mean * mean;
    return v > 0.0 ? v : 0.0;
}

// Variance of the labels, from running sums: constant time per position.
class Variance {
public:
    explicit Variance(const Entries& entries) : entries_(entries) {}

    // Also keeps the node's label sums, in list order, for the gains.
    double node_impurity(uint64_t b, uint64_t e) {
        double sum = -0.0, sum_sq = -0.0;
        for (uint64_t i = b; i < e; ++i) {
            double y = entries_.y[entries_.rows[i]];
            sum += y;
            sum_sq += y * y;
        }
        sum_ = sum;
        sum_sq_ = sum_sq;
        return e == b ? 0.0 : variance(sum, sum_sq, static_cast<double>(e - b));
    }

    void start() { sum_left_ = sum_sq_left_ = -0.0; }

    template <class Entry>
    void add_block(uint64_t first, uint64_t len, Entry&& entry) {
        // The running sums stay in locals: the block stores could alias members.
        double sum = sum_left_, sum_sq = sum_sq_left_;
        for (uint64_t j = 0; j < len; ++j) {
            double y = entries_.y[entry(first + j)];
            sum += y;
            sum_sq += y * y;
            block_sum_[j] = sum;
            block_sum_sq_[j] = sum_sq;
        }
        sum_left_ = sum;
        sum_sq_left_ = sum_sq;
    }

    void gains(uint64_t i0, uint64_t len, uint64_t n, double impurity, double* g) const {
        const double nd = static_cast<double>(n);
        const double sum = sum_, sum_sq = sum_sq_;
        const double* bs = block_sum_.data();
        const double* bq = block_sum_sq_.data();
        const double base = static_cast<double>(i0);
        detail::vectorized([&] {
            for (uint64_t j = 0; j < len; ++j) {
                const double tl = base + kSteps[j], tr = nd - tl;
                const double vl = variance(bs[j], bq[j], tl);
                const double vr = variance(sum - bs[j], sum_sq - bq[j], tr);
                g[j] = impurity - (tr * vr + tl * vl) / nd;
            }
        });
    }

private:
    const Entries& entries_;
    double sum_ = 0.0, sum_sq_ = 0.0;            // over the node, in list order
    double sum_left_ = -0.0, sum_sq_left_ = -0.0;  // over the sweep's left side
    // Per block position, the left side's sums.
    std::vector<double> block_sum_ = std::vector<double>(kBlock), block_sum_sq_ = std::vector<double>(kBlock);
};

// Calls f(std::type_identity<C>{}) for the criterion C of a classification
// or regression build: variance for regression, entropy when chosen, else Gini.
template <class F>
decltype(auto) with_criterion(const TreeConfig& config, F&& f) {
    if (config.task_type == TaskType::Regression) return f(std::type_identity<Variance>{});
    if (config.criterion == SplitCriterion::Entropy) return f(std::type_identity<Entropy>{});
    return f(std::type_identity<Gini>{});
}

}  // namespace qm::tree_engine
