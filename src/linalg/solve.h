// Least squares for float64 systems: ordinary, through QR and back
// substitution, and weighted, which scales each row by the square root of its
// weight first. A refused input is a qm::Error (ValueError) with the message
// given below; a violated precondition is a fault.
#pragma once

#include "array/ndarray.h"

namespace qm {

// x minimising |A x - b| for an m x n A with m >= n, and b of shape (m) or
// (m, k) (x of shape (n) or (n, k), column l solving for column l of b):
// c = Q^T b with sums from +0.0, then back substitution on R's leading n x n
// block. Errors, in order: "Matrix must be 2D for least squares", "b must be
// 1D or 2D", "Dimension mismatch: A and b must have same number of rows",
// "Matrix is rank deficient" (a diagonal element of R below 1e-14 in
// magnitude, met from the bottom). Fewer rows than columns is the fault
// "Matrix must have at least as many rows as columns for least squares".
NdArray<double> least_squares(const NdArray<double>& a, const NdArray<double>& b);

// least_squares of the rows of A and b scaled by sqrt(w[i]). Errors first:
// "Weights must be 1D", "Weights must be non-negative" (the first weight
// below zero; NaN and -0.0 pass), then those of least_squares. Faults: a view
// as weights, a weight count other than A's rows.
NdArray<double> weighted_least_squares(const NdArray<double>& a, const NdArray<double>& b, const NdArray<double>& w);

// The square roots of the weights, in order; the errors of
// weighted_least_squares. Shared with the weighted residual.
Vec<double> weight_roots(const NdArray<double>& w);

}  // namespace qm
