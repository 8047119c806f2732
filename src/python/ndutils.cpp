// The ndutils submodule: array utilities as module functions. zeros, ones,
// full, asarray, eye and diag are the Array statics' own code registered under
// module names (their argument errors name the bare function); the others are
// here.
#include <cstring>

#include "array/broadcast.h"
#include "array/views.h"
#include "linalg/basic.h"
#include "ops/scalar.h"
#include "python/array.h"
#include "python/array_like.h"
#include "python/array_statics.h"
#include "python/binding/numpy_glue.h"
#include "python/modules.h"

namespace qm::py {

namespace {

using FastArgs = PyObject* const*;

// A new float64 Array of `dims` whose elements `fill(out)` writes, or the
// ValueError "array is too big" before allocating when it cannot fit.
template <class F>
PyObject* new_f64_array(Dims dims, F&& fill) {
    auto n = checked_size(dims, sizeof(double));
    if (!n) value_error("array is too big");
    Vec<double> out = uninit_vec<double>(*n);
    fill(out.data());
    return PyArray::wrap(NdArray<double>::from_vec(Shape(std::move(dims)), std::move(out)));
}

// ------------------------------------------------------------------- outer

constexpr auto kOuterSig = signature("outer", "a", "b");

PyObject* outer(PyObject*, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return array_like_entry(kOuterSig, args, nargs, kwnames, [](ArrayLike&& a_like, ArrayLike&& b_like) {
        NdArray<double> a = std::move(a_like).into_ndarray();
        NdArray<double> b = std::move(b_like).into_ndarray();
        return PyArray::wrap(qm::outer(a, b));
    });
}

// ---------------------------------------------------------------- to_numpy

constexpr auto kToNumpySig = signature("to_numpy", "arr");

PyObject* to_numpy(PyObject*, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args a(kToNumpySig, args, nargs, kwnames);
        Shared<PyArray> arr = arg(a, 0, [](PyObject* o) { return Shared<PyArray>(o); });
        return array_to_numpy_object(*arr);
    });
}

// -------------------------------------------------------------- from_numpy

// The elements of an ndarray of element type T: shared when C-contiguous and
// aligned, else copied in logical row-major order.
template <class T>
PyObject* from_ndarray(np::ArrayInfo&& info) {
    if (info.c_contiguous && info.aligned) return PyArray::wrap(np::share<T>(std::move(info)));
    return PyArray::wrap(NdArray<T>::from_vec(Shape(info.dims), np::read<T>(info)));
}

// The element type that an array's dtype selects: float32 for kind "f" of
// item size 4, float64 for any other item size of kind "f", int64 for kinds "i"
// and "u". `arr` must then be an ndarray of exactly that type (a byte-swapped
// one is not).
PyObject* from_numpy_by_dtype(PyObject* arr) {
    Ref dtype = Ref::checked(PyObject_GetAttrString(arr, "dtype"));
    std::string kind = to_str(Ref::checked(PyObject_GetAttrString(dtype.get(), "kind")).get());
    if (kind != "f" && kind != "i" && kind != "u") type_error(format("unsupported numpy dtype kind: '{}'", kind));
    std::optional<np::ArrayInfo> info;
    auto elem = [&] {
        if (np::is_ndarray(arr)) info = np::inspect(arr);
        return info ? info->elem : np::Elem::Other;
    };
    if (kind == "f") {
        uint64_t itemsize = to_u64(Ref::checked(PyObject_GetAttrString(dtype.get(), "itemsize")).get());
        if (itemsize == 4) {
            if (elem() != np::Elem::F32) type_error("expected float32 numpy array");
            return from_ndarray<float>(std::move(*info));
        }
        if (elem() != np::Elem::F64) type_error("expected float64 numpy array");
        return from_ndarray<double>(std::move(*info));
    }
    if (elem() != np::Elem::I64) type_error("expected int64 numpy array");
    return from_ndarray<int64_t>(std::move(*info));
}

constexpr auto kFromNumpySig = signature("from_numpy", "arr");

