#include "tree_engine/builder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>

#include "common/error.h"
#include "ops/scalar.h"
#include "tree_engine/sorting.h"

namespace qm::tree_engine {

void check_training_data(const TreeConfig& config, std::span<const double> data, std::span<const double> labels,
                         uint64_t n_samples, uint64_t n_features) {
    if (!equals_product(data.size(), n_samples, n_features))
        value_error(format("Data size {} doesn't match n_samples * n_features ({})", data.size(),
                           product_text(n_samples, n_features)));
    if (config.task_type == TaskType::AnomalyDetection) return;
    if (labels.size() < n_samples)
        value_error(format("Labels size {} is smaller than n_samples ({})", labels.size(), n_samples));
    if (config.task_type != TaskType::Classification) return;
    for (uint64_t r = 0; r < n_samples; ++r)
        if (saturating_size(labels[r]) >= config.n_classes)
            value_error(format("Label {} of row {} is not a class below n_classes ({})", labels[r], r,
                               config.n_classes));
}

namespace {

constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

// ---------------------------------------------------------- criteria

// The sum of term(p) over the classes present, p being a class's count over
// the total, in class order.
template <class Term>
double sum_over_classes(const uint64_t* counts, std::size_t n_slots, uint64_t total, Term term) {
    const double t = static_cast<double>(total);
    double s = 0.0;
    for (std::size_t c = 0; c < n_slots; ++c)
        if (counts[c] != 0) s += term(static_cast<double>(counts[c]) / t);
    return s;
}

// Gini impurity 1 - sum p^2 (absent classes would add 0.0); 0 without rows.
struct Gini {
    static double impurity(const uint64_t* counts, std::size_t n_slots, uint64_t total) {
        if (total == 0) return 0.0;
        return 1.0 - sum_over_classes(counts, n_slots, total, [](double p) { return p * p; });
    }
};

// Entropy -sum p log2 p over the classes present; 0 without rows.
struct Entropy {
    static double impurity(const uint64_t* counts, std::size_t n_slots, uint64_t total) {
        if (total == 0) return 0.0;
        return -sum_over_classes(counts, n_slots, total, [](double p) { return p * std::log2(p); });
    }
};

// Variance of m labels from their sum and sum of squares; NaN and negative
// results give 0.
inline double variance(double sum, double sum_sq, double m) {
    double mean = sum / m;
    double v = sum_sq / m - mean * mean;
    return v > 0.0 ? v : 0.0;
}

struct Variance {};
struct NoCriterion {};

template <class C>
constexpr bool kClassCounts = std::is_same_v<C, Gini> || std::is_same_v<C, Entropy>;

struct Candidate {
    bool found = false;
    double gain = 0.0;
    double threshold = 0.0;
    uint64_t feature = 0;
    // Presorted searches: the sweep position and the ranks of the values
    // around it; the threshold is formed once the search is over.
    uint64_t position = 0, lo_rank = 0, hi_rank = 0;
};

// Sweep positions whose gains are computed together, and 0, 1, ... as floats.
constexpr uint64_t kBlock = 256;
constexpr auto kSteps = [] {
    std::array<double, kBlock> steps{};
    for (std::size_t j = 0; j < kBlock; ++j) steps[j] = static_cast<double>(j);
    return steps;
}();

// ------------------------------------------------------------- growth

// One build: the node loop and the scratch it reuses, for criterion C.
//
// The rows of the tree's list are its entries 0..N-1 (a row drawn twice is two
// entries). Every node owns a range [b, e) of rows_, its entries in list
// order; a split partitions the range stably, so every node's list is its
// entries in ascending order. For best axis splits the builder also keeps, per
// feature, the entries of every node sorted by (rank, entry), that is by value
// with ties in list order, and partitions those ranges stably too: nodes never
// sort.
template <class C>
class Grower {
public:
    Grower(const TreeConfig& config, const TrainingSet& set, Generator& rng)
        : cfg_(config), set_(set), rng_(rng), search_(search_for(config)), n_features_(set.n_features) {
        n_slots_ = set.classes.size();
        if constexpr (kClassCounts<C>) {
            left_.resize(n_slots_);
            block_counts_.resize(n_slots_ * kBlock);
        }
        perm_.resize(n_features_);
        for (uint64_t f = 0; f < n_features_; ++f) perm_[f] = f;
    }

