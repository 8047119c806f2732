// The linalg submodule.
#include "python/modules.h"

namespace qm::py {

void register_linalg(PyObject* module) {}

}  // namespace qm::py
