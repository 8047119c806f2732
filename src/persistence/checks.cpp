/*
 * Refuses, through inconsistent, saved states whose numbers would make readers index past their
 * arrays. check_layout ties an array's dims, strides and storage length together;
 * check_permutation tests an index list. NodeChecks records each node's range and children as node
 * is called for it in arena order, then leaves_partition_points checks the whole tree once every
 * node is in.
 */
#include "persistence/checks.h"

#include <vector>


namespace qm::persist {

void inconsistent(std::string what) { value_error("inconsistent saved state: " + what); }

void check_layout(const Dims& dims, const Dims& strides, uint64_t len, const Dims& want, std::string_view name) {
    if (dims != want) inconsistent(format("{} has shape {:?}, expected {:?}", name, dims, want));
    const std::optional<uint64_t> size = checked_size(dims);
    // An empty result from checked_size is refused like a wrong element count.
    if (!size || *size != len) inconsistent(format("{} holds {} elements for shape {:?}", name, len, dims));
    const Dims row_major = Shape(dims).strides_row_major();
    if (strides != row_major) inconsistent(format("{} has strides {:?}, expected {:?}", name, strides, row_major));
}

void check_permutation(std::span<const uint64_t> indices, uint64_t n) {
    // The length is checked first, so seen has n slots, and `i >= n` is tested before seen[i] is
    // indexed.
    if (indices.size() != n) inconsistent(format("indices hold {} entries for {} points", indices.size(), n));
    std::vector<uint8_t> seen(indices.size(), 0);
    // With n = 3, the list [2, 0, 2] fails at its third entry because seen[2] is already set; [2,
    // 0, 1] passes.
    for (uint64_t i : indices) {
        if (i >= n || seen[i]) inconsistent(format("indices are not a permutation of the {} points", n));
        seen[i] = 1;
    }
}

NodeChecks::NodeChecks(std::size_t count, uint64_t n_points)
    : count_(count), n_points_(n_points), is_child_(count, 0), ranges_(count), children_(count) {
    // Every later check reads ranges_[0] as the root, so at least one node must exist.
    if (count == 0) inconsistent("the index has no nodes");
}

void NodeChecks::node(std::size_t i, uint64_t start, uint64_t end, std::optional<uint64_t> left,
                      std::optional<uint64_t> right) {
    if (start > end || end > n_points_)
        inconsistent(format("node {} covers [{}, {}), not within the {} points", i, start, end, n_points_));
    if (left.has_value() != right.has_value()) inconsistent(format("node {} has only one child", i));
    ranges_[i] = {start, end};
    children_[i] = {left.value_or(kNone), right.value_or(kNone)};
    // A leaf stops here with kNone children, so only inner nodes must cover points.
    if (!left) return;
    for (uint64_t child : {*left, *right}) {
        // Requiring child > i rules out cycles, and is_child_ rules out a node shared by two
        // parents.
        if (child <= i || child >= count_)
            inconsistent(format("node {} has child {}, not a later one of the {} nodes", i, child, count_));
        if (is_child_[child]) inconsistent(format("node {} has child {}, which is already a child", i, child));
        is_child_[child] = 1;
    }
    if (start == end) inconsistent(format("inner node {} covers no points", i));
}

void NodeChecks::leaves_partition_points() const {
    const Range root = ranges_[0];
    if (root.start != 0 || root.end != n_points_)
        inconsistent(format("the root covers [{}, {}), not the {} points", root.start, root.end, n_points_));
    // Node 0 is skipped because node never marks it: every child index exceeds its parent's, so
    // none is 0.
    for (std::size_t i = 1; i < count_; ++i)
        if (!is_child_[i]) inconsistent(format("node {} is no node's child", i));
    for (std::size_t i = 0; i < count_; ++i) {
        const Children c = children_[i];
        if (c.left == kNone) continue;
        const Range n = ranges_[i], l = ranges_[c.left], r = ranges_[c.right];
        // A node covering [4, 10) with children [4, 7) and [7, 10) passes; children [4, 6) and [7,
        // 10) leave point 6 uncovered and are refused.
        if (l.start != n.start || l.end != r.start || r.end != n.end)
            inconsistent(format("node {} covers [{}, {}), but its children cover [{}, {}) and [{}, {})", i, n.start,
                                n.end, l.start, l.end, r.start, r.end));
    }
}

void NodeChecks::length(std::size_t i, std::string_view field, std::size_t len, uint64_t dim) {
    if (len != dim) inconsistent(format("node {} has a {} of {} values for dimension {}", i, field, len, dim));
}

}  // namespace qm::persist
