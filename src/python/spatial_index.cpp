// The point-index classes of the spatial submodule: construction from any
// array-like input or from an Array, dtype, and the exact neighbour queries.
#include "python/array.h"
#include "python/array_like.h"
#include "python/spatial.h"
#include "python/spatial_ann.h"
#include "python/spatial_persist.h"

namespace qm::py {

namespace {

using spatial::BallTree;
using spatial::BruteForce;
using spatial::DistanceMetric;
using spatial::KDTree;
using spatial::RPTree;
using spatial::VPTree;

// ------------------------------------------------------------ the classes

template <template <class> class TreeT>
struct PyIndex {
    template <class T>
    using Tree = TreeT<T>;
    IndexState<TreeT> state;
};

struct PyKDTree : PyIndex<KDTree> {
    static constexpr const char* class_name = "KDTree";
    static constexpr const char* qualname = "quillmarsh._core.spatial.KDTree";
    static PyTypeObject* type_object() { return kd_tree_cell().get(); }
};
struct PyBallTree : PyIndex<BallTree> {
    static constexpr const char* class_name = "BallTree";
    static constexpr const char* qualname = "quillmarsh._core.spatial.BallTree";
    static PyTypeObject* type_object() { return ball_tree_cell().get(); }
};
struct PyVPTree : PyIndex<VPTree> {
    static constexpr const char* class_name = "VPTree";
    static constexpr const char* qualname = "quillmarsh._core.spatial.VPTree";
    static PyTypeObject* type_object() { return vp_tree_cell().get(); }
};
struct PyRPTree : PyIndex<RPTree> {
    static constexpr const char* class_name = "RPTree";
    static constexpr const char* qualname = "quillmarsh._core.spatial.RPTree";
    static PyTypeObject* type_object() { return rp_tree_cell().get(); }
};
struct PyBruteForce : PyIndex<BruteForce> {
    static constexpr const char* class_name = "BruteForce";
    static constexpr const char* qualname = "quillmarsh._core.spatial.BruteForce";
    static PyTypeObject* type_object() { return brute_force_cell().get(); }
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
DistanceMetric metric_arg(const Args<N>& a, std::size_t i) {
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

// The density of sparse projections: 1 / sqrt(columns); data of fewer than two
// axes has none (the build refuses it).
inline double sparse_density(const Dims& dims) {
    return dims.size() >= 2 ? 1.0 / std::sqrt(double(dims[1])) : 0.0;
}

// ----------------------------------------------------------- constructors
//
// Every parameter is converted in order (a TypeError naming it), then the names
// are parsed, then the data is converted or taken.

// KDTree / BallTree (array, leaf_size=20, metric="euclidean", copy=True)
template <class P>
PyObject* tree_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr auto sig = signature(P::class_name, 1, "array", "leaf_size", "metric", "copy");
    return trampoline([&] {
        Args a(sig, args, kwargs);
        return construct<P>(a, [&] {
            const uint64_t leaf_size = leaf_size_arg(a, 1);
            auto name = opt_arg(a, 2, to_str);
            const bool copy = flag_arg(a, 3);
            const DistanceMetric metric = parse_metric(name.value_or("euclidean"));
            auto build = [=](auto&& data, bool c) {
                return P::template Tree<elem_t<decltype(data)>>::build(std::move(data), leaf_size, metric, c);
            };
            return std::pair(build, copy);
        });
    });
}

// from_array(array, leaf_size=20, metric="euclidean", preserve_array=True)
template <class P>
PyObject* tree_from_array(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("from_array", 1, "array", "leaf_size", "metric", "preserve_array");
    return trampoline([&] {
        Args a(sig, args, nargs, kwnames);
        return construct_from_array<P>(a, [&](const PyArray&) {
            const uint64_t leaf_size = leaf_size_arg(a, 1);
            auto name = opt_arg(a, 2, to_str);
            const bool preserve = flag_arg(a, 3);
            const DistanceMetric metric = parse_metric(name.value_or("euclidean"));
            auto build = [=](auto&& data, bool c) {
                return P::template Tree<elem_t<decltype(data)>>::build(std::move(data), leaf_size, metric, c);
            };
            return std::pair(build, preserve);
        });
    });
}

// VPTree(array, leaf_size=20, metric="euclidean", selection="variance", copy=True);
// a selection of None means "random" here and "variance" in from_array.
template <std::size_t N>
auto vp_options(const Args<N>& a, const char* none_selection) {
    const uint64_t leaf_size = leaf_size_arg(a, 1);
    auto name = opt_arg(a, 2, to_str);
    std::string selection = a[3] ? (a[3] == Py_None ? none_selection : arg(a, 3, to_str)) : "variance";
    const bool flag = flag_arg(a, 4);
    const DistanceMetric metric = parse_metric(name.value_or("euclidean"));
    const spatial::VantagePointSelection sel = parse_vantage_selection(selection);
    auto build = [=](auto&& data, bool c) {
        return VPTree<elem_t<decltype(data)>>::build(std::move(data), leaf_size, metric, sel, c);
    };
    return std::pair(build, flag);
}

PyObject* vp_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr auto sig = signature("VPTree", 1, "array", "leaf_size", "metric", "selection", "copy");
    return trampoline([&] {
        Args a(sig, args, kwargs);
        return construct<PyVPTree>(a, [&] { return vp_options(a, "random"); });
    });
}

PyObject* vp_from_array(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig =
        signature("from_array", 1, "array", "leaf_size", "metric", "selection", "preserve_array");
    return trampoline([&] {
        Args a(sig, args, nargs, kwnames);
        return construct_from_array<PyVPTree>(a, [&](const PyArray&) { return vp_options(a, "variance"); });
    });
}

// RPTree(array, leaf_size=20, metric="euclidean", projection="gaussian", seed=0, copy=True)
struct RPArgs {
    uint64_t leaf_size;
    DistanceMetric metric;
    std::string projection;
    uint64_t seed;
    bool flag;
};

template <std::size_t N>
RPArgs rp_args(const Args<N>& a) {
    const uint64_t leaf_size = leaf_size_arg(a, 1);
    auto name = opt_arg(a, 2, to_str);
    std::string projection = opt_arg(a, 3, to_str).value_or("gaussian");
    const uint64_t seed = a[4] ? arg(a, 4, to_u64) : 0;
    const bool flag = flag_arg(a, 5);
    return {leaf_size, parse_metric(name.value_or("euclidean")), std::move(projection), seed, flag};
}

PyObject* rp_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr auto sig =
        signature("RPTree", 1, "array", "leaf_size", "metric", "projection", "seed", "copy");
    return trampoline([&] {
        Args a(sig, args, kwargs);
        return construct<PyRPTree>(a, [&] {
            RPArgs r = rp_args(a);
            // The projection name is parsed once the data is converted.
            auto build = [r](auto&& data, bool c) {
                const ProjectionType type = parse_projection_type(r.projection, sparse_density(data.dims()));
                return RPTree<elem_t<decltype(data)>>::build(std::move(data), r.leaf_size, r.metric, type, r.seed, c);
            };
            return std::pair(build, r.flag);
        });
    });
}

PyObject* rp_from_array(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig =
        signature("from_array", 1, "array", "leaf_size", "metric", "projection", "seed", "preserve_array");
    return trampoline([&] {
        Args a(sig, args, nargs, kwnames);
        return construct_from_array<PyRPTree>(a, [&](const PyArray& arr) {
            RPArgs r = rp_args(a);
            // Parsed before the data moves, with the density of the Array's own shape.
            const ProjectionType type = parse_projection_type(r.projection, sparse_density(arr.dims()));
            auto build = [r, type](auto&& data, bool c) {
                return RPTree<elem_t<decltype(data)>>::build(std::move(data), r.leaf_size, r.metric, type, r.seed, c);
            };
            return std::pair(build, r.flag);
        });
    });
}

// BruteForce(array, metric="euclidean"): never copies.
PyObject* brute_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr auto sig = signature("BruteForce", 1, "array", "metric");
    return trampoline([&] {
        Args a(sig, args, kwargs);
        return construct<PyBruteForce>(a, [&] {
            const DistanceMetric metric = metric_arg(a, 1);
            auto build = [=](auto&& data, bool) {
                return BruteForce<elem_t<decltype(data)>>::build(std::move(data), metric);
            };
            return std::pair(build, false);
        });
    });
}

