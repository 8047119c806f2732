// How an Array hands its elements to Python: tolist, len, iteration, membership,
// NumPy conversion and the buffer protocol.
#include <limits>
#include <memory>
#include <utility>

#include "python/array.h"
#include "python/binding/numpy_glue.h"

namespace qm::py {

namespace {


// Nested lists following `dims`, from row-major `elems` (float32 widened).
// One level per axis: the interpreter's recursion limit bounds the depth.
template <class T>
PyObject* build_lists(const T* elems, const Dims& dims, const Dims& strides, std::size_t axis) {
    if (Py_EnterRecursiveCall(" in Array.tolist")) throw PythonError();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    Py_ssize_t n = Py_ssize_t(dims[axis]);
    Ref list = Ref::checked(PyList_New(n));
    bool last = axis + 1 == dims.size();
    for (Py_ssize_t i = 0; i < n; ++i) {
        const T* at = elems + uint64_t(i) * strides[axis];
        PyObject* item = last ? element_object(*at) : build_lists(at, dims, strides, axis + 1);
        PyList_SET_ITEM(list.get(), i, item);
    }
    return list.release();
}

}  // namespace

PyObject* array_tolist(PyObject* self, PyObject*) {
    return trampoline([&] {
        LiveArray a(self);
        return a->visit([](const auto& arr) -> PyObject* {
            auto elems = arr.as_contiguous_slice();
            if (arr.ndim() == 0) return element_object(elems[0]);
            return build_lists(elems.data(), arr.dims(), arr.shape.strides_row_major(), 0);
        });
    });
}

Py_ssize_t array_len(PyObject* self) {
    EntryPoint entry;
    try {
        LiveArray a(self);
        uint64_t n = a->visit([](const auto& arr) { return arr.size(); });
        if (n > uint64_t(std::numeric_limits<Py_ssize_t>::max())) {
            PyErr_SetNone(PyExc_OverflowError);
            return -1;
        }
        return Py_ssize_t(n);
    } catch (...) {
        set_python_error_from_current_exception();
        return -1;
    }
}

// ------------------------------------------------------------- iteration

PyObject* array_iter(PyObject* self) {
    return trampoline([&] {
        Shared<PyArray> a(self);  // no consumed check: a consumed array iterates as empty
        return a->visit([](const auto& arr) -> PyObject* {
            using T = typename std::decay_t<decltype(arr)>::value_type;
            auto elems = arr.as_contiguous_slice();
            if constexpr (std::is_same_v<T, int64_t>) {
                return new_instance(PyIntArrayIter{Vec<int64_t>(elems.begin(), elems.end())});
            } else {
                return new_instance(PyArrayIter{Vec<double>(elems.begin(), elems.end())});
            }
        });
    });
}

namespace {

template <class It>
PyObject* iter_self(PyObject* self) {
    return trampoline([&] {
        Shared<It> it(self);
        return Py_NewRef(self);
    });
}

template <class It>
PyObject* iter_next(PyObject* self) {
    return trampoline([&]() -> PyObject* {
        Exclusive<It> it(self);
        if (it->pos >= it->items.size()) return nullptr;  // end of iteration, no exception set
        return element_object(it->items[it->pos++]);
    });
}

template <class It>
PyTypeObject* create_iter_type() {
    return create_type(It::class_name, nullptr, sizeof(Instance<It>), dealloc_instance<It>, nullptr, nullptr,
                       {QM_SLOT(Py_tp_iter, iter_self<It>), QM_SLOT(Py_tp_iternext, iter_next<It>)});
}

}  // namespace

template <class E, const char* Name>
TypeCell& ElementIter<E, Name>::type_cell() {
    static TypeCell cell{Name, create_iter_type<ElementIter>};
    return cell;
}
template struct ElementIter<double, kFloatIterName>;
template struct ElementIter<int64_t, kIntIterName>;

// ------------------------------------------------------------ membership

int array_contains(PyObject* self, PyObject* value) {
    return trampoline_int([&] {
        LiveArray a(self);
        return a->visit([&](const auto& arr) -> int {
            using T = typename std::decay_t<decltype(arr)>::value_type;
            T x;
            if constexpr (std::is_same_v<T, int64_t>) x = to_i64(value);
            else x = static_cast<T>(to_f64(value));
            auto elems = arr.as_contiguous_slice();
            for (T e : elems)
                if (e == x) return 1;
            return 0;
        });
    });
}

// ------------------------------------------------------------------ NumPy

PyObject* array_to_numpy_object(const PyArray& a) {
    a.check_alive();
    return a.visit([](const auto& arr) { return np::copy_to_ndarray(arr); });
}

PyObject* array_to_numpy(PyObject* self, PyObject*) {
    return trampoline([&] { return array_to_numpy_object(*Shared<PyArray>(self)); });
}

PyObject* array_array_protocol(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args a(kArrayArrayProtocolSig, args, nargs, kwnames);
        Ref result = Ref::checked(array_to_numpy_object(*Shared<PyArray>(self)));
        Ref hold;
        PyObject* dtype = a.read(0, hold);
        if (dtype == Py_None) return result.release();
        Ref numpy = Ref::checked(PyImport_ImportModule("numpy"));
        return check(PyObject_CallMethod(numpy.get(), "asarray", "OO", result.get(), dtype));
    });
}

