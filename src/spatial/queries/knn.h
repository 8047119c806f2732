// Exact k-nearest neighbours, and what every query family shares: the batch
// driver over the rows of a query matrix and the depth-first walk.
//
// The walk is one skeleton for every index and every collector (the k-nearest
// heap, the radius list, the density sum): it visits the root, then takes
// frames off an explicit stack, testing each child's bound against the
// collector when the child's frame is popped, so the second child of a node is
// judged against the worst distance reached after the first child's subtree.
// Distances stay in search units until they are reported.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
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
//   offer_block(d, count) takes the distances of up to a block of them.
template <SpatialTree S, class Collector>
void walk(const S& s, std::span<const typename S::value_type> query, Collector& c, Walker<S>& w) {
    using T = typename S::value_type;
    if constexpr (!S::kHasChildren) {
        scan_leaf(s, s.node_range(0), query, w, c);
    } else {
        Frame<T>* stack = w.stack.data();
        std::size_t top = 0;
        uint64_t node = 0;
        for (;;) {
            if (s.is_leaf(node)) {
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

// ------------------------------------------------------------------- heap

// Which of two keys a binary heap keeps nearer its top: the larger (candidate
// heaps, worst distance on top) or the smaller (the node queue of the
// approximate searches, lowest bound on top). A NaN comparison is false.
struct LargerOnTop {
    template <class T>
    static bool above(T a, T b) noexcept { return a > b; }
};
struct SmallerOnTop {
    template <class T>
    static bool above(T a, T b) noexcept { return a < b; }
};

// A binary heap of (key, index) entries in an array, ordered on the key alone
// (the index is never compared). Which of several equal keys comes out first,
// and the order in which equal distances are reported, follow from these exact
// moves. Named below for the max-heap: "greater" is Order::above.
template <class T, class Order = LargerOnTop>
class BinaryHeap {
public:
    struct Entry {
        T dist;
        uint64_t index;
    };

    void reserve(std::size_t n) { data_.reserve(n); }
    void clear() noexcept { data_.clear(); }
    std::size_t size() const noexcept { return data_.size(); }
    const std::vector<Entry>& entries() const noexcept { return data_; }
    // The distance on top, +inf while empty.
    T worst() const noexcept { return data_.empty() ? std::numeric_limits<T>::infinity() : data_[0].dist; }

    // Appends and moves up while greater than the parent.
    void push(Entry e) {
        data_.push_back(e);
        sift_up(0, data_.size() - 1);
    }

    // Takes the top out; the last entry sinks from the root to the bottom level
    // (the greater child moves up, the right one when the left is not greater),
    // then moves up again while greater than its parent.
    Entry pop() {
        Entry item = data_.back();
        data_.pop_back();
        if (!data_.empty()) {
            std::swap(item, data_[0]);
            sift_down_to_bottom(0, data_.size());
        }
        return item;
    }

    // pop() then push(e), without resizing the array: the same moves.
    QM_HOT void replace_top(Entry e) noexcept {
        const std::size_t last = data_.size() - 1;
        if (last > 0) {
            data_[0] = data_[last];
            sift_down_to_bottom(0, last);
        }
        data_[last] = e;
        sift_up(0, last);
    }

    // In-place heap sort into ascending order of distance.
    void sort() noexcept {
        for (std::size_t end = data_.size(); end > 1;) {
            --end;
            std::swap(data_[0], data_[end]);
            sift_down_range(0, end);
        }
    }

private:
    static bool greater(T a, T b) noexcept { return Order::above(a, b); }

    QM_HOT std::size_t sift_up(std::size_t start, std::size_t pos) noexcept {
        const Entry e = data_[pos];
        while (pos > start) {
            const std::size_t parent = (pos - 1) / 2;
            if (!greater(e.dist, data_[parent].dist)) break;
            data_[pos] = data_[parent];
            pos = parent;
        }
        data_[pos] = e;
        return pos;
    }

    // Within the first `end` entries.
    QM_HOT void sift_down_to_bottom(std::size_t pos, std::size_t end) noexcept {
        const std::size_t start = pos;
        const Entry e = data_[pos];
        std::size_t child = 2 * pos + 1;
        while (end >= 2 && child <= end - 2) {
            if (!greater(data_[child].dist, data_[child + 1].dist)) ++child;
            data_[pos] = data_[child];
            pos = child;
            child = 2 * pos + 1;
        }
        if (child == end - 1) {
            data_[pos] = data_[child];
            pos = child;
        }
        data_[pos] = e;
        sift_up(start, pos);
    }

    void sift_down_range(std::size_t pos, std::size_t end) noexcept {
        const Entry e = data_[pos];
        std::size_t child = 2 * pos + 1;
        while (end >= 2 && child <= end - 2) {
            if (!greater(data_[child].dist, data_[child + 1].dist)) ++child;
            if (!greater(data_[child].dist, e.dist)) {
                data_[pos] = e;
                return;
            }
            data_[pos] = data_[child];
            pos = child;
            child = 2 * pos + 1;
        }
        if (child == end - 1 && greater(data_[child].dist, e.dist)) {
            data_[pos] = data_[child];
            pos = child;
        }
        data_[pos] = e;
    }

    std::vector<Entry> data_;
};

// The candidates of a k-nearest search: the largest distance on top.
template <class T>
using CandidateHeap = BinaryHeap<T, LargerOnTop>;

// ------------------------------------------------------------ k-nearest

// The flat answer of a k-nearest batch: row i's neighbours, nearest first, at
// [i * per_row, (i + 1) * per_row); distances in reported units, widened.
struct KnnResult {
    Vec<int64_t> indices;
    Vec<double> distances;
    uint64_t rows = 0;
    uint64_t per_row = 0;
};

// A heap of 2^59 entries or more cannot be reserved.
inline constexpr uint64_t kMaxCandidates = uint64_t(1) << 59;

// A search over leaves that hold every point ends holding min(k, n_points)
// entries; ending with fewer means a broken index, and the entries it lacks
// were never written: a fault, not a read.
inline void check_kept(uint64_t kept, uint64_t m) {
    if (kept < m) fault(format("k-nearest search kept {} of {} neighbours", kept, m));
}

template <class T>
class KnnCollector {
public:
    static constexpr bool kKnn = true;

    KnnCollector(CandidateHeap<T>& heap, uint64_t k) : heap_(heap), k_(k) {}

    // Every child while the heap has room; then those whose bound reaches the
    // worst distance (a NaN bound never does).
    bool admits(T bound) const noexcept { return !full_ || bound <= worst_; }

    // +inf until the heap holds k entries, then the distance on its top.
    T worst() const noexcept { return worst_; }
    // The number of points taken in so far.
    uint64_t taken() const noexcept { return taken_; }

    QM_HOT void offer(T d, uint64_t index) {
        if (full_) {
            // An equal distance keeps the entry held; NaN is never taken.
            if (d < worst_) replace_top(d, index);
        } else {
            push(d, index);
        }
    }

    // A block of points in order: one by one while the heap has room, then
    // only those strictly below the worst distance at their turn, found a
    // vector of distances at a time.
    QM_HOT void offer_block(const T* d, std::size_t count, const uint64_t* index) {
        std::size_t j = 0;
        for (; j < count && !full_; ++j) push(d[j], index[j]);
        if (!full_) return;
        for (j = below_(d, j, count, worst_); j < count; j = below_(d, j + 1, count, worst_))
            replace_top(d[j], index[j]);
    }

private:
    QM_HOT void push(T d, uint64_t index) {
        heap_.push({d, index});
        ++taken_;
        if (heap_.size() == k_) {
            full_ = true;
            worst_ = heap_.worst();
        }
    }

    QM_HOT void replace_top(T d, uint64_t index) {
        heap_.replace_top({d, index});
        ++taken_;
        worst_ = heap_.worst();
    }


    CandidateHeap<T>& heap_;
    uint64_t k_;
    bool full_ = false;
    T worst_ = std::numeric_limits<T>::infinity();  // the heap's top once full
    uint64_t taken_ = 0;
    FirstBelow<T> below_;
};

// The k nearest of one scan in order (the brute-force index's single leaf),
// for a k below the number of points, kept more cheaply than in the heap: the
// k + 1 smallest distances so far in ascending order, and a record of every
// point the heap would have taken (the first k, then each one strictly below
// the k-th smallest distance at its turn, which is what the heap's top is).
// When those k + 1 distances are distinct the heap would end holding the first
// k of them and report them in this order; otherwise the record is replayed
// through the heap, move for move. A NaN among the first k points (the heap
// takes it, and its top stops being the k-th smallest) hands the scan to the
// heap at once.
template <class T>
class OrderedKnnCollector {
public:
    using Entry = typename CandidateHeap<T>::Entry;
    static constexpr bool kKnn = true;
    // Up to this k the ordered arrays beat the heap.
    static constexpr uint64_t kMaxK = 64;

    struct Buffers {
        std::vector<T> dist;
        std::vector<uint64_t> index;
        std::vector<Entry> record;
        CandidateHeap<T> heap;
    };

    OrderedKnnCollector(Buffers& b, uint64_t k) : b_(b), k_(k), heap_(b.heap, k) {
        b_.dist.resize(k + 1);
        b_.index.resize(k + 1);
        b_.record.clear();
        b_.heap.clear();
    }

    bool admits(T bound) const noexcept {
        return on_heap_ ? heap_.admits(bound) : offers_ < k_ || bound <= b_.dist[k_ - 1];
    }

    QM_HOT void offer(T d, uint64_t index) {
        if (on_heap_) return heap_.offer(d, index);
        if (offers_ < k_) return first(d, index);
        later(d, index);
    }

    QM_HOT void offer_block(const T* d, std::size_t count, const uint64_t* index) {
        std::size_t j = 0;
        for (; j < count && (offers_ < k_ || size_ <= k_) && !on_heap_; ++j) offer(d[j], index[j]);
        if (on_heap_) return heap_.offer_block(d + j, count - j, index + j);
        for (j = below_(d, j, count, b_.dist[k_]); j < count; j = below_(d, j + 1, count, b_.dist[k_]))
            later(d[j], index[j]);
    }

    // The heap's final entries in ascending order into `out` (k of them).
    template <class Out>
    void finish(Out&& out) {
        const T* dist = b_.dist.data();
        bool distinct = !on_heap_;
        for (uint64_t i = 1; distinct && i < size_; ++i) distinct = dist[i - 1] < dist[i];
        if (distinct) {
            check_kept(size_, k_);
            for (uint64_t i = 0; i < k_; ++i) out(i, dist[i], b_.index[i]);
            return;
        }
        if (!on_heap_) replay();
        b_.heap.sort();
        const auto& e = b_.heap.entries();
        check_kept(e.size(), k_);
        for (uint64_t i = 0; i < k_; ++i) out(i, e[i].dist, e[i].index);
    }

private:
    QM_HOT void first(T d, uint64_t index) {
        ++offers_;
        b_.record.push_back({d, index});
        if (d != d) {
            replay();
            return;
        }
        insert(d, index);
    }

    QM_HOT void later(T d, uint64_t index) {
        if (d < b_.dist[k_ - 1]) b_.record.push_back({d, index});
        if (size_ <= k_ ? d == d : d < b_.dist[k_]) insert(d, index);
    }

    QM_HOT void insert(T d, uint64_t index) {
        T* dist = b_.dist.data();
        uint64_t* idx = b_.index.data();
        std::size_t i = size_ <= k_ ? size_++ : k_;
        for (; i > 0 && dist[i - 1] > d; --i) {
            dist[i] = dist[i - 1];
            idx[i] = idx[i - 1];
        }
        dist[i] = d;
        idx[i] = index;
    }

    // The recorded points through the heap, which takes over.
    void replay() {
        for (const Entry& e : b_.record) heap_.offer(e.dist, e.index);
        on_heap_ = true;
    }

    Buffers& b_;
    uint64_t k_;
    KnnCollector<T> heap_;
    uint64_t offers_ = 0;  // points offered, counted up to k
    uint64_t size_ = 0;    // entries of the ordered arrays, at most k + 1
    bool on_heap_ = false;
    FirstBelow<T> below_;
};

// The k nearest points of every row, min(k, n_points) per row.
template <SpatialTree S>
KnnResult knn_batch(const S& s, const QueryRows<typename S::value_type>& queries, uint64_t k) {
    using T = typename S::value_type;
    KnnResult out;
    out.rows = queries.count();
    if (k == 0 || s.n_points() == 0 || out.rows == 0) return out;
    if (k >= kMaxCandidates) fault("capacity overflow");
    const uint64_t m = k < s.n_points() ? k : s.n_points();
    out.per_row = m;
    const uint64_t total = result_length(out.rows, m);
    out.indices = uninit_vec<int64_t>(total);
    out.distances = uninit_vec<double>(total);
    auto put = [&](uint64_t r) {
        int64_t* idx = out.indices.data() + r * m;
        double* dist = out.distances.data() + r * m;
        return [idx, dist](uint64_t j, T d, uint64_t index) {
            idx[j] = int64_t(index);
            dist[j] = double(S::to_output_distance(d));
        };
    };
    if constexpr (!S::kHasChildren) {
        if (k < s.n_points() && k <= OrderedKnnCollector<T>::kMaxK) {
            RowRuns(out.rows).run([&](uint64_t, uint64_t begin, uint64_t end) {
                Walker<S> w(s);
                typename OrderedKnnCollector<T>::Buffers b[kQueryGroup];
                for (auto& x : b) x.heap.reserve(m);
                if constexpr (S::metric::kSquared) {
                    // Rows of a vector block or more: the distances of up to
                    // kQueryGroup query rows at once, each stored row read once
                    // for all of them.
                    const PointReader<T>& rd = s.reader();
                    const std::size_t dim = rd.dim();
                    if (dim >= 32 / sizeof(T) && rd.contiguous()) {
                        std::vector<T> buf(kQueryGroup * kDistanceBlock);
                        const NodeRange all = s.node_range(0);
                        for (uint64_t r = begin; r < end; r += kQueryGroup) {
                            const std::size_t g = std::min<uint64_t>(kQueryGroup, end - r);
                            std::optional<OrderedKnnCollector<T>> c[kQueryGroup];
                            const T* q[kQueryGroup];
                            for (std::size_t a = 0; a < g; ++a) {
                                c[a].emplace(b[a], k);
                                q[a] = queries.row(r + a).data();
                            }
                            for (uint64_t start = all.start; start < all.end; start += kDistanceBlock) {
                                const std::size_t count = std::min<uint64_t>(kDistanceBlock, all.end - start);
                                squared_distances(q, g, rd.row_ptr(start), count, dim, buf.data());
                                for (std::size_t a = 0; a < g; ++a) {
                                    T* d = buf.data() + a * kDistanceBlock;
                                    for (std::size_t j = 0; j < count; ++j) d[j] = S::from_squared(d[j]);
                                    c[a]->offer_block(d, count, rd.indices() + start);
                                }
                            }
                            for (std::size_t a = 0; a < g; ++a) c[a]->finish(put(r + a));
                        }
                        return;
                    }
                }
                for (uint64_t r = begin; r < end; ++r) {
                    OrderedKnnCollector<T> c(b[0], k);
                    walk(s, queries.row(r), c, w);
                    c.finish(put(r));
                }
            });
            return out;
        }
    }
    RowRuns(out.rows).run([&](uint64_t, uint64_t begin, uint64_t end) {
        Walker<S> w(s);
        CandidateHeap<T> heap;
        heap.reserve(m);
        for (uint64_t r = begin; r < end; ++r) {
            heap.clear();
            KnnCollector<T> c(heap, k);
            walk(s, queries.row(r), c, w);
            heap.sort();
            const auto& e = heap.entries();
            check_kept(e.size(), m);
            auto to = put(r);
            for (uint64_t j = 0; j < m; ++j) to(j, e[j].dist, e[j].index);
        }
    });
    return out;
}

// The k-nearest batch over an index, its metric chosen once for the call.
template <class Index>
KnnResult query_knn(const Index& index, const QueryRows<typename Index::value_type>& queries, uint64_t k) {
    return with_metric(index.metric, [&](auto m) { return knn_batch(searcher(index, m), queries, k); });
}

}  // namespace qm::spatial
