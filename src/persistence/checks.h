// What the readers of whole saved states check before handing a record out.
//
// The queries, the point access and the projections index their arrays with
// the numbers a record holds, as construction leaves them. A saved state
// whose fields disagree is refused as a ValueError "inconsistent saved state:
// ..." rather than read past an array: every record that construction makes
// passes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "array/ndarray.h"

namespace qm::persist {

[[noreturn]] void inconsistent(std::string what);

// The array's dims are `want`, its strides row-major and its storage holds
// exactly their product of elements.
void check_layout(const Dims& dims, const Dims& strides, uint64_t len, const Dims& want, std::string_view name);
template <class T>
void check_row_major(const NdArray<T>& a, const Dims& want, std::string_view name) {
    check_layout(a.dims(), a.strides, a.storage.len(), want, name);
}

// `indices` holds each of 0 to n - 1 once.
void check_permutation(std::span<const uint64_t> indices, uint64_t n);

// A node arena in pre-order: at least a root; node i covers start <= end <=
// n_points; it has both children or none, each a later node of the arena that
// no node has as a child before (so the walks from the root visit each node at
// most once, not once per path to it); an inner node covers at least one point.
// Nodes are given in arena order.
class NodeChecks {
public:
    NodeChecks(std::size_t count, uint64_t n_points);
    void node(std::size_t i, uint64_t start, uint64_t end, std::optional<uint64_t> left,
              std::optional<uint64_t> right);
    // A per-node list of `len` coordinates, which must be `dim`.
    static void length(std::size_t i, std::string_view field, std::size_t len, uint64_t dim);

    // After every node, for an index whose leaves hold its points: the leaves
    // cover each point once. The root covers [0, n_points), every other node
    // is a child, and an inner node's children split its range in two, the
    // left child taking the lower part; so the leaves, in pre-order, tile the
    // points. A k-nearest search that met fewer than k points would report
    // entries it never wrote.
    void leaves_partition_points() const;

private:
    struct Range {
        uint64_t start, end;
    };
    struct Children {
        uint64_t left, right;  // both kNone in a leaf
    };
    static constexpr uint64_t kNone = UINT64_MAX;

    std::size_t count_;
    uint64_t n_points_;
    // Which nodes some node already has as a child.
    std::vector<uint8_t> is_child_;
    std::vector<Range> ranges_;
    std::vector<Children> children_;
};

}  // namespace qm::persist
