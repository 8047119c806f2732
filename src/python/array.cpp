// The Array class: its type object, constructor, repr, getters, and the
// PyArray operations that other classes call.
#include "python/array.h"
#include "python/array_methods.h"
#include "python/array_statics.h"

#include "ops/scalar.h"
#include "common/format.h"

namespace qm::py {

// Names are matched exactly and case-sensitively, so "Float" or "double" reach the error below.
DType parse_dtype(const std::optional<std::string>& name) {
    if (!name) return DType::Float64;
    const std::string& s = *name;
    if (s == "float" || s == "float64" || s == "f64") return DType::Float64;
    if (s == "float32" || s == "f32") return DType::Float32;
    if (s == "int" || s == "int64" || s == "i64") return DType::Int64;
    value_error(format("unsupported dtype '{}'; expected 'float', 'float32', or 'int'", s));
}

// ------------------------------------------------------------ PyArray

namespace {

// Moves the data of variant T out, or copies it while buffer exports hold its memory.
template <class T>
NdArray<T> take(PyArray& a, const char* wrong_dtype) {
    // A consumed array fails here before the variant is inspected.
    a.check_alive();
    auto* arr = std::get_if<NdArray<T>>(&a.data);
    if (!arr) type_error(wrong_dtype);
    NdArray<T> out;
    if (a.exports > 0) {
        // Consumers of a buffer export may still read or write this memory: hand
        // out a fresh copy and keep the exported block alive until released.
        out = arr->to_contiguous();
        // The whole variant moves into exported_data, so the block that exports still point at
        // outlives the reset of data below.
        a.exported_data = std::make_unique<ArrayData>(std::move(a.data));
    } else {
        // With no exports live, the data is moved out directly.
        out = std::move(*arr);
    }
    // data is left empty and alive false, so later accesses fail check_alive with
    // kConsumedMessage.
    a.data = NdArray<T>();
    a.alive = false;
    return out;
}

template <class T>
NdArray<T> view(const PyArray& a, const char* wrong_dtype) {
    a.check_alive();
    auto* arr = std::get_if<NdArray<T>>(&a.data);
    if (!arr) type_error(wrong_dtype);
    // While an owned block is exported writable, a consumer could change it under a shared view,
    // so a contiguous copy is returned instead.
    if (a.block_exported(*arr)) return arr->to_contiguous();
    // Here the caller shares the block rather than getting a copy.
    return arr->as_view();
}

}  // namespace

NdArray<double> PyArray::take_float() { return take<double>(*this, "operation not supported for non-float64 arrays"); }
NdArray<float> PyArray::take_float32() {
    return take<float>(*this, "operation not supported for non-float32 arrays");
}
NdArray<double> PyArray::as_view_float() const {
    return view<double>(*this, "operation not supported for non-float64 arrays");
}
NdArray<float> PyArray::as_view_float32() const {
    return view<float>(*this, "operation not supported for non-float32 arrays");
}

PyArray PyArray::clone() const {
    // The lambda runs on whichever alternative is held, so the copy keeps the source's dtype.
    // Copying alive makes a clone of a consumed array consumed too.
    PyArray out(visit([](const auto& a) -> ArrayData { return a.to_contiguous(); }));
    out.alive = alive;
    return out;
}

PyObject* PyArray::into_pyobject(PyArray&& value) { return new_instance<PyArray>(std::move(value)); }

// ------------------------------------------------------- entry points

namespace {

// dtype defaults to None, which parse_dtype maps to Float64.
constexpr auto kNewSig = signature("Array", "shape", "data", opt("dtype", "None"));

PyObject* array_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return trampoline([&] {
        Args a(kNewSig, args, kwargs);
        Dims dims = arg(a, 0, to_u64_list);
        // Values always arrive as float64, whatever dtype was asked for; other dtypes are
        // converted afterwards.
        Vec<double> data = arg(a, 1, to_f64_list);
        auto dtype = opt_arg(a, 2, to_str);
        // An empty result means the size does not fit. Otherwise *size is the element count the
        // shape needs, as the comparison below uses it.
        auto size = checked_size(dims, sizeof(double));
        if (!size) value_error("array is too big");
        // Example: shape [2, 3] needs 6 values, so a list of 5 is a value error naming 5 and 6.
        if (data.size() != *size)
            value_error(format("Data length {} doesn't match shape {:?} (expected {})", data.size(), dims, *size));
        // from_vec gets a data length that already matches the shape.
        auto values = NdArray<double>::from_vec(Shape(std::move(dims)), std::move(data));
        switch (parse_dtype(dtype)) {
            case DType::Float64: return PyArray::wrap(std::move(values));
            // The float32 and int64 arrays are converted from the float64 array built above.
            case DType::Float32: return PyArray::wrap(astype<float>(values));
            case DType::Int64: return PyArray::wrap(astype<int64_t>(values));
        }
        // Reached only for a DType value outside the three enumerators.
        fault("unreachable dtype");
    });
}

template <class T>
void append_element(std::string& out, T x) {
    // Floats go through append_float, and int64 elements through std::to_string.
    if constexpr (std::is_floating_point_v<T>) append_float(out, x);
    else out += std::to_string(x);
}

// LiveArray rejects a consumed array, so its repr is an error rather than empty data.
PyObject* array_repr(PyObject* self) {
    return trampoline([&] {
        LiveArray a(self);
        std::string out = "Array(dtype=";
        out += a->dtype_str();
        out += format(", shape={:?}, data=[", a->dims());
        a->visit([&](const auto& arr) {
            // Elements are printed in row-major contiguous order, so a transposed view prints in
            // its logical order. A zero-element array prints as data=[].
            auto elems = arr.as_contiguous_slice();
            bool first = true;
            for (auto x : elems) {
                if (!first) out += ", ";
                first = false;
                append_element(out, x);
            }
        });
        out += "])";
        return from_str(out);
    });
}

PyObject* get_shape(PyObject* self, void*) {
    return trampoline([&] {
        LiveArray a(self);
        const Dims& dims = a->dims();
        // Ref::checked takes ownership of the new list, and release() hands that reference to the
        // caller. PyList_SET_ITEM steals each item's reference, so no item is decremented here.
        Ref list = Ref::checked(PyList_New(Py_ssize_t(dims.size())));
        for (std::size_t i = 0; i < dims.size(); ++i)
            PyList_SET_ITEM(list.get(), Py_ssize_t(i), check(PyLong_FromUnsignedLongLong(dims[i])));
        return list.release();
    });
}

PyObject* get_ndim(PyObject* self, void*) {
    return trampoline([&] { return from_i64(int64_t(LiveArray(self)->dims().size())); });
}

PyObject* get_dtype(PyObject* self, void*) {
    return trampoline([&] { return from_str(LiveArray(self)->dtype_str()); });
}

PyObject* get_alive(PyObject* self, void*) {
    // This uses Shared instead of LiveArray, so alive stays readable on a consumed array, where
    // LiveArray would fail check_alive.
    return trampoline([&] { return from_bool(Shared<PyArray>(self)->alive); });
}

// "t" and "transpose" share one handler. The all-null entry marks the end of the table for
// CPython.
PyMethodDef kMethods[] = {
    QM_STATIC(array_zeros, kArrayZerosSig),
    QM_STATIC(array_ones, kArrayOnesSig),
    QM_STATIC(array_full, kArrayFullSig),
    QM_STATIC(array_asarray, kArrayAsarraySig),
    QM_STATIC(array_eye, kArrayEyeSig),
    QM_STATIC(array_diag, kArrayDiagSig),
    QM_FAST(array_diagonal, kArrayDiagonalSig),
    QM_FAST(array_get, kArrayGetSig),
    QM_NOARGS("tolist", array_tolist, "tolist($self)"),
    QM_NOARGS("sin", array_sin, "sin($self)"),
    QM_NOARGS("cos", array_cos, "cos($self)"),
    QM_NOARGS("exp", array_exp, "exp($self)"),
    QM_NOARGS("sqrt", array_sqrt, "sqrt($self)"),
    QM_FAST(array_clip, kArrayClipSig),
    QM_NOARGS("tan", array_tan, "tan($self)"),
    QM_NOARGS("arcsin", array_arcsin, "arcsin($self)"),
    QM_NOARGS("arccos", array_arccos, "arccos($self)"),
    QM_NOARGS("arctan", array_arctan, "arctan($self)"),
    QM_NOARGS("log", array_log, "log($self)"),
    QM_NOARGS("abs", array_abs, "abs($self)"),
    QM_NOARGS("sign", array_sign, "sign($self)"),
    QM_NOARGS("sum", array_sum, "sum($self)"),
    QM_NOARGS("mean", array_mean, "mean($self)"),
    QM_NOARGS("mode", array_mode, "mode($self)"),
    QM_NOARGS("var", array_var, "var($self)"),
    QM_NOARGS("std", array_std, "std($self)"),
    QM_NOARGS("median", array_median, "median($self)"),
    QM_NOARGS("max", array_max, "max($self)"),
    QM_NOARGS("min", array_min, "min($self)"),
    QM_FAST(array_quantile, kArrayQuantileSig),
    QM_NOARGS("any", array_any, "any($self)"),
    QM_NOARGS("all", array_all, "all($self)"),
    QM_FAST(array_matmul, kArrayMatmulSig),
    QM_FAST(array_dot, kArrayDotSig),
    QM_NOARGS("transpose", array_transpose, "transpose($self)"),
    QM_NOARGS("t", array_transpose, "t($self)"),
    QM_NOARGS("ravel", array_ravel, "ravel($self)"),
    QM_FAST(array_take, kArrayTakeSig),
    QM_FAST(array_reshape, kArrayReshapeSig),
    QM_NOARGS("item", array_item, "item($self)"),
    QM_NOARGS("to_numpy", array_to_numpy, "to_numpy($self)"),
    QM_FAST(array_astype, kArrayAstypeSig),
    QM_FAST(array_array_protocol, kArrayArrayProtocolSig),
    {nullptr, nullptr, 0, nullptr},
};

// Every getter has a null setter, so these attributes are read-only from Python.
PyGetSetDef kGetters[] = {
    {"shape", get_shape, nullptr, "", nullptr},
    {"ndim", get_ndim, nullptr, "", nullptr},
    {"dtype", get_dtype, nullptr, "", nullptr},
    {"alive", get_alive, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* create_array_type() {
    // The shared operator slots come first and the class's own slots are appended after them.
    std::vector<PyType_Slot> slots = array_operator_slots();
    std::vector<PyType_Slot> own = {
                           {Py_tp_new, reinterpret_cast<void*>(array_new)},
                           {Py_tp_repr, reinterpret_cast<void*>(array_repr)},
                           {Py_mp_length, reinterpret_cast<void*>(array_len)},
                           {Py_mp_subscript, reinterpret_cast<void*>(array_subscript)},
                           {Py_tp_iter, reinterpret_cast<void*>(array_iter)},
                           {Py_sq_contains, reinterpret_cast<void*>(array_contains)},
                           {Py_mp_ass_subscript, reinterpret_cast<void*>(array_ass_subscript)},
                           {Py_bf_getbuffer, reinterpret_cast<void*>(array_getbuffer)},
                           {Py_bf_releasebuffer, reinterpret_cast<void*>(array_releasebuffer)},
                       };
    slots.insert(slots.end(), own.begin(), own.end());
    return create_type("Array", class_doc(kNewSig), sizeof(Instance<PyArray>),
                       dealloc_instance<PyArray>, kMethods, kGetters, std::move(slots));
}

// type_object() and array_type_cell() both go through this one cell, so they refer to the same
// Array type.
TypeCell array_cell{"Array", create_array_type};

}  // namespace

PyTypeObject* PyArray::type_object() { return array_cell.get(); }
TypeCell& array_type_cell() { return array_cell; }

}  // namespace qm::py
