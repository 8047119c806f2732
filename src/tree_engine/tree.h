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

    // The index of the leaf that `row` (n_features values) reaches; `depth`
    // receives the number of splits passed.
    uint64_t leaf_of(const double* row, uint64_t& depth) const {
        uint64_t i = 0;
        uint64_t d = 0;
        for (;;) {
            const Node& node = nodes[i];
            if (node.kind == NodeKind::Leaf) break;
            double v = compared_value(node, row);
            i = v <= node.value ? node.left : node.right;
            ++d;
        }
        depth = d;
        return i;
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
