// The random submodule and the Generator class.
#include "python/modules.h"

namespace qm::py {

namespace {

PyTypeObject* create_generator_type() { return create_placeholder_type("Generator", QM_SIG("Generator()")); }

TypeCell generator_cell{"Generator", create_generator_type};

}  // namespace

TypeCell& generator_type_cell() { return generator_cell; }

void register_random(PyObject* module) {}

}  // namespace qm::py
