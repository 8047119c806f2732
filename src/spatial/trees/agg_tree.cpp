#include "spatial/trees/agg_tree.h"

#include <algorithm>
#include <cmath>

#include "spatial/leaf_distances.h"
#include "spatial/queries/knn.h"

namespace qm::spatial {

namespace {

template <class M, class T>
T distance(std::span<const T> a, std::span<const T> b) {
    return M::to_distance(M::template reduced<T>(a, b));
}

// The error bound of replacing `n` points lying within `radius` of their centre
// by their moments, for the kernel at `bandwidth`.
double error_bound(KernelType kernel, double n, double radius, double bandwidth) {
    const double g = radius / bandwidth;
    switch (kernel) {
        case KernelType::Gaussian: {
            const double g5 = (((g * g) * g) * g) * g;
            return n / 120.0 * 2.5221 * g5;
        }
        case KernelType::Epanechnikov: return g * n * 0.75;
        case KernelType::Uniform: return g * n * 0.5;
        case KernelType::Triangular: return g * n;
    }
    fault(format("invalid kernel type {}", unsigned(kernel)));
}

// ------------------------------------------------------------ construction

// Builds the arena over the points of `pts` (in input order), permuting only
// pts.indices: the point at position p is row indices[p].
template <class T, class M>
class AggBuilder {
public:
    AggBuilder(AggTree<T>& t, PointIndex<T>& pts)
        : t_(t), pts_(pts), points_(pts), dim_(pts.dim), keys_(pts.n_points), center_(dim_), a_(dim_), b_(dim_) {}

    uint64_t build(uint64_t start, uint64_t end) {
        const uint64_t count = end - start;
        AggNode<T> node{T(0), 0.0, 0.0, 0.0, 0.0, start, end, kNoChild, kNoChild};
        if (count == 0) {
            // Only the root of a tree over no points: an empty leaf at the origin.
            std::fill(center_.begin(), center_.end(), T(0));
        } else {
            centroid(points_, start, end, center_.data());
            measure(start, end, node);
            // Leaves too: the order of an exact leaf's rows follows this split.
            if (count >= 2) order_along_far_points(start, end);
        }
        const uint64_t n = t_.nodes.size();
        t_.centers.insert(t_.centers.end(), center_.begin(), center_.end());
        t_.nodes.push_back(node);
        if (is_leaf_count(count, t_.leaf_size) || t_.atol > node.max_abs_error) return n;

        return grow_halves(t_.nodes, n, start, start + count / 2, end,
                           [&](uint64_t a, uint64_t b) { return build(a, b); });
    }

private:
    // The radius, the moments and the error bound, from one pass over the
    // distances to the centre.
    void measure(uint64_t start, uint64_t end, AggNode<T>& node) const {
        const std::span<const T> c(center_.data(), dim_);
        T radius = T(0);
        double s2 = 0.0, s3 = 0.0, s4 = 0.0;
        for (uint64_t i = start; i < end; ++i) {
            const T d = distance<M, T>(points_.point(i), c);
            if (d > radius) radius = d;  // a NaN distance leaves it
            const double w = double(d);
            const double w2 = w * w;
            s2 += w2;
            s3 += w * w2;
            s4 += w2 * w2;
        }
        const double n = double(end - start);
        node.radius = radius;
        node.variance = s2 / n;
        node.moment3 = s3 / n;
        node.moment4 = s4 / n;
        node.max_abs_error = error_bound(t_.kernel, n, double(radius), t_.bandwidth);
    }

    struct Distance {
        T operator()(std::span<const T> a, std::span<const T> b) const { return distance<M, T>(a, b); }
    };

    // Orders the positions so that the lower half of the projections on the
    // direction between two far points comes first.
    void order_along_far_points(uint64_t start, uint64_t end) {
        far_point_direction(points_, std::span<const T>(center_.data(), dim_), start, end, Distance{}, a_, b_);
        split_along(points_, std::span<const T>(b_.data(), dim_), pts_.indices, keys_, start, end);
    }

