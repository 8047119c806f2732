// One node of a fitted tree: a leaf, or a split on one feature or on one random
// direction. Plain data of 24 bytes, so a tree's nodes are one flat vector
// that a walk reads with few cache misses.
//
// Nodes are in pre-order, so a split's left child is always the node right
// after it: only the right child is stored. The kind is carried by the top
// bits of the two index words (n_samples, features, slots and node indices
// all stay far below 2^63).
#pragma once

#include <cstdint>

namespace qm::tree_engine {

enum class NodeKind : uint8_t { Leaf, AxisSplit, ProjectionSplit };

struct Node {
    static constexpr uint64_t kTag = uint64_t{1} << 63;

    // Leaf: the prediction. Splits: the threshold; a compared value at or
    // below it goes left, anything else (NaN included) right.
    double value = 0.0;
    // AxisSplit: the feature compared. ProjectionSplit: kTag | the slot of
    // its direction in the tree's direction list. Leaf: 0, so a walk may read
    // "its feature" (feature 0) before it tests the kind.
    uint64_t index = 0;
    // Splits: the index of the right child. Leaf: kTag | the number of
    // training rows that reached it (repeats counted).
    uint64_t link = kTag;

    static Node leaf(double value, uint64_t n_samples) { return {value, 0, kTag | n_samples}; }
    static Node axis(uint64_t feature, double threshold, uint64_t right) { return {threshold, feature, right}; }
    static Node projection(uint64_t direction, double threshold, uint64_t right) {
        return {threshold, kTag | direction, right};
    }

    bool is_leaf() const { return (link & kTag) != 0; }
    NodeKind kind() const {
        return is_leaf() ? NodeKind::Leaf : (index & kTag) ? NodeKind::ProjectionSplit : NodeKind::AxisSplit;
    }
    uint64_t n_samples() const { return link & ~kTag; }
    double threshold() const { return value; }
    // The feature, or the direction slot, of a split.
    uint64_t feature() const { return index & ~kTag; }
    uint64_t right() const { return link; }
};

static_assert(sizeof(Node) == 24);

}  // namespace qm::tree_engine
