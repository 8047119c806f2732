// Random projection: direction draws and their costs, projecting, projection
// matrices and the random-projection split.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "check.h"
#include "projection/projection_reducer.h"
#include "projection/random_projection.h"

using namespace qm;

namespace {

// Used both as a sparse density and as a data value.
constexpr double qnan = std::numeric_limits<double>::quiet_NaN();

// Works on a copy of g advanced by a known number of draws, to predict the state after a call that
// consumes exactly that many.
Generator stepped(Generator g, int steps) {
    for (int i = 0; i < steps; ++i) g.next_u64();
    return g;
}

// Compares bytes, so -0.0 and +0.0 differ here even though == treats them as equal.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Euclidean length, used to check that directions come out unit-length within a tolerance.
double norm(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x * x;
    return std::sqrt(s);
}

template <class T>
NdArray<T> matrix(uint64_t rows, uint64_t cols, std::vector<T> values) {
    // Builds a row-major rows×cols array from the flat values.
    return NdArray<T>::from_vec(Shape::d2(rows, cols), Vec<T>(values.begin(), values.end()));
}

// Checks an rp_split result over indices[start..end): the rows of the range are
// a permutation of the original ones, the partition holds around the split, and
// the split is the k-th smallest projection.
template <class T>
void check_split(const NdArray<T>& data, std::size_t n_rows, std::size_t start, std::size_t end, uint64_t seed,
                 ProjectionType type) {
    // Starting the indices in reverse makes any reordering or stray write visible against
    // `before`.
    std::vector<std::size_t> indices(n_rows);
    std::iota(indices.rbegin(), indices.rend(), std::size_t{0});  // rows in reverse order
    const std::vector<std::size_t> before = indices;
    // ref is a copy of g, so the single direction draw that rp_split should make can be replayed
    // and the two states compared.
    Generator g = Generator::from_seed(seed), ref = g;
    RpSplit s = RandomProjection::rp_split(data, indices, start, end, data.dims()[1], type, g);

    ProjectionDirection want = RandomProjection::generate_direction(data.dims()[1], type, ref);
    CHECK(s.direction == want && g.state == ref.state);

    // k = n/2. For example, range 2..7 gives n=5, k=2 and mid 4, while a single row gives mid =
    // end.
    const std::size_t n = end - start, k = n / 2;
    CHECK(s.mid == (n == 1 ? start + 1 : start + k));
    // mid is strictly after start and at most end.
    CHECK(s.mid > start && s.mid <= end);
    // After sorting, both slices must hold the same indices, which shows the range was only
    // permuted.
    std::vector<std::size_t> range(indices.begin() + long(start), indices.begin() + long(end));
    std::vector<std::size_t> orig(before.begin() + long(start), before.begin() + long(end));
    std::sort(range.begin(), range.end());
    std::sort(orig.begin(), orig.end());
    CHECK(range == orig);
    // Rows outside [start, end) must keep their original positions.
    for (std::size_t i = 0; i < n_rows; ++i)
        if (i < start || i >= end) CHECK(indices[i] == before[i]);

    // Projections are recomputed from the reordered rows: positions before k must be at most the
    // split, and positions after k at least the split.
    std::vector<double> values;
    for (std::size_t m = start; m < end; ++m) {
        const double p = s.direction.project_t<T>(data.row(indices[m]));
        values.push_back(p);
        if (m < start + k) CHECK(p <= s.split);
        if (m > start + k) CHECK(p >= s.split);
    }
    // The split is the projection of the row placed at position k, bit for bit, and after sorting
    // it is also the k-th smallest value.
    CHECK(same_bits(values[k], s.split));
    std::sort(values.begin(), values.end());
    CHECK(values[k] == s.split);
}

TEST_CASE(gaussian_directions) {
    Generator g = Generator::from_seed(3), ref = g;
    // A Gaussian direction of dim 7 is expected to draw exactly standard_normal of length 7 and
    // nothing more.
    ProjectionDirection d = RandomProjection::generate_direction(7, ProjectionType::gaussian(), g);
    const DenseDirection* dense = d.dense();
    CHECK(dense && dense->values.size() == 7);
    // standard_normal of dim values, each divided by their norm.
    auto z = ref.standard_normal(Shape::d1(7));
    // The expected values are rebuilt by summing from -0.0 in element order, so that same_bits can
    // hold exactly.
    double s = -0.0;
    for (double x : z.as_slice_unchecked()) s = s + x * x;
    for (std::size_t i = 0; i < 7; ++i) CHECK(same_bits(dense->values[i], z.as_slice_unchecked()[i] / std::sqrt(s)));
    CHECK(g.state == ref.state);
    CHECK(std::fabs(norm(dense->values) - 1.0) < 1e-12);

    Generator e = Generator::from_seed(3);
    // Dim 0 gives an empty dense direction and leaves the generator untouched.
    ProjectionDirection empty = RandomProjection::generate_direction(0, ProjectionType::gaussian(), e);
    CHECK(empty.dense() && empty.dense()->values.empty() && e.state == Generator::from_seed(3).state);
}

TEST_CASE(sparse_directions) {
    // Density 0 keeps nothing: dim steps, then one more picks the coordinate.
    for (std::size_t dim : {std::size_t{1}, std::size_t{5}, std::size_t{64}}) {
        // With density 0 every keep test fails, using dim draws, and one more draw mod dim picks
        // the single kept coordinate, whose value is 1.0. For dim 5 the pick is the sixth draw.
        Generator g = Generator::from_seed(dim), ref = stepped(g, int(dim));
        ProjectionDirection d = RandomProjection::generate_direction(dim, ProjectionType::sparse(0.0), g);
        const SparseVector* sv = d.sparse();
        CHECK(sv && sv->dim == dim && sv->values == std::vector<double>{1.0});
        CHECK(sv->indices == std::vector<std::size_t>{std::size_t(ref.next_u64() % dim)});
        CHECK(g.state == ref.state);
    }
    // Negative and NaN densities keep nothing either.
    for (double density : {-1.0, qnan}) {
        Generator g = Generator::from_seed(1);
        // Dim 4 gives four failed keep tests plus one pick, which is five steps.
        CHECK(RandomProjection::generate_direction(4, ProjectionType::sparse(density), g).sparse()->indices.size() == 1);
        CHECK(g.state == stepped(Generator::from_seed(1), 5).state);
    }

    // Density 1 keeps every coordinate, each value drawn right after its keep test.
    Generator g = Generator::from_seed(8), ref = g;
    ProjectionDirection d = RandomProjection::generate_direction(6, ProjectionType::sparse(1.0), g);
    const SparseVector* sv = d.sparse();
    CHECK(sv && sv->indices == (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
    std::vector<double> raw;
    // Each coordinate uses a keep draw and then one normal draw for its value.
    for (int j = 0; j < 6; ++j) {
        ref.next_u64();
        raw.push_back(ref.single_normal());
    }
    // The expected values are normalised with the same in-order sum from -0.0.
    double s = -0.0;
    for (double x : raw) s = s + x * x;
    for (std::size_t i = 0; i < 6; ++i) CHECK(same_bits(sv->values[i], raw[i] / std::sqrt(s)));
    CHECK(g.state == ref.state && std::fabs(norm(sv->values) - 1.0) < 1e-12);

    // A middle density: the keep tests and value draws interleave.
    Generator h = Generator::from_seed(21), href = h;
    ProjectionDirection p = RandomProjection::generate_direction(40, ProjectionType::sparse(0.3), h);
    std::vector<std::size_t> kept;
    for (std::size_t j = 0; j < 40; ++j) {
        // A coordinate is kept when the density exceeds the uniform draw, and only kept
        // coordinates take a normal draw.
        if (0.3 > href.next_f64()) {
            kept.push_back(j);
            href.single_normal();
        }
    }
    // Requiring more than one kept coordinate makes sure the interleaving is actually exercised.
    CHECK(p.sparse()->indices == kept && kept.size() > 1 && h.state == href.state);
    CHECK(std::fabs(norm(p.sparse()->values) - 1.0) < 1e-12);

    // dim 0 faults before any draw.
    Generator z = Generator::from_seed(2);
    CHECK_FAULT(RandomProjection::generate_direction(0, ProjectionType::sparse(0.5), z),
                "attempt to calculate the remainder with a divisor of zero");
    // The unchanged state shows the fault is raised before the generator advances.
    CHECK(z.state == Generator::from_seed(2).state);
}

TEST_CASE(projecting) {
    const std::vector<double> row = {1.5, -2.0, 0.25, 4.0, 3.0};
    const std::vector<float> row32 = {1.5f, -2.0f, 0.1f};
    ProjectionDirection empty;
    // An empty direction projects to +0.0 on both paths.
    CHECK(empty.is_empty() && empty.project(row) == 0.0 && !std::signbit(empty.project(row)));
    CHECK(!std::signbit(empty.project_t<float>(row32)));

    ProjectionDirection none(SparseVector{{}, {}, 5});
    // A sparse vector with no entries projects to -0.0, unlike the empty direction.
    CHECK(std::signbit(none.project(row)) && std::signbit(none.project_t<double>(row)));

    ProjectionDirection sp(SparseVector{{1, 3}, {0.5, -0.25}, 5});
    // 0.5·row[1] + -0.25·row[3] = 0.5·-2.0 + -0.25·4.0 = -2.0.
    CHECK(sp.project(row) == -2.0 && sp.project_t<double>(row) == -2.0);
    // An index beyond the row is a fault, on both paths.
    CHECK_FAULT(sp.project(std::vector<double>{1.0, 2.0, 3.0}), "index out of bounds: the len is 3 but the index is 3");
    // Index 3 is past the end of a three-element float row.
    CHECK_FAULT(sp.project_t<float>(row32), "index out of bounds: the len is 3 but the index is 3");

    // Dense directions project over the common prefix.
    ProjectionDirection dn(DenseDirection{{2.0, 1.0, -1.0}});
    // 2·1.5 + 1·-2.0 + -1·0.25 = 0.75.
    CHECK(dn.project(row) == 0.75 && dn.project_t<double>(row) == 0.75);
    // A one-element row uses only the first weight, so 2·3 = 6 and the remaining weights are
    // ignored.
    CHECK(dn.project(std::vector<double>{3.0}) == 6.0 && dn.project_t<double>(std::vector<double>{3.0}) == 6.0);
    // project_t widens float32 elements before each product.
    CHECK(same_bits(dn.project_t<float>(row32), (-0.0 + 3.0 + -2.0) + -double(0.1f)));
    // A longer dense direction through the kernel matches the scalar sum closely.
    std::vector<double> w(37), x(37);
    for (std::size_t i = 0; i < 37; ++i) w[i] = std::sin(double(i)), x[i] = std::cos(double(i) * 0.3);
    ProjectionDirection long_dir(DenseDirection{w});
    // The two paths are only required to agree within 1e-12 here, not bit for bit.
    CHECK(std::fabs(long_dir.project(x) - long_dir.project_t<double>(x)) < 1e-12);
}

TEST_CASE(projection_matrices) {
    Generator g = Generator::from_seed(4), ref = g;
    RandomProjection p = RandomProjection::create(4, 2, ProjectionType::gaussian(), g);
    CHECK(p.input_dim == 4 && p.output_dim == 2 && p.projection_type == ProjectionType::gaussian());
    CHECK(p.matrix.dims() == (Dims{4, 2}) && p.matrix.storage.is_owned());
    // The expected matrix is standard_normal of shape (4, 2) scaled by 1/sqrt(output_dim), here
    // 1/sqrt(2).
    auto z = ref.standard_normal(Shape::d2(4, 2));
    const double scale = 1.0 / std::sqrt(2.0);
    for (std::size_t i = 0; i < 8; ++i)
        CHECK(same_bits(p.matrix.as_slice_unchecked()[i], z.as_slice_unchecked()[i] * scale));
    CHECK(g.state == ref.state);

    // Output dim 0 gives a (3, 0) matrix and draws nothing.
    RandomProjection none = RandomProjection::create(3, 0, ProjectionType::gaussian(), g);
    CHECK(none.matrix.dims() == (Dims{3, 0}) && g.state == ref.state);

    // A sparse type is refused before any draw, so the state is unchanged.
    CHECK_FAULT(RandomProjection::create(4, 2, ProjectionType::sparse(0.5), g),
                "not implemented: Sparse projection matrix not yet supported, use generate_direction for tree splits");
    CHECK(g.state == ref.state);
}

TEST_CASE(rp_split_cases) {
    std::vector<double> vals;
    // Twenty-seven values for a 9×3 matrix, also copied to float32 so both element types get
    // checked.
    for (int i = 0; i < 9 * 3; ++i) vals.push_back(std::sin(i * 1.7) * 10.0);
    auto data = matrix<double>(9, 3, vals);
    auto data32 = matrix<float>(9, 3, std::vector<float>(vals.begin(), vals.end()));
    struct Range {
        std::size_t start, end;
    };
    // The ranges cover a single row, pairs, odd and even lengths, and all nine rows.
    for (Range r : {Range{0, 1}, Range{4, 5}, Range{0, 2}, Range{3, 5}, Range{0, 5}, Range{2, 7}, Range{0, 9}}) {
        for (uint64_t seed : {uint64_t{1}, uint64_t{2}, uint64_t{3}}) {
            check_split(data, 9, r.start, r.end, seed, ProjectionType::gaussian());
            check_split(data32, 9, r.start, r.end, seed, ProjectionType::gaussian());
            check_split(data, 9, r.start, r.end, seed, ProjectionType::sparse(0.5));
            check_split(data32, 9, r.start, r.end, seed, ProjectionType::sparse(0.5));
        }
    }
    // Equal rows: ties may land on either side, the partition still holds.
    auto same = matrix<double>(4, 2, {1, 1, 1, 1, 1, 1, 1, 1});
    // All projections are equal here, so only the partition property and the k-th value can be
    // checked.
    check_split(same, 4, 0, 4, 5, ProjectionType::gaussian());

    // Refusals, before any draw.
    std::vector<std::size_t> idx = {0, 1, 2, 9};
    Generator g = Generator::from_seed(6);
    const auto before = g.state;
    // Empty and reversed ranges are refused.
    CHECK_FAULT(RandomProjection::rp_split(data, idx, 2, 2, 3, ProjectionType::gaussian(), g),
                "rp_split needs a non-empty range of rows, got 2..2");
    CHECK_FAULT(RandomProjection::rp_split(data, idx, 3, 1, 3, ProjectionType::gaussian(), g),
                "rp_split needs a non-empty range of rows, got 3..1");
    // The end index 5 lies past the four indices.
    CHECK_FAULT(RandomProjection::rp_split(data, idx, 0, 5, 3, ProjectionType::gaussian(), g),
                "range end index 5 out of range for slice of length 4");
    // The range includes index 9, which is past the nine data rows.
    CHECK_FAULT(RandomProjection::rp_split(data, idx, 1, 4, 3, ProjectionType::gaussian(), g),
                "Row index 9 out of bounds for axis 0 with size 9");
    // None of the refusals advanced the generator or reordered idx.
    CHECK(g.state == before && idx == (std::vector<std::size_t>{0, 1, 2, 9}));

    // A NaN projection cannot be compared among two or more rows; one row is
    // not compared.
    auto with_nan = matrix<double>(2, 2, {1.0, qnan, 2.0, 3.0});
    std::vector<std::size_t> two = {0, 1};
    // Row 0 contains a NaN, so its projection is NaN and the comparisons cannot order it.
    CHECK_FAULT(RandomProjection::rp_split(with_nan, two, 0, 2, 2, ProjectionType::gaussian(), g),
                "rp_split: a projection is NaN and cannot be compared");
    std::vector<std::size_t> one = {0};
    // A single row needs no comparison, so it yields mid 1 and a NaN split.
    RpSplit s = RandomProjection::rp_split(with_nan, one, 0, 1, 2, ProjectionType::gaussian(), g);
    CHECK(std::isnan(s.split) && s.mid == 1);
}

TEST_CASE(projection_reducers) {
    std::vector<double> vals;
    for (int i = 0; i < 6 * 4; ++i) vals.push_back(std::cos(i * 0.9) * 3.0);
    auto data = matrix<double>(6, 4, vals);
    Generator g = Generator::from_seed(12), ref = g;
    // fit_transform is expected to draw the same matrix as create with input_dim taken from the
    // data's columns, and then to project the data.
    auto [reducer, projected] = ProjectionReducer::fit_transform(data, 3, ProjectionType::gaussian(), g);
    RandomProjection want = RandomProjection::create(4, 3, ProjectionType::gaussian(), ref);
    CHECK(g.state == ref.state && reducer.projection.input_dim == 4 && reducer.projection.output_dim == 3);
    CHECK(std::equal(want.matrix.as_slice_unchecked().begin(), want.matrix.as_slice_unchecked().end(),
                     reducer.projection.matrix.as_slice_unchecked().begin(), same_bits));
    // Each output is the sum over k in order from -0.0, unfused.
    CHECK(projected.dims() == (Dims{6, 3}));
    const auto m = want.matrix.as_slice_unchecked();
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t j = 0; j < 3; ++j) {
            double sum = -0.0;
            // The matrix is row-major (4, 3), so the weight for input k and output j is at k*3+j.
            for (std::size_t k = 0; k < 4; ++k) sum = sum + vals[i * 4 + k] * m[k * 3 + j];
            CHECK(same_bits(projected.as_slice_unchecked()[i * 3 + j], sum));
        }
    // A second transform gives bitwise the same result.
    auto again = reducer.transform(data);
    CHECK(std::equal(again.as_slice_unchecked().begin(), again.as_slice_unchecked().end(),
                     projected.as_slice_unchecked().begin(), same_bits));

    // The data has 3 columns but the projection expects 4.
    CHECK_FAULT(reducer.transform(matrix<double>(2, 3, {1, 2, 3, 4, 5, 6})),
                "Data dim 3 doesn't match projection input_dim 4");
    // Fewer than two dims is refused without reading a second dim, before any draw.
    const auto before = g.state;
    auto flat = NdArray<double>::from_vec(Shape::d1(4), Vec<double>{1, 2, 3, 4});
    auto scalar = NdArray<double>::from_vec(Shape(), Vec<double>{1});
    // A 1-D array has only one dim, so reading dims[1] faults.
    CHECK_FAULT(reducer.transform(flat), "index out of bounds: the len is 1 but the index is 1");
    CHECK_FAULT(ProjectionReducer::fit_transform(flat, 2, ProjectionType::gaussian(), g),
                "index out of bounds: the len is 1 but the index is 1");
    // A scalar has no dims at all.
    CHECK_FAULT(ProjectionReducer::fit_transform(scalar, 2, ProjectionType::gaussian(), g),
                "index out of bounds: the len is 0 but the index is 1");
    CHECK_FAULT(ProjectionReducer::fit_transform(data, 2, ProjectionType::sparse(0.3), g),
                "not implemented: Sparse projection matrix not yet supported, use generate_direction for tree splits");
    // None of these refusals advanced g.
    CHECK(g.state == before);
    // More than two dims fails in the matrix product.
    auto cube = NdArray<double>::from_vec(Shape(Dims{2, 2, 2}), Vec<double>(8, 1.0));
    // A 3-D array gets past the column read and fails only in the product.
    CHECK_FAULT(ProjectionReducer::fit_transform(cube, 2, ProjectionType::gaussian(), g),
                "matmul requires 1D or 2D arrays");

    // Output dim 0 gives a (4, 0) matrix and a (6, 0) result.
    auto [none, empty] = ProjectionReducer::fit_transform(data, 0, ProjectionType::gaussian(), g);
    CHECK(none.projection.matrix.dims() == (Dims{4, 0}) && empty.dims() == (Dims{6, 0}));
}

}  // namespace

TEST_MAIN()
