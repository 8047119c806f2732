// The registration hooks that start-up calls: each fills a new submodule, or
// adds classes to the top module; each throws the first error.
#pragma once

#include "python/binding/binding.h"

namespace qm::py {

void register_ndutils(PyObject* module);
void register_linalg(PyObject* module);
void register_stats(PyObject* module);
void register_random(PyObject* module);
void register_spatial(PyObject* module);
void register_tree_engine_classes(PyObject* module);

// The Generator class (top module) and the spatial classes the top module also holds.
TypeCell& generator_type_cell();
TypeCell& ball_tree_type_cell();
TypeCell& kd_tree_type_cell();

// A class whose members have not been built yet: a name, a doc and no instances.
PyTypeObject* create_placeholder_type(const char* name, const char* doc);

}  // namespace qm::py
