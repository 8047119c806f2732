// The ndutils submodule.
#include "python/modules.h"

namespace qm::py {

void register_ndutils(PyObject* module) {}

}  // namespace qm::py
