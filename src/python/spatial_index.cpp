// The point-index classes of the spatial submodule: construction from any
// array-like input or from an Array, dtype, and the exact neighbour queries.
#include "python/array.h"
#include "python/array_like.h"
#include "python/spatial.h"

namespace qm::py {

namespace {

using spatial::BallTree;
using spatial::BruteForce;
using spatial::DistanceMetric;
using spatial::KDTree;

// ------------------------------------------------------------ the classes

template <template <class> class TreeT>
struct PyIndex {
    template <class T>
    using Tree = TreeT<T>;
    IndexState<TreeT> state;
};

struct PyKDTree : PyIndex<KDTree> {
    static constexpr const char* class_name = "KDTree";
    static PyTypeObject* type_object() { return kd_tree_cell().get(); }
};
struct PyBallTree : PyIndex<BallTree> {
    static constexpr const char* class_name = "BallTree";
    static PyTypeObject* type_object() { return ball_tree_cell().get(); }
};
struct PyBruteForce : PyIndex<BruteForce> {
    static constexpr const char* class_name = "BruteForce";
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

// Builds the payload of an index over any array-like input: float32 for a
// float32 Array or NumPy array, float64 otherwise. build(NdArray<T>&&) -> Tree<T>.
template <template <class> class Tree, class Build>
IndexState<Tree> build_from(ArrayLike&& input, Build&& build) {
    if (input.is_f32()) return IndexState<Tree>(std::in_place_index<1>, build(std::move(input).into_f32_ndarray()));
    return IndexState<Tree>(std::in_place_index<0>, build(std::move(input).into_ndarray()));
}

// Builds over an Array's float data: a view of it, or with `take` its data
// moved out (the Array is then consumed). build(NdArray<T>&&, bool copy) -> Tree<T>.
template <template <class> class Tree, class Build>
IndexState<Tree> build_from_array(PyArray& a, bool take, Build&& build) {
    if (a.dtype() == DType::Float32) {
        NdArray<float> data = take ? a.take_float32() : a.as_view_float32();
        return IndexState<Tree>(std::in_place_index<1>, build(std::move(data), take));
    }
    NdArray<double> data = take ? a.take_float() : a.as_view_float();
    return IndexState<Tree>(std::in_place_index<0>, build(std::move(data), take));
}

// The Array argument of from_array, borrowed exclusively for the whole call.
template <std::size_t N>
void array_arg(const Args<N>& a, std::size_t i, std::optional<Exclusive<PyArray>>& out) {
    convert_arg(a.name(i), [&] { return out.emplace(a[i]), 0; });
}

// --------------------------------------------------------- construction

// KDTree(array, leaf_size=20, metric="euclidean", copy=True) and BallTree.
template <class P>
PyObject* tree_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr auto sig = signature(P::class_name, 1, "array", "leaf_size", "metric", "copy");
    return trampoline([&] {
        Args a(sig, args, kwargs);
        ArrayLike input = arg(a, 0, ArrayLike::extract);
        const uint64_t leaf_size = leaf_size_arg(a, 1);
        auto name = opt_arg(a, 2, to_str);
        const bool copy = flag_arg(a, 3);
        const DistanceMetric metric = parse_metric(name.value_or("euclidean"));
        return new_index<P>(build_from<P::template Tree>(std::move(input), [&](auto&& data) {
            using T = typename std::decay_t<decltype(data)>::value_type;
            return P::template Tree<T>::build(std::move(data), leaf_size, metric, copy);
        }));
    });
}

// from_array(array, leaf_size=20, metric="euclidean", preserve_array=True)
template <class P>
PyObject* tree_from_array(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("from_array", 1, "array", "leaf_size", "metric", "preserve_array");
    return trampoline([&] {
        Args a(sig, args, nargs, kwnames);
        std::optional<Exclusive<PyArray>> array;
        array_arg(a, 0, array);
        const uint64_t leaf_size = leaf_size_arg(a, 1);
        auto name = opt_arg(a, 2, to_str);
        const bool preserve = flag_arg(a, 3);
        const DistanceMetric metric = parse_metric(name.value_or("euclidean"));
        return new_index<P>(build_from_array<P::template Tree>(**array, !preserve, [&](auto&& data, bool copy) {
            using T = typename std::decay_t<decltype(data)>::value_type;
            return P::template Tree<T>::build(std::move(data), leaf_size, metric, copy);
        }));
    });
}

// BruteForce(array, metric="euclidean")
PyObject* brute_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr auto sig = signature("BruteForce", 1, "array", "metric");
    return trampoline([&] {
        Args a(sig, args, kwargs);
        ArrayLike input = arg(a, 0, ArrayLike::extract);
        const DistanceMetric metric = metric_arg(a, 1);
        return new_index<PyBruteForce>(build_from<BruteForce>(std::move(input), [&](auto&& data) {
            using T = typename std::decay_t<decltype(data)>::value_type;
            return BruteForce<T>::build(std::move(data), metric);
        }));
    });
}

// BruteForce.from_array(array, metric="euclidean"): always a view.
PyObject* brute_from_array(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("from_array", 1, "array", "metric");
    return trampoline([&] {
        Args a(sig, args, nargs, kwnames);
        std::optional<Exclusive<PyArray>> array;
        array_arg(a, 0, array);
        const DistanceMetric metric = metric_arg(a, 1);
        return new_index<PyBruteForce>(build_from_array<BruteForce>(**array, false, [&](auto&& data, bool) {
            using T = typename std::decay_t<decltype(data)>::value_type;
            return BruteForce<T>::build(std::move(data), metric);
        }));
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
PyObject* index_dtype(PyObject* self, void*) {
    return trampoline([&] { return from_str(state_dtype(Shared<P>(self)->state)); });
}

// ------------------------------------------------------------ type objects

#define QM_TREE_SIG(name) name "(array, leaf_size=20, metric=\"euclidean\", copy=True)"
#define QM_TREE_FROM_ARRAY_SIG "from_array(array, leaf_size=20, metric=\"euclidean\", preserve_array=True)"

template <class P>
PyMethodDef tree_methods[] = {
    QM_STATIC("from_array", tree_from_array<P>, QM_TREE_FROM_ARRAY_SIG),
    QM_FAST("query_knn", index_query_knn<P>, "query_knn($self, query, k)"),
    QM_FAST("query_radius", index_query_radius<P>, "query_radius($self, query, radius)"),
    QM_END_METHODS,
};

PyMethodDef brute_methods[] = {
    QM_STATIC("from_array", brute_from_array, "from_array(array, metric=\"euclidean\")"),
    QM_FAST("query_knn", index_query_knn<PyBruteForce>, "query_knn($self, query, k)"),
    QM_FAST("query_radius", index_query_radius<PyBruteForce>, "query_radius($self, query, radius)"),
    QM_END_METHODS,
};

template <class P>
PyGetSetDef index_getters[] = {
    {"dtype", index_dtype<P>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

template <class P>
PyTypeObject* create_index_type(const char* qualname, const char* doc, PyMethodDef* methods,
                                newfunc constructor) {
    return create_type(qualname, doc, sizeof(Instance<P>), dealloc_instance<P>, methods, index_getters<P>,
                       {QM_SLOT(Py_tp_new, constructor)});
}

TypeCell kd_cell{"KDTree", [] {
                     return create_index_type<PyKDTree>("quillmarsh._core.spatial.KDTree",
                                                        QM_SIG(QM_TREE_SIG("KDTree")), tree_methods<PyKDTree>,
                                                        tree_new<PyKDTree>);
                 }};
TypeCell ball_cell{"BallTree", [] {
                       return create_index_type<PyBallTree>("quillmarsh._core.spatial.BallTree",
                                                            QM_SIG(QM_TREE_SIG("BallTree")), tree_methods<PyBallTree>,
                                                            tree_new<PyBallTree>);
                   }};
TypeCell brute_cell{"BruteForce", [] {
                        return create_index_type<PyBruteForce>("quillmarsh._core.spatial.BruteForce",
                                                               QM_SIG("BruteForce(array, metric=\"euclidean\")"),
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
TypeCell& brute_force_cell() { return brute_cell; }

PyObject* new_uninitialized_index(TypeCell& cell) {
    if (&cell == &kd_cell) return uninitialized<PyKDTree>();
    if (&cell == &ball_cell) return uninitialized<PyBallTree>();
    if (&cell == &brute_cell) return uninitialized<PyBruteForce>();
    return nullptr;
}

}  // namespace qm::py
