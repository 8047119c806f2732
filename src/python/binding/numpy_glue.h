// The NumPy side of the binding layer, with NumPy's headers kept out of view:
// loading NumPy's C API table, recognising NumPy arrays, reading their elements
// in logical row-major order, and handing native vectors to NumPy without a copy.
#pragma once

#include <cstdint>
#include <optional>

#include "array/ndarray.h"
#include "python/binding/py.h"

namespace qm::py::np {

// Loads NumPy's C API table (importing numpy) once; throws on failure.
void ensure_api();

// True for an ndarray (or subclass). Does not import NumPy: when NumPy has not
// been imported, nothing can be an ndarray.
bool is_ndarray(PyObject* o);

enum class Elem { F64, F32, I64, Other };

// What the conversions need to know about an ndarray.
struct ArrayInfo {
    PyObject* obj;
    Elem elem;            // Other for any other dtype or a non-native byte order
    bool c_contiguous;
    bool f_contiguous;
    bool aligned;
    Dims dims;
};
ArrayInfo inspect(PyObject* arr);
// The element type alone (no dims read), as inspect() gives it.
Elem element_type(PyObject* arr);
// True for an ndarray that is exactly numpy.ndarray (not a subclass).
bool is_exact_ndarray(PyObject* o);

// The elements in logical row-major order, converted to T.
template <class T>
Vec<T> read(const ArrayInfo& info);

// What indexing needs to know about an ndarray used as a key. `data` and
// `stride0` are meaningful for bool arrays only (elements are one byte, nonzero
// meaning true): a contiguous one holds its size() bytes from `data` in memory
// order; a one-dimensional one holds element i at data + i * stride0.
struct KeyInfo {
    bool exact;       // exactly numpy.ndarray, not a subclass
    bool is_bool;     // element type bool
    bool is_object;   // element type object
    bool contiguous;  // C- or F-contiguous
    Dims dims;
    const uint8_t* data;
    int64_t stride0;  // byte stride of the first axis (0 without axes)
};
KeyInfo inspect_key(PyObject* arr);

// The value of a NumPy bool scalar, or nothing for any other object (also when
// NumPy has not been imported).
std::optional<bool> bool_scalar_value(PyObject* o);

// An External array over the memory of an aligned, C-contiguous, native-order
// ndarray of element type T, keeping the ndarray alive (its dims move into the
// array's shape).
template <class T>
NdArray<T> share(ArrayInfo&& info);

// A new ndarray (NumPy's own memory) holding the elements of `a` in logical
// row-major order, with a's dims.
template <class T>
PyObject* copy_to_ndarray(const NdArray<T>& a);

// A new ndarray of T with shape `dims` whose memory is `data` (no copy; a
// keep-alive object becomes its base).
template <class T>
PyObject* from_vec(Vec<T>&& data, const Dims& dims);

}  // namespace qm::py::np
