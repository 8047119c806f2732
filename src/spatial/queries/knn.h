// Exact k-nearest neighbours: the candidate collectors and the batch driver
// over the shared walk.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "spatial/heap.h"
#include "spatial/trees/ball_tree.h"
#include "spatial/trees/brute_force.h"
#include "spatial/trees/kd_tree.h"
#include "spatial/trees/rp_tree.h"
#include "spatial/trees/vp_tree.h"
#include "spatial/walk.h"

// X(Index) for every point index over both element types.
#define QM_SPATIAL_POINT_INDEXES(X)                                                                  \
    X(KDTree<double>) X(KDTree<float>) X(BallTree<double>) X(BallTree<float>) X(VPTree<double>)       \
    X(VPTree<float>) X(RPTree<double>) X(RPTree<float>) X(BruteForce<double>) X(BruteForce<float>)

namespace qm::spatial {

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

// The fault a k-nearest search raises for a k too large to reserve (when
// there is something to search). Callers that check the answer's shape before
// searching raise it up front, so that this fault still comes first.
inline void check_knn_capacity(uint64_t n_points, uint64_t rows, uint64_t k) {
    if (k >= kMaxCandidates && n_points > 0 && rows > 0) fault("capacity overflow");
}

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
    check_knn_capacity(s.n_points(), out.rows, k);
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

#define QM_DECLARE_KNN(Index) \
    extern template KnnResult query_knn(const Index&, const QueryRows<Index::value_type>&, uint64_t);
QM_SPATIAL_POINT_INDEXES(QM_DECLARE_KNN)
#undef QM_DECLARE_KNN

}  // namespace qm::spatial
