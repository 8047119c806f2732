// The tree-engine classes on the top module.
#include "python/modules.h"

namespace qm::py {

namespace {

#define QM_TREE_CLASS(var, name, sig)                                                   \
    PyTypeObject* create_##var() { return create_placeholder_type(name, sig); } \
    TypeCell var{name, create_##var};

QM_TREE_CLASS(task_type_cell, "TaskType", nullptr)
QM_TREE_CLASS(split_criterion_cell, "SplitCriterion", nullptr)
QM_TREE_CLASS(split_geometry_cell, "SplitGeometry", nullptr)
QM_TREE_CLASS(tree_config_cell, "TreeConfig",
              QM_SIG("TreeConfig(task_type, n_classes=2, max_depth=None, min_samples_split=2, min_samples_leaf=1, "
                     "max_features=None, criterion=None, seed=0, split_geometry=None, projection_type=None, "
                     "projection_density=None)"))
QM_TREE_CLASS(tree_cell, "Tree", nullptr)
QM_TREE_CLASS(ensemble_config_cell, "EnsembleConfig",
              QM_SIG("EnsembleConfig(n_trees, tree_config, bootstrap=True, max_samples=None, seed=42)"))
QM_TREE_CLASS(ensemble_cell, "Ensemble", nullptr)
#undef QM_TREE_CLASS

}  // namespace

void register_tree_engine_classes(PyObject* module) {
    for (TypeCell* cell : {&task_type_cell, &split_criterion_cell, &split_geometry_cell, &tree_config_cell, &tree_cell,
                           &ensemble_config_cell, &ensemble_cell})
        add_class(module, *cell);
}

}  // namespace qm::py
