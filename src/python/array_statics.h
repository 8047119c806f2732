// The static constructors of Array: zeros, ones, full, asarray, eye and diag.
//
// Each is written once: the native form takes converted values and returns a
// new PyArray; the entry form parses Python arguments under the callee name
// that argument errors show ("Array.zeros" for the static method, "zeros" for
// the ndutils function of the same name), so ndutils registers the same code
// under its own names:
//
//     PyObject* ndutils_zeros(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
//         return zeros_entry(kZerosSig, args, n, kw);
//     }
#pragma once

#include <optional>
#include <string>

#include "python/array.h"
#include "python/array_like.h"

namespace qm::py {

// ---------------------------------------------------------------- native forms
// A bad dtype string is the ValueError of parse_dtype, raised before anything
// is allocated; a shape whose size does not fit is ValueError "array is too big".

PyArray make_zeros(Dims shape, const std::optional<std::string>& dtype);
PyArray make_ones(Dims shape, const std::optional<std::string>& dtype);
// fill_value converted to the element type (float32 rounded, int64 truncated
// toward zero with saturation, NaN giving 0).
PyArray make_full(Dims shape, const std::optional<std::string>& dtype, double fill_value);
// An n x m (m = n when absent) matrix with ones on diagonal k (0 when absent).
PyArray make_eye(uint64_t n, std::optional<uint64_t> m, std::optional<int64_t> k,
                 const std::optional<std::string>& dtype);
// The square matrix with the one-dimensional v on diagonal k: float32 for a
// float32 Array or NumPy array, float64 otherwise.
PyArray make_diag(ArrayLike&& v, std::optional<int64_t> k);
// data converted to dtype (inferred when absent: int64 for a Python int or an
// int64 Array, float32 for float32 input, float64 otherwise), then laid out in
// row-major order under `shape` when given.
PyArray make_asarray(ArrayLike&& data, const std::optional<Dims>& shape, const std::optional<std::string>& dtype);

// ---------------------------------------------------------------- entry forms
// Fast-call entry points with keywords, under the ndutils signatures below or
// Array's (the same parameters, named "Array.zeros" and so on in errors).

inline constexpr auto kZerosSig = signature("zeros", "shape", opt("dtype", "None"));
inline constexpr auto kOnesSig = signature("ones", "shape", opt("dtype", "None"));
inline constexpr auto kFullSig = signature("full", "shape", "fill_value", opt("dtype", "None"));
inline constexpr auto kAsarraySig = signature("asarray", "data", opt("shape", "None"), opt("dtype", "None"));
inline constexpr auto kEyeSig = signature("eye", "n", opt("m", "None"), opt("k", "None"), opt("dtype", "None"));
inline constexpr auto kDiagSig = signature("diag", "v", opt("k", "None"));

PyObject* zeros_entry(const decltype(kZerosSig)& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* ones_entry(const decltype(kOnesSig)& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* full_entry(const decltype(kFullSig)& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* asarray_entry(const decltype(kAsarraySig)& sig, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);
PyObject* eye_entry(const decltype(kEyeSig)& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* diag_entry(const decltype(kDiagSig)& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

inline constexpr auto kArrayZerosSig = kZerosSig.renamed("Array.zeros");
inline constexpr auto kArrayOnesSig = kOnesSig.renamed("Array.ones");
inline constexpr auto kArrayFullSig = kFullSig.renamed("Array.full");
inline constexpr auto kArrayAsarraySig = kAsarraySig.renamed("Array.asarray");
inline constexpr auto kArrayEyeSig = kEyeSig.renamed("Array.eye");
inline constexpr auto kArrayDiagSig = kDiagSig.renamed("Array.diag");

}  // namespace qm::py
