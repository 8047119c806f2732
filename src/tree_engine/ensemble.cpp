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

// Rows whose votes are gathered at once: every tree is walked over a block
// before the block's votes are counted.
constexpr uint64_t kVoteBlock = 1024;
constexpr uint64_t kNoVote = UINT64_MAX;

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

void predict_classes(const std::vector<Tree>& trees, uint64_t n_classes, const double* data, Vec<double>& out) {
    const uint64_t n = out.size();
    if (n_classes < 2) {
        std::fill(out.begin(), out.end(), 0.0);
        return;
    }
    const std::size_t n_trees = trees.size();
    std::vector<uint64_t> votes(n_trees * std::min(n, kVoteBlock));
    std::vector<uint64_t> row_votes(n_trees);
    for (uint64_t start = 0; start < n; start += kVoteBlock) {
        const uint64_t len = std::min(kVoteBlock, n - start);
        for (std::size_t t = 0; t < n_trees; ++t) {
            const Tree& tree = trees[t];
            tree.walk(data + start * tree.n_features, len, [&](uint64_t r, uint64_t leaf, uint64_t) {
                uint64_t c = saturating_size(tree.nodes[leaf].value);
                votes[r * n_trees + t] = c < n_classes ? c : kNoVote;
            });
        }
        for (uint64_t r = 0; r < len; ++r) {
            std::copy_n(votes.begin() + static_cast<std::ptrdiff_t>(r * n_trees), n_trees, row_votes.begin());
            out[start + r] = majority(row_votes, n_classes);
        }
    }
}

// Adds, per row and in tree order, each tree's leaf value (or path length).
void accumulate(const std::vector<Tree>& trees, const double* data, Vec<double>& out, bool path_lengths) {
    std::fill(out.begin(), out.end(), -0.0);
    for (const Tree& tree : trees) {
        std::vector<double> terms;
        if (path_lengths) terms = tree.leaf_path_terms();
        tree.walk(data, out.size(), [&](uint64_t r, uint64_t leaf, uint64_t depth) {
            out[r] += path_lengths ? static_cast<double>(depth) + terms[leaf] : tree.nodes[leaf].value;
        });
    }
}

}  // namespace

Vec<double> Ensemble::predict(std::span<const double> data, uint64_t n_samples) const {
    // A forest without trees has no row width, so nothing is read.
    if (!trees.empty()) check_prediction_data(data, n_samples, trees.front().n_features);
    Vec<double> out = result_vector(n_samples);
    const double n_trees = static_cast<double>(trees.size());
    switch (config.tree_config.task_type) {
        case TaskType::Classification: predict_classes(trees, config.tree_config.n_classes, data.data(), out); break;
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
