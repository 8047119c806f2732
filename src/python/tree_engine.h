// The payloads of the tree-engine classes and what their two source files share.
#pragma once

#include "python/binding/binding.h"
#include "tree_engine/config.h"
#include "tree_engine/ensemble.h"
#include "tree_engine/tree.h"

namespace qm::py {

// The payload of a tree-engine class: one value, owned by the Python object.
template <class T, const char* Name>
struct Holder {
    static constexpr const char* class_name = Name;
    using Value = T;
    T value;
    static PyTypeObject* type_object() { return type_cell().get(); }
    static TypeCell& type_cell();
};

inline constexpr char kTaskTypeName[] = "TaskType";
inline constexpr char kSplitCriterionName[] = "SplitCriterion";
inline constexpr char kSplitGeometryName[] = "SplitGeometry";
inline constexpr char kTreeConfigName[] = "TreeConfig";
inline constexpr char kEnsembleConfigName[] = "EnsembleConfig";
inline constexpr char kTreeName[] = "Tree";
inline constexpr char kEnsembleName[] = "Ensemble";

using PyTaskType = Holder<tree_engine::TaskType, kTaskTypeName>;
using PySplitCriterion = Holder<tree_engine::SplitCriterion, kSplitCriterionName>;
using PySplitGeometry = Holder<tree_engine::SplitGeometry, kSplitGeometryName>;
using PyTreeConfig = Holder<tree_engine::TreeConfig, kTreeConfigName>;
using PyEnsembleConfig = Holder<tree_engine::EnsembleConfig, kEnsembleConfigName>;
using PyTree = Holder<tree_engine::Tree, kTreeName>;
using PyEnsemble = Holder<tree_engine::Ensemble, kEnsembleName>;

// Each class's type cell: the first five in tree_engine.cpp, the models in
// tree_engine_models.cpp.
template <> TypeCell& PyTaskType::type_cell();
template <> TypeCell& PySplitCriterion::type_cell();
template <> TypeCell& PySplitGeometry::type_cell();
template <> TypeCell& PyTreeConfig::type_cell();
template <> TypeCell& PyEnsembleConfig::type_cell();
template <> TypeCell& PyTree::type_cell();
template <> TypeCell& PyEnsemble::type_cell();

// A size as a Python int.
inline PyObject* size_to_py(uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }

}  // namespace qm::py
