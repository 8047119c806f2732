// The strided walk: the element offsets of an n-dimensional layout (dims and
// element strides) in logical row-major order, last axis fastest. Strides are
// unsigned words used with wrap-around, so a negative step stored as its two's
// complement walks backwards. Every reader of strided memory (views, NumPy
// arrays, broadcast sources) walks with it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "array/shape.h"

namespace qm {

// Visits the relative offsets of `dims`/`strides` in logical row-major order
// (last axis fastest), wrapping in unsigned arithmetic; `f(rel)` returns false
// to stop early. Returns whether every position was visited.
template <class F>
bool for_each_offset(const Dims& dims, const Dims& strides, uint64_t size, F&& f) {
    const std::size_t nd = dims.size();
    if (size == 0) return true;
    if (nd == 0) return f(uint64_t{0});
    constexpr std::size_t kMaxStackDims = 64;
    if (nd > kMaxStackDims) {
        // Rare: decompose each position afresh.
        for (uint64_t p = 0; p < size; ++p) {
            uint64_t u = p, rel = 0;
            for (std::size_t j = 0; j < nd; ++j) {
                uint64_t w = 1;
                for (std::size_t k = j + 1; k < nd; ++k) w *= dims[k];
                if (w == 0) w = 1;
                rel += (u / w) * strides[j];
                u %= w;
            }
            if (!f(rel)) return false;
        }
        return true;
    }
    uint64_t idx[kMaxStackDims] = {};
    const uint64_t inner = dims[nd - 1];
    const uint64_t inner_stride = strides[nd - 1];
    uint64_t base = 0;
    for (uint64_t done = 0; done < size; done += inner) {
        uint64_t rel = base;
        for (uint64_t i = 0; i < inner; ++i, rel += inner_stride)
            if (!f(rel)) return false;
        // Advance the outer axes like an odometer.
        for (std::size_t j = nd - 1; j-- > 0;) {
            base += strides[j];
            if (++idx[j] < dims[j]) break;
            base -= dims[j] * strides[j];
            idx[j] = 0;
        }
    }
    return true;
}

}  // namespace qm
