// One node of a fitted tree: a leaf, or a split on one feature or on one random
// direction. Plain data, so a tree's nodes are one flat vector.
#pragma once

#include <cstdint>

namespace qm::tree_engine {

enum class NodeKind : uint8_t { Leaf, AxisSplit, ProjectionSplit };

struct Node {
    NodeKind kind = NodeKind::Leaf;
    // Leaf: the number of training rows that reached it (repeats counted).
    // AxisSplit: the feature compared. ProjectionSplit: the slot of its
    // direction in the tree's direction list.
    uint64_t index = 0;
    // Leaf: the prediction. Splits: the threshold; a compared value at or
    // below it goes left, anything else (NaN included) right.
    double value = 0.0;
    uint64_t left = 0;
    uint64_t right = 0;

    static Node leaf(double value, uint64_t n_samples) { return {NodeKind::Leaf, n_samples, value, 0, 0}; }
    static Node axis(uint64_t feature, double threshold, uint64_t left, uint64_t right) {
        return {NodeKind::AxisSplit, feature, threshold, left, right};
    }
    static Node projection(uint64_t direction, double threshold, uint64_t left, uint64_t right) {
        return {NodeKind::ProjectionSplit, direction, threshold, left, right};
    }

    bool is_leaf() const { return kind == NodeKind::Leaf; }
    uint64_t n_samples() const { return index; }
    double threshold() const { return value; }
};

}  // namespace qm::tree_engine