    Tree build(std::vector<uint64_t> rows) {
        Tree tree;
        tree.n_features = n_features_;
        tree.n_training_samples = rows.size();
        tree.task_type = cfg_.task_type;
        start(std::move(rows));
        struct Pending {
            uint64_t begin, end, depth, parent;
        };
        std::vector<Pending> stack{{0, rows_.size(), 0, kNone}};
        while (!stack.empty()) {
            Pending p = stack.back();
            stack.pop_back();
            const uint64_t index = tree.nodes.size();
            if (p.parent != kNone) tree.nodes[p.parent].link = index;
            uint64_t mid = grow(tree, p.begin, p.end, p.depth);
            if (mid == kNone) continue;
            // The left subtree is grown (and numbered) first, from index + 1.
            stack.push_back({mid, p.end, p.depth + 1, index});
            stack.push_back({p.begin, mid, p.depth + 1, kNone});
        }
        return tree;
    }

private:
    const TreeConfig& cfg_;
    const TrainingSet& set_;
    Generator& rng_;
    const Search search_;
    const uint64_t n_features_;
    std::size_t n_slots_ = 0;

    std::vector<uint64_t> entry_row_;     // the training row of each entry
    std::vector<double> entry_y_;         // its label (regression)
    std::vector<uint64_t> entry_slot_;    // its class slot (classification)
    std::vector<uint64_t> rows_;          // entries, each node owning a range
    std::vector<uint64_t> sorted_;        // per feature, rank << 32 | entry, node ranges sorted
    std::vector<uint8_t> goes_left_;      // by entry, for the partition under way
    std::vector<uint64_t> scratch_;       // partition scratch
    std::vector<uint64_t> perm_;          // 0..F-1 between feature draws
    std::vector<uint64_t> features_;      // this node's candidate features
    std::vector<double> values_;          // compared value of each of the node's rows
    std::vector<Keyed> keyed_;
    SortScratch<Keyed> keyed_scratch_;
    SortScratch<uint64_t> packed_scratch_;
    std::vector<uint64_t> totals_, left_;  // class counts of the node and of a sweep's left side
    std::vector<double> block_counts_;     // left class counts per block position, class-major
    double sum_ = 0.0, sum_sq_ = 0.0;      // regression sums over the node, in list order
    // Per block position: regression left sums, the gains, Gini sums of squares.
    std::vector<double> block_sum_ = std::vector<double>(kBlock), block_sum_sq_ = std::vector<double>(kBlock),
                        block_gain_ = std::vector<double>(kBlock), block_sl_ = std::vector<double>(kBlock),
                        block_sr_ = std::vector<double>(kBlock);

    bool presorted() const { return search_ == Search::BestAxis && set_.has_codes(); }

    void start(std::vector<uint64_t> rows) {
        const uint64_t n = rows.size();
        entry_row_ = std::move(rows);
        rows_.resize(n);
        for (uint64_t e = 0; e < n; ++e) rows_[e] = e;
        if (cfg_.task_type == TaskType::Regression) {
            entry_y_.resize(n);
            for (uint64_t e = 0; e < n; ++e) entry_y_[e] = set_.labels[entry_row_[e]];
        } else if (cfg_.task_type == TaskType::Classification) {
            entry_slot_.resize(n);
            for (uint64_t e = 0; e < n; ++e) entry_slot_[e] = set_.class_slot[entry_row_[e]];
        }
        if (!presorted()) return;
        goes_left_.resize(n);
        sorted_.resize(n * n_features_);
        for (uint64_t f = 0; f < n_features_; ++f) {
            const uint32_t* code = set_.code_column(f);
            uint64_t* out = sorted_.data() + f * n;
            for (uint64_t e = 0; e < n; ++e) out[e] = uint64_t{code[entry_row_[e]]} << 32 | e;
            sort_packed(out, n, packed_scratch_);
        }
    }

