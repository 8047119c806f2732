// The stats submodule.
#include "python/modules.h"

namespace qm::py {

void register_stats(PyObject* module) {}

}  // namespace qm::py
