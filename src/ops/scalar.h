// Element-wise work on one array: the element map and its instances (type
// conversion, the mathematical element functions), arithmetic between an
// array and a scalar, and comparison with a scalar.
//
// Every result is a new Owned row-major array of the source's shape; sources
// of any storage are read in logical row-major order (a view through its own
// strides). The in-place forms take an Owned array by value and hand it back
// with new element values. Nothing here raises for overflow, division by zero
// or a domain error: int64 arithmetic wraps, floats give IEEE infinities/NaN.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "array/element.h"
#include "array/ndarray.h"

namespace qm {

// ---------------------------------------------------------------------------
// Element operations.

enum class BinOp { Add, Sub, Mul, Div };

// Comparison operators, numbered as CPython's rich-comparison codes.
enum class CmpOp { Lt = 0, Le = 1, Eq = 2, Ne = 3, Gt = 4, Ge = 5 };

namespace detail {

// x op y: IEEE arithmetic for floats; wrapping add/sub/mul for int64 (computed
// in unsigned arithmetic). Integer division does not exist.
template <BinOp Op, class T>
inline T apply(T x, T y) {
    if constexpr (std::is_integral_v<T>) {
        static_assert(Op != BinOp::Div, "integer arrays have no element division");
        using U = std::make_unsigned_t<T>;
        if constexpr (Op == BinOp::Add) return static_cast<T>(static_cast<U>(x) + static_cast<U>(y));
        else if constexpr (Op == BinOp::Sub) return static_cast<T>(static_cast<U>(x) - static_cast<U>(y));
        else return static_cast<T>(static_cast<U>(x) * static_cast<U>(y));
    } else {
        if constexpr (Op == BinOp::Add) return x + y;
        else if constexpr (Op == BinOp::Sub) return x - y;
        else if constexpr (Op == BinOp::Mul) return x * y;
        else return x / y;
    }
}

template <CmpOp Op>
inline bool holds(double x, double y) {
    if constexpr (Op == CmpOp::Lt) return x < y;
    else if constexpr (Op == CmpOp::Le) return x <= y;
    else if constexpr (Op == CmpOp::Eq) return x == y;
    else if constexpr (Op == CmpOp::Ne) return x != y;
    else if constexpr (Op == CmpOp::Gt) return x > y;
    else return x >= y;
}

// Calls f.template operator()<Op>() with `op` as a compile-time constant, so a
// kernel is chosen once per call. Division of integers is the fault below.
template <class T, class F>
decltype(auto) with_binop(BinOp op, F&& f) {
    switch (op) {
        case BinOp::Add: return f.template operator()<BinOp::Add>();
        case BinOp::Sub: return f.template operator()<BinOp::Sub>();
        case BinOp::Mul: return f.template operator()<BinOp::Mul>();
        case BinOp::Div:
            if constexpr (std::is_integral_v<T>) fault("division is not defined for int64 arrays");
            else return f.template operator()<BinOp::Div>();
    }
    fault("unknown arithmetic operator");
}

template <class F>
decltype(auto) with_cmpop(CmpOp op, F&& f) {
    switch (op) {
        case CmpOp::Lt: return f.template operator()<CmpOp::Lt>();
        case CmpOp::Le: return f.template operator()<CmpOp::Le>();
        case CmpOp::Eq: return f.template operator()<CmpOp::Eq>();
        case CmpOp::Ne: return f.template operator()<CmpOp::Ne>();
        case CmpOp::Gt: return f.template operator()<CmpOp::Gt>();
        case CmpOp::Ge: return f.template operator()<CmpOp::Ge>();
    }
    fault("unknown comparison operator");
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Run-time selection of the element loops.

namespace detail {

// Whether the element loops run their AVX2 build: the processor offers it and
// vector_isa() allows it.
bool avx2_loops();

template <class Loop>
__attribute__((target("avx2"), flatten)) void run_avx2(Loop& loop) {
    loop();
}

// Runs `loop` (a callable holding a plain element loop) compiled for AVX2 when
// the processor has it, else for the baseline. Element operations are IEEE
// operations either way (no contraction into fused multiply-adds), so the two
// give identical results; the wider vectors only move memory faster.
template <class Loop>
inline void vectorized(Loop&& loop) {
#if defined(__x86_64__) && !defined(__AVX2__)
    if (avx2_loops()) {
        run_avx2(loop);
        return;
    }
#endif
    loop();
}

// Calls body(i) for i = 0 .. n - 1 in order, where body writes element i of
// `dst`: the few elements before the first 64-byte boundary of `dst` first, so
// that the vectorised remainder stores whole cache lines (large blocks from the
// allocator start 16 bytes past a page boundary).
template <class T, class Body>
inline void dst_aligned_loop(T* dst, std::size_t n, Body&& body) {
    std::size_t head = (64 - (reinterpret_cast<uintptr_t>(dst) & 63)) & 63;
    head = head % sizeof(T) == 0 ? std::min(n, head / sizeof(T)) : 0;
    std::size_t i = 0;
    for (; i < head; ++i) body(i);
    for (; i < n; ++i) body(i);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The element map.

// A new Owned row-major array of a's shape holding f(x) for every element x of
// `a` in logical row-major order. Views are read in place through their
// strides; a view reaching outside its block is read as holding no elements,
// and the size check of NdArray::new faults. Generic over the element
// function; the named maps below are its instances.
template <class U, class T, class F>
NdArray<U> map(const NdArray<T>& a, F f) {
    Vec<U> out = uninit_vec<U>(a.is_view() ? a.size() : a.storage.len());
    U* d = out.data();
    bool inside = true;
    detail::vectorized([&] {
        inside = a.for_each_run([&](const T* s, uint64_t n, int64_t step) {
            U* __restrict dst = d;
            const T* __restrict src = s;
            if (step == 1) detail::dst_aligned_loop(dst, n, [&](std::size_t i) { dst[i] = f(src[i]); });
            else
                for (uint64_t i = 0; i < n; ++i) dst[i] = f(src[static_cast<int64_t>(i) * step]);
            d += n;
        });
    });
    if (!inside) out.clear();
    return NdArray<U>(Shape(a.dims()), Storage<U>(std::move(out)));
}

// a's elements converted to element type To (`convert_element`), same shape;
// the same type gives a plain row-major copy. All nine pairs of float64,
// float32, int64.
template <class To, class From>
NdArray<To> astype(const NdArray<From>& a);

// ---------------------------------------------------------------------------
// Mathematical element functions.

enum class UnaryFn { Sin, Cos, Tan, Arcsin, Arccos, Arctan, Exp, Log, Sqrt, Abs, Sign };

// f(x) for every element, same shape and element type.
//   float64: the double functions of the math library; sqrt correctly rounded;
//            abs clears the sign bit; sign is 1.0 for x > 0, -1.0 for x < 0,
//            else +0.0 (so +-0 and NaN give +0.0).
//   float32: sin, cos, tan, exp, sqrt widen to double, apply the double
//            function and round back; log, arcsin, arccos, arctan use the
//            single-precision library functions; abs and sign as for float64.
template <class T>
NdArray<T> unary_map(const NdArray<T>& a, UnaryFn fn);

// -x for every element: the sign bit flipped for floats (so -(+0.0) = -0.0 and
// NaN stays NaN); two's-complement negation with wrap-around for int64
// (-(-2^63) = -2^63). float64, float32, int64.
template <class T>
NdArray<T> negate(const NdArray<T>& a);

// float64: lo if lo > x, else hi if x > hi, else x. The lower bound is tested
// first and the bounds are not checked against each other: a NaN element stays,
// a NaN bound never replaces an element, with lo > hi every element below lo
// becomes lo and every other element hi.
NdArray<double> clip(const NdArray<double>& a, double lo, double hi);

// float32 (bounds already rounded to float32): t = lo if lo > x else x, then hi
// if t > hi else t. A non-empty array with lo > hi or a NaN bound is the fault
// "min > max, or either was NaN. min = {:?}, max = {:?}"; an empty one is fine.
NdArray<float> clip(const NdArray<float>& a, float lo, float hi);

// pow(s, x) for every element x: the element is the exponent (float64).
NdArray<double> pow_base(double s, const NdArray<double>& a);

// ---------------------------------------------------------------------------
// Arithmetic between an array and a scalar.

// x op s for every element x (array first). float64, float32, int64 (int64:
// Add/Sub/Mul wrapping; Div is a fault).
template <class T>
NdArray<T> scalar_op_copy(const NdArray<T>& a, T s, BinOp op);

// s op x for every element x (scalar first: s - x, s / x). float64, float32,
// int64 (int64: Add/Sub/Mul wrapping; Div is a fault).
template <class T>
NdArray<T> scalar_rop_copy(T s, const NdArray<T>& a, BinOp op);

// x op s written over every element of an Owned array, which is returned with
// its vector, shape and strides (float64). Any other storage is the fault
// "scalar_op_inplace: arr must be owned" (the array is released).
template <class T>
NdArray<T> scalar_op_inplace(NdArray<T> a, T s, BinOp op);

// ---------------------------------------------------------------------------
// Comparison with a scalar.

// 1 where (x as double) op s holds and 0 elsewhere, in a's element type and
// shape (IEEE comparison: with NaN only Ne holds). float64, float32, int64.
template <class T>
NdArray<T> compare_scalar(const NdArray<T>& a, double s, CmpOp op);

}  // namespace qm