    // Grows the node over rows_[b, e) at depth d and pushes it: a leaf, giving
    // kNone, or a split whose left rows are [b, mid) and right rows [mid, e),
    // giving mid (its right child is filled in later).
    uint64_t grow(Tree& tree, uint64_t b, uint64_t e, uint64_t d) {
        if (d > tree.max_depth_reached) tree.max_depth_reached = d;
        const uint64_t n = e - b;
        if (n < cfg_.min_samples_split || (cfg_.max_depth && d >= *cfg_.max_depth)) return push_leaf(tree, b, e);
        if constexpr (kClassCounts<C>) {
            // A node without rows, or whose rows share one class, is a leaf.
            count_classes(b, e);
            if (n == 0 || std::find(totals_.begin(), totals_.end(), n) != totals_.end()) return push_leaf(tree, b, e);
        }
        // Without features there is nothing to split on, and nothing is drawn.
        if (n_features_ == 0) return push_leaf(tree, b, e);

        Candidate best;
        ProjectionDirection direction;
        switch (search_) {
            case Search::DrawFeatures: draw_features(); return push_leaf(tree, b, e);
            case Search::DrawDirection:
                if (n >= 2) direction = draw_direction();
                return push_leaf(tree, b, e);
            case Search::BestAxis: best = best_axis(b, e); break;
            case Search::RandomAxis: best = random_axis(b, e); break;
            case Search::BestProjection:
                if (n < 2) break;
                direction = draw_direction();
                best = best_projection(direction, b, e);
                break;
        }
        if (!best.found) return push_leaf(tree, b, e);

        // Partition by comparing each row's value with the threshold (NaN goes
        // right), keeping the node's order on both sides.
        const uint64_t n_left = mark_left(best, b, e);
        const uint64_t n_right = n - n_left;
        if (n_left == 0 || n_right == 0 || n_left < cfg_.min_samples_leaf || n_right < cfg_.min_samples_leaf)
            return push_leaf(tree, b, e);
        stable_partition(rows_.data(), b, e, [](uint64_t entry) { return entry; });
        if (presorted() && (may_search(n_left, d + 1) || may_search(n_right, d + 1)))
            for (uint64_t f = 0; f < n_features_; ++f)
                stable_partition(sorted_.data() + f * rows_.size(), b, e,
                                 [](uint64_t packed) { return packed & 0xffffffffu; });

        // The right child's index is filled in when it is grown.
        if (search_ == Search::BestProjection) {
            tree.nodes.push_back(Node::projection(tree.directions.size(), best.threshold, 0));
            tree.directions.push_back(std::move(direction));
        } else {
            tree.nodes.push_back(Node::axis(best.feature, best.threshold, 0));
        }
        return b + n_left;
    }

    // Whether a node of n rows at depth d gets as far as a split search.
    bool may_search(uint64_t n, uint64_t d) const {
        return n >= 2 && n >= cfg_.min_samples_split && !(cfg_.max_depth && d >= *cfg_.max_depth);
    }

    // Sets goes_left_ for the node's entries (value <= threshold) and counts them.
    uint64_t mark_left(const Candidate& best, uint64_t b, uint64_t e) {
        const uint64_t n = e - b;
        if (goes_left_.size() < rows_.size()) goes_left_.resize(rows_.size());
        uint64_t n_left = 0;
        if (search_ == Search::BestProjection) {
            // values_ still holds the node's projections, in list order.
            for (uint64_t i = 0; i < n; ++i) {
                bool left = values_[i] <= best.threshold;
                goes_left_[rows_[b + i]] = left;
                n_left += left;
            }
        } else if (presorted()) {
            // The node's entries in the feature's order: the left ones come
            // first, up to the first value above the threshold (or NaN). That
            // is the sweep position, unless the threshold rounded onto a value
            // around it.
            const uint64_t* order = sorted_.data() + best.feature * rows_.size();
            const double* distinct = set_.distinct[best.feature].data();
            auto is_left = [&](uint64_t x) {
                uint64_t code = x >> 32;
                return code != TrainingSet::kNaNCode && distinct[code >> 1] <= best.threshold;
            };
            const uint64_t at = b + best.position;
            const bool lo_left = distinct[best.lo_rank] <= best.threshold;
            const bool hi_left = distinct[best.hi_rank] <= best.threshold;
            const uint64_t* cut_at = order + at;
            if (!lo_left) cut_at = std::partition_point(order + b, order + at, is_left);
            else if (hi_left) cut_at = std::partition_point(order + at, order + e, is_left);
            const uint64_t cut = static_cast<uint64_t>(cut_at - order);
            for (uint64_t i = b; i < e; ++i) goes_left_[order[i] & 0xffffffffu] = i < cut;
            n_left = cut - b;
        } else {
            for (uint64_t i = b; i < e; ++i) {
                bool left = set_.value(best.feature, entry_row_[rows_[i]]) <= best.threshold;
                goes_left_[rows_[i]] = left;
                n_left += left;
            }
        }
        return n_left;
    }

