// The AggTree class of the spatial submodule: the kernel-density aggregation
// tree, built from any array-like input or from an Array with its kernel,
// bandwidth and tolerance, its kernel_density method and its saved form. It
// keeps only the points of its exact leaves, so it has no data() and no
// neighbour queries.
#include "python/spatial_density.h"
#include "python/spatial_persist.h"
#include "spatial/trees/agg_tree.h"

namespace qm::py {

namespace {

using spatial::AggTree;

struct PyAggTree : PyIndex<AggTree> {
    static constexpr const char* class_name = "AggTree";
    static constexpr const char* qualname = "quillmarsh._core.spatial.AggTree";
    static PyTypeObject* type_object() { return agg_tree_cell().get(); }
};

// (array, leaf_size=20, metric="euclidean", kernel="gaussian", bandwidth=1.0,
// atol=0.01, copy | preserve_array=True): the parameters converted in order,
// then the two names parsed. The tree always builds its own compacted copy of
// the points, so `copy` changes nothing it keeps.
template <std::size_t N>
auto agg_options(const Args<N>& a) {
    const uint64_t leaf_size = leaf_size_arg(a, 1);
    auto metric_name = opt_arg(a, 2, to_str);
    auto kernel_name = opt_arg(a, 3, to_str);
    const double bandwidth = opt_arg(a, 4, to_f64).value_or(1.0);
    const double atol = opt_arg(a, 5, to_f64).value_or(0.01);
    const bool flag = flag_arg(a, 6);
    const spatial::DistanceMetric metric = parse_metric(metric_name.value_or("euclidean"));
    const spatial::KernelType kernel = parse_kernel(kernel_name.value_or("gaussian"));
    auto build = [=](auto&& data, bool) {
        return AggTree<elem_t<decltype(data)>>::build(std::move(data), leaf_size, metric, kernel, bandwidth, atol);
    };
    return std::pair(build, flag);
}

PyObject* agg_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr auto sig =
        signature("AggTree", 1, "array", "leaf_size", "metric", "kernel", "bandwidth", "atol", "copy");
    return trampoline([&] {
        Args a(sig, args, kwargs);
        return construct<PyAggTree>(a, [&] { return agg_options(a); });
    });
}

PyObject* agg_from_array(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("from_array", 1, "array", "leaf_size", "metric", "kernel", "bandwidth",
                                          "atol", "preserve_array");
    return trampoline([&] {
        Args a(sig, args, nargs, kwnames);
        return construct_from_array<PyAggTree>(a, [&](const PyArray&) { return agg_options(a); });
    });
}

// kernel_density(queries=None, normalize=True): None for `normalize` means
// False. Without queries, the densities at the points the tree keeps.
PyObject* agg_kernel_density(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("kernel_density", 0, "queries", "normalize");
    return trampoline([&] {
        Args a(sig, args, nargs, kwnames);
        Shared<PyAggTree> me(self);
        std::optional<ArrayLike> queries = opt_arg(a, 0, ArrayLike::extract);
        const bool normalize = a[1] ? a.has(1) && arg(a, 1, to_bool) : true;
        return with_index(me->state, [&](const auto& tree) {
            using T = typename std::decay_t<decltype(tree)>::value_type;
            if (!queries) return densities_object(tree.kernel_density(tree.data, normalize));
            const NdArray<T> matrix = query_matrix<T>(std::move(*queries), tree.dim);
            return densities_object(tree.kernel_density(matrix, normalize));
        });
    });
}

PyMethodDef agg_methods[] = {
    QM_STATIC("from_array", agg_from_array,
              "from_array(array, leaf_size=20, metric=\"euclidean\", kernel=\"gaussian\", bandwidth=1.0, atol=0.01, "
              "preserve_array=True)"),
    QM_FAST("kernel_density", agg_kernel_density, "kernel_density($self, queries=None, normalize=True)"),
    QM_PERSIST_METHODS(PyAggTree),
    QM_END_METHODS,
};

TypeCell agg_cell{"AggTree", [] {
                      return create_index_type<PyAggTree>(
                          QM_SIG("AggTree(array, leaf_size=20, metric=\"euclidean\", kernel=\"gaussian\", "
                                 "bandwidth=1.0, atol=0.01, copy=True)"),
                          agg_methods, agg_new);
                  }};

}  // namespace

TypeCell& agg_tree_cell() { return agg_cell; }

PyObject* new_uninitialized_agg_tree() { return uninitialized<PyAggTree>(); }

}  // namespace qm::py
