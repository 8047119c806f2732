// Indexing and item assignment of Array: a[key], a[key] = value, get and take.
//
// a[key] tries the key kinds in a fixed order: a sequence of bools (a boolean
// mask over the rows of axis 0), a NumPy bool array (a mask read in memory
// order), an Array (int64: rows by position; float: refused), a tuple (one item
// per axis) and last any other object as the item for axis 0. Per-axis items
// become a selection plan: slices with positive steps give a view, integers
// alone give a Python number, anything else a copy gathered in one pass.
// Errors about keys are ValueError; the module raises no IndexError.
#include <algorithm>
#include <span>
#include <vector>

#include "array/element.h"
#include "array/views.h"
#include "python/array.h"
#include "python/binding/numpy_glue.h"

namespace qm::py {

namespace {

// ------------------------------------------------------------ helpers

// The key as a signed 64-bit integer (an int, a bool, or anything with
// __index__), or nothing when it does not convert.
std::optional<int64_t> index_value(PyObject* key) {
    try {
        return to_i64(key);
    } catch (const PythonError&) {
        if (clear_ordinary_error()) return std::nullopt;
        throw;
    }
}

// A position as the caller wrote it, wrapped once from the end; nothing when it
// still falls outside [0, length).
std::optional<uint64_t> wrap_position(int64_t v, uint64_t length) {
    // Axis lengths fit in int64 (sizes are checked when arrays are made).
    const int64_t w = v < 0 ? v + int64_t(length) : v;
    if (w < 0 || uint64_t(w) >= length) return std::nullopt;
    return uint64_t(w);
}

[[noreturn]] void out_of_bounds(int64_t v, std::size_t axis, uint64_t length) {
    value_error(format("index {} is out of bounds for axis {} with size {}", v, axis, length));
}

[[noreturn]] void too_many_indices(std::size_t ndim, std::size_t n) {
    value_error(format("too many indices for array: array is {}-dimensional, but {} were indexed", ndim, n));
}

// A list of one entry per axis, on the stack for the usual few axes, so that
// a plain a[i] or a[i:j] allocates nothing of its own.
template <class T, std::size_t N = 8>
class AxisList {
public:
    explicit AxisList(std::size_t n) : n_(n) {
        if (n > N) heap_.resize(n);
    }
    AxisList(const AxisList&) = delete;
    AxisList& operator=(const AxisList&) = delete;

    std::size_t size() const { return n_; }
    T* begin() { return n_ > N ? heap_.data() : buf_; }
    T* end() { return begin() + n_; }
    const T* begin() const { return n_ > N ? heap_.data() : buf_; }
    const T* end() const { return begin() + n_; }
    T& operator[](std::size_t i) { return begin()[i]; }
    const T& operator[](std::size_t i) const { return begin()[i]; }
    std::span<const T> span() const { return {begin(), n_}; }

private:
    T buf_[N] = {};
    std::vector<T> heap_;
    std::size_t n_;
};

// ------------------------------------------------------- boolean masks

// The bytes of a mask (nonzero = true): borrowed from a NumPy array's memory or
// held here.
class Mask {
public:
    Mask() = default;
    Mask(const Mask&) = delete;
    Mask& operator=(const Mask&) = delete;

    void borrow(const uint8_t* data, std::size_t len) { bytes_ = {data, len}; }
    void hold(Vec<uint8_t> v) {
        owned_ = std::move(v);
        bytes_ = {owned_.data(), owned_.size()};
    }
    std::span<const uint8_t> bytes() const { return bytes_; }

private:
    Vec<uint8_t> owned_;
    std::span<const uint8_t> bytes_;
};

// One item of a candidate mask: 1 or 0 for a Python or NumPy bool, -1 otherwise.
int bool_item(PyObject* item) {
    if (item == Py_True) return 1;
    if (item == Py_False) return 0;
    if (auto b = np::bool_scalar_value(item)) return *b ? 1 : 0;
    return -1;
}

// A sequence as a mask: iterates `key` and keeps the mask when every
// item is a bool. Failure of the iteration itself means "not a mask".
bool read_sequence_mask(PyObject* key, Mask& out) {
    Vec<uint8_t> bytes;
    auto add = [&](PyObject* item) {
        const int b = bool_item(item);
        if (b >= 0) bytes.push_back(uint8_t(b));
        return b >= 0;
    };
    if (PyList_CheckExact(key) || PyTuple_CheckExact(key)) {
        // Item by item, the length read afresh each time: a list may change
        // if the first look at a NumPy scalar imports NumPy's C API.
        bytes.reserve(std::size_t(PySequence_Fast_GET_SIZE(key)));
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(key); ++i) {
            Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(key, i));
            if (!add(item.get())) return false;
        }
    } else {
        Ref it = Ref::steal(PyObject_GetIter(key));
        if (!it) {
            if (clear_ordinary_error()) return false;
            throw PythonError();
        }
        while (PyObject* raw = PyIter_Next(it.get())) {
            Ref item = Ref::steal(raw);
            if (!add(item.get())) return false;
        }
        if (PyErr_Occurred()) {
            if (clear_ordinary_error()) return false;
            throw PythonError();
        }
    }
    out.hold(std::move(bytes));
    return true;
}