// BruteForce.from_array(array, metric="euclidean"): always a view.
PyObject* brute_from_array(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("from_array", 1, "array", "metric");
    return trampoline([&] {
        Args a(sig, args, nargs, kwnames);
        return construct_from_array<PyBruteForce>(a, [&](const PyArray&) {
            const DistanceMetric metric = metric_arg(a, 1);
            auto build = [=](auto&& data, bool) {
                return BruteForce<elem_t<decltype(data)>>::build(std::move(data), metric);
            };
            return std::pair(build, true);
        });
    });
}

// ---------------------------------------------------------------- queries

// The query as a (rows, dim) matrix of the index's element type.
template <class T>
NdArray<T> query_matrix(ArrayLike&& query, uint64_t dim) {
    if constexpr (std::is_same_v<T, float>) return std::move(query).into_f32_spatial_query_ndarray(dim);
    else return std::move(query).into_spatial_query_ndarray(dim);
}

// Runs a query method: arguments converted (`convert(args)` after the query),
// the receiver borrowed, the state checked, the query made a matrix, then
// search(index, matrix, batch) where `batch` is false for a one-dimensional
// query and for a two-dimensional one of one row.
template <class P, std::size_t N, class Convert, class Search>
PyObject* run_query(PyObject* self, const Args<N>& a, Convert&& convert, Search&& search) {
    Shared<P> me(self);
    ArrayLike query = arg(a, 0, ArrayLike::extract);
    auto params = convert();
    const std::size_t ndim = query.ndim();
    return with_index(me->state, [&](const auto& index) {
        using T = typename std::decay_t<decltype(index)>::value_type;
        NdArray<T> matrix = query_matrix<T>(std::move(query), index.dim);
        const bool batch = ndim == 2 && matrix.dims()[0] != 1;
        PySpatialResult result = search(index, spatial::QueryRows<T>(matrix, index.dim), batch, params);
        return new_instance<PySpatialResult>(std::move(result));
    });
}

