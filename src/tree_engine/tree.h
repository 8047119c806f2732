// A fitted decision tree: nodes in pre-order (a split comes before its
// subtrees, the whole left subtree before the right one, the root at 0), the
// directions of its projection splits beside them, and the walk that carries
// a row of features to a leaf.
//
// Feature data is flat and row-major: feature f of row r is element
// r * n_features + f, n_features being the tree's own.
#pragma once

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

class Tree {
public:
    std::vector<Node> nodes;
    // The directions of the projection splits, by their nodes' slots.
    std::vector<ProjectionDirection> directions;
    uint64_t n_features = 0;
    uint64_t max_depth_reached = 0;
    uint64_t n_training_samples = 0;
    TaskType task_type = TaskType::Classification;

    // Calls f(row, leaf, depth) for rows 0 to n_rows - 1 of `data` (rows of
    // n_features values): the index of the leaf each row reaches and the
    // number of splits passed. Rows are walked in small groups in step, so
    // the memory accesses of several walks overlap.
    template <class F>
    void walk(const double* data, uint64_t n_rows, F&& f) const {
        constexpr uint64_t kGroup = 8;
        const Node* base = nodes.data();
        for (uint64_t r0 = 0; r0 < n_rows; r0 += kGroup) {
            const uint64_t g = n_rows - r0 < kGroup ? n_rows - r0 : kGroup;
            uint64_t at[kGroup] = {}, depth[kGroup] = {};
            for (bool moving = true; moving;) {
                moving = false;
                for (uint64_t k = 0; k < g; ++k) {
                    const Node& node = base[at[k]];
                    if (node.kind == NodeKind::Leaf) continue;
                    const double v = compared_value(node, data + (r0 + k) * n_features);
                    // A select without a branch (NaN goes right): the
                    // direction is unpredictable, the next node's load is not.
                    const uint64_t right = 0 - static_cast<uint64_t>(!(v <= node.value));
                    at[k] = node.left ^ ((node.left ^ node.right) & right);
                    ++depth[k];
                    moving = true;
                }
            }
            for (uint64_t k = 0; k < g; ++k) f(r0 + k, at[k], depth[k]);
        }
    }

    // The value of each row's leaf, rows 0 to n_samples - 1 in order. These
    // three check the data size first (check_prediction_data).
    Vec<double> predict_values(std::span<const double> data, uint64_t n_samples) const;
    // Depth of each row's leaf plus average_path_length of its row count.
    Vec<double> predict_path_lengths(std::span<const double> data, uint64_t n_samples) const;
    // The single-tree isolation score, normalised by n_training_samples: 0.5
    // for every row when that is below 2, else 2^(-path length / c).
    Vec<double> predict_anomaly_scores(std::span<const double> data, uint64_t n_samples) const;

    // average_path_length of every leaf's row count, by node index (0 at splits).
    std::vector<double> leaf_path_terms() const;

private:
    double compared_value(const Node& node, const double* row) const {
        if (node.kind == NodeKind::AxisSplit) return row[node.index];
        return directions[node.index].project(std::span<const double>(row, n_features));
    }
};

}  // namespace qm::tree_engine
