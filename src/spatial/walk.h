// What every query family shares: the rows of a query matrix, the batch
// driver over them and the depth-first walk.
//
// The walk is one skeleton for every index and every collector (the k-nearest
// heap, the radius list, the density sums): it visits the root, then takes
// frames off an explicit stack, testing each child's bound against the
// collector when the child's frame is popped, so the second child of a node is
// judged against the worst distance reached after the first child's subtree.
// Distances stay in search units until they are reported.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "array/ndarray.h"
#include "common/parallel.h"
#include "spatial/leaf_distances.h"
#include "spatial/spatial_tree.h"

namespace qm::spatial {

// ---------------------------------------------------------------- batches

// The rows of a query matrix: a borrowed or, for a strided view, a temporary
// contiguous copy of its elements.
template <class T>
class QueryRows {
public:
    // The batch checks: two axes, and rows as wide as the index.
    QueryRows(const NdArray<T>& queries, uint64_t dim) : slice_(check(queries, dim)) {
        rows_ = queries.dims()[0];
        dim_ = dim;
    }
    // One row, borrowed.
    explicit QueryRows(std::span<const T> row) : slice_(row), rows_(1), dim_(row.size()) {}

    uint64_t count() const noexcept { return rows_; }
    std::span<const T> row(uint64_t i) const noexcept { return {slice_.data() + i * dim_, dim_}; }

private:
    static ContiguousSlice<T> check(const NdArray<T>& q, uint64_t dim) {
        if (q.ndim() != 2) fault("Expected 2D array (n_queries, dim)");
        const uint64_t width = q.dims()[1];
        if (width != dim)
            fault_eq(format("Query dimension must match tree dimension: query width {}, tree dimension {}", width, dim),
                     width, dim);
        return q.as_contiguous_slice();
    }

    ContiguousSlice<T> slice_;
    uint64_t rows_ = 0;
    uint64_t dim_ = 0;
};

// The rows of a batch cut into consecutive runs: one run below kParallelRows
// rows, run on the calling thread; from there on runs of up to 256 rows that
// the worker pool takes one at a time. Results are placed by row (or by run,
// then joined in run order), so they never depend on the thread count. A run
// stops at its first failing row; the failure of the lowest failing run, which
// holds the lowest failing row, is raised again on the calling thread.
class RowRuns {
public:
    explicit RowRuns(uint64_t rows) : rows_(rows) {
        if (rows < kParallelRows) {
            size_ = rows;
            count_ = rows > 0 ? 1 : 0;
            return;
        }
        const uint64_t per_thread = rows / (pool_thread_count() * 16);
        size_ = per_thread < 16 ? 16 : (per_thread > 256 ? 256 : per_thread);
        count_ = (rows + size_ - 1) / size_;
    }

    uint64_t count() const noexcept { return count_; }

    // Calls body(run, begin, end) for every run.
    template <class Body>
    void run(Body&& body) const {
        auto one = [&](std::size_t r) {
            const uint64_t begin = r * size_;
            body(uint64_t(r), begin, std::min<uint64_t>(rows_, begin + size_));
        };
        if (count_ == 1) one(0);
        else parallel_for(count_, one, 1);
    }

private:
    uint64_t rows_;
    uint64_t size_ = 0;
    uint64_t count_ = 0;
};

// rows × per_row, or the fault of a vector that large.
inline uint64_t result_length(uint64_t rows, uint64_t per_row) {
    uint64_t n = 0;
    if (__builtin_mul_overflow(rows, per_row, &n) || n > uint64_t(INT64_MAX) / sizeof(double))
        fault("capacity overflow");
    return n;
}

// --------------------------------------------------------------- the walk

template <class T>
struct Frame {
    uint64_t node;
    T bound;
};

// The per-thread state of a walk, made once per run of rows: the stack of
// pending children (grown only when a tree is deeper than any built here), the
// distances of one block of a leaf, and the index's scratch.
template <SpatialTree S>
struct Walker {
    using T = typename S::value_type;
    std::vector<Frame<T>> stack;
    std::vector<T> distances;
    typename S::Scratch scratch;

