/*
 * Searches a node's rows for a split threshold and records the winner in a shared Candidate. The
 * best-split searches feed their candidate positions through one blockwise sweep, which scores
 * positions with the criterion and keeps the best that meets the leaf size and the minimum gap.
 * Axis searches either sort the node's values per feature or walk columns sorted once at
 * construction and stably re-partitioned after each split. The random axis search draws one
 * threshold per varying feature, and projection searches score projections onto one freshly drawn
 * direction. mark_left, split_columns and push_split then read that candidate, and for projections
 * the values find left in values_.
 */
#include "tree_engine/split_search.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qm::tree_engine {

// ------------------------------------------------------------- sweeps

template <class C>
Sweeper<C>::Sweeper(const TreeConfig& config, const Entries& entries)
    : min_leaf_(config.min_samples_leaf), entries_(entries), criterion_(entries) {}

// Positions run from 1 to m - 1, so at least one sorted row lies on each side before the NaN rows
// join the right; the criterion's left side grows one block at a time, and a whole block's gains
// are computed before any is inspected.
template <class C>
template <class Entry, class Take>
void Sweeper<C>::sweep(uint64_t n, uint64_t m, double impurity, uint64_t feature, Candidate& best, Entry&& entry,
                       Take&& take) {
    criterion_.start();
    for (uint64_t i0 = 1; i0 < m; i0 += kBlock) {
        const uint64_t len = std::min(kBlock, m - i0);
        // The block at i0 adds sorted rows i0 - 1 to i0 + len - 2, exactly the rows that positions
        // i0 to i0 + len - 1 move left.
        criterion_.add_block(i0 - 1, len, entry);
        criterion_.gains(i0, len, n, impurity, block_gain_.data());
        for (uint64_t j = 0; j < len; ++j) {
            // Strictly greater: a tie keeps the earlier position or earlier feature, a NaN gain
            // never wins, and from a fresh Candidate only positive gains are taken.
            if (!(block_gain_[j] > best.gain)) continue;
            const uint64_t i = i0 + j;
            // The right side counts n - i rows, NaN ones included; e.g. n = 10 and a leaf minimum
            // of 3 leave positions 3 to 7. The gap test runs last, only for positions that would
            // win.
            if (i < min_leaf_ || n - i < min_leaf_ || !take(i, best)) continue;
            best.found = true;
            best.gain = block_gain_[j];
            best.feature = feature;
        }
    }
}

template <class C>
void Sweeper<C>::sweep_values(const double* values, uint64_t b, uint64_t e, double impurity, uint64_t feature,
                              Candidate& best) {
    const uint64_t n = e - b;
    keyed_.resize(n);
    // NaN values stay out of the sort, so they lie past position m and always fall right; offsets
    // from b are pushed in increasing order, which lets the stable sort keep equal values in list
    // order.
    std::size_t m = 0;
    for (uint64_t i = 0; i < n; ++i)
        if (!std::isnan(values[i])) keyed_[m++] = {order_key(values[i]), i};
    sort_keyed(keyed_.data(), m, keyed_scratch_);
    const uint64_t* rows = entries_.rows.data();
    sweep(
        n, m, impurity, feature, best, [&](uint64_t i) { return rows[b + keyed_[i].pos]; },
        [&](uint64_t i, Candidate& c) {
            // Adjacent sorted values: 1.0 and 3.0 give threshold 2.0, while equal or nearly equal
            // values are never separated.
            const double lo = values[keyed_[i - 1].pos], hi = values[keyed_[i].pos];
            if (std::abs(hi - lo) < kMinGap) return false;
            c.threshold = (lo + hi) * 0.5;
            return true;
        });
}

// ---------------------------------------------------------- axis splits

AxisSplits::AxisSplits(const TreeConfig& config, Entries& entries, Generator& rng)
    : SearchBase(config, entries, rng), perm_(entries.set.n_features) {
    for (uint64_t f = 0; f < perm_.size(); ++f) perm_[f] = f;
}

std::span<const uint64_t> AxisSplits::draw_features() {
    const uint64_t f = perm_.size();
    // max_features is clamped to 1..F; e.g. F = 10 with max_features 20 gives k = 10, and an
    // absent setting shuffles and tries every feature.
    const uint64_t k = cfg_.max_features ? std::max<uint64_t>(1, std::min(*cfg_.max_features, f)) : f;
    features_.resize(k);
    for (uint64_t t = 0; t < k; ++t) {
        // j is drawn from the unchosen positions t..F-1; features_[t] holds j for now so the swap
        // can be undone.
        uint64_t j = t + rng_.next_u64() % (f - t);
        std::swap(perm_[t], perm_[j]);
        features_[t] = j;
    }
    // Read the candidates, then undo the swaps so perm_ is 0..F-1 again.
    for (uint64_t t = k; t-- > 0;) {
        // Undoing in reverse restores the identity, so each node's candidates depend only on its
        // own draws. Example: F = 3, k = 2, draws 2 then 1 make perm_ 2,1,0, candidates 2 and 1,
        // and the undo gives 0,1,2 again.
        uint64_t j = features_[t];
        features_[t] = perm_[t];
        std::swap(perm_[t], perm_[j]);
    }
    return features_;
}

