// Approximate nearest neighbours over the k-d, ball and random-projection
// trees, in two forms that share a candidate pool and a node queue:
//
// - best-first: one walk from the root in the order of the nodes' lower bounds
//   (a min-heap of (bound, node)), into a pool of max(k, n_candidates) points
//   (a max-heap of (distance, point)); it stops once the pool holds k points
//   and the next node's bound exceeds the pool's worst distance. Where every
//   bound is a true lower bound (all three trees here, every metric) the answer
//   is the exact k nearest; a larger pool only postpones the stop.
// - multi-probe: a first probe that always takes the near child first, records
//   the branches it passes and stops when leaves stop improving the pool, then
//   n_probes - 1 probes that restart from recorded branches (earlier ones the
//   later the probe) at rising temperatures, promoting far children at random.
//   Each probe draws from its own generator seeded from its number, and points
//   one probe has measured are skipped by the others, so a row's answer depends
//   only on the index, the row and the counts.
//
// Both heaps move entries exactly as the k-nearest heap does, so ties come out
// in a fixed order. Distances stay in search units until the finish, which
// reports the pool's min(k, size) nearest in ascending order, equal distances
// in pool order and NaN distances last.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "random/generator.h"
#include "spatial/queries/knn.h"
#include "spatial/trees/ball_tree.h"
#include "spatial/trees/kd_tree.h"
#include "spatial/trees/rp_tree.h"

namespace qm::spatial {

// One branch the first probe of a multi-probe search passed: the internal node,
// its near child (queued at bound 0) and its far child with the far bound.
template <class T>
struct ProbeBranch {
    uint64_t node;
    uint64_t near;
    uint64_t far;
    T far_bound;
};

// The probe's start position in the branch list: ⌊(n_probes - i) · len /
// n_probes⌋ for probe i in [1, n_probes), computed without wrap-around (so
// always below len).
inline uint64_t probe_start(uint64_t i, uint64_t n_probes, uint64_t len) noexcept {
    return uint64_t((unsigned __int128)(n_probes - i) * len / n_probes);
}

// The median of the recorded far bounds, widened: the element at ⌊len / 2⌋ of
// their ascending order, NaN ordered after every number. Reorders `bounds`.
inline double median_bound(std::vector<double>& bounds) {
    const std::size_t mid = bounds.size() / 2;
    std::nth_element(bounds.begin(), bounds.begin() + std::ptrdiff_t(mid), bounds.end(), [](double a, double b) {
        return !std::isnan(a) && (std::isnan(b) || a < b);
    });
    return bounds[mid];
}

// From a pool of up to this many entries, none NaN, finish_row keeps the ones
// to report in order as it reads the pool instead of sorting it.
inline constexpr std::size_t kKeptInOrder = 128;

// The per-thread state of the approximate searches, made once per run of rows
// and reused by every row of it.
template <SpatialTree S>
struct AnnScratch {
    using T = typename S::value_type;
    using Entry = typename CandidateHeap<T>::Entry;

    // A pool entry on its way out: reported distance, position in the pool's
    // array (the tie-break of equal distances) and point index.
    struct Ranked {
        T dist;
        uint64_t at;
        uint64_t index;
    };

    Walker<S> walker;
    BinaryHeap<T, SmallerOnTop> queue;
    CandidateHeap<T> pool;
    std::vector<Ranked> ranked;
    std::vector<T> reported;  // the pool's distances in reported units
    std::vector<T> kept;      // the nearest of them so far, in order
    // Multi-probe only: which tree positions a probe has measured (one bit
    // each), the runs marked (to clear them after the row), how many are
    // marked, the recorded branches and their far bounds.
    std::vector<uint64_t> visited;
    std::vector<NodeRange> marked;
    uint64_t n_visited = 0;
    std::vector<ProbeBranch<T>> branches;
    std::vector<double> far_bounds;

    AnnScratch(const S& s, bool probes) : walker(s), kept(kKeptInOrder) {
        if (probes) visited.assign((s.n_points() + 63) / 64, 0);
    }

