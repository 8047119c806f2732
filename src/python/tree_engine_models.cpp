// The Tree and Ensemble classes: fitting from array-like data and predicting
// into NumPy arrays.
#include "python/array_like.h"
#include "python/binding/numpy_glue.h"
#include "python/tree_engine.h"
#include "tree_engine/builder.h"

namespace qm::py {

using tree_engine::Ensemble;
using tree_engine::Tree;

namespace {

// The converted arguments of a fit: the configuration record copied, the data
// and labels as float64 arrays, kept until the fit returns. The conversion
// never leaves a strided view, so both read flat in row-major order.
template <class Config>
struct FitInputs {
    typename Config::Value config;
    NdArray<double> data;
    NdArray<double> labels;
    uint64_t n_samples;
    uint64_t n_features;
};

template <class Config, std::size_t N>
FitInputs<Config> fit_inputs(const Args<N>& a) {
    // Argument 0 is read through a Shared borrow of the config object. The lambda returns the
    // Value by value, so the borrow ends before any array is converted.
    auto config = arg(a, 0, [](PyObject* o) { return Shared<Config>(o)->value; });
    ArrayLike data = arg(a, 1, ArrayLike::extract);
    ArrayLike labels = arg(a, 2, ArrayLike::extract);
    uint64_t n_samples = arg(a, 3, to_u64);
    uint64_t n_features = arg(a, 4, to_u64);
    // Data is converted into a local before the return, and labels inside the return statement.
    // Both arrays are moved into the FitInputs.
    NdArray<double> data_array = std::move(data).into_ndarray();
    return {config, std::move(data_array), std::move(labels).into_ndarray(), n_samples, n_features};
}

// The converted arguments of a prediction, the model being borrowed already.
template <std::size_t N>
std::pair<NdArray<double>, uint64_t> predict_inputs(const Args<N>& a) {
    ArrayLike data = arg(a, 0, ArrayLike::extract);
    uint64_t n_samples = arg(a, 1, to_u64);
    return {std::move(data).into_ndarray(), n_samples};
}

PyObject* as_numpy(Vec<double>&& values) {
    // A single dimension of values.size() elements, so every prediction comes back as a flat
    // array.
    Dims dims{values.size()};
    return np::from_vec(std::move(values), dims);
}

// The static method fit of a model class: Fit(config, data, labels,
// n_samples, n_features) over the converted arguments, wrapped.
template <class Config, class Model, const auto& Sig, auto Fit>
PyObject* fit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args a(Sig, args, nargs, kwnames);
        // in holds both float64 arrays for the whole call, so the spans given to Fit point into
        // live buffers until Fit returns.
        auto in = fit_inputs<Config>(a);
        // Model{...} builds the Holder around the fitted value, and new_instance turns it into a
        // Python object of the model class.
        return new_instance<Model>(Model{Fit(in.config, in.data.as_slice_unchecked(), in.labels.as_slice_unchecked(),
                                             in.n_samples, in.n_features)});
    });
}

// A prediction method of a model class, the model borrowed for the call.
template <class Model, const auto& Sig,
          Vec<double> (Model::Value::*Method)(std::span<const double>, uint64_t) const>
PyObject* predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        // The model is borrowed before the arguments are parsed and stays borrowed across the
        // prediction, until the lambda returns.
        Shared<Model> model(self);
        Args a(Sig, args, nargs, kwnames);
        auto [data, n_samples] = predict_inputs(a);
        // Method is a pointer to a const member of the engine type, which lets Tree's three
        // predictions and Ensemble's one share this wrapper. The returned Vec is moved into a
        // NumPy array.
        return as_numpy((model->value.*Method)(data.as_slice_unchecked(), n_samples));
    });
}

// A read-only property: Get of the model, as a Python int.
template <class Model, uint64_t (*Get)(const typename Model::Value&)>
PyObject* size_getter(PyObject* self, void*) {
    // The borrow lives only for the Get call. Get reads a count from the engine value and
    // size_to_py turns it into a Python int.
    return trampoline([&] { return size_to_py(Get(Shared<Model>(self)->value)); });
}

// ------------------------------------------------------------------ Tree

constexpr auto kTreeFitSig = signature("Tree.fit", "config", "data", "labels", "n_samples", "n_features");
// The three Tree predictions take the same two arguments, data and n_samples. Their signatures
// differ only in the method name.
constexpr auto kTreePredictSig = signature("Tree.predict", "data", "n_samples");
constexpr auto kTreeScoresSig = signature("Tree.predict_anomaly_scores", "data", "n_samples");
constexpr auto kTreePathsSig = signature("Tree.predict_path_lengths", "data", "n_samples");

