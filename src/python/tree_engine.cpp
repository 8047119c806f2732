// The tree-engine configuration classes (TaskType, SplitCriterion,
// SplitGeometry, TreeConfig, EnsembleConfig) and the registration of all seven
// tree-engine classes on the top module.
#include "python/tree_engine.h"

#include <string>

#include "python/modules.h"

namespace qm::py {

using tree_engine::EnsembleConfig;
using tree_engine::SplitCriterion;
using tree_engine::SplitGeometry;
using tree_engine::TaskType;
using tree_engine::TreeConfig;

namespace {

// ------------------------------------------------------------ enumerations

// The value of an enumeration argument, borrowed only while it is copied.
template <class P>
auto enum_value(PyObject* o) {
    // The value is copied out while the shared borrow is held, and the borrow ends on return.
    return Shared<P>(o)->value;
}

// A static method returning a new P holding Make(arguments...), its
// arguments all non-negative integers, converted in signature order.
template <class P, const auto& Sig, auto Make>
PyObject* make_static(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Converts every argument with to_u64 in signature order, then std::apply spreads them into
    // Make. Example: TreeConfig.classification has one parameter, so sizes is {n_classes} and the
    // call is TreeConfig::classification(n_classes). A signature with no parameters gives an empty
    // array and calls Make().
    return trampoline([&] {
        Args a(Sig, args, nargs, kwnames);
        // The array length is the signature's parameter count, fixed at compile time.
        std::array<uint64_t, std::tuple_size_v<std::remove_cvref_t<decltype(Sig.params)>>> sizes{};
        for (std::size_t i = 0; i < sizes.size(); ++i) sizes[i] = arg(a, i, to_u64);
        return new_instance<P>(P{std::apply(Make, sizes)});
    });
}

// Make for a static method without arguments that returns one enumeration value.
template <auto Value>
auto constant() {
    // Lets a fixed enumeration value fill the same Make slot as a factory, called with no
    // arguments.
    return Value;
}

template <class P, std::size_t N>
PyObject* enum_repr(PyObject* self, const char* const (&texts)[N]) {
    // name_of picks the text by value, so each texts array must follow the enumerator order.
    return trampoline([&] { return from_str(tree_engine::name_of(Shared<P>(self)->value, texts)); });
}

// The enumeration constructors take no parameters.
constexpr auto kClassificationSig = signature("TaskType.classification");
constexpr auto kRegressionSig = signature("TaskType.regression");
constexpr auto kAnomalySig = signature("TaskType.anomaly_detection");
constexpr auto kGiniSig = signature("SplitCriterion.gini");
constexpr auto kEntropySig = signature("SplitCriterion.entropy");
constexpr auto kMseSig = signature("SplitCriterion.mse");
constexpr auto kRandomSig = signature("SplitCriterion.random");
constexpr auto kAxisSig = signature("SplitGeometry.axis");
constexpr auto kProjectionSig = signature("SplitGeometry.random_projection");

// repr texts in the order of the enumeration's values.
const char* const kTaskReprs[] = {"TaskType.CLASSIFICATION", "TaskType.REGRESSION", "TaskType.ANOMALY_DETECTION"};
const char* const kCriterionReprs[] = {"SplitCriterion.GINI", "SplitCriterion.ENTROPY", "SplitCriterion.MSE",
                                       "SplitCriterion.RANDOM"};
const char* const kGeometryReprs[] = {"SplitGeometry.AXIS", "SplitGeometry.RANDOM_PROJECTION"};

PyObject* task_repr(PyObject* self) { return enum_repr<PyTaskType>(self, kTaskReprs); }
PyObject* criterion_repr(PyObject* self) { return enum_repr<PySplitCriterion>(self, kCriterionReprs); }
PyObject* geometry_repr(PyObject* self) { return enum_repr<PySplitGeometry>(self, kGeometryReprs); }

// The method-table entry of make_static<P, sig, make>.
#define QM_MAKE_STATIC(P, sig, make) QM_STATIC((make_static<P, sig, make>), sig)

// Each call creates a new instance, so two calls give distinct objects with equal values.
PyMethodDef kTaskMethods[] = {
    QM_MAKE_STATIC(PyTaskType, kClassificationSig, constant<TaskType::Classification>),
    QM_MAKE_STATIC(PyTaskType, kRegressionSig, constant<TaskType::Regression>),
    QM_MAKE_STATIC(PyTaskType, kAnomalySig, constant<TaskType::AnomalyDetection>),
    QM_END_METHODS,
};

PyMethodDef kCriterionMethods[] = {
    QM_MAKE_STATIC(PySplitCriterion, kGiniSig, constant<SplitCriterion::Gini>),
    QM_MAKE_STATIC(PySplitCriterion, kEntropySig, constant<SplitCriterion::Entropy>),
    QM_MAKE_STATIC(PySplitCriterion, kMseSig, constant<SplitCriterion::Mse>),
    QM_MAKE_STATIC(PySplitCriterion, kRandomSig, constant<SplitCriterion::Random>),
    QM_END_METHODS,
};

PyMethodDef kGeometryMethods[] = {
    QM_MAKE_STATIC(PySplitGeometry, kAxisSig, constant<SplitGeometry::Axis>),
    QM_MAKE_STATIC(PySplitGeometry, kProjectionSig, constant<SplitGeometry::RandomProjection>),
    QM_END_METHODS,
};

template <class P>
PyTypeObject* create_enum_type(PyMethodDef* methods, reprfunc repr) {
    // Only a repr slot is passed, with no new slot; instances here come from the static methods.
    return create_type(P::class_name, "", sizeof(Instance<P>), dealloc_instance<P>, methods, nullptr,
                       {QM_SLOT(Py_tp_repr, repr)});
}

PyTypeObject* create_task_type() { return create_enum_type<PyTaskType>(kTaskMethods, task_repr); }
PyTypeObject* create_criterion_type() { return create_enum_type<PySplitCriterion>(kCriterionMethods, criterion_repr); }
PyTypeObject* create_geometry_type() { return create_enum_type<PySplitGeometry>(kGeometryMethods, geometry_repr); }

TypeCell task_type_cell{"TaskType", create_task_type};
TypeCell split_criterion_cell{"SplitCriterion", create_criterion_type};
TypeCell split_geometry_cell{"SplitGeometry", create_geometry_type};

// ------------------------------------------------------------- properties

PyObject* field_to_py(uint64_t v) { return size_to_py(v); }
// Overloads are picked by the member's type. An empty optional reads as Python None.
PyObject* field_to_py(const std::optional<uint64_t>& v) { return v ? size_to_py(*v) : none(); }
PyObject* field_to_py(bool v) { return from_bool(v); }
// Each read builds a new SplitGeometry instance holding a copy of the value.
PyObject* field_to_py(SplitGeometry g) { return new_instance<PySplitGeometry>(PySplitGeometry{g}); }

template <class F>
F field_from_py(PyObject* o) {
    // if constexpr picks the converter from the field type. The static_assert in the last branch
    // makes any other field type a compile error. Only optional fields take None, as empty; a
    // plain integer field passes None to to_u64.
    if constexpr (std::is_same_v<F, uint64_t>) return to_u64(o);
    else if constexpr (std::is_same_v<F, bool>) return to_bool(o);
    else if constexpr (std::is_same_v<F, SplitGeometry>) return enum_value<PySplitGeometry>(o);
    else {
        static_assert(std::is_same_v<F, std::optional<uint64_t>>);
        if (o == Py_None) return std::nullopt;
        return to_u64(o);
    }
}

// A read-write property over one field of the payload's record. A write
// converts first and only then borrows the object for writing, so a value
// that cannot be converted leaves the record unchanged.
template <class P, auto Member>
PyObject* get_field(PyObject* self, void*) {
    // Reads through a shared borrow and converts the member's current value.
    return trampoline([&] { return field_to_py(Shared<P>(self)->value.*Member); });
}

template <class P, auto Member>
int set_field(PyObject* self, PyObject* value, void*) {
    return trampoline_int([&] {
        // A null value means the attribute is being deleted, which is refused.
        if (!value) raise(ErrorKind::AttributeError, "can't delete attribute");
        using F = std::remove_cvref_t<decltype(std::declval<typename P::Value&>().*Member)>;
        // Conversion errors name the argument "value".
        F v = convert_arg("value", [&] { return field_from_py<F>(value); });
        Exclusive<P> p(self);
        p->value.*Member = std::move(v);
        return 0;
    });
}

#define QM_FIELD(name, P, member) {name, get_field<P, member>, set_field<P, member>, nullptr, nullptr}

// Renders an optional as Some(n) or None for the reprs.
std::string optional_text(const std::optional<uint64_t>& v) { return v ? format("Some({})", *v) : "None"; }

// ------------------------------------------------------------- TreeConfig

// The integer parameters take their defaults only when left out: None is converted (and refused).
constexpr auto kTreeConfigSig =
    signature("TreeConfig", "task_type", opt("n_classes", "2").none_converted(), opt("max_depth", "None"),
              opt("min_samples_split", "2").none_converted(), opt("min_samples_leaf", "1").none_converted(),
              opt("max_features", "None"), opt("criterion", "None"), opt("seed", "0").none_converted(),
              opt("split_geometry", "None"), opt("projection_type", "None"), opt("projection_density", "None"));

// Converts every argument in signature order, so the first bad one is the one reported, then
// passes them all to TreeConfig::make.
PyObject* tree_config_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return trampoline([&] {
        Args a(kTreeConfigSig, args, kwargs);
        TaskType task = arg(a, 0, enum_value<PyTaskType>);
        uint64_t n_classes = arg(a, 1, to_u64);
        // These optional parameters accept None and keep it as empty.
        auto max_depth = opt_arg(a, 2, to_u64);
        uint64_t min_split = arg(a, 3, to_u64);
        uint64_t min_leaf = arg(a, 4, to_u64);
        auto max_features = opt_arg(a, 5, to_u64);
        auto criterion = opt_arg(a, 6, enum_value<PySplitCriterion>);
        uint64_t seed = arg(a, 7, to_u64);
        auto geometry = opt_arg(a, 8, enum_value<PySplitGeometry>);
        auto projection_type = opt_arg(a, 9, to_str);
        auto density = opt_arg(a, 10, to_f64);
        std::optional<std::string_view> type_text;
        // type_text views the string inside projection_type, which outlives the make call below.
        if (projection_type) type_text = *projection_type;
        return new_instance<PyTreeConfig>(PyTreeConfig{TreeConfig::make(
            task, n_classes, max_depth, min_split, min_leaf, max_features, criterion, seed, geometry, type_text,
            density)});
    });
}

constexpr auto kTreeClassificationSig = signature("TreeConfig.classification", "n_classes");
constexpr auto kTreeRegressionSig = signature("TreeConfig.regression");
constexpr auto kTreeIsolationSig = signature("TreeConfig.isolation", "max_samples");

// The repr leaves out n_classes and the projection settings.
PyObject* tree_config_repr(PyObject* self) {
    return trampoline([&] {
        Shared<PyTreeConfig> p(self);
        const TreeConfig& c = p->value;
        return from_str(format(
            "TreeConfig(task_type={}, max_depth={}, min_samples_split={}, min_samples_leaf={}, max_features={}, "
            "criterion={}, split_geometry={}, seed={})",
            tree_engine::debug_name(c.task_type), optional_text(c.max_depth), c.min_samples_split,
            c.min_samples_leaf, optional_text(c.max_features), tree_engine::debug_name(c.criterion),
            tree_engine::debug_name(c.split_geometry), c.seed));
    });
}

PyMethodDef kTreeConfigMethods[] = {
    QM_MAKE_STATIC(PyTreeConfig, kTreeClassificationSig, TreeConfig::classification),
    QM_MAKE_STATIC(PyTreeConfig, kTreeRegressionSig, TreeConfig::regression),
    QM_MAKE_STATIC(PyTreeConfig, kTreeIsolationSig, TreeConfig::isolation),
    QM_END_METHODS,
};

// task_type, criterion and n_classes are not exposed as properties.
PyGetSetDef kTreeConfigFields[] = {
    QM_FIELD("max_depth", PyTreeConfig, &TreeConfig::max_depth),
    QM_FIELD("min_samples_split", PyTreeConfig, &TreeConfig::min_samples_split),
    QM_FIELD("min_samples_leaf", PyTreeConfig, &TreeConfig::min_samples_leaf),
    QM_FIELD("max_features", PyTreeConfig, &TreeConfig::max_features),
    QM_FIELD("seed", PyTreeConfig, &TreeConfig::seed),
    QM_FIELD("split_geometry", PyTreeConfig, &TreeConfig::split_geometry),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* create_tree_config_type() {
    // The class doc is built from the constructor signature.
    return create_type("TreeConfig",
                       class_doc(kTreeConfigSig),
                       sizeof(Instance<PyTreeConfig>), dealloc_instance<PyTreeConfig>, kTreeConfigMethods,
                       kTreeConfigFields,
                       {QM_SLOT(Py_tp_new, tree_config_new), QM_SLOT(Py_tp_repr, tree_config_repr)});
}

TypeCell tree_config_cell{"TreeConfig", create_tree_config_type};

// --------------------------------------------------------- EnsembleConfig

// bootstrap and seed take their defaults only when left out: None is converted (and refused).
constexpr auto kEnsembleConfigSig =
    signature("EnsembleConfig", "n_trees", "tree_config", opt("bootstrap", "True").none_converted(),
              opt("max_samples", "None"), opt("seed", "42").none_converted());

// Returns the record by value, so the ensemble keeps its own copy. Later edits to that TreeConfig
// object do not reach it.
TreeConfig tree_config_record(PyObject* o) { return Shared<PyTreeConfig>(o)->value; }

PyObject* ensemble_config_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return trampoline([&] {
        Args a(kEnsembleConfigSig, args, kwargs);
        // Fields are assigned one by one after conversion, with no other checks here.
        EnsembleConfig c;
        c.n_trees = arg(a, 0, to_u64);
        c.tree_config = arg(a, 1, tree_config_record);
        c.bootstrap = arg(a, 2, to_bool);
        c.max_samples = opt_arg(a, 3, to_u64);
        c.seed = arg(a, 4, to_u64);
        return new_instance<PyEnsembleConfig>(PyEnsembleConfig{c});
    });
}

constexpr auto kForestClassifierSig = signature("EnsembleConfig.random_forest_classifier", "n_trees", "n_classes");
constexpr auto kForestRegressorSig = signature("EnsembleConfig.random_forest_regressor", "n_trees");
constexpr auto kIsolationForestSig = signature("EnsembleConfig.isolation_forest", "n_trees", "max_samples");

PyObject* ensemble_config_repr(PyObject* self) {
    return trampoline([&] {
        Shared<PyEnsembleConfig> p(self);
        const EnsembleConfig& c = p->value;
        // The repr leaves out the tree configuration.
        return from_str(format("EnsembleConfig(n_trees={}, bootstrap={}, max_samples={}, seed={})", c.n_trees,
                               c.bootstrap, optional_text(c.max_samples), c.seed));
    });
}

PyMethodDef kEnsembleConfigMethods[] = {
    QM_MAKE_STATIC(PyEnsembleConfig, kForestClassifierSig, EnsembleConfig::random_forest_classifier),
    QM_MAKE_STATIC(PyEnsembleConfig, kForestRegressorSig, EnsembleConfig::random_forest_regressor),
    QM_MAKE_STATIC(PyEnsembleConfig, kIsolationForestSig, EnsembleConfig::isolation_forest),
    QM_END_METHODS,
};

PyGetSetDef kEnsembleConfigFields[] = {
    QM_FIELD("n_trees", PyEnsembleConfig, &EnsembleConfig::n_trees),
    QM_FIELD("bootstrap", PyEnsembleConfig, &EnsembleConfig::bootstrap),
    QM_FIELD("max_samples", PyEnsembleConfig, &EnsembleConfig::max_samples),
    QM_FIELD("seed", PyEnsembleConfig, &EnsembleConfig::seed),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* create_ensemble_config_type() {
    return create_type("EnsembleConfig",
                       class_doc(kEnsembleConfigSig),
                       sizeof(Instance<PyEnsembleConfig>), dealloc_instance<PyEnsembleConfig>,
                       kEnsembleConfigMethods, kEnsembleConfigFields,
                       {QM_SLOT(Py_tp_new, ensemble_config_new), QM_SLOT(Py_tp_repr, ensemble_config_repr)});
}

TypeCell ensemble_config_cell{"EnsembleConfig", create_ensemble_config_type};

#undef QM_FIELD
#undef QM_MAKE_STATIC

}  // namespace

// Ties each class's type_cell to the cells defined above.
template <> TypeCell& PyTaskType::type_cell() { return task_type_cell; }
template <> TypeCell& PySplitCriterion::type_cell() { return split_criterion_cell; }
template <> TypeCell& PySplitGeometry::type_cell() { return split_geometry_cell; }
template <> TypeCell& PyTreeConfig::type_cell() { return tree_config_cell; }
template <> TypeCell& PyEnsembleConfig::type_cell() { return ensemble_config_cell; }

void register_tree_engine_classes(PyObject* module) {
    // All seven classes go on the module in this order. PyTree and PyEnsemble supply their cells
    // through their own type_cell.
    for (TypeCell* cell : {&task_type_cell, &split_criterion_cell, &split_geometry_cell, &tree_config_cell,
                           &PyTree::type_cell(), &ensemble_config_cell, &PyEnsemble::type_cell()})
        add_class(module, *cell);
}

}  // namespace qm::py