PyObject* from_numpy(PyObject*, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args a(kFromNumpySig, args, nargs, kwnames);
        PyObject* arr = a[0];
        // A plain ndarray of one of our element types needs no attribute reads:
        // its dtype selects that type.
        if (np::is_exact_ndarray(arr)) {
            np::ArrayInfo info = np::inspect(arr);
            switch (info.elem) {
                case np::Elem::F64: return from_ndarray<double>(std::move(info));
                case np::Elem::F32: return from_ndarray<float>(std::move(info));
                case np::Elem::I64: return from_ndarray<int64_t>(std::move(info));
                case np::Elem::Other: break;
            }
        }
        return from_numpy_by_dtype(arr);
    });
}

// ------------------------------------------------------------ column_stack

// A borrowed item of `arrays`, kept alive for the call.
struct Item {
    Ref obj;
    Shared<PyArray> arr;
};

// The items of a sequence of Arrays, each borrowed for reading (a str is
// refused as a sequence, as the binding layer's converters do).
std::vector<Item> array_items(PyObject* o) {
    if (PyUnicode_Check(o)) type_error("Can't extract `str` to a sequence");
    if (!PySequence_Check(o)) type_error(format("'{}' object cannot be converted to 'Sequence'", type_name(o)));
    Ref fast = Ref::checked(PySequence_Fast(o, "expected a sequence"));
    std::vector<Item> items;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
        Ref it = Ref::borrow(PySequence_Fast_GET_ITEM(fast.get(), i));
        Shared<PyArray> arr(it.get());
        items.push_back(Item{std::move(it), std::move(arr)});
    }
    return items;
}

constexpr auto kColumnStackSig = signature("column_stack", "arrays");

PyObject* column_stack(PyObject*, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args a(kColumnStackSig, args, nargs, kwnames);
        // Each item's data is read in place: the copy taken of it is never observable.
        std::vector<Item> items = arg(a, 0, array_items);
        if (items.empty()) value_error("Need at least one array");
        std::vector<const NdArray<double>*> arrays;
        for (const Item& it : items) {
            const auto* arr = std::get_if<NdArray<double>>(&it.arr->data);
            if (!arr) type_error("operation not supported for non-float64 arrays");
            arrays.push_back(arr);
        }
        struct Block {
            ContiguousSlice<double> elems;
            uint64_t rows, cols;
        };
        std::vector<Block> blocks;
        for (const NdArray<double>* arr : arrays) {
            const Dims& d = arr->dims();
            if (d.size() != 1 && d.size() != 2) fault("column_stack only supports 1D and 2D arrays");
            blocks.push_back(Block{arr->as_contiguous_slice(), d[0], d.size() == 2 ? d[1] : 1});
        }
        const uint64_t rows = blocks[0].rows;
        uint64_t width = 0;
        for (const Block& b : blocks) {
            if (b.rows != rows) fault_eq("All arrays must have the same number of rows", b.rows, rows);
            if (__builtin_add_overflow(width, b.cols, &width)) value_error("array is too big");
        }
        return new_f64_array(Dims{rows, width}, [&](double* out) {
            for (uint64_t r = 0; r < rows; ++r)
                for (const Block& b : blocks) {
                    if (b.cols == 1) {
                        *out++ = b.elems[r];
                    } else {
                        std::memcpy(out, b.elems.data() + r * b.cols, b.cols * sizeof(double));
                        out += b.cols;
                    }
                }
        });
    });
}

// ---------------------------------------------------------------- linspace

// `value` converted to float64; a refused conversion is a fault carrying its error.
NdArray<double> linspace_operand(ArrayLike value, const char* name) {
    try {
        return std::move(value).into_ndarray();
    } catch (const Error& e) {
        fault(format("linspace: {} cannot be converted to float64: {}", name, e.message()));
    } catch (const PythonError&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        Ref err = Ref::steal(PyErr_GetRaisedException());
        Ref text = Ref::steal(PyObject_Str(err.get()));
        const char* msg = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
        if (!msg) PyErr_Clear();
        fault(format("linspace: {} cannot be converted to float64: {}", name, msg ? msg : ""));
    }
}

