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

// The Generator class (the top module holds it too).
TypeCell& generator_type_cell();

}  // namespace qm::py
