// Dimensionality reduction by random projection: rows of data multiplied by a
// Gaussian projection matrix drawn once by fit_transform.
#pragma once

#include <cstddef>
#include <utility>

#include "array/ndarray.h"
#include "projection/random_projection.h"
#include "random/generator.h"

namespace qm {

struct ProjectionReducer {
    RandomProjection projection;

    // Draws an (input_dim, output_dim) projection, input_dim being data's second
    // dim, and returns the reducer with data times its matrix. Data of fewer
    // than two dims is a fault before any draw; more than two dims faults in the
    // matrix product (after the draw). A Sparse type is the fault of
    // RandomProjection::create.
    static std::pair<ProjectionReducer, NdArray<double>> fit_transform(const NdArray<double>& data,
                                                                       std::size_t output_dim,
                                                                       ProjectionType type, Generator& rng);

    // data times the matrix. Faults: data of fewer than two dims; a second dim
    // other than input_dim ("Data dim {} doesn't match projection input_dim {}",
    // data's dim first).
    NdArray<double> transform(const NdArray<double>& data) const;
};

}  // namespace qm