template <class P>
PyObject* index_query_knn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("query_knn", 2, "query", "k");
    return trampoline([&] {
        Args a(sig, args, nargs, kwnames);
        return run_query<P>(
            self, a, [&] { return arg(a, 1, to_u64); },
            [](const auto& index, const auto& rows, bool batch, uint64_t k) {
                if (!batch) {
                    spatial::KnnResult r = spatial::query_knn(index, rows, k);
                    return PySpatialResult::from_single(std::move(r.indices), std::move(r.distances));
                }
                // A batch of two or more rows packs (rows, k): every row must
                // have found k points. Known before searching, unless the search
                // itself faults first (a k too large to reserve).
                const uint64_t n = rows.count();
                const bool search_faults = k >= spatial::kMaxCandidates && index.n_points > 0 && n > 0;
                if (k > index.n_points && !search_faults)
                    PySpatialResult::check_knn_packing((unsigned __int128)n * index.n_points, n, k);
                spatial::KnnResult r = spatial::query_knn(index, rows, k);
                return PySpatialResult::from_batch_knn(std::move(r.indices), std::move(r.distances), n, k);
            });
    });
}

template <class P>
PyObject* index_query_radius(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("query_radius", 2, "query", "radius");
    return trampoline([&] {
        Args a(sig, args, nargs, kwnames);
        return run_query<P>(
            self, a, [&] { return arg(a, 1, to_f64); },
            [](const auto& index, const auto& rows, bool batch, double radius) {
                using T = typename std::decay_t<decltype(index)>::value_type;
                spatial::RadiusResult r = spatial::query_radius(index, rows, T(radius));
                if (!batch) return PySpatialResult::from_single(std::move(r.indices), std::move(r.distances));
                return PySpatialResult::from_batch_radius(std::move(r.indices), std::move(r.distances),
                                                          std::move(r.counts));
            });
    });
}

template <class P>
PyObject* index_query_ann(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return query_ann_method(args, nargs, kwnames, [&](const auto& a, auto&& convert, auto&& search) {
        return run_query<P>(self, a, convert, search);
    });
}

template <class P>
PyObject* index_dtype(PyObject* self, void*) {
    return trampoline([&] { return from_str(state_dtype(Shared<P>(self)->state)); });
}

// ------------------------------------------------------------ type objects

