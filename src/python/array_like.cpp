/*
 * Turns an arbitrary Python value into a typed NdArray in two steps. ArrayLike::extract first
 * sorts the value into one kind: Array, ndarray, object with to_numpy, buffer, nested list, flat
 * list, int or float. For most kinds it keeps a reference; for lists and scalars it keeps the
 * numbers already read. One into_* conversion then consumes the ArrayLike and yields float64,
 * float32, int64 or the float type that fits. Contiguous aligned buffers and float64 ndarrays may
 * be kept without a copy; other inputs are copied in row-major order with per-element conversion.
 * ndim and is_f32 inspect the kind without converting.
 */
#include "python/array_like.h"

#include <cstring>

#include "array/element.h"
#include "ops/scalar.h"
#include "python/array.h"
#include "python/binding/numpy_glue.h"

namespace qm::py {

// Returns (rows, cols), taking cols from the first row, which every other row must match: rows of
// lengths 3, 3, 3 give {3, 3}. An empty outer list is refused, but rows that are all empty pass as
// {n, 0}.
std::pair<uint64_t, uint64_t> validate_vec2d(const std::vector<Vec<double>>& rows) {
    if (rows.empty()) value_error("Cannot create array from empty nested list");
    uint64_t cols = rows[0].size();
    for (const auto& r : rows)
        if (r.size() != cols) value_error("Nested lists must have consistent dimensions");
    return {rows.size(), cols};
}

namespace {

// ------------------------------------------------------------- recognition

// `convert(o)` for a sequence (never a str); nothing when it or any item fails
// with an ordinary error.
template <class F>
auto try_sequence(PyObject* o, F&& convert) -> std::optional<decltype(convert(o))> {
    // A str is a Python sequence, yet it is never taken as numbers, so it is refused before any
    // conversion is tried.
    if (PyUnicode_Check(o) || !PySequence_Check(o)) return std::nullopt;
    try {
        return convert(o);
    } catch (const PythonError&) {
        // Only errors that clear_ordinary_error accepts become "nothing"; any other Python error
        // propagates. Library Errors, such as ragged rows, are dropped so the caller can try the
        // next kind.
        if (!clear_ordinary_error()) throw;
    } catch (const Error&) {
    }
    return std::nullopt;
}

// Whether `o` is a list or tuple whose first item is not a sequence (a str
// counts as none): such a value is no nested list.
bool starts_flat(PyObject* o) {
    // For example [1.0, 2.0] is flat because its first item is a float, while [[1, 2]] and [] are
    // not, so an empty list still goes through the nested attempt.
    if (!PyList_CheckExact(o) && !PyTuple_CheckExact(o)) return false;
    if (PySequence_Fast_GET_SIZE(o) == 0) return false;
    PyObject* first = PySequence_Fast_GET_ITEM(o, 0);
    return PyUnicode_Check(first) || !PySequence_Check(first);
}

// Calls value.to_numpy(numpy.float64); an ndarray result, or nothing.
Ref call_to_numpy(PyObject* value) {
    // The built-in scalar and sequence types have no such method; skip the lookup.
    if (PyFloat_CheckExact(value) || PyLong_CheckExact(value) || PyList_CheckExact(value) ||
        PyTuple_CheckExact(value) || PyUnicode_CheckExact(value) || PyBool_Check(value) || value == Py_None)
        return {};
    // A failed lookup yields null with a Python error set, which is examined just below.
    Ref method = Ref::steal(PyObject_GetAttrString(value, "to_numpy"));
    if (!method) {
        // Any ordinary lookup error counts as "no such attribute".
        if (!clear_ordinary_error()) throw PythonError();
        return {};
    }
    // NumPy is imported only once a to_numpy method exists; errors raised by the call itself
    // propagate through Ref::checked.
    Ref numpy = Ref::checked(PyImport_ImportModule("numpy"));
    Ref f64 = Ref::checked(PyObject_GetAttrString(numpy.get(), "float64"));
    Ref result = Ref::checked(PyObject_CallOneArg(method.get(), f64.get()));
    // A result that is not an ndarray is dropped, and extract goes on to the later kinds for the
    // original value.
    if (np::is_ndarray(result.get())) return result;
    return {};
}

// ------------------------------------------------------------ buffers

// Whether a buffer's format names the native element type T.
template <class T>
bool format_matches(const Py_buffer& view) {
    // Under the buffer protocol a missing format means unsigned bytes, which matches none of the
    // element types.
    const char* f = view.format ? view.format : "B";
    // One native or little-endian prefix is skipped; any other prefix stays in place and makes the
    // format longer than one character, so it is refused.
    if (*f == '@' || *f == '=' || *f == '<') ++f;
    // Only single-character formats whose item size equals sizeof(T) can match; for int64 both 'q'
    // and 'l' are accepted at eight bytes.
    if (view.itemsize != Py_ssize_t(sizeof(T)) || f[0] == '\0' || f[1] != '\0') return false;
    if constexpr (std::is_same_v<T, double>) return f[0] == 'd';
    else if constexpr (std::is_same_v<T, float>) return f[0] == 'f';
    else return f[0] == 'q' || f[0] == 'l';
}

// A buffer export with its dims; released when dropped unless handed over.
struct Export {
    // Owns a heap-allocated Py_buffer. Moving it leaves the source null, so exactly one owner
    // releases the export.
    Py_buffer* view = nullptr;
    Dims dims;
    Export() = default;
    Export(Export&& o) noexcept : view(std::exchange(o.view, nullptr)), dims(std::move(o.dims)) {}
    Export(const Export&) = delete;
    Export& operator=(const Export&) = delete;
    ~Export() {
        if (view) {
            PyBuffer_Release(view);
            delete view;
        }
    }
};

// Requests the buffer of `o` typed as T; nothing when refused (wrong format,
// or a shape that disagrees with its length).
template <class T>
std::optional<Export> request_buffer(PyObject* o) {
    Export ex;
    ex.view = new Py_buffer;
    // PyBUF_FULL_RO asks for format, shape and strides and accepts read-only memory. On failure
    // there is nothing to release, so only the allocation is freed.
    if (PyObject_GetBuffer(o, ex.view, PyBUF_FULL_RO) < 0) {
        delete ex.view;
        ex.view = nullptr;
        if (!clear_ordinary_error()) throw PythonError();
        return std::nullopt;
    }
    // Returning here drops ex, whose destructor releases the buffer.
    if (!format_matches<T>(*ex.view)) return std::nullopt;
    for (int i = 0; i < ex.view->ndim; ++i) {
        if (ex.view->shape[i] < 0) return std::nullopt;
        ex.dims.push_back(uint64_t(ex.view->shape[i]));
    }
    // The shape must account for the length exactly (a zero-dimensional buffer holds one element).
    auto n = checked_size(ex.dims, sizeof(T));
    // The shape must explain the byte length exactly: shape (2, 3) of doubles needs len 48. A size
    // that checked_size cannot compute is refused as well.
    if (!n || *n * sizeof(T) != uint64_t(ex.view->len)) return std::nullopt;
    return ex;
}

// The elements of `v` converted to U (moved when they already are U).
template <class U, class V>
Vec<U> converted(V&& v) {
    // When the source already holds U, the vector is moved rather than converted element by
    // element.
    if constexpr (std::is_same_v<std::decay_t<V>, Vec<U>>) {
        return std::move(v);
    } else {
        Vec<U> out = uninit_vec<U>(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) out[i] = convert_element<U>(v[i]);
        return out;
    }
}

// A one-dimensional array of the elements of `v` converted to U.
template <class U, class V>
NdArray<U> vector_array(V&& v) {
    Shape shape = Shape::d1(v.size());
    return NdArray<U>::from_vec(std::move(shape), converted<U>(std::forward<V>(v)));
}

// The elements of a typed buffer in row-major order, converted to U.
template <class T, class U>
Vec<U> copy_buffer(const Export& ex) {
    // The element count is len / sizeof(T), which request_buffer has already checked against the
    // shape.
    Vec<T> raw = uninit_vec<T>(uint64_t(ex.view->len) / sizeof(T));
    // PyBuffer_ToContiguous follows the strides and writes the elements in C order.
    check(PyBuffer_ToContiguous(raw.data(), ex.view, ex.view->len, 'C'));
    return converted<U>(std::move(raw));
}

// A typed buffer as an array: kept (no copy) when C-contiguous and aligned,
// otherwise copied in row-major order.
template <class T>
NdArray<T> from_buffer(Export&& ex) {
    Py_buffer* v = ex.view;
    // Reading T through a misaligned pointer is undefined behaviour, so misaligned memory is
    // copied even when it is contiguous.
    bool aligned = reinterpret_cast<uintptr_t>(v->buf) % alignof(T) == 0;
    if ((v->ndim == 0 || PyBuffer_IsContiguous(v, 'C')) && aligned) {
        uint64_t len = uint64_t(v->len) / sizeof(T);
        const T* ptr = static_cast<const T*>(v->buf);
        Shape shape(std::move(ex.dims));
        // The view passes to buffer_handle, and ex no longer points at it, so Export's destructor
        // releases nothing.
        ex.view = nullptr;
        return NdArray<T>::from_buffer_memory(buffer_handle(v), ptr, len, std::move(shape));
    }
    Vec<T> data = copy_buffer<T, T>(ex);
    return NdArray<T>::from_vec(Shape(ex.dims), std::move(data));
}

// A buffer read through the float64 typed request, converted to U with the buffer's shape.
template <class U>
std::optional<NdArray<U>> buffer_via_f64(PyObject* o) {
    // This lets float32 or int64 targets read a 'd' buffer: the values are copied as doubles and
    // then narrowed with convert_element.
    auto ex = request_buffer<double>(o);
    if (!ex) return std::nullopt;
    Vec<U> data = copy_buffer<double, U>(*ex);
    return NdArray<U>::from_vec(Shape(ex->dims), std::move(data));
}

// The object read as a sequence of numbers, as a one-dimensional array of U.
template <class U, class F>
std::optional<NdArray<U>> buffer_as_sequence(PyObject* o, F&& to_list) {
    // This fallback loses the buffer's shape, and the result is always one-dimensional.
    auto list = try_sequence(o, to_list);
    if (!list) return std::nullopt;
    return vector_array<U>(std::move(*list));
}

// --------------------------------------------------- Array and NumPy inputs

// The elements of an Array argument as U, in logical row-major order.
template <class U>
NdArray<U> array_as(const PyArray& a) {
    return a.visit([&](const auto& arr) -> NdArray<U> {
        using T = typename std::decay_t<decltype(arr)>::value_type;
        // An integer Array is refused whenever U is a float type; a float Array converts to int64
        // through astype.
        if constexpr (std::is_same_v<T, int64_t> && !std::is_same_v<U, int64_t>)
            type_error("expected float array; got integer array");
        else
            return astype<U>(arr);
    });
}

template <class U>
NdArray<U> numpy_copy(const np::ArrayInfo& info) {
    // np::read returns the elements in logical row-major order whatever the source strides are.
    return NdArray<U>::from_vec(Shape(info.dims), np::read<U>(info));
}

void require_contiguous(const np::ArrayInfo& info) {
    // Either C or Fortran order is accepted; arrays with gaps between elements are refused.
    if (!info.c_contiguous && !info.f_contiguous) type_error("The given array is not contiguous");
}

// A float64 ndarray: shared when C-contiguous and aligned, else copied in logical order.
NdArray<double> numpy_f64(np::ArrayInfo&& info) {
    // Only a C-contiguous, aligned float64 array is shared; every other float64 array is copied.
    if (info.c_contiguous && info.aligned) return np::share<double>(std::move(info));
    return numpy_copy<double>(info);
}

template <class U>
NdArray<U> scalar_array(double x) {
    // Shape() has no axes, so the scalar becomes a zero-dimensional array of one element.
    return NdArray<U>::from_vec(Shape(), Vec<U>{convert_element<U>(x)});
}

template <class U>
NdArray<U> nested_array(const std::vector<Vec<double>>& rows) {
    auto [r, c] = validate_vec2d(rows);
    // r * c is checked before allocating, and the rows are then written one after another.
    auto n = checked_size({r, c}, sizeof(U));
    if (!n) value_error("array is too big");
    Vec<U> out = uninit_vec<U>(*n);
    U* dst = out.data();
    for (const auto& row : rows)
        for (double x : row) *dst++ = convert_element<U>(x);
    return NdArray<U>::from_vec(Shape::d2(r, c), std::move(out));
}

template <class U>
NdArray<U> query_matrix(NdArray<U>&& a, uint64_t dim) {
    // With dim 3, shape (3,) becomes (1, 3), shape (5, 3) passes unchanged, and shapes (5, 4) or
    // (2, 2, 3) are refused.
    if (a.ndim() == 1) {
        uint64_t n = a.dims()[0];
        if (n != dim) value_error(format("Query dimension {} doesn't match expected dimension {}", n, dim));
        return NdArray<U>::from_vec(Shape::d2(1, dim), std::move(a).into_contiguous_vec());
    }
    if (a.ndim() == 2) {
        uint64_t cols = a.dims()[1];
        if (cols != dim) value_error(format("Query dimension {} doesn't match expected dimension {}", cols, dim));
        return std::move(a);
    }
    value_error("queries must be 1D or 2D array");
}

}  // namespace

// ------------------------------------------------------------------ extract

ArrayLike ArrayLike::extract(PyObject* value) {
    // The order of these checks decides the kind. An Array or ndarray may also export a buffer,
    // and an object with to_numpy may also be a sequence, so those kinds are tested first.
    if (is_instance<PyArray>(value)) {
        ArrayLike a(Kind::Array);
        a.obj_ = Ref::borrow(value);
        return a;
    }
    if (np::is_ndarray(value)) {
        ArrayLike a(Kind::NumPy);
        a.obj_ = Ref::borrow(value);
        return a;
    }
    if (Ref arr = call_to_numpy(value)) {
        ArrayLike a(Kind::NumPy);
        a.obj_ = std::move(arr);
        return a;
    }
    if (PyObject_CheckBuffer(value)) {
        ArrayLike a(Kind::Buffer);
        a.obj_ = Ref::borrow(value);
        return a;
    }
    // A list or tuple whose first item is no sequence can only be a flat list:
    // skip the nested reading, which would fail on that first item.
    if (!starts_flat(value)) {
        if (auto rows = try_sequence(value, to_f64_rows)) {
            ArrayLike a(Kind::NestedList);
            a.rows_ = std::move(*rows);
            return a;
        }
    }
    if (auto list = try_sequence(value, to_f64_list)) {
        ArrayLike a(Kind::List);
        a.list_ = std::move(*list);
        return a;
    }
    // Bools pass PyLong_Check and become Kind::Int. PyIndex_Check admits any object with
    // __index__.
    if (PyLong_Check(value) || PyIndex_Check(value)) {
        long long v = 0;
        Ref idx = Ref::steal(PyNumber_Index(value));
        if (idx) v = PyLong_AsLongLong(idx.get());
        if (idx && !(v == -1 && PyErr_Occurred())) {
            ArrayLike a(Kind::Int);
            a.i_ = v;
            return a;
        }
        // When the integer read fails, for example out of long long range, a cleared ordinary
        // error lets the value be tried as a float below.
        if (!clear_ordinary_error()) throw PythonError();
    }
    // PyFloat_AsDouble also accepts objects that define __float__.
    double f = PyFloat_AsDouble(value);
    if (!(f == -1.0 && PyErr_Occurred())) {
        ArrayLike a(Kind::Float);
        a.f_ = f;
        return a;
    }
    if (!clear_ordinary_error()) throw PythonError();
    value_error("Expected Array, NumPy array, list, or scalar");
}

// -------------------------------------------------------------- conversions

NdArray<double> ArrayLike::into_ndarray() && {
    // Float64 ndarrays may be shared and float32 ones are widened into a copy. For a buffer, an
    // exact 'd' request is tried before reading it as a sequence.
    switch (kind_) {
        case Kind::Array: return with_array_arg(object(), [](const PyArray& a) { return array_as<double>(a); });
        case Kind::NumPy: {
            auto info = np::inspect(object());
            if (info.elem == np::Elem::F64) return numpy_f64(std::move(info));
            if (info.elem == np::Elem::F32) return numpy_copy<double>(info);
            type_error("expected float32 or float64 numpy array");
        }
        case Kind::Buffer: {
            if (auto ex = request_buffer<double>(object())) return from_buffer<double>(std::move(*ex));
            if (auto seq = buffer_as_sequence<double>(object(), to_f64_list)) return std::move(*seq);
            type_error("buffer contents are not compatible with f64");
        }
        // Scalars become zero-dimensional arrays here, whereas into_i64_ndarray makes them
        // one-element vectors.
        case Kind::Float: return scalar_array<double>(f_);
        case Kind::Int: return scalar_array<double>(double(i_));
        case Kind::List: return vector_array<double>(std::move(list_));
        case Kind::NestedList: return nested_array<double>(rows_);
    }
    // Reached only if kind_ holds a value that none of the cases above covers.
    fault("unreachable array-like kind");
}

NdArray<float> ArrayLike::into_f32_ndarray() && {
    switch (kind_) {
        case Kind::Array: return with_array_arg(object(), [](const PyArray& a) { return array_as<float>(a); });
        case Kind::NumPy: {
            auto info = np::inspect(object());
            // A float32 or float64 ndarray must be C or Fortran contiguous, and it is always
            // copied into float32.
            if (info.elem != np::Elem::F64 && info.elem != np::Elem::F32)
                type_error("expected float32 or float64 numpy array");
            require_contiguous(info);
            return numpy_copy<float>(info);
        }
        case Kind::Buffer: {
            // The conversion tries an exact float32 buffer, then a float64 buffer narrowed to
            // float32, then the sequence protocol.
            if (auto ex = request_buffer<float>(object())) return from_buffer<float>(std::move(*ex));
            if (auto a = buffer_via_f64<float>(object())) return std::move(*a);
            if (auto seq = buffer_as_sequence<float>(object(), to_f64_list)) return std::move(*seq);
            type_error("buffer not compatible with f32 or f64");
        }
        case Kind::Float: return scalar_array<float>(f_);
        case Kind::Int: return scalar_array<float>(double(i_));
        case Kind::List: return vector_array<float>(std::move(list_));
        case Kind::NestedList: return nested_array<float>(rows_);
    }
    fault("unreachable array-like kind");
}

NdArray<int64_t> ArrayLike::into_i64_ndarray() && {
    switch (kind_) {
        case Kind::Array: return with_array_arg(object(), [](const PyArray& a) { return array_as<int64_t>(a); });
        case Kind::NumPy: {
            auto info = np::inspect(object());
            if (info.elem != np::Elem::I64 && info.elem != np::Elem::F64)
                type_error("expected int64 or float64 numpy array");
            require_contiguous(info);
            return numpy_copy<int64_t>(info);
        }
        case Kind::Buffer: {
            if (auto ex = request_buffer<int64_t>(object())) return from_buffer<int64_t>(std::move(*ex));
            if (auto a = buffer_via_f64<int64_t>(object())) return std::move(*a);
            // Items are read exactly as integers first; only when that fails are they read as
            // floats and converted.
            if (auto seq = buffer_as_sequence<int64_t>(object(), to_i64_list)) return std::move(*seq);
            if (auto seq = buffer_as_sequence<int64_t>(object(), to_f64_list)) return std::move(*seq);
            type_error("buffer contents are not compatible with i64 or f64");
        }
        // Int and Float become one-element vectors of shape (1,), not zero-dimensional arrays.
        case Kind::Int: return NdArray<int64_t>::from_vec(Shape::d1(1), Vec<int64_t>{i_});
        case Kind::Float: return NdArray<int64_t>::from_vec(Shape::d1(1), Vec<int64_t>{convert_element<int64_t>(f_)});
        case Kind::List: return vector_array<int64_t>(std::move(list_));
        case Kind::NestedList: return nested_array<int64_t>(rows_);
    }
    fault("unreachable array-like kind");
}

// Float32 is kept only for a float32 Array or ndarray. Integer Arrays are refused, and every other
// kind, including a float32 buffer, yields float64.
FloatNdArray ArrayLike::into_float_ndarray() && {
    if (kind_ == Kind::Array) {
        return with_array_arg(object(), [](const PyArray& a) -> FloatNdArray {
            if (a.dtype() == DType::Float32) return array_as<float>(a);
            return array_as<double>(a);
        });
    }
    if (kind_ == Kind::NumPy) {
        auto info = np::inspect(object());
        if (info.elem == np::Elem::F32) {
            require_contiguous(info);
            return numpy_copy<float>(info);
        }
        if (info.elem == np::Elem::F64) return numpy_f64(std::move(info));
        type_error("expected float32 or float64 numpy array");
    }
    return std::move(*this).into_ndarray();
}

NdArray<double> ArrayLike::into_spatial_query_ndarray(uint64_t dim) && {
    // The value is converted to float64 first, and query_matrix then checks its shape against dim.
    return query_matrix(std::move(*this).into_ndarray(), dim);
}

NdArray<float> ArrayLike::into_f32_spatial_query_ndarray(uint64_t dim) && {
    return query_matrix(std::move(*this).into_f32_ndarray(), dim);
}

// ------------------------------------------------------------------ queries

std::size_t ArrayLike::ndim() const {
    switch (kind_) {
        case Kind::Array: return with_array_arg(object(), [](const PyArray& a) { return a.dims().size(); });
        case Kind::NumPy: return np::inspect(object()).dims.size();
        case Kind::Buffer: {
            Py_buffer view;
            // The buffer is requested again only to read ndim. An ordinary refusal reports 0
            // instead of raising.
            if (PyObject_GetBuffer(object(), &view, PyBUF_FULL_RO) < 0) {
                if (!clear_ordinary_error()) throw PythonError();
                return 0;
            }
            std::size_t nd = std::size_t(view.ndim);
            PyBuffer_Release(&view);
            return nd;
        }
        case Kind::Float:
        case Kind::Int: return 0;
        case Kind::List: return 1;
        // These counts follow from extract: a nested list is always read as rows of floats, and a
        // flat list as one row.
        case Kind::NestedList: return 2;
    }
    return 0;
}

bool ArrayLike::is_f32() const {
    // Only the Array and NumPy kinds can report float32; buffers, lists and scalars always answer
    // false.
    if (kind_ == Kind::Array) return with_array_arg(object(), [](const PyArray& a) { return a.dtype() == DType::Float32; });
    if (kind_ == Kind::NumPy) return np::element_type(object()) == np::Elem::F32;
    return false;
}

}  // namespace qm::py
