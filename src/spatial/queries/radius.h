// Fixed-radius queries: every stored point within a radius of the query row,
// in the order the depth-first walk reaches them.
#pragma once

#include "spatial/queries/knn.h"

namespace qm::spatial {

// The flat answer of a radius batch: the rows' pairs one row after another,
// counts[i] of them for row i; distances in reported units, widened.
struct RadiusResult {
    Vec<int64_t> indices;
    Vec<double> distances;
    Vec<int64_t> counts;
};

template <class S>
struct RadiusCollector {
    using T = typename S::value_type;
    static constexpr bool kKnn = false;
    T search_radius;
    Vec<int64_t>& indices;
    Vec<double>& distances;

    // Both tests are inclusive; a NaN bound or distance never passes.
    bool admits(T bound) const noexcept { return bound <= search_radius; }

    QM_HOT void offer(T d, uint64_t index) {
        if (d <= search_radius) {
            indices.push_back(int64_t(index));
            distances.push_back(double(S::to_output_distance(d)));
        }
    }
};

// The points within `radius` (reported units) of every row.
template <SpatialTree S>
RadiusResult radius_batch(const S& s, const QueryRows<typename S::value_type>& queries,
                          typename S::value_type radius) {
    const uint64_t rows = queries.count();
    const auto search_radius = S::to_search_radius(radius);
    RadiusResult out;
    out.counts = uninit_vec<int64_t>(rows);
    // Each run of rows fills its own buffers; they are joined in row order.
    const RowRuns runs(rows);
    std::vector<RadiusResult> parts(runs.count() > 1 ? runs.count() : 0);
    runs.run([&](uint64_t run, uint64_t begin, uint64_t end) {
        RadiusResult& buf = parts.empty() ? out : parts[run];
        Walker<S> w(s);
        RadiusCollector<S> c{search_radius, buf.indices, buf.distances};
        for (uint64_t r = begin; r < end; ++r) {
            const std::size_t before = buf.indices.size();
            walk(s, queries.row(r), c, w);
            out.counts[r] = int64_t(buf.indices.size() - before);
        }
    });
    if (parts.empty()) return out;
    std::size_t total = 0;
    for (const RadiusResult& p : parts) total += p.indices.size();
    out.indices = uninit_vec<int64_t>(total);
    out.distances = uninit_vec<double>(total);
    int64_t* idx = out.indices.data();
    double* dist = out.distances.data();
    for (RadiusResult& p : parts) {
        idx = std::copy(p.indices.begin(), p.indices.end(), idx);
        dist = std::copy(p.distances.begin(), p.distances.end(), dist);
        p = RadiusResult();
    }
    return out;
}

// The radius batch over an index, its metric chosen once for the call.
template <class Index>
RadiusResult query_radius(const Index& index, const QueryRows<typename Index::value_type>& queries,
                          typename Index::value_type radius) {
    return with_metric(index.metric, [&](auto m) { return radius_batch(searcher(index, m), queries, radius); });
}

#define QM_DECLARE_RADIUS(Index) \
    extern template RadiusResult query_radius(const Index&, const QueryRows<Index::value_type>&, Index::value_type);
QM_SPATIAL_POINT_INDEXES(QM_DECLARE_RADIUS)
#undef QM_DECLARE_RADIUS

}  // namespace qm::spatial