PyObject* tree_repr(PyObject* self) {
    return trampoline([&] {
        Shared<PyTree> p(self);
        const Tree& t = p->value;
        // n_nodes is the size of the node vector, and max_depth shows the depth the tree reached.
        return from_str(format("Tree(n_nodes={}, n_features={}, max_depth={}, task_type={})", t.nodes.size(),
                               t.n_features, t.max_depth_reached, tree_engine::debug_name(t.task_type)));
    });
}

// Free functions of one shape, uint64_t(const Tree&), so size_getter can take each one as a
// template argument.
uint64_t tree_n_nodes(const Tree& t) { return t.nodes.size(); }
uint64_t tree_n_features(const Tree& t) { return t.n_features; }
uint64_t tree_max_depth(const Tree& t) { return t.max_depth_reached; }
uint64_t tree_n_training(const Tree& t) { return t.n_training_samples; }

// fit is registered as static and takes no instance. The three predictions are fast-call methods
// on self.
PyMethodDef kTreeMethods[] = {
    QM_STATIC((fit<PyTreeConfig, PyTree, kTreeFitSig, tree_engine::fit_tree>), kTreeFitSig),
    QM_FAST((predict<PyTree, kTreePredictSig, &Tree::predict_values>), kTreePredictSig),
    QM_FAST((predict<PyTree, kTreeScoresSig, &Tree::predict_anomaly_scores>), kTreeScoresSig),
    QM_FAST((predict<PyTree, kTreePathsSig, &Tree::predict_path_lengths>), kTreePathsSig),
    QM_END_METHODS,
};

// Each getter has a null setter, so these attributes are read-only. The all-null entry ends the
// table.
PyGetSetDef kTreeGetters[] = {
    {"n_nodes", size_getter<PyTree, tree_n_nodes>, nullptr, nullptr, nullptr},
    {"n_features", size_getter<PyTree, tree_n_features>, nullptr, nullptr, nullptr},
    {"max_depth_reached", size_getter<PyTree, tree_max_depth>, nullptr, nullptr, nullptr},
    {"n_training_samples", size_getter<PyTree, tree_n_training>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* create_tree_type() {
    // The instance size is that of Instance<PyTree>, freed by dealloc_instance<PyTree>. repr is
    // the only extra slot.
    return create_type("Tree", "", sizeof(Instance<PyTree>), dealloc_instance<PyTree>, kTreeMethods, kTreeGetters,
                       {QM_SLOT(Py_tp_repr, tree_repr)});
}

// The Tree type is created by create_tree_type through this cell.
TypeCell tree_cell{"Tree", create_tree_type};

// -------------------------------------------------------------- Ensemble

constexpr auto kEnsembleFitSig =
    signature("Ensemble.fit", "config", "data", "labels", "n_samples", "n_features");

constexpr auto kEnsemblePredictSig = signature("Ensemble.predict", "data", "n_samples");

PyObject* ensemble_repr(PyObject* self) {
    return trampoline([&] {
        Shared<PyEnsemble> p(self);
        return from_str(format("Ensemble(n_trees={}, n_training_samples={})", p->value.trees.size(),
                               p->value.n_training_samples));
    });
}

// Adapters of the same shape for the Ensemble getters.
uint64_t ensemble_n_trees(const Ensemble& e) { return e.trees.size(); }
uint64_t ensemble_n_training(const Ensemble& e) { return e.n_training_samples; }

// Ensemble::fit fills the Fit parameter of the shared fit wrapper, where Tree uses the free
// function fit_tree.
PyMethodDef kEnsembleMethods[] = {
    QM_STATIC((fit<PyEnsembleConfig, PyEnsemble, kEnsembleFitSig, Ensemble::fit>), kEnsembleFitSig),
    QM_FAST((predict<PyEnsemble, kEnsemblePredictSig, &Ensemble::predict>), kEnsemblePredictSig),
    QM_END_METHODS,
};

PyGetSetDef kEnsembleGetters[] = {
    {"n_trees", size_getter<PyEnsemble, ensemble_n_trees>, nullptr, nullptr, nullptr},
    {"n_training_samples", size_getter<PyEnsemble, ensemble_n_training>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* create_ensemble_type() {
    return create_type("Ensemble", "", sizeof(Instance<PyEnsemble>), dealloc_instance<PyEnsemble>, kEnsembleMethods,
                       kEnsembleGetters, {QM_SLOT(Py_tp_repr, ensemble_repr)});
}

TypeCell ensemble_cell{"Ensemble", create_ensemble_type};

}  // namespace

// The specializations declared in the header are defined here, because the cells live in this
// file's anonymous namespace.
template <> TypeCell& PyTree::type_cell() { return tree_cell; }
template <> TypeCell& PyEnsemble::type_cell() { return ensemble_cell; }

}  // namespace qm::py
