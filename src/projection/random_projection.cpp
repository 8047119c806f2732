/*
 * Draws random projection directions and matrices from a Generator the caller supplies, and uses
 * one direction to split a range of rows at their middle projection. rp_split validates its range,
 * draws a direction with generate_direction, projects each chosen row through project_t and
 * partially orders the row numbers around position n / 2. create draws a whole Gaussian matrix and
 * scales it. Each sum starts at -0.0 and adds one rounded product at a time, in index order.
 */
#include "projection/random_projection.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/error.h"
#include "quill_float.h"

namespace qm {

namespace {

// sqrt of the sum of squares, in index order from -0.0.
double norm_of(const std::vector<double>& v) {
    // Starting at -0.0 keeps the sum of an empty vector at -0.0, and sqrt(-0.0) is -0.0.
    double s = -0.0;
    for (double x : v) {
        const double sq = x * x;
        s = s + sq;
    }
    return std::sqrt(s);
}

void divide_by_norm(std::vector<double>& v) {
    const double norm = norm_of(v);
    for (double& x : v) x = x / norm;
}

template <class T>
double sparse_dot(const SparseVector& sv, std::span<const T> row) {
    // Only positions present in both lists are summed, so a longer tail in either indices or
    // values is ignored.
    const std::size_t m = std::min(sv.indices.size(), sv.values.size());
    double s = -0.0;
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t at = sv.indices[i];
        // A direction with more coordinates than the row faults here instead of reading past the
        // row.
        if (at >= row.size())
            fault(format("index out of bounds: the len is {} but the index is {}", row.size(), at));
        // The row element is widened to double before the multiply, so float32 rows are summed in
        // double.
        const double p = sv.values[i] * static_cast<double>(row[at]);
        s = s + p;
    }
    return s;
}

}  // namespace

// ------------------------------------------------------------ projecting

double ProjectionDirection::project(std::span<const double> row) const {
    if (const DenseDirection* d = dense()) {
        // Only the common prefix counts. A row longer than the direction ignores its extra
        // coordinates, and a shorter row ignores the direction's tail.
        const std::size_t m = std::min(row.size(), d->values.size());
        return dot<double>(row.first(m), std::span<const double>(d->values).first(m));
    }
    if (const SparseVector* s = sparse()) return sparse_dot(*s, row);
    // Only an EmptyDirection gets past both checks.
    return 0.0;
}

template <class T>
double ProjectionDirection::project_t(std::span<const T> row) const {
    if (const DenseDirection* d = dense()) {
        const std::size_t m = std::min(row.size(), d->values.size());
        double s = -0.0;
        for (std::size_t i = 0; i < m; ++i) {
            const double p = static_cast<double>(row[i]) * d->values[i];
            s = s + p;
        }
        return s;
    }
    if (const SparseVector* s = sparse()) return sparse_dot(*s, row);
    return 0.0;
}

// These are the two row types that rp_split instantiates project_t with.
template double ProjectionDirection::project_t<double>(std::span<const double>) const;
template double ProjectionDirection::project_t<float>(std::span<const float>) const;

// ------------------------------------------------------------ directions

ProjectionDirection RandomProjection::generate_direction(std::size_t dim, ProjectionType type, Generator& rng) {
    if (type.kind == ProjectionType::Gaussian) {
        // For dim 0, z is empty and divide_by_norm has nothing to divide, so the result is an
        // empty Dense direction.
        std::vector<double> z(dim);
        rng.fill_standard_normal(z);
        divide_by_norm(z);
        return ProjectionDirection(DenseDirection{std::move(z)});
    }
    // With no coordinate kept, one coordinate is picked by a remainder modulo dim.
    if (dim == 0) fault("attempt to calculate the remainder with a divisor of zero");
    SparseVector sv;
    sv.dim = dim;
    for (std::size_t j = 0; j < dim; ++j) {
        const double u = rng.next_f64();
        // Each kept coordinate's normal value is drawn right after its u. The draws therefore
        // interleave in coordinate order, and that order decides which generator state yields
        // which direction. Because j rises, indices stay strictly ascending.
        if (type.density > u) {
            sv.indices.push_back(j);
            sv.values.push_back(rng.single_normal());
        }
    }
    if (sv.indices.empty()) {
        // Example: dim 5 and next_u64() = 12 keep coordinate 2 with value 1.0, which already has
        // norm 1.
        sv.indices.push_back(static_cast<std::size_t>(rng.next_u64() % dim));
        sv.values.push_back(1.0);
    }
    // Only the values are normalised; dim and indices stay as built.
    divide_by_norm(sv.values);
    return ProjectionDirection(std::move(sv));
}