// ---------------------------------------------------------- buffer export

namespace {

// The bit a buffer request sets when it can take strides (PyBUF_STRIDES adds
// it to PyBUF_ND): only such a consumer may be handed a view.
constexpr int kStridesBit = PyBUF_STRIDES & ~PyBUF_ND;
static_assert(kStridesBit == 0x10);

struct BufferViewInternal {
    std::vector<Py_ssize_t> shape;
    std::vector<Py_ssize_t> strides;
    const char* format;
};

// An element stride in bytes. Strides are signed (a view's negative steps are
// stored as two's complements); in bytes they fit a machine word in every
// array with elements, while an empty array may have an axis too long for its
// byte stride, which then is the item size (nothing is ever read there).
Py_ssize_t byte_stride(uint64_t stride, std::size_t item_size, bool empty) {
    Py_ssize_t bytes = 0;
    if (!__builtin_mul_overflow(static_cast<int64_t>(stride), static_cast<Py_ssize_t>(item_size), &bytes)) return bytes;
    if (!empty) fault("buffer stride out of range");
    return static_cast<Py_ssize_t>(item_size);
}

// A shared borrow for the export; a concurrent exclusive borrow is a fault.
Shared<PyArray> borrow_for_export(PyObject* self) {
    instance_of<PyArray>(self);
    try {
        return Shared<PyArray>(self);
    } catch (const Error& e) {
        if (e.kind() == ErrorKind::RuntimeError) fault("Already mutably borrowed");
        throw;
    }
}

}  // namespace

int array_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    return trampoline_int([&] {
        Shared<PyArray> a = borrow_for_export(self);
        if (!a->alive) raise(ErrorKind::BufferError, "Array has been consumed by a tree");
        // The payload is written only to unshare an owned block before export.
        std::visit([&](auto& arr) {
            using T = typename std::decay_t<decltype(arr)>::value_type;
            bool owned = arr.storage.is_owned();
            if ((flags & PyBUF_WRITABLE) && !owned) raise(ErrorKind::BufferError, "Object is not writable");
            const T* start;
            uint64_t count;
            if (const Strided<T>* s = arr.storage.strided()) {
                if (!(flags & kStridesBit))
                    raise(ErrorKind::BufferError,
                          "Array is not contiguous; request strides (PyBUF_STRIDES) or call to_contiguous() first");
                start = s->data->data() + s->offset;
                count = s->len;
            } else if (owned) {
                // Exported writable: the block must not be shared with any view.
                auto flat = arr.as_mut_slice();
                start = flat.data();
                count = flat.size();
            } else {
                auto flat = arr.as_slice_unchecked();
                start = flat.data();
                count = flat.size();
            }
            auto internal = std::make_unique<BufferViewInternal>(BufferViewInternal{
                {}, {}, std::is_same_v<T, double> ? "d" : std::is_same_v<T, float> ? "f" : "q"});
            for (uint64_t d : arr.dims()) internal->shape.push_back(Py_ssize_t(d));
            for (uint64_t s : arr.strides) internal->strides.push_back(byte_stride(s, sizeof(T), arr.size() == 0));
            view->buf = const_cast<T*>(start);
            view->obj = nullptr;
            view->len = Py_ssize_t(count * sizeof(T));
            view->itemsize = Py_ssize_t(sizeof(T));
            view->readonly = owned ? 0 : 1;
            view->ndim = int(arr.ndim());
            view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(internal->format) : nullptr;
            view->shape = internal->shape.data();
            view->strides = internal->strides.data();
            view->suboffsets = nullptr;
            // A consumer that asks for contiguous memory reads it without the
            // strides: refuse what the array's layout cannot give.
            for (auto [mask, order] : {std::pair{PyBUF_C_CONTIGUOUS, 'C'}, {PyBUF_F_CONTIGUOUS, 'F'},
                                       {PyBUF_ANY_CONTIGUOUS, 'A'}})
                if ((flags & mask) == mask && !PyBuffer_IsContiguous(view, order))
                    raise(ErrorKind::BufferError, order == 'C'   ? "Array is not C-contiguous"
                                                  : order == 'F' ? "Array is not Fortran-contiguous"
                                                                 : "Array is not contiguous");
            view->obj = Py_NewRef(self);
            view->internal = internal.release();
        }, a.unguarded().data);
        ++a.unguarded().exports;
        return 0;
    });
}

void array_releasebuffer(PyObject* self, Py_buffer* view) {
    try {
        // No borrow: releasing only counts the export down, and it may happen
        // while the array is borrowed for writing (Python code run by an
        // assignment's value conversion dropping a memoryview).
        PyArray& payload = instance_of<PyArray>(self)->payload;
        if (payload.exports > 0 && --payload.exports == 0) payload.exported_data.reset();
        delete static_cast<BufferViewInternal*>(view->internal);
        view->internal = nullptr;
    } catch (...) {
        set_python_error_from_current_exception();
        PyErr_WriteUnraisable(self);
    }
}

}  // namespace qm::py