    explicit Walker(const S& s) : stack(128), distances(kDistanceBlock), scratch(s.make_scratch()) {}
};

// The search distances of the `count` (at most kDistanceBlock) points from
// position `start` on, into `out`. Squared Euclidean distances of rows of a
// vector block or more are computed a block of rows at a time (the same
// values as one by one).
template <SpatialTree S>
QM_HOT void block_distances(const S& s, uint64_t start, std::size_t count,
                            std::span<const typename S::value_type> query, typename S::value_type* out) {
    using T = typename S::value_type;
    const PointReader<T>& rd = s.reader();
    if (S::metric::kSquared && query.size() >= 32 / sizeof(T)) {
        if (rd.contiguous()) squared_distances(query.data(), rd.row_ptr(start), count, query.size(), out);
        else squared_distances(query.data(), rd.base(), rd.indices() + start, count, query.size(), out);
        for (std::size_t j = 0; j < count; ++j) out[j] = S::from_squared(out[j]);
    } else {
        for (std::size_t j = 0; j < count; ++j) out[j] = s.point_distance(query, rd.point(start + j));
    }
}

// Hands one point to a sink: a collector's offer(d, index), or a callable.
template <class Sink, class T>
QM_HOT void take_point(Sink& sink, T d, uint64_t index) {
    if constexpr (requires { sink.offer(d, index); }) sink.offer(d, index);
    else sink(d, index);
}

// Hands the points of a leaf to `sink` in tree order as (d, point index), d the
// search distance. Squared Euclidean distances of rows of a vector block or
// more are computed a block of rows at a time (the same values as one by one);
// a sink with offer_block(d, count, indices) then takes a block at once. A sink
// with offer_block(d, count) takes only distances, up to kDistanceBlock at a
// time, in a buffer it may rewrite, whatever the metric.
template <SpatialTree S, class Sink>
QM_HOT void scan_leaf(const S& s, NodeRange r, std::span<const typename S::value_type> query, Walker<S>& w,
                      Sink& sink) {
    using T = typename S::value_type;
    const PointReader<T>& rd = s.reader();
    T* buf = w.distances.data();
    if constexpr (requires(T* d) { sink.offer_block(d, std::size_t{}); }) {
        for (uint64_t start = r.start; start < r.end; start += kDistanceBlock) {
            const std::size_t count = std::min<uint64_t>(kDistanceBlock, r.end - start);
            block_distances(s, start, count, query, buf);
            sink.offer_block(buf, count);
        }
    } else {
        if (S::metric::kSquared && query.size() >= 32 / sizeof(T)) {
            for (uint64_t start = r.start; start < r.end; start += kDistanceBlock) {
                const std::size_t count = std::min<uint64_t>(kDistanceBlock, r.end - start);
                block_distances(s, start, count, query, buf);
                if constexpr (requires { sink.offer_block(buf, count, rd.indices()); }) {
                    sink.offer_block(buf, count, rd.indices() + start);
                } else {
                    for (std::size_t j = 0; j < count; ++j) take_point(sink, buf[j], rd.index_of(start + j));
                }
            }
            return;
        }
        for (uint64_t i = r.start; i < r.end; ++i)
            take_point(sink, s.point_distance(query, rd.point(i)), rd.index_of(i));
    }
}

// Visits the index for one query row. The collector supplies:
//   kKnn             use the k-nearest plan (child_lower_bound) or the traversal plan;
//   admits(bound)    whether a child with this bound must be visited, or
//   admits(bound, range) for a collector that weighs the child's point count;
//   offer(d, index)  takes in one point of a leaf, in tree order, or
//   offer_block(d, count) takes the distances of up to a block of them;
// and may supply
//   takes_whole(s, node, query)  whether it accounts for a node it reaches,
//                    the root included, without the walk opening or scanning
//                    it: a node approximated instead of opened, or one it
//                    finds negligible.
template <SpatialTree S, class Collector>
void walk(const S& s, std::span<const typename S::value_type> query, Collector& c, Walker<S>& w) {
    using T = typename S::value_type;
    auto whole = [&](uint64_t node) {
        if constexpr (requires { c.takes_whole(s, node, query); }) return c.takes_whole(s, node, query);
        else return false;
    };
    if constexpr (!S::kHasChildren) {
        if (!whole(0)) scan_leaf(s, s.node_range(0), query, w, c);
    } else {
        Frame<T>* stack = w.stack.data();
        std::size_t top = 0;
        uint64_t node = 0;
        for (;;) {
            if (whole(node)) {
                // Accounted for by the collector: on to the next frame.
            } else if (s.is_leaf(node)) {
                scan_leaf(s, s.node_range(node), query, w, c);
            } else {
                const Plan<T> plan = Collector::kKnn ? s.knn_plan(node, query, w.scratch)
                                                     : s.plan_traversal(node, query, w.scratch);
                if (top + 2 > w.stack.size()) {
                    w.stack.resize(2 * w.stack.size());
                    stack = w.stack.data();
                }
                stack[top++] = {plan.second, plan.second_bound};
                stack[top++] = {plan.first, plan.first_bound};
            }
            for (;;) {
                if (top == 0) return;
                const Frame<T> f = stack[--top];
                bool visit;
                if constexpr (requires { c.admits(f.bound, NodeRange{}); }) visit = c.admits(f.bound, s.node_range(f.node));
                else visit = c.admits(f.bound);
                if (visit) {
                    node = f.node;
                    break;
                }
            }
        }
    }
}

}  // namespace qm::spatial