    // Moves the range's items whose entry goes left before the others,
    // keeping the order on both sides.
    template <class Entry>
    void stable_partition(uint64_t* items, uint64_t b, uint64_t e, Entry&& entry) {
        scratch_.resize(e - b);
        uint64_t l = b, r = 0;
        for (uint64_t i = b; i < e; ++i) {
            // Both stores happen and one cursor moves: no branch to mispredict.
            const uint64_t x = items[i];
            const uint64_t left = goes_left_[entry(x)];
            items[l] = x;
            scratch_[r] = x;
            l += left;
            r += 1 - left;
        }
        std::copy(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(r), items + l);
    }

    // ----------------------------------------------------------- leaves

    uint64_t push_leaf(Tree& tree, uint64_t b, uint64_t e) {
        tree.nodes.push_back(Node::leaf(leaf_value(b, e), e - b));
        return kNone;
    }

    double leaf_value(uint64_t b, uint64_t e) {
        const uint64_t n = e - b;
        switch (cfg_.task_type) {
            case TaskType::Classification: {
                if (n == 0) return cfg_.n_classes > 1 ? static_cast<double>(cfg_.n_classes - 1) : 0.0;
                count_classes(b, e);
                std::size_t best = 0;
                for (std::size_t s = 1; s < n_slots_; ++s)
                    if (totals_[s] >= totals_[best]) best = s;
                return static_cast<double>(set_.classes[best]);
            }
            case TaskType::Regression: {
                if (n == 0) return 0.0;
                double sum = -0.0;
                for (uint64_t i = b; i < e; ++i) sum += entry_y_[rows_[i]];
                return sum / static_cast<double>(n);
            }
            case TaskType::AnomalyDetection: return 0.0;
        }
        return 0.0;
    }

    void count_classes(uint64_t b, uint64_t e) {
        totals_.assign(n_slots_, 0);
        for (uint64_t i = b; i < e; ++i) ++totals_[entry_slot_[rows_[i]]];
    }

    // ------------------------------------------------------------ draws

    // A partial Fisher-Yates shuffle of 0..F-1 over its first k positions, one
    // draw per position; the first k entries are the candidates, in order.
    void draw_features() {
        const uint64_t f = n_features_;
        const uint64_t k = cfg_.max_features ? std::max<uint64_t>(1, std::min(*cfg_.max_features, f)) : f;
        features_.resize(k);
        for (uint64_t t = 0; t < k; ++t) {
            uint64_t j = t + rng_.next_u64() % (f - t);
            std::swap(perm_[t], perm_[j]);
            features_[t] = j;
        }
        // Read the candidates, then undo the swaps so perm_ is 0..F-1 again.
        for (uint64_t t = k; t-- > 0;) {
            uint64_t j = features_[t];
            features_[t] = perm_[t];
            std::swap(perm_[t], perm_[j]);
        }
    }

    ProjectionDirection draw_direction() {
        return RandomProjection::generate_direction(n_features_, cfg_.projection.value_or(ProjectionType::gaussian()),
                                                    rng_);
    }

    // ----------------------------------------------------------- search

    // The node's impurity; for regression also its label sums, in list order.
    double node_impurity(uint64_t b, uint64_t e) {
        const uint64_t n = e - b;
        if constexpr (kClassCounts<C>) {
            return C::impurity(totals_.data(), n_slots_, n);
        } else {
            double sum = -0.0, sum_sq = -0.0;
            for (uint64_t i = b; i < e; ++i) {
                double y = entry_y_[rows_[i]];
                sum += y;
                sum_sq += y * y;
            }
            sum_ = sum;
            sum_sq_ = sum_sq;
            return n == 0 ? 0.0 : variance(sum, sum_sq, static_cast<double>(n));
        }
    }