// A NumPy array key as a mask: by iteration when its items are bools, else
// (bool arrays only) by memory order. Iterating an exact ndarray yields
// NumPy scalars of its dtype along axis 0 (sub-arrays from two dims on), so
// only a one-dimensional bool array or an array without rows is a mask by
// iteration, and the answer is read off the dtype and shape. Object arrays and
// subclasses (which may iterate otherwise) are iterated.
bool read_numpy_mask(PyObject* key, Mask& out) {
    const np::KeyInfo k = np::inspect_key(key);
    const std::size_t nd = k.dims.size();
    bool by_iteration;
    if (k.exact && !k.is_object) {
        if (nd >= 1 && k.dims[0] == 0) {
            out.borrow(nullptr, 0);
            return true;
        }
        if (nd == 1 && k.is_bool) {
            const uint64_t n = k.dims[0];
            if (k.stride0 == 1) {
                out.borrow(k.data, n);
            } else {
                Vec<uint8_t> bytes = uninit_vec<uint8_t>(n);
                const uint8_t* p = k.data;
                for (uint64_t i = 0; i < n; ++i, p += k.stride0) bytes[i] = *p;
                out.hold(std::move(bytes));
            }
            return true;
        }
        by_iteration = false;
    } else {
        by_iteration = read_sequence_mask(key, out);
    }
    if (by_iteration || !k.is_bool) return by_iteration;
    // A bool array of any other shape: its elements in memory order. Looked
    // at again, as iterating a subclass runs Python code that may reshape it.
    const np::KeyInfo now = np::inspect_key(key);
    if (!now.is_bool) return false;
    if (!now.contiguous) type_error("The given array is not contiguous");
    uint64_t n = 1;
    for (uint64_t d : now.dims) n *= d;
    out.borrow(now.data, n);
    return true;
}

// The rows of axis 0 whose mask entry is true, as a new Array.
PyObject* apply_bool_mask(const PyArray& a, std::span<const uint8_t> mask) {
    return a.visit([&](const auto& arr) -> PyObject* {
        if (arr.ndim() == 0) value_error("Cannot apply boolean mask to scalar");
        const uint64_t first = arr.dims()[0];
        if (mask.size() != first)
            value_error(format("Boolean mask length {} doesn't match first dimension {}", mask.size(), first));
        return PyArray::wrap(boolean_mask(arr, mask));
    });
}

// ------------------------------------------------------ index arrays

// An int64 Array key: rows of axis 0 by position, in key order (a copy).
PyObject* select_rows(const PyArray& a, const NdArray<int64_t>& key) {
    const Dims& dims = a.dims();
    if (dims.empty()) too_many_indices(0, 1);
    const uint64_t n_rows = dims[0];
    ContiguousSlice<int64_t> values = key.as_contiguous_slice();
    Vec<uint64_t> rows = uninit_vec<uint64_t>(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        auto w = wrap_position(values[i], n_rows);
        if (!w) out_of_bounds(values[i], 0, n_rows);
        rows[i] = *w;
    }
    return a.visit([&](const auto& arr) -> PyObject* {
        if (arr.ndim() == 1) return PyArray::wrap(take(arr, rows));
        return PyArray::wrap(take_rows(arr, rows));
    });
}

// ---------------------------------------------------- selection plans