constexpr auto kLinspaceSig = signature("linspace", "start", "stop", "num");

PyObject* linspace(PyObject*, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args a(kLinspaceSig, args, nargs, kwnames);
        ArrayLike start_like = arg(a, 0, ArrayLike::extract);
        ArrayLike stop_like = arg(a, 1, ArrayLike::extract);
        const int64_t num = arg(a, 2, to_i64);
        NdArray<double> start = linspace_operand(std::move(start_like), "start");
        NdArray<double> stop = linspace_operand(std::move(stop_like), "stop");
        if (num < 2) value_error("num must be >= 2");
        std::optional<Shape> shape = broadcast_shapes(start.shape, stop.shape);
        if (!shape) value_error("start and stop shapes are not broadcastable");
        Dims dims{uint64_t(num)};
        dims.insert(dims.end(), shape->dims().begin(), shape->dims().end());
        if (!checked_size(dims, sizeof(double))) value_error("array is too big");
        NdArray<double> lo = *broadcast_to(start, *shape);
        NdArray<double> hi = *broadcast_to(stop, *shape);
        std::span<const double> s = lo.as_slice_unchecked(), e = hi.as_slice_unchecked();
        const std::size_t block = s.size();
        Vec<double> diff = uninit_vec<double>(block);
        for (std::size_t p = 0; p < block; ++p) diff[p] = e[p] - s[p];
        const double last = double(num - 1);
        return new_f64_array(std::move(dims), [&](double* out) {
            if (block == 1 && num <= INT32_MAX) {
                // Scalar ends: one flat loop the compiler vectorises (its int32
                // counter converts to double in vector registers).
                const double d = diff[0], lo0 = s[0];
                const int32_t n = int32_t(num);
                detail::vectorized([&] {
                    for (int32_t t = 0; t < n; ++t) {
                        const double f = double(t) / last;
                        const double step = d * f;
                        out[t] = step + lo0;
                    }
                });
                return;
            }
            for (int64_t t = 0; t < num; ++t) {
                const double f = double(t) / last;
                for (std::size_t p = 0; p < block; ++p) {
                    const double step = diff[p] * f;
                    *out++ = step + s[p];
                }
            }
        });
    });
}

// --------------------------------------------- the Array statics by module name

#define QM_NDUTILS_STATIC(name, sig)                                                         \
    PyObject* ndutils_##name(PyObject*, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) { \
        return name##_entry(sig, args, nargs, kwnames);                                      \
    }
QM_NDUTILS_STATIC(zeros, kZerosSig)
QM_NDUTILS_STATIC(ones, kOnesSig)
QM_NDUTILS_STATIC(full, kFullSig)
QM_NDUTILS_STATIC(asarray, kAsarraySig)
QM_NDUTILS_STATIC(eye, kEyeSig)
QM_NDUTILS_STATIC(diag, kDiagSig)
#undef QM_NDUTILS_STATIC

PyMethodDef kFunctions[] = {
    QM_FUNCTION(outer, kOuterSig),
    QM_FUNCTION(from_numpy, kFromNumpySig),
    QM_FUNCTION(to_numpy, kToNumpySig),
    QM_FUNCTION(ndutils_zeros, kZerosSig),
    QM_FUNCTION(ndutils_ones, kOnesSig),
    QM_FUNCTION(ndutils_full, kFullSig),
    QM_FUNCTION(ndutils_asarray, kAsarraySig),
    QM_FUNCTION(ndutils_eye, kEyeSig),
    QM_FUNCTION(ndutils_diag, kDiagSig),
    QM_FUNCTION(column_stack, kColumnStackSig),
    QM_FUNCTION(linspace, kLinspaceSig),
    QM_END_METHODS,
};

}  // namespace

void register_ndutils(PyObject* module) { add_functions(module, kFunctions); }

}  // namespace qm::py
