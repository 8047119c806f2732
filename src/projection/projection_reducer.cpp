/*
 * Reduces the rows of a 2-D array to fewer columns by multiplying them with the matrix of a
 * RandomProjection. fit_transform reads the input width from the data, draws a new projection and
 * applies it. transform reuses the stored projection and first checks that the widths agree.
 */
#include "projection/projection_reducer.h"

#include "common/error.h"
#include "linalg/basic.h"

namespace qm {

namespace {

// The second dim of data, which must have at least two.
std::size_t data_dim(const NdArray<double>& data) {
    // Data of 0 or 1 dims faults here, before dims()[1] is read.
    if (data.ndim() < 2)
        fault(format("index out of bounds: the len is {} but the index is 1", data.ndim()));
    return data.dims()[1];
}

NdArray<double> project_rows(const NdArray<double>& data, const RandomProjection& p) {
    const std::size_t dim = data_dim(data);
    if (dim != p.input_dim)
        fault_eq(format("Data dim {} doesn't match projection input_dim {}", dim, p.input_dim), dim, p.input_dim);
    return matmul(data, p.matrix);
}

}  // namespace

std::pair<ProjectionReducer, NdArray<double>> ProjectionReducer::fit_transform(const NdArray<double>& data,
                                                                               std::size_t output_dim,
                                                                               ProjectionType type,
                                                                               Generator& rng) {
    // data_dim runs before create, so data with too few dims faults before the generator is drawn
    // from.
    ProjectionReducer reducer{RandomProjection::create(data_dim(data), output_dim, type, rng)};
    NdArray<double> projected = project_rows(data, reducer.projection);
    return {std::move(reducer), std::move(projected)};
}

NdArray<double> ProjectionReducer::transform(const NdArray<double>& data) const {
    return project_rows(data, projection);
}

}  // namespace qm
