// The split searches a node runs: the best axis-aligned threshold, a random
// axis-aligned threshold, the best threshold along a random projection, and
// for anomaly detection with other criteria the draws alone.
//
// The growth picks one search type per build and calls it once per node:
//   find(b, e, best)        searches the node over rows[b, e) of the entries,
//                           drawing from the generator; true when it found a split;
//   mark_left(best, b, e)   marks the node's entries that go left (value <=
//                           threshold, NaN going right) and counts them;
//   split_columns(b, e)     keeps what the search orders per node in step with
//                           the partition just made, when a child will search;
//   push_split(tree, best)  pushes the split node, its right child to be linked.
// The draws of one node come in a fixed order: the feature shuffle, then one
// uniform draw per tried feature (random axis), or the direction's draws.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "projection/random_projection.h"
#include "random/generator.h"
#include "tree_engine/config.h"
#include "tree_engine/criteria.h"
#include "tree_engine/sorting.h"
#include "tree_engine/training_set.h"
#include "tree_engine/tree.h"

namespace qm::tree_engine {

// A node's best split as far as its search has come; the gain is never kept
// in the tree.
struct Candidate {
    bool found = false;
    double gain = 0.0;
    double threshold = 0.0;
    uint64_t feature = 0;
    // Presorted searches: the sweep position and the ranks of the values
    // around it; the threshold is formed once the search is over.
    uint64_t position = 0, lo_rank = 0, hi_rank = 0;
};

// The sweep of a node's sorted values with criterion C, and what it reuses.
template <class C>
class Sweeper {
public:
    Sweeper(const TreeConfig& config, const Entries& entries);

    double node_impurity(uint64_t b, uint64_t e) { return criterion_.node_impurity(b, e); }

    // Sweeps the m sorted non-NaN rows of a node of n rows (the NaN rows stay
    // on the right and are never swept past): at position i the first i sorted
    // rows are the left side. `entry(i)` is the entry of sorted row i. Every
    // position whose gain beats `best` is taken unless its two values lie less
    // than 1e-12 apart: `take(i, best)` tests that and records the threshold.
    template <class Entry, class Take>
    void sweep(uint64_t n, uint64_t m, double impurity, uint64_t feature, Candidate& best, Entry&& entry,
               Take&& take);

    // Sorts the node's values (values[i] that of rows[b + i]) with NaN last
    // and sweeps them.
    void sweep_values(const double* values, uint64_t b, uint64_t e, double impurity, uint64_t feature,
                      Candidate& best);

private:
    const uint64_t min_leaf_;
    const Entries& entries_;
    C criterion_;
    std::vector<double> block_gain_ = std::vector<double>(kBlock);
    std::vector<Keyed> keyed_;
    SortScratch<Keyed> keyed_scratch_;
};

// What every search holds: the build's configuration, entries and generator,
// and the node's compared values. Only the best axis search orders anything
// per node.
class SearchBase {
public:
    SearchBase(const TreeConfig& config, Entries& entries, Generator& rng)
        : cfg_(config), entries_(entries), rng_(rng) {}

    void split_columns(uint64_t, uint64_t) {}

protected:
    const TreeConfig& cfg_;
    Entries& entries_;
    Generator& rng_;
    std::vector<double> values_;  // the compared value of each of the node's rows, in list order
};

// What the axis searches share: the feature draw, the partition by a
// feature's value and the axis node.
class AxisSplits : public SearchBase {
public:
    AxisSplits(const TreeConfig& config, Entries& entries, Generator& rng);

    uint64_t mark_left(const Candidate& best, uint64_t b, uint64_t e);
    void push_split(Tree& tree, const Candidate& best) const;

protected:
    // A partial Fisher-Yates shuffle of 0..F-1 over its first k positions, one
    // draw per position; the first k entries are the candidates, in order.
    std::span<const uint64_t> draw_features();

private:
    std::vector<uint64_t> perm_;      // 0..F-1 between feature draws
    std::vector<uint64_t> features_;  // this node's candidate features
};

// Best axis split by criterion C. Over a presorted training set it keeps, per
// feature, the entries of every node sorted by (rank, entry), that is by
// value with ties in list order, and partitions those ranges stably too:
// nodes never sort.
template <class C>
class BestAxis : public AxisSplits {
public:
    BestAxis(const TreeConfig& config, Entries& entries, Generator& rng);

    bool find(uint64_t b, uint64_t e, Candidate& best);
    uint64_t mark_left(const Candidate& best, uint64_t b, uint64_t e);
    void split_columns(uint64_t b, uint64_t e);

private:
    // Sweeps the node's presorted entries of feature f.
    void sweep_presorted(uint64_t b, uint64_t e, double impurity, uint64_t f, Candidate& best);

    const bool presorted_;
    Sweeper<C> sweeper_;
    std::vector<uint64_t> sorted_;  // per feature, rank << 32 | entry, node ranges sorted
};

// A random threshold within the range of the first drawn feature that varies.
class RandomAxis : public AxisSplits {
public:
    using AxisSplits::AxisSplits;
    bool find(uint64_t b, uint64_t e, Candidate& best);
};

// Anomaly detection with a best-split criterion: the features are drawn, and
// nothing is split.
class DrawFeatures : public AxisSplits {
public:
    using AxisSplits::AxisSplits;
    bool find(uint64_t, uint64_t, Candidate&) {
        draw_features();
        return false;
    }
};

// What the projection searches share: the direction draw, the partition by
// the node's projections and the projection node.
class ProjectionSplits : public SearchBase {
public:
    using SearchBase::SearchBase;

    uint64_t mark_left(const Candidate& best, uint64_t b, uint64_t e);
    void push_split(Tree& tree, const Candidate& best);

protected:
    void draw_direction();

    ProjectionDirection direction_;  // the node's direction
};

// Best threshold along one random direction by criterion C.
template <class C>
class BestProjection : public ProjectionSplits {
public:
    BestProjection(const TreeConfig& config, Entries& entries, Generator& rng);
    bool find(uint64_t b, uint64_t e, Candidate& best);

private:
    Sweeper<C> sweeper_;
};

// Anomaly detection over projections: a node of two rows or more draws its
// direction, and nothing is split.
class DrawDirection : public ProjectionSplits {
public:
    using ProjectionSplits::ProjectionSplits;
    bool find(uint64_t b, uint64_t e, Candidate&) {
        if (e - b >= 2) draw_direction();
        return false;
    }
};

}  // namespace qm::tree_engine
