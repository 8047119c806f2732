// The spatial submodule: registration, the name parsers and _reconstruct.
#include "python/spatial.h"

#include "python/modules.h"

namespace qm::py {

// ------------------------------------------------------------- name parsers

namespace {

// Python's full Unicode lower-case mapping.
std::string lower(const std::string& name) {
    // Decoding the UTF-8 bytes into a Python str and calling its lower method applies Python's
    // full mapping, under which one character may lower to several, so the lowered name can be
    // longer than the input.
    Ref s = Ref::checked(PyUnicode_DecodeUTF8(name.data(), Py_ssize_t(name.size()), nullptr));
    Ref low = Ref::checked(PyObject_CallMethod(s.get(), "lower", nullptr));
    return to_str(low.get());
}

}  // namespace

// The name is lowered once and compared exactly against each metric name in turn; for example
// "EUCLIDEAN" lowers to "euclidean" and matches, while "l2" matches none and falls through.
spatial::DistanceMetric parse_metric(const std::string& name) {
    const std::string n = lower(name);
    if (n == "euclidean") return spatial::DistanceMetric::Euclidean;
    if (n == "manhattan") return spatial::DistanceMetric::Manhattan;
    if (n == "chebyshev") return spatial::DistanceMetric::Chebyshev;
    if (n == "cosine") return spatial::DistanceMetric::Cosine;
    // The error quotes `name` as passed, not its lowered form; nothing is returned on this path.
    value_error(format("Unknown distance metric '{}'. Valid options: 'euclidean', 'manhattan', 'chebyshev'", name));
}

spatial::KernelType parse_kernel(const std::string& name) {
    const std::string n = lower(name);
    if (n == "gaussian") return spatial::KernelType::Gaussian;
    if (n == "epanechnikov") return spatial::KernelType::Epanechnikov;
    if (n == "uniform") return spatial::KernelType::Uniform;
    if (n == "triangular") return spatial::KernelType::Triangular;
    value_error(format(
        "Unknown kernel type '{}'. Valid options: 'gaussian', 'epanechnikov', 'uniform', 'triangular'", name));
}

// `density` reaches only the sparse form; "gaussian" ignores it.
ProjectionType parse_projection_type(const std::string& name, double density) {
    const std::string n = lower(name);
    if (n == "gaussian") return ProjectionType::gaussian();
    if (n == "sparse") return ProjectionType::sparse(density);
    value_error(format("Unknown projection type '{}'. Valid options: 'gaussian'", name));
}

spatial::VantagePointSelection parse_vantage_selection(const std::string& name) {
    const std::string n = lower(name);
    if (n == "first") return spatial::VantagePointSelection::first();
    if (n == "random") return spatial::VantagePointSelection::random();
    if (n == "variance") return spatial::VantagePointSelection::variance(10);
    value_error(format("Unknown vantage point selection method '{}'. Valid options: 'first', 'random'", name));
}

namespace {

// --------------------------------------------------------- _reconstruct

// The classes _reconstruct knows, in the order it compares them.
TypeCell* reconstructible[] = {&kd_tree_cell(), &ball_tree_cell(), &vp_tree_cell(), &brute_force_cell(),
                               &rp_tree_cell(), &agg_tree_cell(),  &reducer_cell()};

// The one parameter, `cls`, is the class to instantiate empty.
constexpr auto kReconstructSig = signature("_reconstruct", "cls");

// Unpickling starts here: an uninitialised object of `cls`, filled by __setstate__.
PyObject* reconstruct(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&]() -> PyObject* {
        Args a(kReconstructSig, args, nargs, kwnames);
        PyObject* cls = a[0];
        // The first listed cell equal to `cls` decides the result; Python == on type objects is
        // identity unless a metaclass overrides it, so a subclass of a listed class matches none.
        for (TypeCell* cell : reconstructible) {
            PyObject* type = reinterpret_cast<PyObject*>(cell->get());
            // The comparison result is truth-tested, so any truthy result counts as a match; a -1
            // error from PyObject_IsTrue goes to check.
            Ref equal = Ref::checked(PyObject_RichCompare(cls, type, Py_EQ));
            if (!check(PyObject_IsTrue(equal.get()))) continue;
            // Point-index cells get their empty object here; for AggTree and ProjectionReducer
            // this returns null, so their own makers follow.
            if (PyObject* made = new_uninitialized_index(*cell)) return made;
            if (cell == &agg_tree_cell()) return new_uninitialized_agg_tree();
            if (cell == &reducer_cell()) return new_uninitialized_reducer();
            // Reached only by a listed cell that none of the three makers handles.
            fault(format("no uninitialized form of class {}", cell->class_name));
        }
        // Reached when `cls` equals no listed class, including any argument that is not a type.
        value_error("Unknown spatial type for reconstruction");
    });
}

// Fast-call with keywords, so the argument parser can check `cls` by position or by name.
PyMethodDef reconstruct_def = {
    kReconstructSig.method_name(), QM_FASTCALL(reconstruct), METH_FASTCALL | METH_KEYWORDS,
    signature_doc(kReconstructSig.view(), kReconstructSig.method_name(), false,
                  "Pickle helper: creates an uninitialized instance for `__setstate__` to populate.")};

}  // namespace

// Registers SpatialResult, _reconstruct and the seven classes; the order here is independent of
// the `reconstructible` list.
void register_spatial(PyObject* module) {
    add_class(module, spatial_result_type_cell());
    add_function(module, &reconstruct_def);
    for (TypeCell* cell : {&reducer_cell(), &ball_tree_cell(), &kd_tree_cell(), &vp_tree_cell(),
                           &agg_tree_cell(), &brute_force_cell(), &rp_tree_cell()})
        add_class(module, *cell);
}

}  // namespace qm::py