    // Sweeps the m sorted non-NaN rows of a node of n rows (the NaN rows stay
    // on the right and are never swept past): at position i the first i sorted
    // rows are the left side. `entry(i)` is the entry of sorted row i. Every
    // position whose gain beats `best` is taken unless its two values lie less
    // than 1e-12 apart: `take(i, best)` tests that and records the threshold.
    template <class Entry, class Take>
    void sweep(uint64_t n, uint64_t m, double impurity, uint64_t feature, Candidate& best, Entry&& entry,
               Take&& take) {
        const uint64_t min_leaf = cfg_.min_samples_leaf;
        const double nd = static_cast<double>(n);
        std::fill(left_.begin(), left_.end(), 0);
        double sum_left = -0.0, sum_sq_left = -0.0;
        for (uint64_t i0 = 1; i0 < m; i0 += kBlock) {
            const uint64_t len = std::min(kBlock, m - i0);
            // The left side at each position of the block.
            for (uint64_t j = 0; j < len; ++j) {
                uint64_t x = entry(i0 + j - 1);
                if constexpr (kClassCounts<C>) {
                    ++left_[entry_slot_[x]];
                    for (std::size_t c = 0; c < n_slots_; ++c)
                        block_counts_[c * kBlock + j] = static_cast<double>(left_[c]);
                } else {
                    double y = entry_y_[x];
                    sum_left += y;
                    sum_sq_left += y * y;
                    block_sum_[j] = sum_left;
                    block_sum_sq_[j] = sum_sq_left;
                }
            }
            // Their gains, position by position independent of each other.
            gains(i0, len, n, nd, impurity);
            for (uint64_t j = 0; j < len; ++j) {
                if (!(block_gain_[j] > best.gain)) continue;
                const uint64_t i = i0 + j;
                if (i < min_leaf || n - i < min_leaf || !take(i, best)) continue;
                best.found = true;
                best.gain = block_gain_[j];
                best.feature = feature;
            }
        }
    }

