// The saved form of random projection.
//
//   ProjectionType       "Gaussian", or {"Sparse": density}
//   ProjectionDirection  {"Dense": [weights]}, {"Sparse": SparseVector}, or "Empty"
//
// The fields of SparseVector, RandomProjection and ProjectionReducer, in
// order, are their field tables in projection_records.cpp (see fields.h).
//
// A reducer read back is checked before it is handed out: its matrix must be
// the row-major (input_dim, output_dim) array that projecting relies on.
#pragma once

#include "persistence/codec.h"
#include "projection/projection_reducer.h"
#include "projection/random_projection.h"

namespace qm::persist {

template <>
struct Codec<ProjectionType> {
    static void write(Writer& w, const ProjectionType& t);
    static ProjectionType read(Src s);
};

template <>
struct Codec<ProjectionDirection> {
    static void write(Writer& w, const ProjectionDirection& d);
    static ProjectionDirection read(Src s);
};

template <>
struct Codec<RandomProjection> {
    static void write(Writer& w, const RandomProjection& p);
    static RandomProjection read(Src s);
};

template <>
struct Codec<ProjectionReducer> {
    static void write(Writer& w, const ProjectionReducer& r);
    static ProjectionReducer read(Src s);
};

}  // namespace qm::persist
