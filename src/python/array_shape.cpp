// Array shape and type methods: reshape, ravel, transpose/t, diagonal, astype
// and item. Each returns a new Owned row-major array (or a Python number) and
// reads a view in logical row-major order.
#include "array/views.h"
#include "linalg/basic.h"
#include "ops/scalar.h"
#include "python/array_methods.h"

namespace qm::py {

// The shape is converted before the liveness check. It must hold exactly as many elements as the
// array, so a 6-element array reshapes to [2, 3] or [6, 1], but [4, 2] raises ValueError.
PyObject* array_reshape(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args p(kArrayReshapeSig, args, nargs, kwnames);
        Shared<PyArray> a(self);
        Dims shape = arg(p, 0, to_u64_list);
        a->check_alive();
        return a->visit([&](const auto& x) {
            using T = typename std::decay_t<decltype(x)>::value_type;
            // checked_shape_size raises "array is too big" when the shape overflows. Only after
            // that is its element count compared with x.size().
            const uint64_t requested = checked_shape_size(shape, sizeof(T));
            if (requested != x.size())
                value_error(format("Cannot reshape array of size {} into shape {:?}", x.size(), shape));
            return PyArray::wrap(reshape(x, Shape(std::move(shape))));
        });
    });
}

PyObject* array_ravel(PyObject* self, PyObject*) {
    return trampoline([&] { return LiveArray(self)->visit([](const auto& x) { return PyArray::wrap(ravel(x)); }); });
}

PyObject* array_transpose(PyObject* self, PyObject*) {
    return trampoline([&] { return LiveArray(self)->visit([](const auto& x) { return PyArray::wrap(transpose(x)); }); });
}

PyObject* array_diagonal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args p(kArrayDiagonalSig, args, nargs, kwnames);
        Shared<PyArray> a(self);
        // An omitted k means 0, the main diagonal. Any other offset is passed to diagonal
        // unchanged.
        const int64_t k = opt_arg(p, 0, to_i64).value_or(0);
        a->check_alive();
        return a->visit([&](const auto& x) -> PyObject* {
            using T = typename std::decay_t<decltype(x)>::value_type;
            // Integer arrays are refused before the rank is checked, so a 1-D int64 array gets the
            // TypeError. The discarded branch also keeps diagonal from being instantiated for
            // int64_t.
            if constexpr (std::is_same_v<T, int64_t>) {
                type_error("diagonal not supported for integer arrays");
            } else {
                if (x.ndim() != 2) value_error("diagonal requires a 2D array");
                return PyArray::wrap(diagonal(x, k));
            }
        });
    });
}

PyObject* array_astype(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args p(kArrayAstypeSig, args, nargs, kwnames);
        Shared<PyArray> a(self);
        // The dtype string is only read here. parse_dtype's ValueError for an unknown name comes
        // after the liveness check.
        const std::string dtype = arg(p, 0, to_str);
        a->check_alive();
        const DType to = parse_dtype(dtype);
        return a->visit([&](const auto& x) -> PyObject* {
            // Each of the three DType values returns. fault is reached only by a value outside
            // them.
            switch (to) {
                case DType::Float64: return PyArray::wrap(astype<double>(x));
                case DType::Float32: return PyArray::wrap(astype<float>(x));
                case DType::Int64: return PyArray::wrap(astype<int64_t>(x));
            }
            fault("unknown dtype");
        });
    });
}

PyObject* array_item(PyObject* self, PyObject*) {
    return trampoline([&] {
        return LiveArray(self)->visit([](const auto& x) {
            const uint64_t n = x.size();
            // Only the element count matters: shape [1, 1, 1] passes, while an empty array and any
            // array with several elements raise ValueError.
            if (n != 1)
                value_error(format("item() can only be called on arrays with exactly one element, got {} elements", n));
            // The single element is read from the contiguous slice, so the array's layout does not
            // matter.
            return element_object(x.as_contiguous_slice()[0]);
        });
    });
}

}  // namespace qm::py
