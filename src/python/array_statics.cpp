// The static constructors of Array, shared with ndutils (see array_statics.h).
#include "python/array_statics.h"

#include "array/constructors.h"
#include "array/element.h"
#include "linalg/basic.h"
#include "python/array_methods.h"

namespace qm::py {

// Turns checked_size's empty result, an overflowing dims-times-item-size product, into a
// ValueError. Otherwise it returns the element count, so [2, 3] with 8-byte items gives 6.
uint64_t checked_shape_size(const Dims& dims, std::size_t item_size) {
    auto size = checked_size(dims, item_size);
    if (!size) value_error("array is too big");
    return *size;
}

namespace {

// A constant array of the chosen dtype: fill_value converted to it.
template <class T>
PyArray filled_as(Dims&& shape, double fill_value) {
    // The result is discarded: the call exists so that an overflowing shape raises ValueError
    // before full tries to allocate.
    checked_shape_size(shape, sizeof(T));
    // fill_value is converted once to T, and that one value fills every element.
    return PyArray(full<T>(Shape(std::move(shape)), convert_element<T>(fill_value)));
}

// parse_dtype runs before any size check, so a bad dtype string fails first. The three cases
// return, and fault is reached only by any other DType value.
PyArray filled(Dims&& shape, const std::optional<std::string>& dtype, double fill_value) {
    switch (parse_dtype(dtype)) {
        case DType::Float64: return filled_as<double>(std::move(shape), fill_value);
        case DType::Float32: return filled_as<float>(std::move(shape), fill_value);
        case DType::Int64: return filled_as<int64_t>(std::move(shape), fill_value);
    }
    fault("unknown dtype");
}

// Rearranges a's elements in row-major order under a new shape. A count mismatch raises ValueError
// naming the data length, the shape and the expected count: 6 values with shape [2, 2] give
// "expected 4".
template <class T>
NdArray<T> laid_out(NdArray<T>&& a, const Dims& shape) {
    const uint64_t requested = checked_shape_size(shape, sizeof(T));
    const uint64_t length = a.size();
    if (requested != length)
        value_error(format("Data length {} doesn't match shape {:?} (expected {})", length, shape, requested));
    // into_contiguous_vec yields the elements in row-major order; from_vec then reads that flat
    // vector under the requested shape.
    return NdArray<T>::from_vec(Shape(shape), std::move(a).into_contiguous_vec());
}

template <class T>
PyArray shaped(NdArray<T>&& a, const std::optional<Dims>& shape) {
    // With no shape given, the converted data keeps its own shape.
    if (!shape) return PyArray(std::move(a));
    return PyArray(laid_out(std::move(a), *shape));
}

}  // namespace

// zeros, ones and full share filled and differ only in the fill value.
PyArray make_zeros(Dims shape, const std::optional<std::string>& dtype) {
    return filled(std::move(shape), dtype, 0.0);
}
PyArray make_ones(Dims shape, const std::optional<std::string>& dtype) { return filled(std::move(shape), dtype, 1.0); }
PyArray make_full(Dims shape, const std::optional<std::string>& dtype, double fill_value) {
    return filled(std::move(shape), dtype, fill_value);
}

// The default m = n is used only to size the check; eye still receives m as given, and k defaults
// to 0. For example, n = 3 with m absent checks a 3 x 3 shape.
PyArray make_eye(uint64_t n, std::optional<uint64_t> m, std::optional<int64_t> k,
                 const std::optional<std::string>& dtype) {
    const DType t = parse_dtype(dtype);
    const Dims shape = {n, m.value_or(n)};
    switch (t) {
        // Each case checks the size before eye allocates, so an oversized n or m raises
        // ValueError.
        case DType::Float64: checked_shape_size(shape, sizeof(double)); return PyArray(eye<double>(n, m, k.value_or(0)));
        case DType::Float32: checked_shape_size(shape, sizeof(float)); return PyArray(eye<float>(n, m, k.value_or(0)));
        case DType::Int64: checked_shape_size(shape, sizeof(int64_t)); return PyArray(eye<int64_t>(n, m, k.value_or(0)));
    }
    fault("unknown dtype");
}

// The input is first converted to a floating variant, so integer data gives a float result.
PyArray make_diag(ArrayLike&& v, std::optional<int64_t> k) {
    FloatNdArray x = std::move(v).into_float_ndarray();
    return std::visit(
        [&](const auto& a) {
            using T = typename std::decay_t<decltype(a)>::value_type;
            // Only one-dimensional input builds a square matrix here, so only then is the size
            // checked. Length 3 with k = -2 gives a side of 5, a 5 x 5 matrix.
            if (a.ndim() == 1) {
                const uint64_t side = a.dims()[0] + magnitude(k.value_or(0));  // below 2^64
                checked_shape_size({side, side}, sizeof(T));
            }
            return PyArray(from_diag(a, k.value_or(0)));
        },
        x);
}

// An explicit dtype overrides the data's own kind, so float input with dtype int64 goes through
// into_i64_ndarray. Every branch sets t before the switch reads it.
PyArray make_asarray(ArrayLike&& data, const std::optional<Dims>& shape, const std::optional<std::string>& dtype) {
    DType t;
    if (dtype) t = parse_dtype(dtype);
    else if (data.kind() == ArrayLike::Kind::Int || is_int64_array(data)) t = DType::Int64;
    else if (data.is_f32()) t = DType::Float32;
    else t = DType::Float64;
    // Conversion to the chosen type happens before any reshaping, so the shape check compares
    // against the converted element count.
    switch (t) {
        case DType::Float64: return shaped(std::move(data).into_ndarray(), shape);
        case DType::Float32: return shaped(std::move(data).into_f32_ndarray(), shape);
        case DType::Int64: return shaped(std::move(data).into_i64_ndarray(), shape);
    }
    fault("unknown dtype");
}

// ------------------------------------------------------------ entry forms

namespace {

// zeros and ones: (shape, dtype=None), made by `make`.
PyObject* shape_dtype_entry(const decltype(kZerosSig)& sig, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames, PyArray (*make)(Dims, const std::optional<std::string>&)) {
    // Arguments are converted in signature order, so a bad shape is reported before a bad dtype.
    return trampoline([&] {
        Args p(sig, args, nargs, kwnames);
        Dims shape = arg(p, 0, to_u64_list);
        auto dtype = opt_arg(p, 1, to_str);
        return PyArray::into_pyobject(make(std::move(shape), dtype));
    });
}

}  // namespace

// sig carries the callee name that argument errors show.
PyObject* zeros_entry(const decltype(kZerosSig)& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return shape_dtype_entry(sig, args, nargs, kwnames, make_zeros);
}

PyObject* ones_entry(const decltype(kOnesSig)& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return shape_dtype_entry(sig, args, nargs, kwnames, make_ones);
}

PyObject* full_entry(const decltype(kFullSig)& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args p(sig, args, nargs, kwnames);
        Dims shape = arg(p, 0, to_u64_list);
        // fill_value goes through to_f64, so any object PyFloat_AsDouble accepts, a Python int
        // included, is taken.
        const double fill_value = arg(p, 1, to_f64);
        auto dtype = opt_arg(p, 2, to_str);
        return PyArray::into_pyobject(make_full(std::move(shape), dtype, fill_value));
    });
}