    // Whether the pool holds k points and a node at `bound` lies beyond its
    // worst distance, which ends a best-first walk (a NaN bound never does).
    bool beyond(uint64_t k, T bound) const { return pool.size() >= k && bound > pool.entries()[0].dist; }
};

// Writes the pool's `m` nearest entries, ascending by reported distance (equal
// distances in pool order, NaN last), as point indices and widened distances.
template <SpatialTree S>
void finish_row(AnnScratch<S>& w, uint64_t m, int64_t* idx, double* dist) {
    using T = typename S::value_type;
    using Ranked = typename AnnScratch<S>::Ranked;
    const auto& pool = w.pool.entries();
    const std::size_t n = pool.size();
    if (n < m) fault(format("approximate search kept {} of {} neighbours", n, m));
    w.reported.resize(n);
    T* key = w.reported.data();
    bool nan = false;
    for (std::size_t i = 0; i < n; ++i) {
        key[i] = S::to_output_distance(pool[i].dist);
        nan |= key[i] != key[i];
    }
    if (!nan && n <= kKeptInOrder) {
        // The m nearest so far, in order: an entry goes after the smaller and
        // the equal distances already kept, which come earlier in the pool.
        T* kept = w.kept.data();
        uint64_t len = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const T d = key[i];
            if (len == m && !(d < kept[m - 1])) continue;
            uint64_t j = len < m ? len++ : m - 1;
            for (; j > 0 && kept[j - 1] > d; --j) {
                kept[j] = kept[j - 1];
                idx[j] = idx[j - 1];
            }
            kept[j] = d;
            idx[j] = int64_t(pool[i].index);
        }
        for (uint64_t j = 0; j < m; ++j) dist[j] = double(kept[j]);
        return;
    }
    w.ranked.clear();
    for (std::size_t i = 0; i < n; ++i) w.ranked.push_back({key[i], uint64_t(i), pool[i].index});
    auto before = [](const Ranked& a, const Ranked& b) {
        if (a.dist < b.dist) return true;
        if (b.dist < a.dist) return false;
        const bool an = std::isnan(a.dist), bn = std::isnan(b.dist);
        if (an != bn) return bn;
        return a.at < b.at;
    };
    const auto cut = w.ranked.begin() + std::ptrdiff_t(m);
    if (m < w.ranked.size()) std::partial_sort(w.ranked.begin(), cut, w.ranked.end(), before);
    else std::sort(w.ranked.begin(), w.ranked.end(), before);
    for (uint64_t j = 0; j < m; ++j) {
        idx[j] = int64_t(w.ranked[j].index);
        dist[j] = double(w.ranked[j].dist);
    }
}

// ------------------------------------------------------------ best-first

// The walk as written: every internal node taken from the queue puts both its
// children in, and the queue decides alone which node comes next, equal bounds
// included.
template <SpatialTree S>
void best_first_queued(const S& s, std::span<const typename S::value_type> query, uint64_t k, uint64_t cap,
                       AnnScratch<S>& w) {
    using T = typename S::value_type;
    auto& queue = w.queue;
    w.pool.clear();
    queue.clear();
    queue.push({T(0), 0});
    // The pool takes points while it has room, then those strictly nearer than its top.
    KnnCollector<T> c(w.pool, cap);
    auto done = [&](T bound) { return w.beyond(k, bound); };
    while (queue.size() > 0) {
        const auto [bound, node] = queue.pop();
        if (done(bound)) return;
        if (s.is_leaf(node)) {
            scan_leaf(s, s.node_range(node), query, w.walker, c);
            if (done(bound)) return;
        } else {
            const Plan<T> plan = s.plan_traversal(node, query, w.walker.scratch);
            queue.push({plan.first_bound, plan.first});
            queue.push({plan.second_bound, plan.second});
        }
    }
}

