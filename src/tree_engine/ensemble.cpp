#include "tree_engine/ensemble.h"

#include <algorithm>
#include <cmath>

#include "common/error.h"
#include "tree_engine/builder.h"

namespace qm::tree_engine {

Ensemble Ensemble::fit(const EnsembleConfig& config, std::span<const double> data, std::span<const double> labels,
                       uint64_t n_samples, uint64_t n_features) {
    check_training_data(config.tree_config, data, labels, n_samples, n_features);
    raise(ErrorKind::NotImplementedError, "forest building is not available yet");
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
            const double* row = data + start * tree.n_features;
            for (uint64_t r = 0; r < len; ++r, row += tree.n_features) {
                uint64_t depth = 0;
                uint64_t c = saturating_size(tree.nodes[tree.leaf_of(row, depth)].value);
                votes[r * n_trees + t] = c < n_classes ? c : kNoVote;
            }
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
        const double* row = data;
        for (uint64_t r = 0; r < out.size(); ++r, row += tree.n_features) {
            uint64_t depth = 0;
            uint64_t leaf = tree.leaf_of(row, depth);
            out[r] += path_lengths ? static_cast<double>(depth) + terms[leaf] : tree.nodes[leaf].value;
        }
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
