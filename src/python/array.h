// PyArray: the native payload of the Python class `Array`, and the entry points
// of the class that live in the other src/python/array_*.cpp files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "array/ndarray.h"
#include "python/binding/binding.h"

namespace qm::py {

enum class DType { Float64, Float32, Int64 };

// None gives Float64; otherwise the exact, case-sensitive names below.
DType parse_dtype(const std::optional<std::string>& name);

using ArrayData = std::variant<NdArray<double>, NdArray<float>, NdArray<int64_t>>;

// The element type of NdArray<T>.
template <class T>
constexpr DType dtype_of() {
    if constexpr (std::is_same_v<T, double>) return DType::Float64;
    else if constexpr (std::is_same_v<T, float>) return DType::Float32;
    else {
        static_assert(std::is_same_v<T, int64_t>, "no such element type");
        return DType::Int64;
    }
}

inline constexpr const char* kConsumedMessage = "Array consumed by tree, use tree.data to access the data";

template <class T>
constexpr const char* dtype_name() {
    if constexpr (std::is_same_v<T, double>) return "float64";
    else if constexpr (std::is_same_v<T, float>) return "float32";
    else return "int64";
}

struct PyArray {
    static constexpr const char* class_name = "Array";

    ArrayData data;
    bool alive = true;
    // Live buffer exports of this array. While there are any, taking the data
    // copies it, so exported memory stays valid, and slicing copies instead of
    // sharing the block that consumers may write through.
    int exports = 0;
    // The data taken out while exports were live, kept until the last is released.
    std::unique_ptr<ArrayData> exported_data;

    explicit PyArray(ArrayData d) : data(std::move(d)) {}
    template <class T>
    explicit PyArray(NdArray<T> a) : data(std::move(a)) {}

    static PyTypeObject* type_object();
    // A new Array object holding `value`.
    static PyObject* into_pyobject(PyArray&& value);
    template <class T>
    static PyObject* wrap(NdArray<T>&& a) {
        return into_pyobject(PyArray(std::move(a)));
    }

    DType dtype() const {
        return std::visit([](const auto& a) { return dtype_of<typename std::decay_t<decltype(a)>::value_type>(); },
                          data);
    }
    const char* dtype_str() const {
        return std::visit([](const auto& a) { return dtype_name<typename std::decay_t<decltype(a)>::value_type>(); },
                          data);
    }
    const Dims& dims() const {
        return std::visit([](const auto& a) -> const Dims& { return a.dims(); }, data);
    }
    const Dims& strides_val() const {
        return std::visit([](const auto& a) -> const Dims& { return a.strides; }, data);
    }
    void check_alive() const {
        if (!alive) runtime_error(kConsumedMessage);
    }
    template <class F>
    decltype(auto) visit(F&& f) const {
        return std::visit(std::forward<F>(f), data);
    }

    // Whether consumers of a buffer export may be writing the block of `arr`
    // (this array's data; an Owned array is exported writable): readers that
    // keep the elements (views, indexes) copy them then instead of sharing it.
    template <class T>
    bool block_exported(const NdArray<T>& arr) const {
        return exports > 0 && arr.storage.is_owned();
    }

    // Moves the float64 (float32) data out and leaves the array consumed.
    NdArray<double> take_float();
    NdArray<float> take_float32();
    // The float64 (float32) elements for reading, kept by the caller (NumPy
    // memory and owned blocks shared, unless exported); the receiver is unchanged.
    NdArray<double> as_view_float() const;
    NdArray<float> as_view_float32() const;
    // An Owned row-major copy with the same dtype and `alive`.
    PyArray clone() const;
};

// One element as a Python number: an int for int64, a float otherwise (float32 widened exactly).
template <class T>
PyObject* element_object(T x) {
    if constexpr (std::is_same_v<T, int64_t>) return from_i64(x);
    else return from_f64(double(x));
}

// A shared borrow of `o` when it is an Array not being written; nothing otherwise.
inline std::optional<Shared<PyArray>> try_borrow_array(PyObject* o) {
    std::optional<Shared<PyArray>> b;
    if (!is_instance<PyArray>(o)) return b;
    try {
        b.emplace(o);
    } catch (const Error&) {
        b.reset();
    }
    return b;
}

// A shared borrow of an Array receiver that also applies the consumed rule.
class LiveArray : public Shared<PyArray> {
public:
    explicit LiveArray(PyObject* self) : Shared<PyArray>(self) { (*this)->check_alive(); }
};

// The Array type's cell, for start-up.
TypeCell& array_type_cell();

// Entry points defined in array_interop.cpp.
PyObject* array_tolist(PyObject* self, PyObject*);
PyObject* array_to_numpy(PyObject* self, PyObject*);
inline constexpr auto kArrayArrayProtocolSig = signature("Array.__array__", opt("dtype", "None"));
PyObject* array_array_protocol(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
Py_ssize_t array_len(PyObject* self);
PyObject* array_iter(PyObject* self);
int array_contains(PyObject* self, PyObject* value);
int array_getbuffer(PyObject* self, Py_buffer* view, int flags);
void array_releasebuffer(PyObject* self, Py_buffer* view);
// The native conversion behind to_numpy(), __array__ and ndutils.to_numpy.
PyObject* array_to_numpy_object(const PyArray& a);

// Indexing and item assignment (array_index.cpp).
PyObject* array_subscript(PyObject* self, PyObject* key);
int array_ass_subscript(PyObject* self, PyObject* key, PyObject* value);
inline constexpr auto kArrayGetSig = signature("Array.get", "indices");
PyObject* array_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
inline constexpr auto kArrayTakeSig = signature("Array.take", "indices");
PyObject* array_take(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The number and comparison slots (array_ops.cpp).
std::vector<PyType_Slot> array_operator_slots();

// The iterator classes (array_interop.cpp): their own copy of an array's
// elements (float32 widened) and the next position.
inline constexpr char kFloatIterName[] = "PyArrayIter";
inline constexpr char kIntIterName[] = "PyIntArrayIter";

template <class E, const char* Name>
struct ElementIter {
    static constexpr const char* class_name = Name;
    Vec<E> items;
    std::size_t pos = 0;
    static PyTypeObject* type_object() { return type_cell().get(); }
    static TypeCell& type_cell();
};
using PyArrayIter = ElementIter<double, kFloatIterName>;
using PyIntArrayIter = ElementIter<int64_t, kIntIterName>;

}  // namespace qm::py