// The members every point-index class shares after its from_array.
#define QM_INDEX_QUERIES(P)                                                          \
    QM_FAST("query_knn", index_query_knn<P>, "query_knn($self, query, k)"),          \
        QM_FAST("query_radius", index_query_radius<P>, "query_radius($self, query, radius)")

template <class P>
PyMethodDef tree_methods[] = {
    QM_STATIC("from_array", tree_from_array<P>,
              "from_array(array, leaf_size=20, metric=\"euclidean\", preserve_array=True)"),
    QM_INDEX_QUERIES(P),
    QM_ANN_QUERY(index_query_ann<P>),
    QM_PERSIST_METHODS(P),
    QM_END_METHODS,
};

PyMethodDef vp_methods[] = {
    QM_STATIC("from_array", vp_from_array,
              "from_array(array, leaf_size=20, metric=\"euclidean\", selection=\"variance\", preserve_array=True)"),
    QM_INDEX_QUERIES(PyVPTree),
    QM_PERSIST_METHODS(PyVPTree),
    QM_END_METHODS,
};

PyMethodDef rp_methods[] = {
    QM_STATIC("from_array", rp_from_array,
              "from_array(array, leaf_size=20, metric=\"euclidean\", projection=\"gaussian\", seed=0, "
              "preserve_array=True)"),
    QM_INDEX_QUERIES(PyRPTree),
    QM_ANN_QUERY(index_query_ann<PyRPTree>),
    QM_PERSIST_METHODS(PyRPTree),
    QM_END_METHODS,
};

PyMethodDef brute_methods[] = {
    QM_STATIC("from_array", brute_from_array, "from_array(array, metric=\"euclidean\")"),
    QM_INDEX_QUERIES(PyBruteForce),
    QM_PERSIST_METHODS(PyBruteForce),
    QM_END_METHODS,
};
#undef QM_INDEX_QUERIES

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

TypeCell kd_cell{"KDTree", [] {
                     return create_index_type<PyKDTree>(
                         QM_SIG("KDTree(array, leaf_size=20, metric=\"euclidean\", copy=True)"),
                         tree_methods<PyKDTree>, tree_new<PyKDTree>);
                 }};
TypeCell ball_cell{"BallTree", [] {
                       return create_index_type<PyBallTree>(
                           QM_SIG("BallTree(array, leaf_size=20, metric=\"euclidean\", copy=True)"),
                           tree_methods<PyBallTree>, tree_new<PyBallTree>);
                   }};
TypeCell vp_cell{"VPTree", [] {
                     return create_index_type<PyVPTree>(
                         QM_SIG("VPTree(array, leaf_size=20, metric=\"euclidean\", selection=\"variance\", copy=True)"),
                         vp_methods, vp_new);
                 }};
TypeCell rp_cell{"RPTree", [] {
                     return create_index_type<PyRPTree>(
                         QM_SIG("RPTree(array, leaf_size=20, metric=\"euclidean\", projection=\"gaussian\", seed=0, "
                                "copy=True)"),
                         rp_methods, rp_new);
                 }};
TypeCell brute_cell{"BruteForce", [] {
                        return create_index_type<PyBruteForce>(QM_SIG("BruteForce(array, metric=\"euclidean\")"),
                                                               brute_methods, brute_new);
                    }};

template <class P>
PyObject* uninitialized() {
    P p;
    p.state.template emplace<2>();
    return new_instance<P>(std::move(p));
}

}  // namespace

TypeCell& kd_tree_cell() { return kd_cell; }
TypeCell& ball_tree_cell() { return ball_cell; }
TypeCell& vp_tree_cell() { return vp_cell; }
TypeCell& rp_tree_cell() { return rp_cell; }
TypeCell& brute_force_cell() { return brute_cell; }

PyObject* new_uninitialized_index(TypeCell& cell) {
    if (&cell == &kd_cell) return uninitialized<PyKDTree>();
    if (&cell == &ball_cell) return uninitialized<PyBallTree>();
    if (&cell == &vp_cell) return uninitialized<PyVPTree>();
    if (&cell == &rp_cell) return uninitialized<PyRPTree>();
    if (&cell == &brute_cell) return uninitialized<PyBruteForce>();
    return nullptr;
}

}  // namespace qm::py
