// New arrays made from the layout of another: strided views, reshaping,
// selection by flat index, by row and by boolean mask, and broadcasting up to a
// larger shape. Every result is new and the source is left unchanged; only
// slice_view makes Strided storage, every other result is Owned and row-major.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "array/ndarray.h"

namespace qm {

// One axis of a slice: positions start + t * step for t = 0 .. count - 1.
struct SliceAxis {
    uint64_t start;
    int64_t step;
    uint64_t count;
};

// A Strided view of a's elements at the given positions, one entry per axis
// (else the fault "axes.len() must equal ndim"). Positions are not checked: the
// caller keeps every axis with count > 0 inside its dim (a view that leaves its
// block faults when it is gathered). Negative steps give backward strides.
// An Owned source is copied whole into a new shared block (later writes to the
// source are not seen); a view shares its block; External and Buffer sources
// are gathered first. float64, float32, int64.
template <class T>
NdArray<T> slice_view(const NdArray<T>& a, std::span<const SliceAxis> axes);

// The elements slice_view(a, axes) would show, gathered straight into a new
// Owned row-major array of dims = the counts (the same result and faults as
// slice_view(a, axes).to_contiguous(), without copying the source into a
// block). To drop axes afterwards, rebuild with from_vec(shape,
// std::move(r).into_contiguous_vec()): no copy. float64, float32, int64.
template <class T>
NdArray<T> slice_copy(const NdArray<T>& a, std::span<const SliceAxis> axes);

// a's elements in row-major order under `shape`, whose size must equal a's
// (else the fault "Cannot reshape array of size {} into shape {:?}").
// float64, float32, int64.
template <class T>
NdArray<T> reshape(const NdArray<T>& a, Shape shape);

// A one-dimensional array of a's row-major elements at the given flat
// positions, in order (repeats allowed). A position not below a's size is the
// fault "index out of bounds: the len is {} but the index is {}".
// float64, float32, int64.
template <class T>
NdArray<T> take(const NdArray<T>& a, std::span<const uint64_t> indices);

// The rows (sub-arrays at first indices) `rows` of an array with at least one
// dim, in order: shape (rows.size(), dims[1], ...). A row not below dims[0] is
// the fault "Row index {} out of bounds for axis 0 with size {}"; an array
// without dims the fault "take_rows() requires at least 1 dimension".
// float64, float32, int64.
template <class T>
NdArray<T> take_rows(const NdArray<T>& a, std::span<const uint64_t> rows);

// The rows along the first axis whose mask entry is nonzero. The mask length
// must equal dims[0] (0 for an array without dims), else the fault "Boolean
// mask length {} must match first dimension {}". Result dims: a's dims with the
// first replaced by the number of rows kept, or [rows kept] for fewer than two
// dims (rows of length 0 count as none kept). float64, float32, int64.
template <class T>
NdArray<T> boolean_mask(const NdArray<T>& a, std::span<const uint8_t> mask);

namespace detail {

// The row-major elements of `a` (a view gathered), checked to be exactly a's
// size so that offsets computed from the shape stay inside them.
template <class T>
ContiguousSlice<T> elements_checked(const NdArray<T>& a) {
    ContiguousSlice<T> s = a.as_contiguous_slice();
    uint64_t len = s.size(), size = a.size();
    if (len != size) fault_eq(format("Storage length {} doesn't match shape size {}", len, size), size, len);
    return s;
}

}  // namespace detail

// a repeated up to exactly `target`, or nothing when a's shape does not
// broadcast to `target` itself (incompatible, or a would have to grow beyond
// it). float64.
template <class T>
std::optional<NdArray<T>> broadcast_to(const NdArray<T>& a, const Shape& target);

}  // namespace qm