uint64_t AxisSplits::mark_left(const Candidate& best, uint64_t b, uint64_t e) {
    return entries_.mark_left(b, e, best.threshold,
                              [&](uint64_t, uint64_t x) { return entries_.value(best.feature, x); });
}

void AxisSplits::push_split(Tree& tree, const Candidate& best) const {
    tree.nodes.push_back(Node::axis(best.feature, best.threshold, 0));
}

template <class C>
BestAxis<C>::BestAxis(const TreeConfig& config, Entries& entries, Generator& rng)
    : AxisSplits(config, entries, rng), presorted_(entries.set.has_codes()), sweeper_(config, entries) {
    if (!presorted_) return;
    const uint64_t n = entries.size();
    const uint64_t n_features = entries.set.n_features;
    SortScratch<uint64_t> scratch;
    // One column of n words per feature; each entry is packed under its row's code, so the sort
    // orders by value, ties by entry, NaN last. The root owns every entry here, so each column is
    // the root's range.
    sorted_.resize(n * n_features);
    for (uint64_t f = 0; f < n_features; ++f) {
        const uint32_t* code = entries.set.code_column(f);
        uint64_t* out = sorted_.data() + f * n;
        for (uint64_t x = 0; x < n; ++x) out[x] = uint64_t{code[entries.row[x]]} << 32 | x;
        sort_packed(out, n, scratch);
    }
}

template <class C>
bool BestAxis<C>::find(uint64_t b, uint64_t e, Candidate& best) {
    // Drawn before the size check, so every node consumes its feature draws whatever its size.
    std::span<const uint64_t> features = draw_features();
    double impurity = sweeper_.node_impurity(b, e);
    if (e - b < 2) return false;
    for (uint64_t f : features) {
        if (presorted_) {
            sweep_presorted(b, e, impurity, f, best);
        } else {
            // values_ holds the node's values in list order; sweep_values sorts them for each
            // feature anew.
            values_.resize(e - b);
            for (uint64_t i = b; i < e; ++i) values_[i - b] = entries_.value(f, entries_.rows[i]);
            sweeper_.sweep_values(values_.data(), b, e, impurity, f, best);
        }
    }
    // The presorted take only records ranks; the winning feature's two distinct values are
    // averaged once, for the final winner only.
    if (best.found && presorted_) {
        const std::vector<double>& distinct = entries_.set.distinct[best.feature];
        best.threshold = (distinct[best.lo_rank] + distinct[best.hi_rank]) * 0.5;
    }
    return best.found;
}

// NaN codes come last. Equal ranks are equal values; different ones lie
// 1e-12 apart or more unless the lower value is flagged as close to the next
// distinct one.
template <class C>
void BestAxis<C>::sweep_presorted(uint64_t b, uint64_t e, double impurity, uint64_t f, Candidate& best) {
    const uint64_t* order = sorted_.data() + f * entries_.size() + b;
    // NaN codes sort last, so trimming them from the end leaves the m non-NaN entries.
    uint64_t m = e - b;
    while (m > 0 && (order[m - 1] >> 32) == TrainingSet::kNaNCode) --m;
    const double* distinct = entries_.set.distinct[f].data();
    sweeper_.sweep(
        e - b, m, impurity, f, best, [&](uint64_t i) { return order[i] & 0xffffffffu; },
        [&](uint64_t i, Candidate& c) {
            const uint64_t lo = order[i - 1] >> 32, hi = order[i] >> 32;
            // Same rank means equal values, which are never split.
            if ((lo >> 1) == (hi >> 1)) return false;
            // Ranks may skip within a node, so the actual gap is read only when the lower value is
            // flagged; an unflagged pair is at least 1e-12 apart without any lookup.
            if ((lo & 1) && std::abs(distinct[hi >> 1] - distinct[lo >> 1]) < kMinGap) return false;
            c.position = i;
            c.lo_rank = lo >> 1;
            c.hi_rank = hi >> 1;
            // The threshold reads these two values once the search is
            // over; start loading them now.
            __builtin_prefetch(distinct + c.lo_rank);
            __builtin_prefetch(distinct + c.hi_rank);
            return true;
        });
}

