// A stable merge sort for data that may hold NaN.
//
// std::sort and std::stable_sort need a strict weak order, which the float `<`
// is not once NaN is involved (undefined behaviour, reads out of range). Here
// every loop is bounded by indices, never by the outcome of a comparison, so
// any comparison, consistent or not, leaves a permutation of the input: NaN
// ends up somewhere, nothing breaks. Runs of up to 20 elements are insertion
// sorted, then merged bottom-up. Equal elements keep their order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>

#include "array/storage.h"

namespace qm::detail {

inline constexpr std::size_t kInsertionRun = 20;

template <class T, class Less>
void insertion_sort(T* v, std::size_t n, Less& less) {
    for (std::size_t i = 1; i < n; ++i) {
        T x = std::move(v[i]);
        std::size_t j = i;
        while (j > 0 && less(x, v[j - 1])) {
            v[j] = std::move(v[j - 1]);
            --j;
        }
        v[j] = std::move(x);
    }
}

// Merges the sorted runs [0, mid) and [mid, n) of `in` into `out`; on ties the
// left run's element comes first.
template <class T, class Less>
void merge_runs(const T* in, std::size_t mid, std::size_t n, T* out, Less& less) {
    std::size_t i = 0, j = mid, k = 0;
    while (i < mid && j < n) out[k++] = less(in[j], in[i]) ? in[j++] : in[i++];
    while (i < mid) out[k++] = in[i++];
    while (j < n) out[k++] = in[j++];
}

// Sorts `v` ascending by `less`, stably.
template <class T, class Less>
void stable_sort(std::span<T> v, Less less) {
    const std::size_t n = v.size();
    for (std::size_t start = 0; start < n; start += kInsertionRun)
        insertion_sort(v.data() + start, std::min(kInsertionRun, n - start), less);
    if (n <= kInsertionRun) return;
    Vec<T> scratch = uninit_vec<T>(n);
    T* from = v.data();
    T* to = scratch.data();
    for (std::size_t width = kInsertionRun; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = std::min(width, n - lo), len = std::min(2 * width, n - lo);
            merge_runs(from + lo, mid, len, to + lo, less);
        }
        std::swap(from, to);
    }
    if (from != v.data()) std::copy(from, from + n, v.data());
}

}  // namespace qm::detail
