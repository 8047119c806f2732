// Random projection: unit split directions drawn one at a time (dense Gaussian
// or sparse), a point's dot product with a direction, the random-projection
// split of a range of rows, and whole Gaussian projection matrices.
//
// All randomness comes from a Generator the caller passes in, so the same
// generator state gives the same directions and matrices. Every sum runs in
// index order from -0.0 with each product rounded before it is added.
// Directions are immutable once built: any number of threads may project
// through one at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "array/ndarray.h"
#include "random/generator.h"

namespace qm {

// How directions are drawn: Gaussian, or Sparse keeping each coordinate with
// probability `density`.
struct ProjectionType {
    enum Kind : uint8_t { Gaussian, Sparse };
    Kind kind = Gaussian;
    double density = 0.0;  // Sparse only

    static constexpr ProjectionType gaussian() { return {Gaussian, 0.0}; }
    static constexpr ProjectionType sparse(double density) { return {Sparse, density}; }
    bool operator==(const ProjectionType&) const = default;
};

// A sparse vector of length `dim`: `values[i]` at `indices[i]`, indices strictly
// ascending and below dim.
struct SparseVector {
    std::vector<std::size_t> indices;
    std::vector<double> values;
    std::size_t dim = 0;
    bool operator==(const SparseVector&) const = default;
};

// A dense direction: one weight per coordinate.
struct DenseDirection {
    std::vector<double> values;
    bool operator==(const DenseDirection&) const = default;
};

// No direction: the placeholder of a node without a split; projects to +0.0.
struct EmptyDirection {
    bool operator==(const EmptyDirection&) const = default;
};

class ProjectionDirection {
public:
    std::variant<DenseDirection, SparseVector, EmptyDirection> v;

    ProjectionDirection() : v(EmptyDirection{}) {}
    explicit ProjectionDirection(DenseDirection d) : v(std::move(d)) {}
    explicit ProjectionDirection(SparseVector s) : v(std::move(s)) {}

    const DenseDirection* dense() const { return std::get_if<DenseDirection>(&v); }
    const SparseVector* sparse() const { return std::get_if<SparseVector>(&v); }
    bool is_empty() const { return std::holds_alternative<EmptyDirection>(v); }

    // The dot product of a float64 row with the direction.
    //   Dense: over the common prefix of row and direction, through the vector
    //          kernel's dispatch (asked on each call; row first), so the AVX2/FMA
    //          and scalar paths may differ in the last bits.
    //   Sparse: sum of values[i] * row[indices[i]] from -0.0; an index at or
    //          beyond the row's length is a fault.
    //   Empty: +0.0.
    double project(std::span<const double> row) const;

    // As `project`, but Dense always takes the scalar sum (never the kernel),
    // each element of a float32 row widened before its product. float64, float32.
    template <class T>
    double project_t(std::span<const T> row) const;

    bool operator==(const ProjectionDirection&) const = default;
};

// A split of rows by projection: rows indices[start..mid) lie on the left
// (projection <= split), indices[mid..end) on the right (>= split).
struct RpSplit {
    ProjectionDirection direction;
    double split;
    std::size_t mid;
};

struct RandomProjection {
    std::size_t input_dim = 0;
    std::size_t output_dim = 0;
    ProjectionType projection_type;
    NdArray<double> matrix;  // (input_dim, output_dim), Owned, row-major

    // A unit direction of `dim` coordinates.
    //   Gaussian: standard_normal of dim values divided by their norm (dim = 0
    //             gives an empty Dense direction).
    //   Sparse(density): for each coordinate in order one next_f64() u; the
    //             coordinate is kept when density > u, and its value drawn at once
    //             (u1 redrawn while 0.0, u2 once; sqrt(log(u1) * -2.0) *
    //             sin(u2 * 2pi)). With none kept, one more step picks a single
    //             coordinate (next_u64() mod dim, value 1.0). Values are then
    //             divided by their norm. dim = 0 is a fault before any draw.
    static ProjectionDirection generate_direction(std::size_t dim, ProjectionType type, Generator& rng);

    // A Gaussian (input_dim, output_dim) matrix scaled by 1 / sqrt(output_dim).
    // Sparse is a fault before any draw.
    static RandomProjection create(std::size_t input_dim, std::size_t output_dim, ProjectionType type,
                                   Generator& rng);

    // Splits the rows indices[start..end) of a 2-D float64 or float32 array by a
    // new direction of `dim` coordinates: the projections (project_t) are
    // selected in linear time so that position k = n / 2 holds the value a sort
    // would put there (the split), and the row numbers are rewritten in selection
    // order. mid is start + 1 for one row, else start + k. Faults, all before any
    // draw: an empty range or one beyond the indices, a row number outside the
    // data; and, among two or more rows, a NaN projection.
    template <class T>
    static RpSplit rp_split(const NdArray<T>& data, std::span<std::size_t> indices, std::size_t start,
                            std::size_t end, std::size_t dim, ProjectionType type, Generator& rng);
};

}  // namespace qm