PyObject* asarray_entry(const decltype(kAsarraySig)& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args p(sig, args, nargs, kwnames);
        ArrayLike data = arg(p, 0, ArrayLike::extract);
        // shape is optional; when it is absent, make_asarray keeps the data's own shape.
        auto shape = opt_arg(p, 1, to_u64_list);
        auto dtype = opt_arg(p, 2, to_str);
        return PyArray::into_pyobject(make_asarray(std::move(data), shape, dtype));
    });
}

PyObject* eye_entry(const decltype(kEyeSig)& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args p(sig, args, nargs, kwnames);
        // to_u64 uses PyLong_AsUnsignedLongLong, so a negative n or m raises OverflowError before
        // make_eye runs.
        const uint64_t n = arg(p, 0, to_u64);
        auto m = opt_arg(p, 1, to_u64);
        auto k = opt_arg(p, 2, to_i64);
        auto dtype = opt_arg(p, 3, to_str);
        return PyArray::into_pyobject(make_eye(n, m, k, dtype));
    });
}

PyObject* diag_entry(const decltype(kDiagSig)& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args p(sig, args, nargs, kwnames);
        ArrayLike v = arg(p, 0, ArrayLike::extract);
        // k is passed on as an optional, and make_diag supplies the default of 0.
        auto k = opt_arg(p, 1, to_i64);
        return PyArray::into_pyobject(make_diag(std::move(v), k));
    });
}

// ------------------------------------------------------ Array's static methods

PyObject* array_zeros(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Each static method passes its renamed signature, so the same entry code reports errors under
    // the Array-qualified name.
    return zeros_entry(kArrayZerosSig, args, nargs, kwnames);
}
PyObject* array_ones(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return ones_entry(kArrayOnesSig, args, nargs, kwnames);
}
PyObject* array_full(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return full_entry(kArrayFullSig, args, nargs, kwnames);
}
PyObject* array_asarray(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return asarray_entry(kArrayAsarraySig, args, nargs, kwnames);
}
PyObject* array_eye(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return eye_entry(kArrayEyeSig, args, nargs, kwnames);
}
PyObject* array_diag(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return diag_entry(kArrayDiagSig, args, nargs, kwnames);
}

}  // namespace qm::py
