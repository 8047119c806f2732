// A fitted decision tree: nodes in pre-order (a split comes before its
// subtrees, the whole left subtree before the right one, the root at 0), the
// directions of its projection splits beside them, and the walk that carries
// a row of features to a leaf.
//
// Feature data is flat and row-major: feature f of row r is element
// r * n_features + f, n_features being the tree's own.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "array/storage.h"
#include "projection/random_projection.h"
#include "tree_engine/config.h"
#include "tree_engine/node.h"

namespace qm::tree_engine {

// The average path length of an unsuccessful search among n keys in a random
// binary search tree, the normaliser of isolation scores: 0 below 2, 1 at 2,
// else 2 (ln(n - 1) + 0.5772156649) - 2 (n - 1) / n.
double average_path_length(uint64_t n);

// The exact product a * b in decimal (it may exceed 64 bits).
std::string product_text(uint64_t a, uint64_t b);
// Whether `size` values are at least (exactly) a * b.
bool holds_product(uint64_t size, uint64_t a, uint64_t b);
bool equals_product(uint64_t size, uint64_t a, uint64_t b);

// ValueError "Data size {} is smaller than n_samples * n_features ({})" when
// `data` holds fewer than n_samples rows of n_features values.
void check_prediction_data(std::span<const double> data, uint64_t n_samples, uint64_t n_features);

// A result vector of n values; MemoryError when it cannot be allocated.
Vec<double> result_vector(uint64_t n);

// What prediction counts on a core's cache to hold.
constexpr uint64_t kCacheBytes = uint64_t{1} << 19;

class Tree {
public:
    std::vector<Node> nodes;
    // The directions of the projection splits, by their nodes' slots.
    std::vector<ProjectionDirection> directions;
    uint64_t n_features = 0;
    uint64_t max_depth_reached = 0;
    uint64_t n_training_samples = 0;
    TaskType task_type = TaskType::Classification;

    // Calls f(row, leaf) for rows 0 to n_rows - 1 of `data` (rows of
    // n_features values) with the index of the leaf each row reaches.
    // Prefetch: each split asks for its right child while it compares (the
    // left one is next door), which pays for trees larger than a core's
    // cache and slows smaller ones (prefetch_pays). Callers choose once per
    // tree or forest, outside their loops.
    template <bool Prefetch, class F>
    void walk(const double* data, uint64_t n_rows, F&& f) const {
        // A single leaf reads no data (a tree grown without features is one).
        if (nodes.front().is_leaf()) {
            for (uint64_t r = 0; r < n_rows; ++r) f(r, uint64_t{0});
            return;
        }
        uint64_t r = 0;
        if (directions.empty()) {
            for (; r + kGroup <= n_rows; r += kGroup) walk_axis<kGroup, Prefetch>(data, r, f);
            for (; r < n_rows; ++r) walk_axis<1, Prefetch>(data, r, f);
        } else {
            for (; r < n_rows; ++r) walk_any(data, r, f);
        }
    }

    // Whether walk<true> pays for trees of `node_bytes` bytes of nodes.
    static bool prefetch_pays(uint64_t node_bytes) { return node_bytes > kCacheBytes; }

    // The number of splits between the root and each node, by node index.
    std::vector<uint64_t> node_depths() const;

    // The value of each row's leaf, rows 0 to n_samples - 1 in order. These
    // three check the data size first (check_prediction_data).
    Vec<double> predict_values(std::span<const double> data, uint64_t n_samples) const;
    // Depth of each row's leaf plus average_path_length of its row count.
    Vec<double> predict_path_lengths(std::span<const double> data, uint64_t n_samples) const;
    // The single-tree isolation score, normalised by n_training_samples: 0.5
    // for every row when that is below 2, else 2^(-path length / c).
    Vec<double> predict_anomaly_scores(std::span<const double> data, uint64_t n_samples) const;

private:
    // Rows walked side by side through a tree of axis splits: their walks are
    // independent, so the memory accesses of one overlap those of the others.
    static constexpr uint64_t kGroup = 8;

    // Walks rows r0 to r0 + G - 1 in step until the last reaches its leaf; a
    // row at a leaf meanwhile reads its feature 0 and stays where it is.
    template <uint64_t G, bool Prefetch, class F>
    void walk_axis(const double* data, uint64_t r0, F& f) const {
        const Node* base = nodes.data();
        const double* rows = data + r0 * n_features;
        uint64_t at[G] = {};
        for (uint64_t moving = 1; moving;) {
            moving = 0;
            for (uint64_t k = 0; k < G; ++k) {
                const Node& node = base[at[k]];
                const double v = rows[k * n_features + node.index];
                // In integers: a leaf's link is no node index.
                if constexpr (Prefetch)
                    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(base) +
                                                                     node.link * sizeof(Node)));
                // Left is the next node, right (NaN included) the link.
                const uint64_t next = v <= node.value ? at[k] + 1 : node.link;
                const bool split = !(node.link >> 63);
                at[k] = split ? next : at[k];
                moving |= split;
            }
        }
        for (uint64_t k = 0; k < G; ++k) f(r0 + k, at[k]);
    }

    // Walks row r through splits of either kind.
    template <class F>
    void walk_any(const double* data, uint64_t r, F& f) const {
        const std::span<const double> row(data + r * n_features, n_features);
        uint64_t at = 0;
        for (const Node* node = &nodes[0]; !node->is_leaf(); node = &nodes[at]) {
            const double v = node->kind() == NodeKind::ProjectionSplit ? directions[node->feature()].project(row)
                                                                       : row[node->index];
            at = v <= node->value ? at + 1 : node->link;
        }
        f(r, at);
    }
};

// The path length of each leaf of a tree, its depth plus average_path_length
// of its row count, worked out the first time a walk reaches it (a leaf's
// value is the same for every row, a large tree has more leaves than rows).
class PathLengths {
public:
    explicit PathLengths(const Tree& tree);
    double operator()(uint64_t leaf) {
        double& length = lengths_[leaf];
        if (std::isnan(length))
            length = static_cast<double>(depths_[leaf]) + average_path_length(nodes_[leaf].n_samples());
        return length;
    }

private:
    const Node* nodes_;
    std::vector<uint64_t> depths_;
    std::vector<double> lengths_;  // NaN until worked out
};

}  // namespace qm::tree_engine
