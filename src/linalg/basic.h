// Basic linear algebra: outer product, flattening, matrix products, the k-th
// diagonal and the transpose. Each reads its operands (any storage, views in
// logical row-major order) and returns a new Owned row-major array; a violated
// precondition is a fault.
#pragma once

#include <cstdint>

#include "array/ndarray.h"

namespace qm {

// The (m, n) matrix holding a[i] * b[j] at row i, column j, for a of length m
// and b of length n. Faults: "First input must be 1D", "Second input must be
// 1D". float64, float32.
template <class T>
NdArray<T> outer(const NdArray<T>& a, const NdArray<T>& b);

// a's elements in logical row-major order as a one-dimensional array of its
// size. float64, float32, int64.
template <class T>
NdArray<T> ravel(const NdArray<T>& a);

// The matrix product of two arrays of one or two dims:
//   (n) x (n)       -> (1): the dot product, through the vector-kernel dispatch
//   (n) x (n, q)    -> (q): column j is the sum over k of a[k] * b[k, j]
//   (m, p) x (p)    -> (m): row i is the dot product of row i of a and b, through
//                           the dispatch, row first
//   (m, p) x (p, q) -> (m, q): the sum over k of a[i, k] * b[k, j]
// The last two forms without a kernel start every sum at -0.0 and add each
// rounded product for k ascending. Faults, ranks tested a first: "matmul
// requires 1D or 2D arrays", "Vectors must have same length", "Inner
// dimensions must match", "Inner dimensions must match: {} vs {}".
// float64, float32.
template <class T>
NdArray<T> matmul(const NdArray<T>& a, const NdArray<T>& b);

// Diagonal k of a matrix (k > 0 above the main diagonal, k < 0 below; any
// int64 k): elements a[r0 + i, c0 + i] while both stay inside, an empty array
// when the diagonal lies outside. Fault: "Input must be 2D". float64, float32.
template <class T>
NdArray<T> diagonal(const NdArray<T>& a, int64_t k);

// The (c, r) transpose of an (r, c) matrix. Fault: "transpose requires 2D
// array". float64, float32, int64.
template <class T>
NdArray<T> transpose(const NdArray<T>& a);

}  // namespace qm
