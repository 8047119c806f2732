// The point-index classes of the spatial submodule: construction from any
// array-like input or from an Array, dtype, and the exact neighbour queries.
#include <limits>

#include "python/array.h"
#include "python/array_like.h"
#include "python/spatial_ann.h"
#include "python/spatial_density.h"
#include "python/spatial_index.h"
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
//
// Each declares its constructor's signature (from_array's follows from it) and
// builds its tree from the data and the options read through it.

struct PyKDTree : PyIndex<KDTree> {
    static constexpr const char* class_name = "KDTree";
    static constexpr const char* qualname = "quillmarsh._core.spatial.KDTree";
    static PyTypeObject* type_object() { return kd_tree_cell().get(); }
    static constexpr auto kNewSig = signature(class_name, "array", kLeafSizeParam, kMetricParam, kCopyParam);
    static constexpr auto kFromArraySig = from_array_signature(kNewSig);
    template <class Data>
    static auto build(Data&& data, const IndexOptions& o, bool copy) {
        return KDTree<elem_t<Data>>::build(std::move(data), o.leaf_size, o.metric, copy);
    }
};
struct PyBallTree : PyIndex<BallTree> {
    static constexpr const char* class_name = "BallTree";
    static constexpr const char* qualname = "quillmarsh._core.spatial.BallTree";
    static PyTypeObject* type_object() { return ball_tree_cell().get(); }
    static constexpr auto kNewSig = signature(class_name, "array", kLeafSizeParam, kMetricParam, kCopyParam);
    static constexpr auto kFromArraySig = from_array_signature(kNewSig);
    template <class Data>
    static auto build(Data&& data, const IndexOptions& o, bool copy) {
        return BallTree<elem_t<Data>>::build(std::move(data), o.leaf_size, o.metric, copy);
    }
};
struct PyVPTree : PyIndex<VPTree> {
    static constexpr const char* class_name = "VPTree";
    static constexpr const char* qualname = "quillmarsh._core.spatial.VPTree";
    static PyTypeObject* type_object() { return vp_tree_cell().get(); }
    // A selection of None means "random" here and "variance" in from_array.
    static constexpr auto kNewSig = signature(class_name, "array", kLeafSizeParam, kMetricParam,
                                              kSelectionParam.none_reads("\"random\""), kCopyParam);
    static constexpr auto kFromArraySig = from_array_signature(kNewSig).with(3, kSelectionParam);
    template <class Data>
    static auto build(Data&& data, const IndexOptions& o, bool copy) {
        return VPTree<elem_t<Data>>::build(std::move(data), o.leaf_size, o.metric, o.selection, copy);
    }
};
struct PyRPTree : PyIndex<RPTree> {
    static constexpr const char* class_name = "RPTree";
    static constexpr const char* qualname = "quillmarsh._core.spatial.RPTree";
    static PyTypeObject* type_object() { return rp_tree_cell().get(); }
    static constexpr auto kNewSig =
        signature(class_name, "array", kLeafSizeParam, kMetricParam, kProjectionParam, kSeedParam, kCopyParam);
    static constexpr auto kFromArraySig = from_array_signature(kNewSig);
    template <class Data>
    static auto build(Data&& data, const IndexOptions& o, bool copy) {
        return RPTree<elem_t<Data>>::build(std::move(data), o.leaf_size, o.metric, *o.projection, o.seed, copy);
    }
};
// Never copies: the constructor converts, from_array always views.
struct PyBruteForce : PyIndex<BruteForce> {
    static constexpr const char* class_name = "BruteForce";
    static constexpr const char* qualname = "quillmarsh._core.spatial.BruteForce";
    static PyTypeObject* type_object() { return brute_force_cell().get(); }
    static constexpr auto kNewSig = signature(class_name, "array", kMetricParam);
    static constexpr auto kFromArraySig = from_array_signature(kNewSig);
    template <class Data>
    static auto build(Data&& data, const IndexOptions& o, bool) {
        return BruteForce<elem_t<Data>>::build(std::move(data), o.metric);
    }
};

// ---------------------------------------------------------------- queries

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