RandomProjection RandomProjection::create(std::size_t input_dim, std::size_t output_dim, ProjectionType type,
                                          Generator& rng) {
    // Sparse is rejected before any draw, so the generator is untouched.
    if (type.kind == ProjectionType::Sparse)
        fault("not implemented: Sparse projection matrix not yet supported, use generate_direction for tree splits");
    // Example: output_dim 4 gives a scale of 0.5. For output_dim 0 the scale is +infinity, but the
    // matrix then has no elements to scale.
    const double scale = 1.0 / std::sqrt(static_cast<double>(output_dim));
    NdArray<double> matrix = rng.standard_normal(Shape::d2(input_dim, output_dim));
    for (double& x : matrix.as_mut_slice()) x = x * scale;
    return RandomProjection{input_dim, output_dim, type, std::move(matrix)};
}

// ---------------------------------------------------------------- splits

template <class T>
RpSplit RandomProjection::rp_split(const NdArray<T>& data, std::span<std::size_t> indices, std::size_t start,
                                   std::size_t end, std::size_t dim, ProjectionType type, Generator& rng) {
    // All checks run before generate_direction, so a faulting call consumes no random draws.
    if (start >= end) fault(format("rp_split needs a non-empty range of rows, got {}..{}", start, end));
    if (end > indices.size())
        fault(format("range end index {} out of range for slice of length {}", end, indices.size()));
    if (data.ndim() < 2) fault("row() requires at least 2 dimensions");
    const uint64_t rows = data.dims()[0];
    for (std::size_t i = start; i < end; ++i)
        if (indices[i] >= rows)
            fault(format("Row index {} out of bounds for axis 0 with size {}", indices[i], rows));

    ProjectionDirection direction = generate_direction(dim, type, rng);
    const std::size_t n = end - start;
    // Each projection travels with its row number, so reordering the pairs also reorders the rows.
    std::vector<std::pair<double, std::size_t>> pairs(n);
    for (std::size_t m = 0; m < n; ++m) {
        const std::size_t r = indices[start + m];
        pairs[m] = {direction.project_t<T>(data.row(r)), r};
    }
    // k is the upper middle for even n: n = 4 gives k = 2, and n = 5 also gives k = 2.
    const std::size_t k = n / 2;
    if (n >= 2) {
        // A NaN makes the < comparator no ordering at all, which nth_element requires, so any NaN
        // is rejected first.
        for (const auto& p : pairs)
            if (std::isnan(p.first)) fault("rp_split: a projection is NaN and cannot be compared");
        std::nth_element(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(k), pairs.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    // Row numbers are written back in the order nth_element left them. Everything before k
    // projects <= pairs[k].first and everything after projects >= it.
    for (std::size_t m = 0; m < n; ++m) indices[start + m] = pairs[m].second;
    // For one row k is 0, and start + k would leave the left side empty; start + 1 puts the only
    // row on the left. Example: start 10 and n 5 give k = 2 and mid 12, and the split is the third
    // pair's projection.
    const std::size_t mid = n == 1 ? start + 1 : start + k;
    // When n is 1, pairs[k] is pairs[0], the only projection.
    return RpSplit{std::move(direction), pairs[k].first, mid};
}

template RpSplit RandomProjection::rp_split<double>(const NdArray<double>&, std::span<std::size_t>, std::size_t,
                                                    std::size_t, std::size_t, ProjectionType, Generator&);
template RpSplit RandomProjection::rp_split<float>(const NdArray<float>&, std::span<std::size_t>, std::size_t,
                                                   std::size_t, std::size_t, ProjectionType, Generator&);

}  // namespace qm
