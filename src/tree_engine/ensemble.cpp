#include "tree_engine/ensemble.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <unordered_map>

#include "common/error.h"
#include "common/parallel.h"
#include "random/generator.h"
#include "tree_engine/builder.h"

namespace qm::tree_engine {

namespace {

// The features a forest's trees try per node when none is configured:
// ceil(sqrt(F)) for classification, max(ceil(F / 3), 1) for regression, all
// for anomaly detection.
std::optional<uint64_t> default_max_features(TaskType task, uint64_t n_features) {
    const double f = static_cast<double>(n_features);
    switch (task) {
        case TaskType::Classification: return saturating_size(std::ceil(std::sqrt(f)));
        case TaskType::Regression: return std::max<uint64_t>(saturating_size(std::ceil(f / 3.0)), 1);
        case TaskType::AnomalyDetection: return std::nullopt;
    }
    return std::nullopt;
}

// The rows one tree grows from, drawn from a generator seeded with its seed:
// `size` rows with replacement (u mod n), a subsample of `size` rows without
// replacement in shuffled order (a partial Fisher-Yates shuffle of 0..n-1,
// whose displaced entries live in a map), or all rows in order.
std::vector<uint64_t> draw_rows(uint64_t seed, uint64_t n_samples, uint64_t size, bool bootstrap) {
    Generator rng = Generator::from_seed(seed);
    std::vector<uint64_t> rows(size);
    if (bootstrap) {
        for (uint64_t& r : rows) r = rng.next_u64() % n_samples;
    } else if (size < n_samples) {
        std::unordered_map<uint64_t, uint64_t> moved;
        auto at = [&](uint64_t i) {
            auto it = moved.find(i);
            return it == moved.end() ? i : it->second;
        };
        for (uint64_t t = 0; t < size; ++t) {
            uint64_t j = t + rng.next_u64() % (n_samples - t);
            rows[t] = at(j);
            moved[j] = at(t);
        }
    } else {
        for (uint64_t r = 0; r < size; ++r) rows[r] = r;
    }
    return rows;
}

}  // namespace

Ensemble Ensemble::fit(const EnsembleConfig& config, std::span<const double> data, std::span<const double> labels,
                       uint64_t n_samples, uint64_t n_features) {
    Ensemble forest;
    forest.config = config;
    TreeConfig& tree_config = forest.config.tree_config;
    if (!tree_config.max_features) tree_config.max_features = default_max_features(tree_config.task_type, n_features);
    forest.n_training_samples = n_samples;
    check_training_data(tree_config, data, labels, n_samples, n_features);

    const uint64_t size = config.max_samples ? std::min(*config.max_samples, n_samples) : n_samples;
    if (config.n_trees > forest.trees.max_size()) throw std::bad_alloc();
    forest.trees.resize(config.n_trees);
    const TrainingSet set(tree_config, data, labels, n_samples, n_features);
    parallel_for(
        config.n_trees,
        [&](std::size_t i) {
            TreeConfig own = tree_config;
            own.seed = config.seed + i;
            forest.trees[i] = TreeBuilder(own, set).build_with_indices(draw_rows(own.seed, n_samples, size, config.bootstrap));
        },
        1);
    return forest;
}

namespace {

// Prediction walks every tree over a block of rows before the next block.
// Forests of trees that fit in cache walk blocks of about kCacheBytes of data,
// so the rows stay in cache from tree to tree; larger trees walk blocks of
// kLargeBlock rows, so each tree's nodes are brought in once for many rows.
constexpr uint64_t kLargeBlock = uint64_t{1} << 16;
constexpr uint64_t kMinBlock = 64;

// The node bytes of an average tree of the forest.
uint64_t tree_bytes(const std::vector<Tree>& trees) {
    if (trees.empty()) return 0;
    uint64_t bytes = 0;
    for (const Tree& tree : trees) bytes += tree.nodes.size() * sizeof(Node);
    return bytes / trees.size();
}

uint64_t block_rows(const std::vector<Tree>& trees) {
    if (trees.empty()) return kLargeBlock;
    if (tree_bytes(trees) > kCacheBytes) return kLargeBlock;
    const uint64_t row_bytes = std::max<uint64_t>(trees.front().n_features, 1) * sizeof(double);
    return std::max(kMinBlock, kCacheBytes / row_bytes);
}

// Calls visit(start, len) over rows 0 to n - 1 in blocks of `block` rows.
template <class F>
void by_blocks(uint64_t n, uint64_t block, F&& visit) {
    for (uint64_t start = 0; start < n; start += block) visit(start, std::min(block, n - start));
}

// Walks `tree` over rows start to start + len - 1 of `data`, calling f(r, leaf)
// with r counted from start.
template <class F>
void walk_block(const Tree& tree, bool prefetch, const double* data, uint64_t start, uint64_t len, F&& f) {
    const double* rows = data + start * tree.n_features;
    if (prefetch) tree.walk<true>(rows, len, f);
    else tree.walk<false>(rows, len, f);
}

// Up to this many classes a row counts its votes in a counter per class;
// beyond, it sorts its votes, so no n_classes counters are ever made.
constexpr uint64_t kDenseClasses = 256;
// The votes held at once by the sorting path.
constexpr uint64_t kMaxVotes = uint64_t{1} << 22;
constexpr uint64_t kNoVote = UINT64_MAX;

// The class a leaf value votes for, kNoVote when it is not below n_classes.
inline uint64_t vote_of(double value, uint64_t n_classes) {
    const uint64_t c = saturating_size(value);
    return c < n_classes ? c : kNoVote;
}

// The class with the most votes, a tie going to the highest class; with no
// votes at all, the class an empty leaf gets. `votes` is reordered.
double majority(std::span<uint64_t> votes, uint64_t n_classes) {
    std::sort(votes.begin(), votes.end());
    uint64_t best = n_classes - 1;
    uint64_t best_count = 0;
    for (std::size_t i = 0; i < votes.size() && votes[i] != kNoVote;) {
        std::size_t j = i;
        while (j < votes.size() && votes[j] == votes[i]) ++j;
        if (j - i >= best_count) {
            best = votes[i];
            best_count = j - i;
        }
        i = j;
    }
    return static_cast<double>(best);
}

// Few classes: a counter per class and row. Scanning them in class order
// with >= gives a tie, and a row without votes, the highest class.
void vote_dense(const std::vector<Tree>& trees, uint64_t n_classes, const double* data, Vec<double>& out) {
    const bool prefetch = Tree::prefetch_pays(tree_bytes(trees));
    const uint64_t block = block_rows(trees);
    std::vector<uint64_t> counts(n_classes * std::min(block, out.size()));
    by_blocks(out.size(), block, [&](uint64_t start, uint64_t len) {
        std::fill_n(counts.begin(), len * n_classes, 0);
        for (const Tree& tree : trees) {
            walk_block(tree, prefetch, data, start, len, [&](uint64_t r, uint64_t leaf) {
                const uint64_t c = vote_of(tree.nodes[leaf].value, n_classes);
                if (c != kNoVote) ++counts[r * n_classes + c];
            });
        }
        for (uint64_t r = 0; r < len; ++r) {
            const uint64_t* row = counts.data() + r * n_classes;
            uint64_t best = 0;
            for (uint64_t c = 1; c < n_classes; ++c)
                if (row[c] >= row[best]) best = c;
            out[start + r] = static_cast<double>(best);
        }
    });
}

// Many classes: each row's T votes, sorted.
void vote_sparse(const std::vector<Tree>& trees, uint64_t n_classes, const double* data, Vec<double>& out) {
    const bool prefetch = Tree::prefetch_pays(tree_bytes(trees));
    const std::size_t n_trees = trees.size();
    const uint64_t rows_of_votes = std::max<uint64_t>(1, kMaxVotes / std::max<std::size_t>(n_trees, 1));
    const uint64_t block = std::min(block_rows(trees), rows_of_votes);
    std::vector<uint64_t> votes(n_trees * std::min(block, out.size()));
    by_blocks(out.size(), block, [&](uint64_t start, uint64_t len) {
        for (std::size_t t = 0; t < n_trees; ++t) {
            const Tree& tree = trees[t];
            walk_block(tree, prefetch, data, start, len, [&](uint64_t r, uint64_t leaf) {
                votes[r * n_trees + t] = vote_of(tree.nodes[leaf].value, n_classes);
            });
        }
        for (uint64_t r = 0; r < len; ++r)
            out[start + r] = majority(std::span(votes).subspan(r * n_trees, n_trees), n_classes);
    });
}

// Adds to each row, in tree order, each tree's leaf value (or path length).
void accumulate(const std::vector<Tree>& trees, const double* data, Vec<double>& out, bool path_lengths) {
    const bool prefetch = Tree::prefetch_pays(tree_bytes(trees));
    std::fill(out.begin(), out.end(), -0.0);
    std::vector<PathLengths> lengths;
    if (path_lengths)
        for (const Tree& tree : trees) lengths.emplace_back(tree);
    by_blocks(out.size(), block_rows(trees), [&](uint64_t start, uint64_t len) {
        double* sums = out.data() + start;
        for (std::size_t t = 0; t < trees.size(); ++t) {
            const Tree& tree = trees[t];
            walk_block(tree, prefetch, data, start, len, [&](uint64_t r, uint64_t leaf) {
                sums[r] += path_lengths ? lengths[t](leaf) : tree.nodes[leaf].value;
            });
        }
    });
}

}  // namespace

Vec<double> Ensemble::predict(std::span<const double> data, uint64_t n_samples) const {
    // A forest without trees has no row width, so nothing is read.
    if (!trees.empty()) check_prediction_data(data, n_samples, trees.front().n_features);
    Vec<double> out = result_vector(n_samples);
    const uint64_t n_classes = config.tree_config.n_classes;
    const double n_trees = static_cast<double>(trees.size());
    switch (config.tree_config.task_type) {
        case TaskType::Classification:
            if (n_classes < 2) std::fill(out.begin(), out.end(), 0.0);
            else if (n_classes <= kDenseClasses) vote_dense(trees, n_classes, data.data(), out);
            else vote_sparse(trees, n_classes, data.data(), out);
            break;
        case TaskType::Regression:
            accumulate(trees, data.data(), out, false);
            for (double& x : out) x /= n_trees;
            break;
        case TaskType::AnomalyDetection: {
            const double c = average_path_length(config.max_samples.value_or(n_training_samples));
            accumulate(trees, data.data(), out, true);
            for (double& h : out) h = c == 0.0 ? 0.5 : std::exp2((-h / n_trees) / c);
            break;
        }
    }
    return out;
}

}  // namespace qm::tree_engine
