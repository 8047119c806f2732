// The strided walk: the element offsets of an n-dimensional layout (dims and
// element strides) in logical row-major order, last axis fastest. Strides are
// unsigned words used with wrap-around, so a negative step stored as its two's
// complement walks backwards. Every reader of strided memory (views, NumPy
// arrays, broadcast sources) walks with it.
//
// A walk first drops axes of length 1 and merges each axis into the next when
// it steps exactly over it, so a row-major layout is one run, and any layout
// costs O(1) per element whatever its number of axes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "array/shape.h"
#include "common/error.h"

namespace qm {

namespace detail {

// A non-empty layout with its axes of length 1 dropped and mergeable axes
// merged. Its dims are all at least 2 and their product is the layout's size,
// below 2^63, so it never has more than 63 axes.
struct CompactLayout {
    static constexpr std::size_t kMaxAxes = 64;
    std::size_t nd = 0;
    uint64_t dims[kMaxAxes];
    uint64_t strides[kMaxAxes];

    CompactLayout(const Dims& d, const Dims& s) {
        for (std::size_t j = 0; j < d.size(); ++j) {
            if (d[j] == 1) continue;
            // The kept axis before this one steps over all of this one: one axis.
            if (nd > 0 && strides[nd - 1] == d[j] * s[j]) {
                dims[nd - 1] *= d[j];
                strides[nd - 1] = s[j];
                continue;
            }
            if (nd == kMaxAxes) fault("strided walk over too many axes");
            dims[nd] = d[j];
            strides[nd] = s[j];
            ++nd;
        }
    }
};

}  // namespace detail

// Calls run(rel, count, step) for each innermost run of the walk of a layout
// of `size` elements (the product of `dims`), in order: the run covers the next
// `count` elements, element t of it at relative offset rel + t * step (all
// wrapping). A layout without dims is one run of one element at offset 0.
template <class F>
void for_each_run(const Dims& dims, const Dims& strides, uint64_t size, F&& run) {
    if (size == 0) return;
    const detail::CompactLayout c(dims, strides);
    if (c.nd == 0) {
        run(uint64_t{0}, uint64_t{1}, uint64_t{0});
        return;
    }
    const std::size_t outer = c.nd - 1;
    const uint64_t inner = c.dims[outer], step = c.strides[outer];
    uint64_t index[detail::CompactLayout::kMaxAxes];
    for (std::size_t j = 0; j < outer; ++j) index[j] = 0;
    uint64_t base = 0;
    for (uint64_t done = 0; done < size; done += inner) {
        run(base, inner, step);
        // Advance the outer axes like an odometer.
        for (std::size_t j = outer; j-- > 0;) {
            base += c.strides[j];
            if (++index[j] < c.dims[j]) break;
            base -= c.dims[j] * c.strides[j];
            index[j] = 0;
        }
    }
}

// Calls f(rel) for the relative offset of every element, in order.
template <class F>
void for_each_offset(const Dims& dims, const Dims& strides, uint64_t size, F&& f) {
    for_each_run(dims, strides, size, [&](uint64_t rel, uint64_t count, uint64_t step) {
        for (uint64_t t = 0; t < count; ++t, rel += step) f(rel);
    });
}

// Copies a run of `count` elements, element t at src[t * step], to dst;
// returns the end of what it wrote.
template <class T>
T* copy_run(const T* src, uint64_t count, int64_t step, T* dst) {
    if (step == 1) return std::copy(src, src + count, dst);
    for (uint64_t t = 0; t < count; ++t, src += step) *dst++ = *src;
    return dst;
}

// Whether every element of the walk, at start + rel (strides read as signed),
// lies in [0, bound): the lowest and the highest offset are checked once, so
// readers need no check per element. An empty walk reads nothing.
inline bool walk_within(const Dims& dims, const Dims& strides, uint64_t size, uint64_t start, uint64_t bound) {
    if (size == 0) return true;
    // Without empty axes at most 63 have length 2 or more; a span beyond
    // 2^64 leaves any block, and the sums of the rest stay far inside 2^127.
    constexpr __int128 kFar = __int128(1) << 64;
    __int128 lo = start, hi = start;
    for (std::size_t j = 0; j < dims.size(); ++j) {
        if (dims[j] < 2) continue;
        const __int128 span = __int128(static_cast<int64_t>(strides[j])) * __int128(dims[j] - 1);
        if (span > kFar || span < -kFar) return false;
        (span < 0 ? lo : hi) += span;
    }
    return lo >= 0 && hi < __int128(bound);
}

}  // namespace qm
