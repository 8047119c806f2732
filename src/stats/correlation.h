// Rank correlation and linear correlation of two one-dimensional float64 arrays.
#pragma once

#include "array/ndarray.h"

namespace qm {

// The 1-based ranks of a one-dimensional array, ties given the mean of their
// positions: a run of equal values over sorted positions h .. j - 1 ranks
// (j + h + 1) * 0.5. The order is a stable sort under the float `<` (NaN,
// equal to nothing, ranks alone wherever the sort leaves it). Fault: "Array
// must be 1d" (an equality check of the rank against 1).
NdArray<double> ranks(const NdArray<double>& a);

// The Pearson correlation: sxy / (sqrt(sxx) * sqrt(syy)) over the deviations
// from the means, 0.0 when either root is 0 (so for empty or constant
// inputs). The means sum from -0.0, the three sums from +0.0. Faults, in
// order: "Arrays must have same length", then "Array must be 1d" for a, then
// for b; a view is the fault of as_slice_unchecked.
double pearson(const NdArray<double>& a, const NdArray<double>& b);

// pearson of ranks(a) and ranks(b); ranks' faults come first.
double spearman(const NdArray<double>& a, const NdArray<double>& b);

}  // namespace qm