// The selection on one axis: a single position, or `count` positions from
// `start` by `step` (never 0).
struct AxisIndex {
    bool is_index;
    int64_t start;
    int64_t step;
    uint64_t count;

    static AxisIndex index(uint64_t pos) { return {true, int64_t(pos), 1, 1}; }
    static AxisIndex slice(int64_t start, int64_t step, uint64_t count) { return {false, start, step, count}; }
};

AxisIndex parse_axis_index(PyObject* item, std::size_t axis, uint64_t length) {
    if (Py_IS_TYPE(item, &PySlice_Type)) {
        Py_ssize_t start = 0, stop = 0, step = 0;
        check(PySlice_Unpack(item, &start, &stop, &step));
        const Py_ssize_t count = PySlice_AdjustIndices(Py_ssize_t(length), &start, &stop, step);
        return AxisIndex::slice(start, step, uint64_t(count));
    }
    auto v = index_value(item);
    if (!v) value_error(format("unsupported index type for axis {}", axis));
    auto w = wrap_position(*v, length);
    if (!w) out_of_bounds(*v, axis, length);
    return AxisIndex::index(*w);
}

// A view when every axis is a slice with a positive step, the element when
// every axis is a position, otherwise a copy whose dims are the counts of the
// slice axes.
using Plan = AxisList<AxisIndex>;

template <class T>
PyObject* select(const NdArray<T>& arr, const Plan& plan, bool exported) {
    bool all_index = true, view = true, any_index = false;
    for (const AxisIndex& ax : plan) {
        all_index &= ax.is_index;
        any_index |= ax.is_index;
        view &= !ax.is_index && ax.step >= 1;
    }
    if (all_index) {
        AxisList<uint64_t> pos(plan.size());
        for (std::size_t j = 0; j < plan.size(); ++j) pos[j] = uint64_t(plan[j].start);
        const T* x = arr.get(pos.span());
        if (!x) fault("index out of bounds in to_contiguous");
        return element_object(*x);
    }
    AxisList<SliceAxis> axes(plan.size());
    for (std::size_t j = 0; j < plan.size(); ++j) {
        const AxisIndex& ax = plan[j];
        // An empty selection reads nothing; its start (which may sit at the
        // end of the axis or before it) is not kept.
        axes[j] = {ax.count == 0 ? 0 : uint64_t(ax.start), ax.step, ax.count};
    }
    if (view) {
        // A view shares the source's block; memory handed out through a buffer
        // export may be written behind our back, so such a source is copied.
        if (exported) return PyArray::wrap(slice_view(arr.to_contiguous(), axes.span()));
        return PyArray::wrap(slice_view(arr, axes.span()));
    }
    NdArray<T> copy = slice_copy(arr, axes.span());
    if (!any_index) return PyArray::wrap(std::move(copy));
    // Position axes are dropped from the copy's dims (the elements stay).
    Dims dims;
    for (const AxisIndex& ax : plan)
        if (!ax.is_index) dims.push_back(ax.count);
    return PyArray::wrap(NdArray<T>::from_vec(Shape(std::move(dims)), std::move(copy).into_contiguous_vec()));
}

// Tuple and single keys: one item per leading axis, the other axes whole.
PyObject* select_items(const PyArray& a, PyObject* const* items, std::size_t n) {
    const Dims& dims = a.dims();
    if (n > dims.size()) too_many_indices(dims.size(), n);
    Plan plan(dims.size());
    for (std::size_t i = 0; i < n; ++i) plan[i] = parse_axis_index(items[i], i, dims[i]);
    for (std::size_t i = n; i < dims.size(); ++i) plan[i] = AxisIndex::slice(0, 1, dims[i]);
    return a.visit([&](const auto& arr) { return select(arr, plan, a.block_exported(arr)); });
}

// ----------------------------------------------------------- assignment

template <class T>
T element_value(PyObject* value) {
    if constexpr (std::is_same_v<T, int64_t>) return to_i64(value);
    else return convert_element<T>(to_f64(value));
}