// The same walk, cheaper, for a row whose queue never holds two nodes of one
// bound when one of them is taken (nor a NaN bound). Then the node taken next
// is the only one of least bound, whatever the queue's layout, so:
// - a child whose bound is below its sibling's and below every queued bound
//   would be taken at once: the walk goes down into it and queues only its
//   sibling;
// - once the pool is full (cap points, none NaN) its worst distance can only
//   fall, and a node beyond it would stop the walk when taken: such a child is
//   not queued at all, and the walk stops where it would have, at that node or
//   at a later one beyond the worst distance, or when the queue runs dry.
// The nodes visited, their order and every point offered to the pool are
// those of best_first_queued. Returns false, with the pool in no useful state,
// as soon as a NaN bound or a tie at the taken bound shows up.
template <SpatialTree S>
bool best_first_descending(const S& s, std::span<const typename S::value_type> query, uint64_t k, uint64_t cap,
                           AnnScratch<S>& w) {
    using T = typename S::value_type;
    auto& pool = w.pool;
    auto& queue = w.queue;
    pool.clear();
    queue.clear();
    KnnCollector<T> c(pool, cap);
    auto worst = [&] { return pool.entries()[0].dist; };
    auto done = [&](T bound) { return w.beyond(k, bound); };
    // Set once the pool is full: whether its worst distance can only fall (no NaN in it).
    bool settled = false, prune = false;
    uint64_t node = 0;
    T bound = T(0);
    for (;;) {
        if (s.is_leaf(node)) {
            scan_leaf(s, s.node_range(node), query, w.walker, c);
            if (done(bound)) return true;
        } else {
            const Plan<T> plan = s.plan_traversal(node, query, w.walker.scratch);
            if (plan.first_bound != plan.first_bound || plan.second_bound != plan.second_bound) return false;
            const bool first_low = !(plan.second_bound < plan.first_bound);
            const uint64_t lo = first_low ? plan.first : plan.second, hi = first_low ? plan.second : plan.first;
            const T lo_bound = first_low ? plan.first_bound : plan.second_bound;
            const T hi_bound = first_low ? plan.second_bound : plan.first_bound;
            if (!settled && pool.size() >= cap) {
                settled = true;
                prune = std::none_of(pool.entries().begin(), pool.entries().end(),
                                     [](const auto& e) { return e.dist != e.dist; });
            }
            if (!(prune && hi_bound > worst())) queue.push({hi_bound, hi});
            if (lo_bound < hi_bound && (queue.size() == 0 || lo_bound < queue.entries()[0].dist)) {
                if (done(lo_bound)) return true;
                node = lo;
                bound = lo_bound;
                continue;
            }
            if (!(prune && lo_bound > worst())) queue.push({lo_bound, lo});
        }
        if (queue.size() == 0) return true;
        const auto next = queue.pop();
        if (done(next.dist)) return true;
        if (queue.size() > 0 && !(next.dist < queue.entries()[0].dist)) return false;
        node = next.index;
        bound = next.dist;
    }
}

template <SpatialTree S>
void best_first_row(const S& s, std::span<const typename S::value_type> query, uint64_t k, uint64_t cap,
                    AnnScratch<S>& w) {
    if (!best_first_descending(s, query, k, cap, w)) best_first_queued(s, query, k, cap, w);
}

// ----------------------------------------------------------- multi-probe

// One probe into the shared pool. Recording, it starts at the root and appends
// every internal node it takes from its queue to the branch list; replaying
// from `start`, it queues the far children of the branches before `start` (at
// their bounds) and the node of branch `start`. Far children are queued only
// while the pool has room or when their bound is within its worst distance;
// at a temperature c other than 0 a far child goes in at bound 0 instead of its
// own unless a uniform draw U falls below 1 / (1 + e^(-bound / c)). The probe
// ends when its queue runs dry, when the next bound exceeds the worst distance,
// or once it has scanned 3 leaves, the pool holds k points and the improvement
// score has fallen below `patience`.
template <SpatialTree S>
void stochastic_probe(const S& s, std::span<const typename S::value_type> query, uint64_t k,
                      KnnCollector<typename S::value_type>& c, Generator& rng, typename S::value_type temperature,
                      double patience, bool recording, uint64_t start, AnnScratch<S>& w) {
    using T = typename S::value_type;
    auto& queue = w.queue;
    // c.worst() is +inf until the pool is full, then its top; c.admits(bound)
    // holds while the pool has room (a NaN bound included, so the pool fills
    // whatever the query holds) and then for a bound within the worst distance.
    queue.clear();
    if (recording) {
        queue.push({T(0), 0});
    } else {
        const uint64_t len = w.branches.size();
        for (uint64_t j = 0; j < std::min(start, len); ++j) {
            const ProbeBranch<T>& b = w.branches[j];
            if (c.admits(b.far_bound)) queue.push({b.far_bound, b.far});
        }
        if (start < len) queue.push({T(0), w.branches[start].node});
    }
    uint64_t leaves = 0;
    double score = 1.0;
    uint64_t* bits = w.visited.data();
    auto seen = [&](uint64_t pos) { return (bits[pos >> 6] >> (pos & 63)) & 1; };
    while (queue.size() > 0) {
        const auto [bound, node] = queue.pop();
        if (bound > c.worst()) return;
        if (s.is_leaf(node)) {
            const uint64_t before = c.taken();
            // Each run of positions no probe has measured yet, in order.
            const NodeRange r = s.node_range(node);
            for (uint64_t pos = r.start; pos < r.end;) {
                if (seen(pos)) {
                    ++pos;
                    continue;
                }
                uint64_t end = pos + 1;
                while (end < r.end && !seen(end)) ++end;
                for (uint64_t j = pos; j < end; ++j) bits[j >> 6] |= uint64_t(1) << (j & 63);
                w.marked.push_back({pos, end});
                w.n_visited += end - pos;
                scan_leaf(s, NodeRange{pos, end}, query, w.walker, c);
                pos = end;
            }
            ++leaves;
            score = 0.7 * score + (c.taken() != before ? 0.3 : 0.0);
            if (w.pool.size() >= k && leaves >= 3 && patience > score) return;
        } else {
            const Plan<T> plan = s.plan_traversal(node, query, w.walker.scratch);
            if (recording) w.branches.push_back({node, plan.first, plan.second, plan.second_bound});
            queue.push({T(0), plan.first});
            const T far = plan.second_bound;
            if (!c.admits(far)) continue;
            if (temperature == T(0)) {
                queue.push({far, plan.second});
            } else {
                const double u = double(rng.next_u64() >> 11) * 0x1p-53;
                const double keep = 1.0 / (1.0 + std::exp(-double(far) / double(temperature)));
                queue.push({u < keep ? far : T(0), plan.second});
            }
        }
    }
}

