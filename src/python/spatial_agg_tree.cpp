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

// The tree always builds its own compacted copy of the points, so `copy`
// changes nothing it keeps.
struct PyAggTree : PyIndex<AggTree> {
    static constexpr const char* class_name = "AggTree";
    static constexpr const char* qualname = "quillmarsh._core.spatial.AggTree";
    static PyTypeObject* type_object() { return agg_tree_cell().get(); }
    static constexpr auto kNewSig = signature(class_name, "array", kLeafSizeParam, kMetricParam, kKernelParam,
                                              kBandwidthParam, kAtolParam, kCopyParam);
    static constexpr auto kFromArraySig = from_array_signature(kNewSig);
    template <class Data>
    static auto build(Data&& data, const IndexOptions& o, bool) {
        return AggTree<elem_t<Data>>::build(std::move(data), o.leaf_size, o.metric, o.kernel, o.bandwidth, o.atol);
    }
};

// None for `normalize` means False.
constexpr auto kAggKernelDensitySig =
    signature("kernel_density", opt("queries", "None"), opt("normalize", "True").none_reads("False"));

// Without queries, the densities at the points the tree keeps.
PyObject* agg_kernel_density(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args a(kAggKernelDensitySig, args, nargs, kwnames);
        Shared<PyAggTree> me(self);
        std::optional<ArrayLike> queries = opt_arg(a, 0, ArrayLike::extract);
        const bool normalize = arg(a, 1, to_bool);
        return with_index(me->state, [&](const auto& tree) {
            using T = typename std::decay_t<decltype(tree)>::value_type;
            if (!queries) return densities_object(tree.kernel_density(tree.data, normalize));
            const NdArray<T> matrix = query_matrix<T>(std::move(*queries), tree.dim);
            return densities_object(tree.kernel_density(matrix, normalize));
        });
    });
}

PyMethodDef agg_methods[] = {
    QM_STATIC(index_from_array<PyAggTree>, PyAggTree::kFromArraySig),
    QM_FAST(agg_kernel_density, kAggKernelDensitySig),
    QM_PERSIST_METHODS(PyAggTree),
    QM_END_METHODS,
};

TypeCell agg_cell{"AggTree", [] { return create_index_type<PyAggTree>(agg_methods); }};

}  // namespace

TypeCell& agg_tree_cell() { return agg_cell; }

PyObject* new_uninitialized_agg_tree() { return uninitialized<PyAggTree>(); }

}  // namespace qm::py
