// Patterned arrays: identity-like matrices, constant arrays and diagonal
// matrices. Every result is a new Owned row-major array; shapes whose element
// count or byte size does not fit a signed machine word are the fault "array
// is too big".
#pragma once

#include <cstdint>
#include <optional>

#include "array/ndarray.h"

namespace qm {

// |k| of a diagonal offset, without overflow for the smallest int64.
inline uint64_t magnitude(int64_t k) {
    return k < 0 ? uint64_t{0} - static_cast<uint64_t>(k) : static_cast<uint64_t>(k);
}

// Where diagonal k of a matrix starts: row |k| of column 0 below the main
// diagonal (k < 0), column k of row 0 otherwise.
struct DiagonalStart {
    uint64_t row, col;
};
inline DiagonalStart diagonal_start(int64_t k) {
    return k < 0 ? DiagonalStart{magnitude(k), 0} : DiagonalStart{0, magnitude(k)};
}

// An n x m matrix (m = n when absent) of zeros with ones on diagonal k: k = 0
// the main diagonal, k > 0 starting at column k, k < 0 starting at row -k; a
// diagonal outside the matrix leaves it all zeros. float64, float32, int64.
template <class T>
NdArray<T> eye(uint64_t n, std::optional<uint64_t> m, int64_t k);

// An array of `shape` with every element `value` (-0.0 stays -0.0).
// float64, float32, int64 (convert a float fill value first with `convert_element`).
template <class T>
NdArray<T> full(Shape shape, T value);

// An array of `shape` with every element 1. float64, float32, int64.
template <class T>
NdArray<T> ones(Shape shape);

// The square matrix of side len(v) + |k| holding v on diagonal k (element t at
// (t, t + k) for k >= 0, at (t - k, t) for k < 0) and zeros elsewhere. v must be
// one-dimensional (else the fault "Input must be 1D") and not a view (the
// fault of as_slice_unchecked). float64, float32.
template <class T>
NdArray<T> from_diag(const NdArray<T>& v, int64_t k);

}  // namespace qm
