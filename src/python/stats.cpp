// The stats submodule: whole-array statistics of any array-like input,
// computed in float64 (the same float64 reductions as Array's methods).
#include "python/array.h"
#include "python/array_like.h"
#include "python/array_methods.h"
#include "python/modules.h"
#include "stats/correlation.h"
#include "stats/stats.h"

namespace qm::py {

namespace {

// One entry for the single-input statistics: `a` extracted, converted to
// float64, reduced.
template <Reduction R>
PyObject* statistic(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* kNames[] = {"sum", "mean", "var", "std", "median", "max", "min", "any", "all"};
    static constexpr auto sig = signature(kNames[int(R)], 1, "a");
    return array_like_entry(sig, args, nargs, kwnames,
                            [](ArrayLike&& a) { return reduce_f64(R, std::move(a).into_ndarray()); });
}

PyObject* stats_quantile(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("quantile", 2, "a", "q");
    return trampoline([&] {
        Args p(sig, args, nargs, kwnames);
        Shared<PyArray> a = arg(p, 0, [](PyObject* o) { return Shared<PyArray>(o); });
        ArrayLike q = arg(p, 1, ArrayLike::extract);
        const auto* x = std::get_if<NdArray<double>>(&a->data);
        if (!x) type_error("operation not supported for non-float64 arrays");
        return quantile_of(*x, std::move(q));
    });
}

// pearson and spearman: a, then b, extracted, then converted.
template <double (*F)(const NdArray<double>&, const NdArray<double>&)>
PyObject* correlation(const Signature<2>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return array_like_entry(sig, args, nargs, kwnames, [](ArrayLike&& av, ArrayLike&& bv) {
        const NdArray<double> a = std::move(av).into_ndarray();
        const NdArray<double> b = std::move(bv).into_ndarray();
        return from_f64(F(a, b));
    });
}

PyObject* stats_pearson(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("pearson", 2, "a", "b");
    return correlation<pearson>(sig, args, nargs, kwnames);
}

PyObject* stats_spearman(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("spearman", 2, "a", "b");
    return correlation<spearman>(sig, args, nargs, kwnames);
}

PyMethodDef kFunctions[] = {
    QM_FAST("sum", statistic<Reduction::Sum>, "sum(a)"),
    QM_FAST("mean", statistic<Reduction::Mean>, "mean(a)"),
    QM_FAST("var", statistic<Reduction::Var>, "var(a)"),
    QM_FAST("std", statistic<Reduction::Std>, "std(a)"),
    QM_FAST("median", statistic<Reduction::Median>, "median(a)"),
    QM_FAST("max", statistic<Reduction::Max>, "max(a)"),
    QM_FAST("min", statistic<Reduction::Min>, "min(a)"),
    QM_FAST("quantile", stats_quantile, "quantile(a, q)"),
    QM_FAST("any", statistic<Reduction::Any>, "any(a)"),
    QM_FAST("all", statistic<Reduction::All>, "all(a)"),
    QM_FAST("pearson", stats_pearson, "pearson(a, b)"),
    QM_FAST("spearman", stats_spearman, "spearman(a, b)"),
    QM_END_METHODS,
};

}  // namespace

void register_stats(PyObject* module) { add_functions(module, kFunctions); }

}  // namespace qm::py
