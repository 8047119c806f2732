/*
 * Loads NumPy's C API table from the `_ARRAY_API` capsule of numpy's multiarray module, checks its
 * ABI and feature versions, and sets a flag so later calls skip the load. `ensure_api` imports
 * numpy, while `api_if_imported` loads the table only when numpy is already in `sys.modules`, so
 * recognising an array never triggers the import. The inspection functions read array metadata.
 * `read` copies elements in logical order through `gather`, and `share` wraps NumPy memory without
 * a copy. `from_vec` hands a native vector to NumPy with a capsule as its base, and
 * `copy_to_ndarray` fills NumPy-owned memory. The templates are explicitly instantiated for
 * double, float and int64_t.
 */
#include "python/binding/numpy_glue.h"

// With this defined before the include, numpy's header declares the API table under this name;
// `load_api` assigns it and every `PyArray_` macro below reads through it.
#define PY_ARRAY_UNIQUE_SYMBOL QM_ARRAY_API
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

#include <cstdlib>
#include <cstring>

#include "array/element.h"
#include "array/strided_walk.h"
#include "common/error.h"
#include "python/binding/binding.h"

namespace qm::py::np {

namespace {

// Set only on the last line of `load_api`, after every check passed; a failed load leaves it
// false, so the next call tries again.
bool api_loaded = false;

// The major version of numpy.__version__ decides where its core package lives.
const char* multiarray_module(PyObject* numpy) {
    Ref version = Ref::checked(PyObject_GetAttrString(numpy, "__version__"));
    std::string v = to_str(version.get());
    // atoi reads the leading digits: "2.1.0" gives 2 and "1.26.4" gives 1.
    int major = std::atoi(v.c_str());
    return major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
}

void load_api() {
    // Each `Ref::checked` throws PythonError with the import or attribute error still set.
    Ref numpy = Ref::checked(PyImport_ImportModule("numpy"));
    Ref multiarray = Ref::checked(PyImport_ImportModule(multiarray_module(numpy.get())));
    Ref capsule = Ref::checked(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
    if (!PyCapsule_CheckExact(capsule.get())) raise(ErrorKind::ImportError, "numpy's _ARRAY_API is not a capsule");
    // A null name asks for an unnamed capsule; on a mismatch or failure this returns null with an
    // exception set.
    void** table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
    if (!table) throw PythonError();
    PyArray_API = table;
    // A runtime ABI newer than the one this build was compiled against is refused.
    if (NPY_VERSION < PyArray_GetNDArrayCVersion())
        raise(ErrorKind::ImportError, "the installed NumPy has an incompatible C ABI");
    // Recorded for NumPy's own headers, which consult the runtime feature version.
    PyArray_RUNTIME_VERSION = int(PyArray_GetNDArrayCFeatureVersion());
    if (NPY_FEATURE_VERSION > PyArray_RUNTIME_VERSION)
        raise(ErrorKind::ImportError, "the installed NumPy is too old for this build of quillmarsh");
    api_loaded = true;
}

// A plain cast with no type check: callers must already know `o` is an ndarray.
PyArrayObject* as_array(PyObject* o) { return reinterpret_cast<PyArrayObject*>(o); }

template <class T>
constexpr int typenum() {
    // Any T other than double or float maps to int64; only the three instantiated types reach
    // here.
    if constexpr (std::is_same_v<T, double>) return NPY_FLOAT64;
    else if constexpr (std::is_same_v<T, float>) return NPY_FLOAT32;
    else return NPY_INT64;
}

// Copies (converting) the `n` elements of type S at `data` in logical order.
// Byte strides may be negative: they walk as unsigned offsets that wrap.
template <class S, class T>
void gather(const char* data, const Dims& dims, const npy_intp* strides, uint64_t n, T* out) {
    // npy_intp strides become unsigned, so -8 is stored as 2^64-8; the cast below turns that
    // offset back into -8.
    Dims byte_strides(strides, strides + dims.size());
    for_each_offset(dims, byte_strides, n, [&](uint64_t rel) {
        S x;
        // memcpy rather than a typed load, because the array may be unaligned.
        std::memcpy(&x, data + static_cast<std::ptrdiff_t>(rel), sizeof(S));
        *out++ = convert_element<T>(x);
        return true;
    });
}

// Keeps a native vector alive as the base of an ndarray.
template <class T>
void free_vec(PyObject* capsule) {
    // Uses the same capsule name as `from_vec`; runs when the ndarray drops its base, freeing the
    // vector that backs its memory.
    delete static_cast<Vec<T>*>(PyCapsule_GetPointer(capsule, "quillmarsh.vec"));
}

}  // namespace

void ensure_api() {
    if (!api_loaded) load_api();
}

namespace {

// Loads the API table once numpy has been imported by someone; false while it
// has not (then no object can be a NumPy array or scalar). A program blocks
// the import with a None entry in sys.modules, and anything else that is not a
// module, or whose import machinery finds no NumPy behind it, is no NumPy
// either; a NumPy whose C API fails to load otherwise is an error.
bool api_if_imported() {
    if (api_loaded) return true;
    Ref name = Ref::checked(PyUnicode_FromString("numpy"));
    // A new reference, or null; null with no error set means numpy was never imported.
    Ref mod = Ref::steal(PyImport_GetModule(name.get()));
    if (!mod) {
        if (PyErr_Occurred()) throw PythonError();
        return false;
    }
    if (!PyModule_Check(mod.get())) return false;
    try {
        load_api();
    } catch (const PythonError&) {
        // A missing core submodule counts as no NumPy; version mismatches raise ImportError, which
        // is not ModuleNotFoundError, so they propagate.
        if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) throw;
        PyErr_Clear();
        return false;
    }
    return true;
}

}  // namespace

bool is_ndarray(PyObject* o) { return api_if_imported() && PyArray_Check(o); }

bool is_exact_ndarray(PyObject* o) { return api_if_imported() && PyArray_CheckExact(o); }

Elem element_type(PyObject* o) {
    ensure_api();
    PyArrayObject* arr = as_array(o);
    // A byte-swapped array is reported as Other whatever its dtype.
    if (!PyArray_ISNOTSWAPPED(arr)) return Elem::Other;
    const int t = PyArray_TYPE(arr);
    if (t == NPY_DOUBLE) return Elem::F64;
    if (t == NPY_FLOAT) return Elem::F32;
    // A long-typed array counts only when its items are 8 bytes.
    if ((t == NPY_LONG || t == NPY_LONGLONG) && PyArray_ITEMSIZE(arr) == 8) return Elem::I64;
    return Elem::Other;
}

ArrayInfo inspect(PyObject* o) {
    PyArrayObject* arr = as_array(o);
    const Elem elem = element_type(o);
    const int nd = PyArray_NDIM(arr);
    return ArrayInfo{o,
                     elem,
                     bool(PyArray_IS_C_CONTIGUOUS(arr)),
                     bool(PyArray_IS_F_CONTIGUOUS(arr)),
                     bool(PyArray_ISALIGNED(arr)),
                     Dims(PyArray_DIMS(arr), PyArray_DIMS(arr) + nd)};
}

template <class T>
Vec<T> read(const ArrayInfo& info) {
    PyArrayObject* arr = as_array(info.obj);
    // An empty result means the byte size overflows.
    auto n = checked_size(info.dims, sizeof(T));
    if (!n) value_error("array is too big");
    Vec<T> out = uninit_vec<T>(*n);
    // Zero elements: the data pointer is never read.
    if (*n == 0) return out;
    const char* data = PyArray_BYTES(arr);
    const npy_intp* strides = PyArray_STRIDES(arr);
    switch (info.elem) {
        // The source type comes from the array and the destination from T, so an int64 array read
        // as double converts each element.
        case Elem::F64: gather<double>(data, info.dims, strides, *n, out.data()); break;
        case Elem::F32: gather<float>(data, info.dims, strides, *n, out.data()); break;
        case Elem::I64: gather<int64_t>(data, info.dims, strides, *n, out.data()); break;
        // Callers must filter out Other before calling `read`.
        case Elem::Other: fault("unsupported NumPy element type");
    }
    return out;
}

KeyInfo inspect_key(PyObject* o) {
    ensure_api();
    PyArrayObject* arr = as_array(o);
    const int t = PyArray_TYPE(arr);
    const int nd = PyArray_NDIM(arr);
    KeyInfo info{Py_IS_TYPE(o, &PyArray_Type) != 0,
                 t == NPY_BOOL,
                 t == NPY_OBJECT,
                 PyArray_IS_C_CONTIGUOUS(arr) || PyArray_IS_F_CONTIGUOUS(arr),
                 Dims(PyArray_DIMS(arr), PyArray_DIMS(arr) + nd),
                 reinterpret_cast<const uint8_t*>(PyArray_DATA(arr)),
                 nd > 0 ? int64_t(PyArray_STRIDES(arr)[0]) : 0};
    return info;
}

std::optional<bool> bool_scalar_value(PyObject* o) {
    // Returns nothing without importing NumPy when it is absent.
    if (!api_if_imported() || !PyArray_IsScalar(o, Bool)) return std::nullopt;
    return PyArrayScalar_VAL(o, Bool) != 0;
}

template <class T>
NdArray<T> share(ArrayInfo&& info) {
    PyArrayObject* arr = as_array(info.obj);
    const T* ptr = reinterpret_cast<const T*>(PyArray_DATA(arr));
    // The borrowed reference is held by the foreign handle, keeping the ndarray, and so `ptr`,
    // alive as long as the External array.
    return NdArray<T>::from_external(foreign_handle(Ref::borrow(info.obj)), ptr, Shape(std::move(info.dims)));
}

template <class T>
PyObject* from_vec(Vec<T>&& data, const Dims& dims) {
    ensure_api();
    std::vector<npy_intp> shape(dims.begin(), dims.end());
    // With no elements there is no buffer to share, so NumPy allocates a zeroed array of the
    // shape.
    if (data.empty()) return check(PyArray_ZEROS(int(shape.size()), shape.data(), typenum<T>(), 0));
    // The vector is moved to the heap so its buffer address stays fixed for the ndarray's
    // lifetime.
    auto* owned = new Vec<T>(std::move(data));
    PyObject* capsule = PyCapsule_New(owned, "quillmarsh.vec", free_vec<T>);
    if (!capsule) {
        // No capsule owns the vector yet, so it is freed here.
        delete owned;
        throw PythonError();
    }
    PyObject* arr = PyArray_SimpleNewFromData(int(shape.size()), shape.data(), typenum<T>(), owned->data());
    if (!arr) {
        // Dropping the capsule runs `free_vec`, freeing the vector.
        Py_DECREF(capsule);
        throw PythonError();
    }
    // PyArray_SetBaseObject steals the capsule reference even when it fails, so only the array is
    // released.
    if (PyArray_SetBaseObject(as_array(arr), capsule) < 0) {
        Py_DECREF(arr);
        throw PythonError();
    }
    return arr;
}

template <class T>
PyObject* copy_to_ndarray(const NdArray<T>& a) {
    ensure_api();
    std::vector<npy_intp> shape(a.dims().begin(), a.dims().end());
    PyObject* out = check(PyArray_SimpleNew(int(shape.size()), shape.data(), typenum<T>()));
    T* dst = static_cast<T*>(PyArray_DATA(as_array(out)));
    // A view is walked in logical order; a false walk result means an index fell outside the
    // buffer, and the half-filled array is released before the fault.
    if (a.is_view()) {
        if (!a.for_each([&](T x) { *dst++ = x; })) {
            Py_DECREF(out);
            fault("index out of bounds in to_contiguous");
        }
    } else if (a.size() > 0) {
        // Otherwise the elements are copied as one block; size 0 copies nothing.
        std::memcpy(dst, a.as_slice_unchecked().data(), a.size() * sizeof(T));
    }
    return out;
}

#define QM_INSTANTIATE(T)                                        \
    template Vec<T> read<T>(const ArrayInfo&);                   \
    template NdArray<T> share<T>(ArrayInfo&&);              \
    template PyObject* copy_to_ndarray<T>(const NdArray<T>&);    \
    template PyObject* from_vec<T>(Vec<T>&&, const Dims&);
// Only these three element types are instantiated; any other T fails at link time.
QM_INSTANTIATE(double)
QM_INSTANTIATE(float)
QM_INSTANTIATE(int64_t)
#undef QM_INSTANTIATE

}  // namespace qm::py::np