    // Side sizes are whole numbers below 2^53, so base + step and nd - tl are exact.
    void gains(uint64_t i0, uint64_t len, uint64_t n, double nd, double impurity) {
        double* g = block_gain_.data();
        const double base = static_cast<double>(i0);
        if constexpr (std::is_same_v<C, Entropy>) {
            for (uint64_t j = 0; j < len; ++j) {
                const uint64_t nl = i0 + j;
                double sl = 0.0, sr = 0.0;
                const double tl = static_cast<double>(nl), tr = static_cast<double>(n - nl);
                for (std::size_t c = 0; c < n_slots_; ++c) {
                    const double cl = block_counts_[c * kBlock + j], cr = static_cast<double>(totals_[c]) - cl;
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
        } else if constexpr (std::is_same_v<C, Gini>) {
            double* sl = block_sl_.data();
            double* sr = block_sr_.data();
            detail::vectorized([&] {
                for (uint64_t j = 0; j < len; ++j) sl[j] = sr[j] = 0.0;
                for (std::size_t c = 0; c < n_slots_; ++c) {
                    const double* counts = block_counts_.data() + c * kBlock;
                    const double total = static_cast<double>(totals_[c]);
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
        } else {
            const double sum = sum_, sum_sq = sum_sq_;
            const double* bs = block_sum_.data();
            const double* bq = block_sum_sq_.data();
            detail::vectorized([&] {
                for (uint64_t j = 0; j < len; ++j) {
                    const double tl = base + kSteps[j], tr = nd - tl;
                    const double vl = variance(bs[j], bq[j], tl);
                    const double vr = variance(sum - bs[j], sum_sq - bq[j], tr);
                    g[j] = impurity - (tr * vr + tl * vl) / nd;
                }
            });
        }
    }

    // Sorts the node's values_ (in list order) with NaN last and sweeps them.
    void sweep_values(uint64_t b, uint64_t e, double impurity, uint64_t feature, Candidate& best) {
        const uint64_t n = e - b;
        keyed_.resize(n);
        std::size_t m = 0;
        for (uint64_t i = 0; i < n; ++i)
            if (!std::isnan(values_[i])) keyed_[m++] = {order_key(values_[i]), i};
        sort_keyed(keyed_.data(), m, keyed_scratch_);
        sweep(
            n, m, impurity, feature, best, [&](uint64_t i) { return rows_[b + keyed_[i].pos]; },
            [&](uint64_t i, Candidate& c) {
                const double lo = values_[keyed_[i - 1].pos], hi = values_[keyed_[i].pos];
                if (std::abs(hi - lo) < kMinGap) return false;
                c.threshold = (lo + hi) * 0.5;
                return true;
            });
    }

    // Sweeps the node's presorted entries of feature f; NaN codes come last.
    // Equal ranks are equal values; different ones lie 1e-12 apart or more
    // unless the lower value is flagged as close to the next distinct one.
    void sweep_presorted(uint64_t b, uint64_t e, double impurity, uint64_t f, Candidate& best) {
        const uint64_t* order = sorted_.data() + f * rows_.size() + b;
        uint64_t m = e - b;
        while (m > 0 && (order[m - 1] >> 32) == TrainingSet::kNaNCode) --m;
        const double* distinct = set_.distinct[f].data();
        sweep(
            e - b, m, impurity, f, best, [&](uint64_t i) { return order[i] & 0xffffffffu; },
            [&](uint64_t i, Candidate& c) {
                const uint64_t lo = order[i - 1] >> 32, hi = order[i] >> 32;
                if ((lo >> 1) == (hi >> 1)) return false;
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

    Candidate best_axis(uint64_t b, uint64_t e) {
        Candidate best;
        draw_features();
        double impurity = node_impurity(b, e);
        if (e - b < 2) return best;
        for (uint64_t f : features_) {
            if (presorted()) {
                sweep_presorted(b, e, impurity, f, best);
            } else {
                values_.resize(e - b);
                for (uint64_t i = b; i < e; ++i) values_[i - b] = set_.value(f, entry_row_[rows_[i]]);
                sweep_values(b, e, impurity, f, best);
            }
        }
        if (best.found && presorted()) {
            const std::vector<double>& distinct = set_.distinct[best.feature];
            best.threshold = (distinct[best.lo_rank] + distinct[best.hi_rank]) * 0.5;
        }
        return best;
    }

    Candidate random_axis(uint64_t b, uint64_t e) {
        Candidate best;
        const uint64_t n = e - b;
        if (n < 2) return best;
        draw_features();
        for (uint64_t f : features_) {
            values_.resize(n);
            double lo = std::numeric_limits<double>::infinity();
            double hi = -lo;
            for (uint64_t i = 0; i < n; ++i) {
                double v = set_.value(f, entry_row_[rows_[b + i]]);
                values_[i] = v;
                if (v < lo) lo = v;
                if (v > hi) hi = v;
            }
            if (std::abs(hi - lo) < kMinGap) continue;
            double threshold = lo + (hi - lo) * rng_.next_f64();
            uint64_t n_left = 0;
            for (uint64_t i = 0; i < n; ++i) n_left += values_[i] <= threshold;
            if (n_left > 0 && n_left < n) {
                best.found = true;
                best.threshold = threshold;
                best.feature = f;
                return best;
            }
        }
        return best;
    }

    Candidate best_projection(const ProjectionDirection& direction, uint64_t b, uint64_t e) {
        Candidate best;
        const uint64_t n = e - b;
        values_.resize(n);
        for (uint64_t i = 0; i < n; ++i)
            values_[i] = direction.project(set_.data.subspan(entry_row_[rows_[b + i]] * n_features_, n_features_));
        double impurity = node_impurity(b, e);
        sweep_values(b, e, impurity, 0, best);
        return best;
    }
};

}  // namespace

TreeBuilder::TreeBuilder(const TreeConfig& config, const TrainingSet& set)
    : config_(config), set_(set), rng_(Generator::from_seed(config.seed)) {}

Tree TreeBuilder::build_with_indices(std::vector<uint64_t> rows) {
    switch (config_.task_type) {
        case TaskType::Classification:
            if (config_.criterion == SplitCriterion::Entropy)
                return Grower<Entropy>(config_, set_, rng_).build(std::move(rows));
            return Grower<Gini>(config_, set_, rng_).build(std::move(rows));
        case TaskType::Regression: return Grower<Variance>(config_, set_, rng_).build(std::move(rows));
        case TaskType::AnomalyDetection: return Grower<NoCriterion>(config_, set_, rng_).build(std::move(rows));
    }
    fault("unknown task type");
}

std::vector<uint64_t> row_list(uint64_t n) {
    // Without features or labels nothing bounds n: a list that cannot exist
    // is refused as the allocation failure it is.
    if (n > std::vector<uint64_t>().max_size()) throw std::bad_alloc();
    return std::vector<uint64_t>(n);
}

Tree fit_tree(const TreeConfig& config, std::span<const double> data, std::span<const double> labels,
              uint64_t n_samples, uint64_t n_features) {
    check_training_data(config, data, labels, n_samples, n_features);
    TrainingSet set(config, data, labels, n_samples, n_features);
    std::vector<uint64_t> rows = row_list(n_samples);
    for (uint64_t r = 0; r < n_samples; ++r) rows[r] = r;
    return TreeBuilder(config, set).build_with_indices(std::move(rows));
}

}  // namespace qm::tree_engine
