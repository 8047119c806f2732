// Matrix decompositions of float64 matrices: QR by Householder reflections,
// the eigen decomposition by unshifted QR iteration, and Cholesky. Each reads
// its input (any storage) and returns new Owned row-major arrays; a refused
// input is a qm::Error (ValueError) with the message given below.
#pragma once

#include <cstdint>
#include <utility>

#include "array/ndarray.h"

namespace qm {

// (Q, R) with Q m x m orthogonal and R m x n upper triangular, A = Q R up to
// rounding. Column k is reflected unless its norm below the diagonal (or the
// reflector's norm) is under 1e-14; R is zeroed below the diagonal at the end.
// Error: "QR decomposition requires a 2D matrix".
std::pair<NdArray<double>, NdArray<double>> qr(const NdArray<double>& a);

// (eigenvalues, eigenvectors): at most max_iter steps A <- R Q, V <- V Q,
// stopping once tol > the off-diagonal norm (a NaN norm never stops it, and
// running out of steps is not an error: the diagonal reached is returned).
// Eigenvalues are ordered by magnitude, largest first, ties in diagonal
// order; eigenvector l is column l. A NaN eigenvalue of a matrix of two or
// more rows cannot be ordered: a fault. Errors: "Eigendecomposition requires a
// 2D matrix", "Eigendecomposition requires a square matrix".
std::pair<NdArray<double>, NdArray<double>> eig_with_params(const NdArray<double>& a, uint64_t max_iter, double tol);

// The eigenvalues of eig_with_params(a, 1000, 1e-10).
NdArray<double> eigvals(const NdArray<double>& a);

// The lower triangular L with A = L L^T, from A's lower triangle only (the
// upper one is not read, symmetry not checked). Errors: "Cholesky
// decomposition requires a 2D matrix", "Cholesky decomposition requires a
// square matrix", "Matrix is not positive definite" (a pivot <= 0; a NaN
// pivot passes and spreads).
NdArray<double> cholesky(const NdArray<double>& a);

}  // namespace qm