constexpr auto kQueryKnnSig = signature("query_knn", "query", "k");
constexpr auto kQueryRadiusSig = signature("query_radius", "query", "radius");

template <class P>
PyObject* index_query_knn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args a(kQueryKnnSig, args, nargs, kwnames);
        return run_query<P>(
            self, a, [&] { return arg(a, 1, to_u64); },
            [](const auto& index, const auto& rows, bool batch, uint64_t k) {
                if (!batch) {
                    spatial::KnnResult r = spatial::query_knn(index, rows, k);
                    return PySpatialResult::from_single(std::move(r.indices), std::move(r.distances));
                }
                // A batch of two or more rows packs (rows, k): every row must
                // have found k points. Known before searching, once the search's
                // own fault for a k too large to reserve has had its turn.
                const uint64_t n = rows.count();
                spatial::check_knn_capacity(index.n_points, n, k);
                if (k > index.n_points) PySpatialResult::check_knn_packing((unsigned __int128)n * index.n_points, n, k);
                spatial::KnnResult r = spatial::query_knn(index, rows, k);
                return PySpatialResult::from_batch_knn(std::move(r.indices), std::move(r.distances), n, k);
            });
    });
}

template <class P>
PyObject* index_query_radius(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args a(kQueryRadiusSig, args, nargs, kwnames);
        return run_query<P>(
            self, a, [&] { return arg(a, 1, to_f64); },
            [](const auto& index, const auto& rows, bool batch, double radius) {
                using T = typename std::decay_t<decltype(index)>::value_type;
                // A radius below zero finds nothing. Its sign is judged on the
                // caller's float64, before a float32 index rounds a tiny negative
                // radius to -0.0 or a squared metric squares it; it searches as
                // NaN, which no bound or distance meets. -0.0 stays a radius of 0.
                const T radius_t = radius < 0.0 ? std::numeric_limits<T>::quiet_NaN() : T(radius);
                spatial::RadiusResult r = spatial::query_radius(index, rows, radius_t);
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

// ------------------------------------------------------------ type objects

// The members every point-index class starts with.
#define QM_INDEX_COMMON(P)                                                                     \
    QM_STATIC(index_from_array<P>, P::kFromArraySig), QM_INDEX_DATA(P),                        \
        QM_FAST(index_query_knn<P>, kQueryKnnSig), QM_FAST(index_query_radius<P>, kQueryRadiusSig)

template <class P>
PyMethodDef tree_methods[] = {
    QM_INDEX_COMMON(P),
    QM_INDEX_KERNEL_DENSITY(P),
    QM_ANN_QUERY(index_query_ann<P>),
    QM_PERSIST_METHODS(P),
    QM_END_METHODS,
};

PyMethodDef vp_methods[] = {
    QM_INDEX_COMMON(PyVPTree),
    QM_INDEX_KERNEL_DENSITY(PyVPTree),
    QM_PERSIST_METHODS(PyVPTree),
    QM_END_METHODS,
};

PyMethodDef rp_methods[] = {
    QM_INDEX_COMMON(PyRPTree),
    QM_ANN_QUERY(index_query_ann<PyRPTree>),
    QM_PERSIST_METHODS(PyRPTree),
    QM_END_METHODS,
};

PyMethodDef brute_methods[] = {
    QM_INDEX_COMMON(PyBruteForce),
    QM_INDEX_KERNEL_DENSITY(PyBruteForce),
    QM_PERSIST_METHODS(PyBruteForce),
    QM_END_METHODS,
};
#undef QM_INDEX_COMMON

TypeCell kd_cell{"KDTree", [] { return create_index_type<PyKDTree>(tree_methods<PyKDTree>); }};
TypeCell ball_cell{"BallTree", [] { return create_index_type<PyBallTree>(tree_methods<PyBallTree>); }};
TypeCell vp_cell{"VPTree", [] { return create_index_type<PyVPTree>(vp_methods); }};
TypeCell rp_cell{"RPTree", [] { return create_index_type<PyRPTree>(rp_methods); }};
TypeCell brute_cell{"BruteForce", [] { return create_index_type<PyBruteForce>(brute_methods); }};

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