template <SpatialTree S>
void multi_probe_row(const S& s, std::span<const typename S::value_type> query, uint64_t k, uint64_t cap,
                     uint64_t n_probes, AnnScratch<S>& w) {
    using T = typename S::value_type;
    w.pool.clear();
    w.branches.clear();
    KnnCollector<T> c(w.pool, cap);
    {
        Generator first = Generator::from_seed(0);
        stochastic_probe(s, query, k, c, first, T(0), 0.15, true, 0, w);
    }
    const uint64_t len = w.branches.size();
    if (n_probes > 1 && len > 0) {
        w.far_bounds.clear();
        for (const ProbeBranch<T>& b : w.branches) w.far_bounds.push_back(double(b.far_bound));
        const double median = median_bound(w.far_bounds);
        for (uint64_t i = 1; i < n_probes; ++i) {
            // Once every point is measured no probe can change the pool.
            if (w.n_visited == s.n_points()) break;
            Generator rng = Generator::from_seed(i + 1);
            const T temperature = T(double(i) / double(n_probes) * median);
            stochastic_probe(s, query, k, c, rng, temperature, 0.075, false, probe_start(i, n_probes, len), w);
        }
    }
    for (const NodeRange& r : w.marked)
        std::fill(w.visited.data() + (r.start >> 6), w.visited.data() + ((r.end - 1) >> 6) + 1, uint64_t(0));
    w.marked.clear();
    w.n_visited = 0;
}

// ----------------------------------------------------------------- batch

// Every row's approximate k nearest, min(k, n_points) per row: best-first
// without `n_probes`, multi-probe with it. The pool keeps max(k, n_candidates)
// points; nothing is reserved for it up front.
template <SpatialTree S>
KnnResult ann_batch(const S& s, const QueryRows<typename S::value_type>& queries, uint64_t k,
                    uint64_t n_candidates, std::optional<uint64_t> n_probes) {
    KnnResult out;
    out.rows = queries.count();
    if (k == 0 || s.n_points() == 0 || out.rows == 0) return out;
    const uint64_t m = std::min(k, s.n_points());
    const uint64_t cap = std::max(k, n_candidates);
    out.per_row = m;
    const uint64_t total = result_length(out.rows, m);
    out.indices = uninit_vec<int64_t>(total);
    out.distances = uninit_vec<double>(total);
    RowRuns(out.rows).run([&](uint64_t, uint64_t begin, uint64_t end) {
        AnnScratch<S> w(s, n_probes.has_value());
        for (uint64_t r = begin; r < end; ++r) {
            if (n_probes) multi_probe_row(s, queries.row(r), k, cap, *n_probes, w);
            else best_first_row(s, queries.row(r), k, cap, w);
            finish_row(w, m, out.indices.data() + r * m, out.distances.data() + r * m);
        }
    });
    return out;
}

// The approximate batch over an index, its metric chosen once for the call.
template <class Index>
KnnResult query_ann(const Index& index, const QueryRows<typename Index::value_type>& queries, uint64_t k,
                    uint64_t n_candidates, std::optional<uint64_t> n_probes) {
    return with_metric(index.metric,
                       [&](auto m) { return ann_batch(searcher(index, m), queries, k, n_candidates, n_probes); });
}

// X(Index) for every index the approximate searches run on.
#define QM_SPATIAL_ANN_INDEXES(X) \
    X(KDTree<double>) X(KDTree<float>) X(BallTree<double>) X(BallTree<float>) X(RPTree<double>) X(RPTree<float>)

#define QM_DECLARE_ANN(Index)                                                                                 \
    extern template KnnResult query_ann(const Index&, const QueryRows<Index::value_type>&, uint64_t, uint64_t, \
                                        std::optional<uint64_t>);
QM_SPATIAL_ANN_INDEXES(QM_DECLARE_ANN)
#undef QM_DECLARE_ANN

}  // namespace qm::spatial
