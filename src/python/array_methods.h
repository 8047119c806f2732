// The Array methods built on the numerics: static constructors
// (array_statics.cpp), shape and type methods (array_shape.cpp), element-wise
// math and reductions (array_math.cpp), and the matrix-product methods
// (array_ops.cpp). array.cpp lists them in the class's method table.
#pragma once

#include "python/array.h"
#include "python/array_like.h"

namespace qm::py {

// Whether an array-like value is an Array of int64 elements.
bool is_int64_array(const ArrayLike& v);

// The element count of `dims` for elements of `item_size` bytes; ValueError
// "array is too big" when it, or its byte size, does not fit a signed word.
uint64_t checked_shape_size(const Dims& dims, std::size_t item_size);

// Static methods (fast call with keywords, no receiver).
PyObject* array_zeros(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* array_ones(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* array_full(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* array_asarray(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* array_eye(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* array_diag(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Shape and type methods.
inline constexpr auto kArrayDiagonalSig = signature("Array.diagonal", opt("k", "None"));
PyObject* array_diagonal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* array_transpose(PyObject* self, PyObject*);
PyObject* array_ravel(PyObject* self, PyObject*);
inline constexpr auto kArrayReshapeSig = signature("Array.reshape", "shape");
PyObject* array_reshape(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* array_item(PyObject* self, PyObject*);
inline constexpr auto kArrayAstypeSig = signature("Array.astype", "dtype");
PyObject* array_astype(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Element-wise math.
PyObject* array_sin(PyObject* self, PyObject*);
PyObject* array_cos(PyObject* self, PyObject*);
PyObject* array_exp(PyObject* self, PyObject*);
PyObject* array_sqrt(PyObject* self, PyObject*);
inline constexpr auto kArrayClipSig = signature("Array.clip", "min", "max");
PyObject* array_clip(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* array_tan(PyObject* self, PyObject*);
PyObject* array_arcsin(PyObject* self, PyObject*);
PyObject* array_arccos(PyObject* self, PyObject*);
PyObject* array_arctan(PyObject* self, PyObject*);
PyObject* array_log(PyObject* self, PyObject*);
PyObject* array_abs(PyObject* self, PyObject*);
PyObject* array_sign(PyObject* self, PyObject*);

// Reductions.
PyObject* array_sum(PyObject* self, PyObject*);
PyObject* array_mean(PyObject* self, PyObject*);
PyObject* array_mode(PyObject* self, PyObject*);
PyObject* array_var(PyObject* self, PyObject*);
PyObject* array_std(PyObject* self, PyObject*);
PyObject* array_median(PyObject* self, PyObject*);
PyObject* array_max(PyObject* self, PyObject*);
PyObject* array_min(PyObject* self, PyObject*);
inline constexpr auto kArrayQuantileSig = signature("Array.quantile", "q");
PyObject* array_quantile(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* array_any(PyObject* self, PyObject*);
PyObject* array_all(PyObject* self, PyObject*);

// Matrix product methods (array_ops.cpp; `@` is a number slot there).
inline constexpr auto kArrayMatmulSig = signature("Array.matmul", "other");
PyObject* array_matmul(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
inline constexpr auto kArrayDotSig = signature("Array.dot", "other");
PyObject* array_dot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The float64 whole-array reductions that Array's float64 methods and the
// stats submodule share (stats takes any input converted to float64).
enum class Reduction { Sum, Mean, Var, Std, Median, Max, Min, Any, All };
PyObject* reduce_f64(Reduction r, const NdArray<double>& a);

// The quantile of float64 data at q: a Python float for a Python number, a
// float64 Array of one value per level for any array-like of levels.
PyObject* quantile_of(const NdArray<double>& data, ArrayLike&& q);

}  // namespace qm::py
