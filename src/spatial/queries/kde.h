// Kernel density sums over the point indexes: for every query row, the sum
// over the stored points of the kernel at (reported distance / bandwidth),
// optionally divided by the kernel's normalising constant.
//
// The sum runs over the same depth-first walk as the neighbour searches, in
// walk order: a child is skipped when its kernel at the child's lower bound,
// times its point count, is below 1e-10 (so a skipped subtree changes the sum
// by less than that); the brute-force index scans every point. Each row is
// summed by one thread in one order, so sums never depend on the thread count.
#pragma once

#include "spatial/queries/knn.h"
#include "spatial/trees/ball_tree.h"
#include "spatial/trees/brute_force.h"
#include "spatial/trees/kd_tree.h"
#include "spatial/trees/vp_tree.h"

// X(Index) for every index the density query runs on, over both element types.
#define QM_SPATIAL_DENSITY_INDEXES(X)                                                             \
    X(KDTree<double>) X(KDTree<float>) X(BallTree<double>) X(BallTree<float>) X(VPTree<double>)    \
    X(VPTree<float>) X(BruteForce<double>) X(BruteForce<float>)

namespace qm::spatial {

// The kernel sum of one query row. Distances enter the kernel in reported
// units (a float32 distance converted in float32, then widened).
template <class S, class K>
class DensityCollector {
public:
    using T = typename S::value_type;
    static constexpr bool kKnn = false;

    explicit DensityCollector(double bandwidth) noexcept : h_(bandwidth) {}

    // A child is visited when its kernel at the bound times its point count
    // reaches 1e-10; a NaN never does.
    bool admits(T bound, NodeRange r) const noexcept {
        const double m = double(r.end - r.start);
        return K::evaluate(double(S::to_output_distance(bound)) / h_) * m >= kNegligibleDensity;
    }

    // The search distances of `count` points of a leaf, in tree order.
    QM_HOT void offer_block(T* d, std::size_t count) noexcept {
        for (std::size_t j = 0; j < count; ++j) d[j] = S::to_output_distance(d[j]);
        sum_ = add_kernels<K>(sum_, d, count, h_);
    }

    double sum() const noexcept { return sum_; }

private:
    double h_;
    double sum_ = 0.0;
};

// The sums of every row into out[row].
template <SpatialTree S, class K>
void density_sums(const S& s, const QueryRows<typename S::value_type>& queries, double bandwidth, double* out) {
    RowRuns(queries.count()).run([&](uint64_t, uint64_t begin, uint64_t end) {
        Walker<S> w(s);
        for (uint64_t r = begin; r < end; ++r) {
            DensityCollector<S, K> c(bandwidth);
            walk(s, queries.row(r), c, w);
            out[r] = c.sum();
        }
    });
}

// The density (or, without `normalize`, the kernel sum) at every row of
// `queries` (n_queries, dim): shape (n_queries,). Never divided by the number
// of points. Faults as every batch: "Expected 2D array (n_queries, dim)" and
// "Query dimension must match tree dimension".
template <class Index>
NdArray<double> kernel_density(const Index& index, const NdArray<typename Index::value_type>& queries,
                               double bandwidth, KernelType kernel, bool normalize) {
    const QueryRows<typename Index::value_type> rows(queries, index.dim);
    const uint64_t n = rows.count();
    Vec<double> sums = uninit_vec<double>(n);
    with_metric(index.metric, [&](auto m) {
        with_kernel(kernel, [&](auto k) {
            density_sums<decltype(searcher(index, m)), decltype(k)>(searcher(index, m), rows, bandwidth, sums.data());
        });
    });
    if (normalize && n > 0) {
        const double c = kernel_normalization(kernel, index.dim, bandwidth);
        for (double& x : sums) x = x / c;
    }
    return NdArray<double>::from_vec(Shape::d1(n), std::move(sums));
}

#define QM_DECLARE_DENSITY(Index)                                                                             \
    extern template NdArray<double> kernel_density(const Index&, const NdArray<Index::value_type>&, double, \
                                                   KernelType, bool);
QM_SPATIAL_DENSITY_INDEXES(QM_DECLARE_DENSITY)
#undef QM_DECLARE_DENSITY

}  // namespace qm::spatial
