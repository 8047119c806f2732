// What the index classes of the spatial submodule share: the payload record,
// construction from any array-like input or from an Array, the query matrix,
// the dtype getter and the type objects. The classes themselves live in
// spatial_index.cpp (the point indexes) and spatial_agg_tree.cpp.
#pragma once

#include <cmath>
#include <optional>
#include <string_view>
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

// ------------------------------------------------------------- options

// The constructor options of the index classes, each parameter declared once;
// a class's signatures list the ones it takes after `array`.
inline constexpr Param kLeafSizeParam = opt("leaf_size", "20");
inline constexpr Param kMetricParam = opt("metric", "\"euclidean\"");
inline constexpr Param kSelectionParam = opt("selection", "\"variance\"");
inline constexpr Param kProjectionParam = opt("projection", "\"gaussian\"");
inline constexpr Param kSeedParam = opt("seed", "0").none_converted();
inline constexpr Param kKernelParam = opt("kernel", "\"gaussian\"");
inline constexpr Param kBandwidthParam = opt("bandwidth", "1.0");
inline constexpr Param kAtolParam = opt("atol", "0.01");
// copy for the constructor, preserve_array for from_array: None is refused
// like any other value that is not a bool.
inline constexpr Param kCopyParam = opt("copy", "True").none_converted();
inline constexpr Param kPreserveParam = opt("preserve_array", "True").none_converted();

// from_array's signature for a class constructed through `sig`: the same
// options, with preserve_array in place of copy.
template <std::size_t N>
constexpr Signature<N> from_array_signature(const Signature<N>& sig) {
    const Signature<N> s = sig.renamed("from_array");
    return std::string_view(s.params[N - 1].name) == kCopyParam.name ? s.with(N - 1, kPreserveParam) : s;
}

// The options an index constructor read, its names parsed (the projection's
// only once the data's shape is known: see finish_options).
struct IndexOptions {
    uint64_t leaf_size = 0;
    spatial::DistanceMetric metric = spatial::DistanceMetric::Euclidean;
    spatial::VantagePointSelection selection;
    std::optional<std::string> projection_name;
    std::optional<ProjectionType> projection;
    uint64_t seed = 0;
    spatial::KernelType kernel = spatial::KernelType::Gaussian;
    double bandwidth = 0.0;
    double atol = 0.0;
    // copy, or preserve_array; a class without either always views an Array
    // (and never copies otherwise).
    bool flag = true;
};

// A kernel bandwidth must be a positive finite number: zero, a negative value,
// an infinity or NaN would give densities of the wrong sign, zeros or NaNs.
inline void check_bandwidth(double bandwidth) {
    if (!(bandwidth > 0.0 && std::isfinite(bandwidth)))
        value_error(format("bandwidth must be a positive finite number, got {}", bandwidth));
}

// Reads the options the signature of `a` lists after `array`: every one
// converted in order (a TypeError naming it), then the names parsed, the
// metric first, then the bandwidth checked.
template <std::size_t N>
IndexOptions read_index_options(const Args<N>& a) {
    IndexOptions o;
    std::optional<std::string> metric, selection, kernel;
    bool takes_bandwidth = false;
    for (std::size_t i = 1; i < N; ++i) {
        const std::string_view name = a.name(i);
        if (name == kLeafSizeParam.name) o.leaf_size = arg(a, i, to_u64);
        else if (name == kMetricParam.name) metric = arg(a, i, to_str);
        else if (name == kSelectionParam.name) selection = arg(a, i, to_str);
        else if (name == kProjectionParam.name) o.projection_name = arg(a, i, to_str);
        else if (name == kSeedParam.name) o.seed = arg(a, i, to_u64);
        else if (name == kKernelParam.name) kernel = arg(a, i, to_str);
        else if (name == kBandwidthParam.name) {
            o.bandwidth = arg(a, i, to_f64);
            takes_bandwidth = true;
        } else if (name == kAtolParam.name) o.atol = arg(a, i, to_f64);
        else if (name == kCopyParam.name || name == kPreserveParam.name) o.flag = arg(a, i, to_bool);
        else fault(format("no index option '{}'", name));
    }
    if (metric) o.metric = parse_metric(*metric);
    if (selection) o.selection = parse_vantage_selection(*selection);
    if (kernel) o.kernel = parse_kernel(*kernel);
    if (takes_bandwidth) check_bandwidth(o.bandwidth);
    return o;
}

// Parses the projection name, whose sparse density comes from the data's
// shape: 1 / sqrt(columns), none for data of fewer than two axes (the build
// refuses it).
inline void finish_options(IndexOptions& o, const Dims& dims) {
    if (!o.projection_name) return;
    o.projection = parse_projection_type(*o.projection_name, dims.size() >= 2 ? 1.0 / std::sqrt(double(dims[1])) : 0.0);
}

// The element type of the data a build receives.
template <class Data>
using elem_t = typename std::decay_t<Data>::value_type;

// The constructor: `array` by the array-like extraction, then the options,
// then the data converted; P::build(data, options, copy) makes the Tree<T>.
// The index is float32 for a float32 Array or NumPy array, float64 otherwise.
template <class P>
PyObject* index_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return trampoline([&] {
        Args a(P::kNewSig, args, kwargs);
        ArrayLike input = arg(a, 0, ArrayLike::extract);
        IndexOptions o = read_index_options(a);
        using State = IndexState<P::template Tree>;
        auto build = [&](auto&& data) {
            finish_options(o, data.dims());
            return P::build(std::move(data), o, o.flag);
        };
        if (input.is_f32())
            return new_index<P>(State(std::in_place_index<1>, build(std::move(input).into_f32_ndarray())));
        return new_index<P>(State(std::in_place_index<0>, build(std::move(input).into_ndarray())));
    });
}

// from_array: `array` must be an Array, borrowed exclusively for the whole
// call; the options are read and every name parsed before any data moves.
// Preserved, the index is built over a view of its data; otherwise the data is
// moved out (the Array is left consumed) and the index keeps it as its own.
template <class P>
PyObject* index_from_array(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args a(P::kFromArraySig, args, nargs, kwnames);
        std::optional<Exclusive<PyArray>> array;
        convert_arg(a.name(0), [&] { return array.emplace(a[0]), 0; });
        PyArray& arr = **array;
        IndexOptions o = read_index_options(a);
        finish_options(o, arr.dims());
        const bool preserve = o.flag;
        using State = IndexState<P::template Tree>;
        if (arr.dtype() == DType::Float32)
            return new_index<P>(State(std::in_place_index<1>,
                                      P::build(preserve ? arr.as_view_float32() : arr.take_float32(), o, !preserve)));
        return new_index<P>(
            State(std::in_place_index<0>, P::build(preserve ? arr.as_view_float() : arr.take_float(), o, !preserve)));
    });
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
PyTypeObject* create_index_type(PyMethodDef* methods) {
    return create_type(P::qualname, class_doc(P::kNewSig), sizeof(Instance<P>), dealloc_instance<P>, methods,
                       index_getters<P>, {QM_SLOT(Py_tp_new, index_new<P>)});
}

// A new object of class P in the uninitialized state (for _reconstruct).
template <class P>
PyObject* uninitialized() {
    P p;
    p.state.template emplace<2>();
    return new_instance<P>(std::move(p));
}

}  // namespace qm::py
