#include "spatial/trees/agg_tree.h"

#include <algorithm>

#include "spatial/tree_build.h"

namespace qm::spatial {

namespace {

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
            const T d = AggSearch<T, M>::point_distance(points_.point(i), c);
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
        T operator()(std::span<const T> a, std::span<const T> b) const { return AggSearch<T, M>::point_distance(a, b); }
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

template struct AggTree<double>;
template struct AggTree<float>;

}  // namespace qm::spatial