template <class T>
void assign(NdArray<T>& arr, PyObject* key, PyObject* value) {
    const Dims& dims = arr.dims();
    if (PyTuple_Check(key)) {
        const std::size_t n = std::size_t(PyTuple_GET_SIZE(key));
        if (n != dims.size())
            value_error(format("cannot set item: expected {} indices, got {}", dims.size(), n));
        AxisList<uint64_t> pos(n);
        for (std::size_t i = 0; i < n; ++i) {
            const int64_t v = to_i64(PyTuple_GET_ITEM(key, Py_ssize_t(i)));
            auto w = wrap_position(v, dims[i]);
            if (!w) out_of_bounds(v, i, dims[i]);
            pos[i] = *w;
        }
        const T x = element_value<T>(value);
        T* dst = arr.get_mut(pos.span());
        if (!dst) value_error("index out of bounds");
        *dst = x;
        return;
    }
    auto v = index_value(key);
    if (!v) value_error("indices must be integers or tuples of integers for assignment");
    if (dims.size() != 1)
        value_error("single index assignment only supported for 1D arrays; use tuple indexing for nD arrays");
    auto w = wrap_position(*v, dims[0]);
    if (!w) out_of_bounds(*v, 0, dims[0]);
    const T x = element_value<T>(value);
    Owned<T>* owned = arr.storage.owned();
    if (!owned) fault("setitem requires owned array");
    owned->mut()[*w] = x;
}

}  // namespace

// ---------------------------------------------------------- entry points

PyObject* array_subscript(PyObject* self, PyObject* key) {
    return trampoline([&]() -> PyObject* {
        LiveArray a(self);
        // An int or a slice is none of the earlier kinds.
        if (PyLong_CheckExact(key) || Py_IS_TYPE(key, &PySlice_Type)) return select_items(*a, &key, 1);
        Mask mask;
        // Boolean masks.
        if (np::is_ndarray(key)) {
            if (read_numpy_mask(key, mask)) return apply_bool_mask(*a, mask.bytes());
        } else if (is_instance<PyArray>(key)) {
            // An Array iterates its elements, never bools: only one without
            // elements is a mask. One that cannot be borrowed is no array key.
            if (auto k = try_borrow_array(key)) {
                if ((*k)->visit([](const auto& arr) { return arr.size(); }) == 0)
                    return apply_bool_mask(*a, {});
                // An index array.
                if (const auto* idx = std::get_if<NdArray<int64_t>>(&(*k)->data)) return select_rows(*a, *idx);
                value_error("index arrays must be integer type");
            }
        } else if (!PyUnicode_Check(key) && PySequence_Check(key)) {
            if (read_sequence_mask(key, mask)) return apply_bool_mask(*a, mask.bytes());
        }
        // One item per axis.
        if (PyTuple_Check(key)) return select_items(*a, PySequence_Fast_ITEMS(key), std::size_t(PyTuple_GET_SIZE(key)));
        // Anything else is the item for axis 0.
        return select_items(*a, &key, 1);
    });
}

int array_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
    return trampoline_int([&] {
        if (!value) raise(ErrorKind::NotImplementedError, "can't delete item");
        Exclusive<PyArray> a(self);
        a->check_alive();
        std::visit([&](auto& arr) { assign(arr, key, value); }, a->data);
        return 0;
    });
}

namespace {

// get and take: `indices` converted, then the receiver, then f(array, indices).
template <class F>
PyObject* indices_method(PyObject* self, const Signature<1>& sig, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, F&& f) {
    return trampoline([&] {
        Args p(sig, args, nargs, kwnames);
        const std::vector<uint64_t> indices = arg(p, 0, to_u64_list);
        LiveArray a(self);
        return a->visit([&](const auto& arr) { return f(arr, indices); });
    });
}

}  // namespace

PyObject* array_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return indices_method(self, kArrayGetSig, args, nargs, kwnames,
                          [](const auto& arr, const std::vector<uint64_t>& indices) {
        const auto* x = arr.get(indices);
        if (!x) value_error("Index out of bounds");
        return element_object(*x);
    });
}

PyObject* array_take(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return indices_method(self, kArrayTakeSig, args, nargs, kwnames,
                          [](const auto& arr, const std::vector<uint64_t>& indices) {
        const uint64_t len = arr.size();
        for (uint64_t k : indices)
            if (k >= len) value_error(format("index out of bounds: the len is {} but the index is {}", len, k));
        return PyArray::wrap(take(arr, indices));
    });
}

}  // namespace qm::py
