// The axis lengths of an n-dimensional array.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.h"

namespace qm {

using Dims = std::vector<uint64_t>;

// The product of `dims` (1 for none), or nothing when it, or its size in bytes
// for elements of `item_size` bytes, or any one dim (also beside a zero) does
// not fit in a signed machine word.
inline std::optional<uint64_t> checked_size(const Dims& dims, uint64_t item_size = 1) {
    constexpr uint64_t limit = static_cast<uint64_t>(INT64_MAX);
    uint64_t size = 1;
    bool has_zero = false;
    bool overflow = false;
    for (uint64_t d : dims) {
        if (d > limit) return std::nullopt;
        if (d == 0) has_zero = true;
        if (overflow || has_zero) continue;
        if (__builtin_mul_overflow(size, d, &size) || size > limit) overflow = true;
    }
    if (has_zero) return 0;
    uint64_t bytes = 0;
    if (overflow || __builtin_mul_overflow(size, item_size, &bytes) || bytes > limit) return std::nullopt;
    return size;
}

// The element count of `dims` for an allocation of `item_size`-byte elements;
// the fault "array is too big" when the count or the byte size does not fit in
// a signed machine word.
inline uint64_t alloc_size(const Dims& dims, uint64_t item_size) {
    auto n = checked_size(dims, item_size);
    if (!n) fault("array is too big");
    return *n;
}

struct Shape {
    Dims dims_;

    Shape() = default;
    explicit Shape(Dims dims) : dims_(std::move(dims)) {}

    static Shape d1(uint64_t n) { return Shape(Dims{n}); }
    static Shape d2(uint64_t rows, uint64_t cols) { return Shape(Dims{rows, cols}); }

    const Dims& dims() const { return dims_; }
    std::size_t ndim() const { return dims_.size(); }

    // The element count. Shapes that reach an array are checked at the Python
    // boundary, so an overflow here is a broken invariant.
    uint64_t size() const {
        auto s = checked_size(dims_);
        if (!s) fault("array is too big");
        return *s;
    }

    Dims strides_row_major() const {
        Dims strides(dims_.size());
        if (dims_.empty()) return strides;
        strides.back() = 1;
        for (std::size_t i = dims_.size() - 1; i > 0; --i) strides[i - 1] = dims_[i] * strides[i];
        return strides;
    }

    bool operator==(const Shape& other) const = default;
};

template <class T>
uint64_t alloc_size(const Shape& shape) {
    return alloc_size(shape.dims(), sizeof(T));
}

}  // namespace qm
