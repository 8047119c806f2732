/*
 * Implements the single-array element operations: conversion, math functions, sign, negation,
 * clipping, powers of a scalar base, and arithmetic and comparison against a scalar. Most of them
 * build a new array through map with a per-element lambda. scalar_op_inplace instead rewrites an
 * owned array's own storage. Operators chosen at runtime become compile-time template arguments
 * through with_binop or with_cmpop. The macros at the end fix the element types each function
 * supports.
 */
#include "ops/scalar.h"

#include "quill_float.h"

namespace qm {

// Holds when the detected instruction set compares at or above Avx2.
bool detail::avx2_loops() { return vector_isa() >= VectorIsa::Avx2; }

template <class To, class From>
NdArray<To> astype(const NdArray<From>& a) {
    return map<To>(a, [](From x) { return convert_element<To>(x); });
}

namespace {

template <class T>
inline T sign_of(T x) {
    // Zero, -0.0 and NaN all give 0, since NaN fails both comparisons.
    return x > T(0) ? T(1) : (x < T(0) ? T(-1) : T(0));
}

}  // namespace

template <class T>
NdArray<T> unary_map(const NdArray<T>& a, UnaryFn fn) {
    static_assert(std::is_floating_point_v<T>);
    // float32 forms of the transcendental functions that are computed in double
    // precision and rounded back once.
    auto via_double = [&](auto f) {
        // A float32 element is widened, computed in double and rounded back to float once.
        return map<T>(a, [f](T x) { return static_cast<T>(f(static_cast<double>(x))); });
    };
    constexpr bool single = std::is_same_v<T, float>;
    switch (fn) {
        case UnaryFn::Sin:
            if constexpr (single) return via_double([](double x) { return std::sin(x); });
            else return map<T>(a, [](T x) { return std::sin(x); });
        case UnaryFn::Cos:
            if constexpr (single) return via_double([](double x) { return std::cos(x); });
            else return map<T>(a, [](T x) { return std::cos(x); });
        case UnaryFn::Tan:
            if constexpr (single) return via_double([](double x) { return std::tan(x); });
            else return map<T>(a, [](T x) { return std::tan(x); });
        case UnaryFn::Exp:
            if constexpr (single) return via_double([](double x) { return std::exp(x); });
            else return map<T>(a, [](T x) { return std::exp(x); });
        case UnaryFn::Sqrt:
            if constexpr (single) return via_double([](double x) { return std::sqrt(x); });
            else return map<T>(a, [](T x) { return std::sqrt(x); });
        // log and the inverse trigonometric functions: the library function of
        // the element's own precision (logf, asinf, ... for float32).
        case UnaryFn::Arcsin: return map<T>(a, [](T x) { return std::asin(x); });
        case UnaryFn::Arccos: return map<T>(a, [](T x) { return std::acos(x); });
        case UnaryFn::Arctan: return map<T>(a, [](T x) { return std::atan(x); });
        case UnaryFn::Log: return map<T>(a, [](T x) { return std::log(x); });
        case UnaryFn::Abs: return map<T>(a, [](T x) { return std::fabs(x); });
        case UnaryFn::Sign: return map<T>(a, [](T x) { return sign_of(x); });
    }
    // Reached only for a value of fn outside the enumerators listed above.
    fault("unknown element function");
}

template <class T>
NdArray<T> negate(const NdArray<T>& a) {
    if constexpr (std::is_integral_v<T>) {
        using U = std::make_unsigned_t<T>;
        // The subtraction is done in the unsigned type, so negating the minimum value wraps back
        // to itself instead of overflowing.
        return map<T>(a, [](T x) { return static_cast<T>(U(0) - static_cast<U>(x)); });
    } else {
        return map<T>(a, [](T x) { return -x; });
    }
}

NdArray<double> clip(const NdArray<double>& a, double lo, double hi) {
    // lo and hi are not checked against each other: with lo = 5 and hi = 1, 3 gives 5 and 7 gives
    // 1. A NaN element passes unchanged, since both comparisons fail.
    return map<double>(a, [lo, hi](double x) { return lo > x ? lo : (x > hi ? hi : x); });
}

NdArray<float> clip(const NdArray<float>& a, float lo, float hi) {
    // Empty arrays skip the check; otherwise hi below lo, or either bound NaN, is a fault.
    if (a.size() != 0 && !(hi >= lo))
        fault(format("min > max, or either was NaN. min = {:?}, max = {:?}", lo, hi));
    return map<float>(a, [lo, hi](float x) {
        // A NaN element fails both comparisons and comes out as NaN.
        float t = lo > x ? lo : x;
        return t > hi ? hi : t;
    });
}

NdArray<double> pow_base(double s, const NdArray<double>& a) {
    return map<double>(a, [s](double x) { return std::pow(s, x); });
}

template <class T>
NdArray<T> scalar_op_copy(const NdArray<T>& a, T s, BinOp op) {
    return detail::with_binop<T>(op, [&]<BinOp Op>() {
        return map<T>(a, [s](T x) { return detail::apply<Op>(x, s); });
    });
}

template <class T>
NdArray<T> scalar_rop_copy(T s, const NdArray<T>& a, BinOp op) {
    return detail::with_binop<T>(op, [&]<BinOp Op>() {
        // The scalar is the left operand here: scalar_rop_copy(2, a, Sub) gives 2 - a[i].
        return map<T>(a, [s](T x) { return detail::apply<Op>(s, x); });
    });
}

template <class T>
NdArray<T> scalar_op_inplace(NdArray<T> a, T s, BinOp op) {
    Owned<T>* o = a.storage.owned();
    // Only an owned array is updated in place; its vector is rewritten and the same array is
    // returned.
    if (!o) fault("scalar_op_inplace: arr must be owned");
    Vec<T>& d = o->mut();
    T* p = d.data();
    const std::size_t n = d.size();
    detail::with_binop<T>(op, [&]<BinOp Op>() {
        detail::vectorized(
            [&] { detail::dst_aligned_loop(p, n, [&](std::size_t i) { p[i] = detail::apply<Op>(p[i], s); }); });
    });
    return a;
}

template <class T>
NdArray<T> compare_scalar(const NdArray<T>& a, double s, CmpOp op) {
    return detail::with_cmpop(op, [&]<CmpOp Op>() {
        // Each element is widened to double and compared with s; the result is 1 or 0 in the
        // element type.
        return map<T>(a, [s](T x) { return detail::holds<Op>(static_cast<double>(x), s) ? T(1) : T(0); });
    });
}

// Conversions from each of the three element types into To, for each To below: nine in all.
#define QM_ASTYPE(To) \
    template NdArray<To> astype<To, double>(const NdArray<double>&); \
    template NdArray<To> astype<To, float>(const NdArray<float>&);   \
    template NdArray<To> astype<To, int64_t>(const NdArray<int64_t>&);
QM_ASTYPE(double)
QM_ASTYPE(float)
QM_ASTYPE(int64_t)
#undef QM_ASTYPE

template NdArray<double> unary_map(const NdArray<double>&, UnaryFn);
// Floating types only, matching the static_assert in unary_map.
template NdArray<float> unary_map(const NdArray<float>&, UnaryFn);

#define QM_ALL_TYPES(T)                                                   \
    template NdArray<T> negate(const NdArray<T>&);                        \
    template NdArray<T> scalar_op_copy(const NdArray<T>&, T, BinOp);      \
    template NdArray<T> scalar_rop_copy(T, const NdArray<T>&, BinOp);     \
    template NdArray<T> compare_scalar(const NdArray<T>&, double, CmpOp);
// Negation, scalar arithmetic in both orders, and scalar comparison, for each of the three element
// types.
QM_ALL_TYPES(double)
QM_ALL_TYPES(float)
QM_ALL_TYPES(int64_t)
#undef QM_ALL_TYPES

template NdArray<double> scalar_op_inplace(NdArray<double>, double, BinOp);

}  // namespace qm
