// Descriptive statistics over float64 arrays (mode also over int64), and the
// whole-array reductions shared by the Array methods and the stats module.
//
// Sums run in element order from -0.0, one rounded addition per element.
// Order statistics are those of a stable ascending sort under the float `<`
// (equal values, -0.0 and +0.0 included, keep their storage order); data
// without NaN is selected instead of sorted, with the same result. Where NaN
// takes part its place is whatever the NaN-safe merge sort leaves.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

#include "array/ndarray.h"

namespace qm {

// ----------------------------------------------------- whole-array reductions

// s = -0.0, then s + x for every element in order, in float64 (float32
// elements widened exactly).
template <class T>
double sum_of(std::span<const T> x) {
    double s = -0.0;
    for (T v : x) s = s + static_cast<double>(v);
    return s;
}

// The largest element with NaN skipped, in T: -inf for no elements or only
// NaN. Between +0.0 and -0.0 either may be returned.
template <class T>
T max_of(std::span<const T> x);

// The smallest element with NaN skipped: +inf for no elements or only NaN.
template <class T>
T min_of(std::span<const T> x);

// Whether some element is not equal to zero (NaN counts); stops at the first.
template <class T>
bool any_nonzero(std::span<const T> x);

// Whether no element equals zero (+0.0 or -0.0); stops at the first.
template <class T>
bool all_nonzero(std::span<const T> x);

// ------------------------------------------------------------- statistics

// Population variance: the sum of (x - mean)^2 divided by n, both sums in
// element order from -0.0; NaN for an array with no elements. Reads the
// storage in place (a view is the fault of as_slice_unchecked).
double var(const NdArray<double>& a);

// The middle of the sorted elements (the mean of the two middle ones for an
// even count, (s[n/2 - 1] + s[n/2]) * 0.5); NaN for no elements.
double median(const NdArray<double>& a);

// Linear interpolation between the order statistics around q * (n - 1):
// f * s[hi] + (1 - f) * s[lo]. A q outside [0, 1] or NaN is the fault
// "Quantile must be between 0 and 1", tested before anything else; no
// elements give NaN.
double quantile(const NdArray<double>& a, double q);

// quantile for every level, all levels tested first; one value per level,
// in order (NaN for each when a has no elements).
NdArray<double> quantiles(const NdArray<double>& a, std::span<const double> qs);

// The most frequent element (exact equality; -0.0 equals +0.0, NaN equals
// nothing): among equally frequent values the one met first in storage order,
// and of that value its first element itself. An array of only NaN gives its
// first element; no elements are the fault "mode() called on empty array".
// Reads the storage in place (a view is the fault of as_slice_unchecked).
// float64, int64.
template <class T>
T mode(const NdArray<T>& a);

}  // namespace qm
