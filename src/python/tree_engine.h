// The payloads of the tree-engine classes and what their two source files share.
#pragma once

#include "python/binding/binding.h"
#include "tree_engine/config.h"
#include "tree_engine/ensemble.h"
#include "tree_engine/tree.h"

namespace qm::py {

struct PyTaskType {
    static constexpr const char* class_name = "TaskType";
    tree_engine::TaskType value;
    static PyTypeObject* type_object();
};

struct PySplitCriterion {
    static constexpr const char* class_name = "SplitCriterion";
    tree_engine::SplitCriterion value;
    static PyTypeObject* type_object();
};

struct PySplitGeometry {
    static constexpr const char* class_name = "SplitGeometry";
    tree_engine::SplitGeometry value;
    static PyTypeObject* type_object();
};

struct PyTreeConfig {
    static constexpr const char* class_name = "TreeConfig";
    using Record = tree_engine::TreeConfig;
    Record record;
    static PyTypeObject* type_object();
};

struct PyEnsembleConfig {
    static constexpr const char* class_name = "EnsembleConfig";
    using Record = tree_engine::EnsembleConfig;
    Record record;
    static PyTypeObject* type_object();
};

struct PyTree {
    static constexpr const char* class_name = "Tree";
    tree_engine::Tree tree;
    static PyTypeObject* type_object();
};

struct PyEnsemble {
    static constexpr const char* class_name = "Ensemble";
    tree_engine::Ensemble ensemble;
    static PyTypeObject* type_object();
};

// A size as a Python int.
inline PyObject* size_to_py(uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }

// The type cells of the two model classes (tree_engine_models.cpp).
TypeCell& tree_type_cell();
TypeCell& ensemble_type_cell();

}  // namespace qm::py