template <class C>
uint64_t BestAxis<C>::mark_left(const Candidate& best, uint64_t b, uint64_t e) {
    if (!presorted_) return AxisSplits::mark_left(best, b, e);
    // The node's entries in the feature's order: the left ones come first, up
    // to the first value above the threshold (or NaN). That is the sweep
    // position, unless the threshold rounded onto a value around it.
    const uint64_t* order = sorted_.data() + best.feature * entries_.size();
    const double* distinct = entries_.set.distinct[best.feature].data();
    auto is_left = [&](uint64_t x) {
        uint64_t code = x >> 32;
        return code != TrainingSet::kNaNCode && distinct[code >> 1] <= best.threshold;
    };
    const uint64_t at = b + best.position;
    const bool lo_left = distinct[best.lo_rank] <= best.threshold;
    const bool hi_left = distinct[best.hi_rank] <= best.threshold;
    const uint64_t* cut_at = order + at;
    // The cut leaves the sweep position only when the threshold lies below lo or reaches hi;
    // partition_point's binary search is valid because the range is in value order with NaN last,
    // so is_left holds on a prefix.
    if (!lo_left) cut_at = std::partition_point(order + b, order + at, is_left);
    else if (hi_left) cut_at = std::partition_point(order + at, order + e, is_left);
    const uint64_t cut = static_cast<uint64_t>(cut_at - order);
    // Every entry of the node is written, so flags left from earlier partitions do not matter.
    for (uint64_t i = b; i < e; ++i) entries_.goes_left[order[i] & 0xffffffffu] = i < cut;
    return cut - b;
}

template <class C>
void BestAxis<C>::split_columns(uint64_t b, uint64_t e) {
    // Must follow mark_left for the same node: each column range is reordered stably by goes_left,
    // so both children stay sorted by value.
    if (!presorted_) return;
    for (uint64_t f = 0; f < entries_.set.n_features; ++f)
        entries_.stable_partition(sorted_.data() + f * entries_.size(), b, e,
                                  [](uint64_t packed) { return packed & 0xffffffffu; });
}

// Stops at the first drawn feature that yields a split; no gain is computed and the leaf minimum
// is not checked.
bool RandomAxis::find(uint64_t b, uint64_t e, Candidate& best) {
    const uint64_t n = e - b;
    if (n < 2) return false;
    for (uint64_t f : draw_features()) {
        values_.resize(n);
        double lo = std::numeric_limits<double>::infinity();
        double hi = -lo;
        for (uint64_t i = 0; i < n; ++i) {
            double v = entries_.value(f, entries_.rows[b + i]);
            values_[i] = v;
            if (v < lo) lo = v;
            if (v > hi) hi = v;
        }
        // NaN comparisons are false, so min and max skip NaN; a feature spanning less than 1e-12
        // is skipped without a draw.
        if (std::abs(hi - lo) < kMinGap) continue;
        // e.g. lo 2, hi 6 and a draw of 0.25 give threshold 3.
        double threshold = lo + (hi - lo) * rng_.next_f64();
        uint64_t n_left = 0;
        for (uint64_t i = 0; i < n; ++i) n_left += values_[i] <= threshold;
        // Rejects a threshold leaving one side empty, such as one rounded up to hi; the next drawn
        // feature is then tried.
        if (n_left > 0 && n_left < n) {
            best.found = true;
            best.threshold = threshold;
            best.feature = f;
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------- projection splits

void ProjectionSplits::draw_direction() {
    // Without a configured projection type the direction is drawn gaussian over all features.
    direction_ = RandomProjection::generate_direction(entries_.set.n_features,
                                                      cfg_.projection.value_or(ProjectionType::gaussian()), rng_);
}

uint64_t ProjectionSplits::mark_left(const Candidate& best, uint64_t b, uint64_t e) {
    // values_ still holds the node's projections, in list order.
    return entries_.mark_left(b, e, best.threshold, [&](uint64_t i, uint64_t) { return values_[i]; });
}

void ProjectionSplits::push_split(Tree& tree, const Candidate& best) {
    // The index is read before the push so it names the direction pushed next; direction_ is moved
    // out, and the next draw refills it.
    tree.nodes.push_back(Node::projection(tree.directions.size(), best.threshold, 0));
    tree.directions.push_back(std::move(direction_));
}

template <class C>
BestProjection<C>::BestProjection(const TreeConfig& config, Entries& entries, Generator& rng)
    : ProjectionSplits(config, entries, rng), sweeper_(config, entries) {}

template <class C>
bool BestProjection<C>::find(uint64_t b, uint64_t e, Candidate& best) {
    const uint64_t n = e - b;
    if (n < 2) return false;
    // Checked before the draw, so a node of fewer than two rows consumes no draws.
    draw_direction();
    const uint64_t n_features = entries_.set.n_features;
    values_.resize(n);
    // rows[b + i] is an entry, and row maps it to its training row, whose n_features values are
    // read from the row-major data.
    for (uint64_t i = 0; i < n; ++i)
        values_[i] = direction_.project(entries_.set.data.subspan(entries_.row[entries_.rows[b + i]] * n_features,
                                                                  n_features));
    double impurity = sweeper_.node_impurity(b, e);
    // Feature 0 only fills the candidate; values_ stays in list order, as mark_left needs.
    sweeper_.sweep_values(values_.data(), b, e, impurity, 0, best);
    return best.found;
}

// Explicit instantiations, since the template members are defined in this file.
template class BestAxis<Gini>;
template class BestAxis<Entropy>;
template class BestAxis<Variance>;
template class BestProjection<Gini>;
template class BestProjection<Entropy>;
template class BestProjection<Variance>;

}  // namespace qm::tree_engine
