// The spatial submodule: the index classes, SpatialResult, ProjectionReducer
// and _reconstruct.
#include "python/modules.h"

namespace qm::py {

namespace {

#define QM_SPATIAL_CLASS(var, name, sig)                                                            \
    PyTypeObject* create_##var() { return create_placeholder_type("quillmarsh._core.spatial." name, sig); } \
    TypeCell var{name, create_##var};

QM_SPATIAL_CLASS(spatial_result_cell, "SpatialResult", nullptr)
QM_SPATIAL_CLASS(projection_reducer_cell, "ProjectionReducer",
                 QM_SIG("ProjectionReducer(input_dim, output_dim, projection_type=\"gaussian\", density=0.1, seed=None)"))
QM_SPATIAL_CLASS(ball_tree_cell, "BallTree", QM_SIG("BallTree(array, leaf_size=20, metric=\"euclidean\", copy=True)"))
QM_SPATIAL_CLASS(kd_tree_cell, "KDTree", QM_SIG("KDTree(array, leaf_size=20, metric=\"euclidean\", copy=True)"))
QM_SPATIAL_CLASS(vp_tree_cell, "VPTree",
                 QM_SIG("VPTree(array, leaf_size=20, metric=\"euclidean\", selection=\"variance\", copy=True)"))
QM_SPATIAL_CLASS(agg_tree_cell, "AggTree",
                 QM_SIG("AggTree(array, leaf_size=20, metric=\"euclidean\", kernel=\"gaussian\", bandwidth=1.0, "
                        "atol=0.01, copy=True)"))
QM_SPATIAL_CLASS(brute_force_cell, "BruteForce", QM_SIG("BruteForce(array, metric=\"euclidean\")"))
QM_SPATIAL_CLASS(rp_tree_cell, "RPTree",
                 QM_SIG("RPTree(array, leaf_size=20, metric=\"euclidean\", projection=\"gaussian\", seed=0, "
                        "copy=True)"))
#undef QM_SPATIAL_CLASS

// Unpickling starts here: an uninitialised index of `cls`, filled by __setstate__.
PyObject* reconstruct(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("_reconstruct", 1, "cls");
    return trampoline([&]() -> PyObject* {
        Args a(sig, args, nargs, kwnames);
        raise(ErrorKind::NotImplementedError, "spatial indexes cannot be unpickled by this build");
    });
}

PyMethodDef reconstruct_def = QM_FAST("_reconstruct", reconstruct, "_reconstruct(cls)");

}  // namespace

TypeCell& ball_tree_type_cell() { return ball_tree_cell; }
TypeCell& kd_tree_type_cell() { return kd_tree_cell; }

void register_spatial(PyObject* module) {
    add_class(module, spatial_result_cell);
    add_function(module, &reconstruct_def);
    for (TypeCell* cell : {&projection_reducer_cell, &ball_tree_cell, &kd_tree_cell, &vp_tree_cell, &agg_tree_cell,
                           &brute_force_cell, &rp_tree_cell})
        add_class(module, *cell);
}

}  // namespace qm::py