    AggTree<T>& t_;
    PointIndex<T>& pts_;
    PointReader<T> points_;
    uint64_t dim_;
    std::vector<Keyed<T>> keys_;
    std::vector<T> center_, a_, b_;
};

// ------------------------------------------------------------- evaluation

// The moment expansion of the kernel sum of an approximated leaf, per point:
// w is the query's distance from the leaf's centre over the bandwidth h.
template <class K>
double expansion(double w, double h, double variance, double moment3, double moment4) noexcept {
    double f = 0.0, second = 0.0, third = 0.0, fourth = 0.0;
    if constexpr (K::kind == KernelType::Gaussian) {
        const double e = std::exp((-0.5 * w) * w);
        const double w2 = w * w, w4 = w2 * w2;
        const double h2 = h * h, h3 = h * h2, h4 = h3 * h;
        f = e;
        second = e * (w2 / h2 - 1.0 / h2);
        third = e * (3.0 * w - w * w2) / h3 * 0.16666666666666666;
        fourth = e * ((w2 * -6.0 + w4) + 3.0) / h4 * 0.041666666666666664;
    } else if constexpr (K::kind == KernelType::Epanechnikov) {
        if (w < 1.0) {
            f = (1.0 - w * w) * 0.75;
            second = -1.5 / (h * h);
        }
    } else if constexpr (K::kind == KernelType::Uniform) {
        f = w < 1.0 ? 0.5 : 0.0;
    } else {
        f = w < 1.0 ? 1.0 - w : 0.0;
    }
    return ((f + 0.5 * second * variance) + third * moment3) + fourth * moment4;
}

template <class T, class M, class K>
class AggDensity {
public:
    explicit AggDensity(const AggTree<T>& t)
        : t_(t),
          h_(t.bandwidth),
          rows_(t.data.as_slice_unchecked().data()),
          rows_count_(t.dim > 0 ? t.data.size() / t.dim : t.data.ndim() == 2 ? t.data.dims()[0] : 0),
          dim_(t.dim),
          slack_(t.dim) {}

    // The kernel sum at one query row. `stack` and `buf` (kDistanceBlock
    // values) are the caller's scratch.
    double sum(std::span<const T> q, std::vector<uint64_t>& stack, T* buf) const {
        double acc = 0.0;
        stack.clear();
        stack.push_back(0);
        while (!stack.empty()) {
            const uint64_t id = stack.back();
            stack.pop_back();
            if (id >= t_.nodes.size()) fault(format("node {} outside the {} nodes of the tree", id, t_.nodes.size()));
            const AggNode<T>& node = t_.nodes[id];
            const double n = double(node.end - node.start);
            if (!t_.is_leaf(node)) {
                // Skipped when the kernel at the nearest distance the ball
                // allows, times its point count, is below 1e-10 (a NaN is not).
                const T lb = lower_bound(distance<M, T>(q, center(id)), node.radius);
                if (K::evaluate(double(lb) / h_) * n < kNegligibleDensity) continue;
                // Children come after their parent in the arena: a walk
                // always ends, whatever a saved tree holds.
                if (node.left <= id || (node.right != kNoChild && node.right <= id))
                    fault(format("node {} has a child before it in the arena", id));
                if (node.right != kNoChild) stack.push_back(node.right);
                stack.push_back(node.left);
            } else if (t_.is_approximated(node)) {
                const double w = double(distance<M, T>(q, center(id))) / h_;
                acc += n * expansion<K>(w, h_, node.variance, node.moment3, node.moment4);
            } else {
                if (node.start > node.end || node.end > rows_count_)
                    fault(format("leaf rows [{}, {}) outside the {} rows kept", node.start, node.end, rows_count_));
                acc = add_points(q, node.start, node.end, acc, buf);
            }
        }
        return acc;
    }

private:
    std::span<const T> center(uint64_t id) const noexcept { return {t_.center(id), dim_}; }

    // The least distance from the query to a point within `radius` of a centre
    // at distance `d`; 0 for a NaN. Under Cosine distances are half squared
    // chords, for which d - radius is no bound: the chords are subtracted.
    // The gap is widened by the rounding of d and the radius, and the result
    // lowered below the leaves' rounded distances (`RoundingAllowance`).
    T lower_bound(T d, T radius) const noexcept {
        if constexpr (M::kind == DistanceMetric::Cosine) {
            const T g = slack_.gap(std::sqrt(d * T(2)), std::sqrt(radius * T(2)));
            return slack_.lowered(g * g * T(0.5));
        } else {
            return slack_.lowered(slack_.gap(d, radius));
        }
    }

