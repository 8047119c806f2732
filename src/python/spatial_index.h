// What the index classes of the spatial submodule share: the payload record,
// construction from any array-like input or from an Array, the query matrix,
// the dtype getter and the type objects. The classes themselves live in
// spatial_index.cpp (the point indexes) and spatial_agg_tree.cpp.
#pragma once

#include <optional>
#include <utility>

#include "python/array.h"
#include "python/array_like.h"
#include "python/spatial.h"

namespace qm::py {

// ------------------------------------------------------------ the classes

// The payload of an index class over Tree<T>; P (the class) adds class_name,
// qualname and type_object().
template <template <class> class TreeT>
struct PyIndex {
    template <class T>
    using Tree = TreeT<T>;
    IndexState<TreeT> state;
};

template <class P>
PyObject* new_index(IndexState<P::template Tree>&& state) {
    P p;
    p.state = std::move(state);
    return new_instance<P>(std::move(p));
}

// ------------------------------------------------------------- arguments

template <std::size_t N>
uint64_t leaf_size_arg(const Args<N>& a, std::size_t i) {
    return opt_arg(a, i, to_u64).value_or(20);
}

template <std::size_t N>
spatial::DistanceMetric metric_arg(const Args<N>& a, std::size_t i) {
    return parse_metric(opt_arg(a, i, to_str).value_or("euclidean"));
}

// A bool that is True when absent; None is refused like any other non-bool.
template <std::size_t N>
bool flag_arg(const Args<N>& a, std::size_t i) {
    return a[i] ? arg(a, i, to_bool) : true;
}

// The element type of the data a build lambda receives.
template <class Data>
using elem_t = typename std::decay_t<Data>::value_type;

// A constructor: `array` by the array-like extraction, then read() converts the
// class's other parameters and parses its names, returning build(data, copy)
// -> Tree<T>. The index is float32 for a float32 Array or NumPy array, float64
// otherwise.
template <class P, std::size_t N, class Read>
PyObject* construct(const Args<N>& a, Read&& read) {
    ArrayLike input = arg(a, 0, ArrayLike::extract);
    auto [build, copy] = read();
    using State = IndexState<P::template Tree>;
    if (input.is_f32()) return new_index<P>(State(std::in_place_index<1>, build(std::move(input).into_f32_ndarray(), copy)));
    return new_index<P>(State(std::in_place_index<0>, build(std::move(input).into_ndarray(), copy)));
}

// from_array: `array` must be an Array, borrowed exclusively for the whole call;
// read(array) converts the other parameters and parses the names before any
// data moves, returning build(data, copy) and whether to preserve the Array.
// Preserved, the index is built over a view of its data; otherwise the data is
// moved out (the Array is left consumed) and the index keeps it as its own.
template <class P, std::size_t N, class Read>
PyObject* construct_from_array(const Args<N>& a, Read&& read) {
    std::optional<Exclusive<PyArray>> array;
    convert_arg(a.name(0), [&] { return array.emplace(a[0]), 0; });
    PyArray& arr = **array;
    auto [build, preserve] = read(std::as_const(arr));
    using State = IndexState<P::template Tree>;
    if (arr.dtype() == DType::Float32)
        return new_index<P>(State(std::in_place_index<1>,
                                  build(preserve ? arr.as_view_float32() : arr.take_float32(), !preserve)));
    return new_index<P>(
        State(std::in_place_index<0>, build(preserve ? arr.as_view_float() : arr.take_float(), !preserve)));
}

// ---------------------------------------------------------------- queries

// The query as a (rows, dim) matrix of the index's element type.
template <class T>
NdArray<T> query_matrix(ArrayLike&& query, uint64_t dim) {
    if constexpr (std::is_same_v<T, float>) return std::move(query).into_f32_spatial_query_ndarray(dim);
    else return std::move(query).into_spatial_query_ndarray(dim);
}

// ------------------------------------------------------------ type objects

template <class P>
PyObject* index_dtype(PyObject* self, void*) {
    return trampoline([&] { return from_str(state_dtype(Shared<P>(self)->state)); });
}

template <class P>
PyGetSetDef index_getters[] = {
    {"dtype", index_dtype<P>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

template <class P>
PyTypeObject* create_index_type(const char* doc, PyMethodDef* methods, newfunc constructor) {
    return create_type(P::qualname, doc, sizeof(Instance<P>), dealloc_instance<P>, methods, index_getters<P>,
                       {QM_SLOT(Py_tp_new, constructor)});
}

// A new object of class P in the uninitialized state (for _reconstruct).
template <class P>
PyObject* uninitialized() {
    P p;
    p.state.template emplace<2>();
    return new_instance<P>(std::move(p));
}

}  // namespace qm::py
