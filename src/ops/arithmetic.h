// Element-wise operations between two arrays.
//
// Two ways of pairing elements:
//   broadcasting  (binary_op_copy, binary_op_inplace): NumPy's rule; the result
//                 has the broadcast shape; incompatible shapes are the fault
//                 "Shapes are not broadcast-compatible".
//   by position   (paired_map, paired_op, compare_paired): element i of a's
//                 row-major element sequence with element i of b's, shapes
//                 ignored; the result has a's shape; surplus elements of b take
//                 no part; when b has fewer elements than a, NdArray::new
//                 refuses the result: the fault "Storage length {} doesn't match
//                 shape size {}" with b's count first and a's size second.
// Broadcasting reads every operand in place, a view through its own strides;
// pairing by position gathers views once per call. The left operand is always
// `a`: subtraction is a - b and division a / b.
#pragma once

#include <algorithm>

#include "array/broadcast.h"
#include "array/ndarray.h"
#include "ops/scalar.h"

namespace qm {

// A new Owned array of the broadcast shape whose element at each output
// position is a_elem op b_elem. float64 (Add, Sub, Mul, Div) and int64 (Add,
// Sub, Mul wrapping; Div is a fault).
template <class T>
NdArray<T> binary_op_copy(const NdArray<T>& a, const NdArray<T>& b, BinOp op);

// As binary_op_copy, into the storage of `a`, which the caller gives up. When
// a and b have equal dims, a itself is returned with a[i] = a[i] op b[i]; it
// must then be Owned, else the fault "binary_op_inplace: a must be owned".
// When the dims differ, the result is binary_op_copy(a, b, op) and a is
// dropped (any storage). float64.
template <class T>
NdArray<T> binary_op_inplace(NdArray<T> a, const NdArray<T>& b, BinOp op);

// Pairing by position with an element function f(x, y) -> R: a new Owned array
// of a's shape (see the header comment for the count rule). Generic; the
// functions below are its instances.
template <class R, class T, class U, class F>
NdArray<R> paired_map(const NdArray<T>& a, const NdArray<U>& b, F f) {
    ContiguousSlice<T> sa = a.as_contiguous_slice();
    ContiguousSlice<U> sb = b.as_contiguous_slice();
    const std::size_t n = std::min(sa.size(), sb.size());
    Vec<R> out = uninit_vec<R>(n);
    const T* __restrict x = sa.data();
    const U* __restrict y = sb.data();
    R* __restrict d = out.data();
    detail::vectorized([&] { detail::dst_aligned_loop(d, n, [&](std::size_t i) { d[i] = f(x[i], y[i]); }); });
    return NdArray<R>(Shape(a.dims()), Storage<R>(std::move(out)));
}

// x op y paired by position, in a's element type and shape. float32 (the
// single-precision operators of two float32 arrays).
template <class T>
NdArray<T> paired_op(const NdArray<T>& a, const NdArray<T>& b, BinOp op);

// 1 where (x as double) op (y as double) holds and 0 elsewhere, paired by
// position, in a's element type and shape. Any pair of float64, float32, int64.
template <class T, class U>
NdArray<T> compare_paired(const NdArray<T>& a, const NdArray<U>& b, CmpOp op);

}  // namespace qm