    // acc plus the kernel at every row [start, end) of the kept points, in order.
    double add_points(std::span<const T> q, uint64_t start, uint64_t end, double acc, T* buf) const {
        for (uint64_t s = start; s < end; s += kDistanceBlock) {
            const std::size_t count = std::min<uint64_t>(kDistanceBlock, end - s);
            const T* rows = rows_ + s * dim_;
            if (M::kSquared && dim_ >= 32 / sizeof(T)) {
                squared_distances(q.data(), rows, count, dim_, buf);
                for (std::size_t j = 0; j < count; ++j) buf[j] = M::to_distance(buf[j]);
            } else {
                for (std::size_t j = 0; j < count; ++j)
                    buf[j] = distance<M, T>(q, std::span<const T>(rows + j * dim_, dim_));
            }
            acc = add_kernels<K>(acc, buf, count, h_);
        }
        return acc;
    }

    const AggTree<T>& t_;
    double h_;
    const T* rows_;
    uint64_t rows_count_;
    uint64_t dim_;
    RoundingAllowance<T> slack_;
};

template <class T, class M, class K>
void agg_sums(const AggTree<T>& t, const QueryRows<T>& queries, double* out) {
    const AggDensity<T, M, K> eval(t);
    RowRuns(queries.count()).run([&](uint64_t, uint64_t begin, uint64_t end) {
        std::vector<uint64_t> stack;
        stack.reserve(128);
        std::vector<T> buf(kDistanceBlock);
        for (uint64_t r = begin; r < end; ++r) out[r] = eval.sum(queries.row(r), stack, buf.data());
    });
}

}  // namespace

template <class T>
AggTree<T> AggTree<T>::build(NdArray<T> data, uint64_t leaf_size, DistanceMetric metric, KernelType kernel,
                             double bandwidth, double atol) {
    AggTree<T> t;
    t.leaf_size = leaf_size;
    t.metric = metric;
    t.kernel = kernel;
    t.bandwidth = bandwidth;
    t.atol = atol;
    // The points in input order (unit rows under Cosine), read in place where
    // they need no scaling: the tree keeps a compacted copy of its own.
    PointIndex<T> pts;
    prepare_points(pts, std::move(data), metric, leaf_size);
    t.n_points = pts.n_points;
    t.dim = pts.dim;
    with_metric(metric, [&](auto m) { AggBuilder<T, decltype(m)>(t, pts).build(0, t.n_points); });

    // Compaction: the exact leaves' points, leaf after leaf in tree order (the
    // arena's pre-order), each leaf's range renumbered to its rows.
    const PointReader<T> points(pts);
    uint64_t live = 0;
    for (const AggNode<T>& n : t.nodes)
        if (t.is_leaf(n) && !t.is_approximated(n)) live += n.end - n.start;
    Vec<T> kept = uninit_vec<T>(live * t.dim);
    T* out = kept.data();
    uint64_t row = 0;
    for (AggNode<T>& n : t.nodes) {
        if (!t.is_leaf(n) || t.is_approximated(n)) continue;
        const uint64_t first = row;
        for (uint64_t p = n.start; p < n.end; ++p, ++row) out = std::copy_n(points.row_ptr(p), t.dim, out);
        n.start = first;
        n.end = row;
    }
    t.data = NdArray<T>::from_vec(Shape::d2(live, t.dim), std::move(kept));
    t.indices = std::move(pts.indices);
    return t;
}

template <class T>
NdArray<double> AggTree<T>::kernel_density(const NdArray<T>& queries, bool normalize) const {
    const QueryRows<T> rows(queries, dim);
    uint64_t center_values = 0;
    if (nodes.empty() || __builtin_mul_overflow(nodes.size(), dim, &center_values) || centers.size() != center_values)
        fault(format("inconsistent aggregation tree: {} nodes, {} centre values for dimension {}", nodes.size(),
                     centers.size(), dim));
    const uint64_t n = rows.count();
    Vec<double> sums = uninit_vec<double>(n);
    with_metric(metric, [&](auto m) {
        with_kernel(kernel, [&](auto k) { agg_sums<T, decltype(m), decltype(k)>(*this, rows, sums.data()); });
    });
    if (normalize && n > 0) {
        const double c = kernel_normalization(kernel, dim, bandwidth);
        for (double& x : sums) x = x / c;
    }
    return NdArray<double>::from_vec(Shape::d1(n), std::move(sums));
}

template struct AggTree<double>;
template struct AggTree<float>;

}  // namespace qm::spatial
