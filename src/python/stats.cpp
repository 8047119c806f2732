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
constexpr const char* kNames[] = {"sum", "mean", "var", "std", "median", "max", "min", "any", "all"};
// The function name is kNames indexed by the Reduction value, so kNames must list names in the
// enumerator order.
template <Reduction R>
constexpr auto kStatisticSig = signature(kNames[int(R)], "a");

template <Reduction R>
PyObject* statistic(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // array_like_entry extracts `a`, into_ndarray converts it to float64, and reduce_f64 applies
    // R.
    return array_like_entry(kStatisticSig<R>, args, nargs, kwnames,
                            [](ArrayLike&& a) { return reduce_f64(R, std::move(a).into_ndarray()); });
}

constexpr auto kQuantileSig = signature("quantile", "a", "q");

// Unlike the other statistics, `a` must already be an Array holding float64, with no conversion. q
// is any array-like, and quantile_of handles its shape.
PyObject* stats_quantile(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args p(kQuantileSig, args, nargs, kwnames);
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
    // Both arguments are extracted before either is converted. a converts before b, so a failing a
    // is the one reported.
    return array_like_entry(sig, args, nargs, kwnames, [](ArrayLike&& av, ArrayLike&& bv) {
        const NdArray<double> a = std::move(av).into_ndarray();
        const NdArray<double> b = std::move(bv).into_ndarray();
        return from_f64(F(a, b));
    });
}

constexpr auto kPearsonSig = signature("pearson", "a", "b");

PyObject* stats_pearson(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return correlation<pearson>(kPearsonSig, args, nargs, kwnames);
}

constexpr auto kSpearmanSig = signature("spearman", "a", "b");

PyObject* stats_spearman(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return correlation<spearman>(kSpearmanSig, args, nargs, kwnames);
}

// Table order only affects listing; each function's name comes from its signature.
PyMethodDef kFunctions[] = {
    QM_FUNCTION(statistic<Reduction::Sum>, kStatisticSig<Reduction::Sum>),
    QM_FUNCTION(statistic<Reduction::Mean>, kStatisticSig<Reduction::Mean>),
    QM_FUNCTION(statistic<Reduction::Var>, kStatisticSig<Reduction::Var>),
    QM_FUNCTION(statistic<Reduction::Std>, kStatisticSig<Reduction::Std>),
    QM_FUNCTION(statistic<Reduction::Median>, kStatisticSig<Reduction::Median>),
    QM_FUNCTION(statistic<Reduction::Max>, kStatisticSig<Reduction::Max>),
    QM_FUNCTION(statistic<Reduction::Min>, kStatisticSig<Reduction::Min>),
    QM_FUNCTION(stats_quantile, kQuantileSig),
    QM_FUNCTION(statistic<Reduction::Any>, kStatisticSig<Reduction::Any>),
    QM_FUNCTION(statistic<Reduction::All>, kStatisticSig<Reduction::All>),
    QM_FUNCTION(stats_pearson, kPearsonSig),
    QM_FUNCTION(stats_spearman, kSpearmanSig),
    QM_END_METHODS,
};

}  // namespace

void register_stats(PyObject* module) { add_functions(module, kFunctions); }

}  // namespace qm::py
