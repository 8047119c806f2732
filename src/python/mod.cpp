// Module start-up: PyInit__core and the initialiser that fills quillmarsh._core
// with its classes and its five submodules.
#include <atomic>

#include "python/array.h"
#include "python/modules.h"
#include "python/spatial.h"

namespace qm::py {

namespace {

// No per-module state (size 0, not -1): an import after the module was removed
// from sys.modules then calls PyInit__core again, whose cell hands back the one
// module, instead of the interpreter making a new module from a copy of its dict.
PyModuleDef core_module_def = {
    PyModuleDef_HEAD_INIT, "_core", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

std::atomic<int64_t> first_interpreter{-1};
PyObject* core_module = nullptr;

struct Submodule {
    const char* name;
    void (*register_module)(PyObject*);
};

const Submodule kSubmodules[] = {
    {"quillmarsh._core.ndutils", register_ndutils}, {"quillmarsh._core.linalg", register_linalg},
    {"quillmarsh._core.stats", register_stats},     {"quillmarsh._core.random", register_random},
    {"quillmarsh._core.spatial", register_spatial},
};

void initialise(PyObject* top) {
    add_class(top, array_type_cell());
    add_class(top, PyArrayIter::type_cell());
    add_class(top, PyIntArrayIter::type_cell());
    add_class(top, generator_type_cell());
    add_class(top, ball_tree_cell());
    add_class(top, kd_tree_cell());

    Ref modules;
    {
        Ref sys = Ref::checked(PyImport_ImportModule("sys"));
        modules = Ref::checked(PyObject_GetAttrString(sys.get(), "modules"));
    }
    for (const Submodule& sub : kSubmodules) {
        Ref m = Ref::checked(PyModule_New(sub.name));
        sub.register_module(m.get());
        add_to_module(top, sub.name, m.get());
        check(PyObject_SetItem(modules.get(), Ref::checked(PyUnicode_FromString(sub.name)).get(), m.get()));
    }
    register_tree_engine_classes(top);
}

}  // namespace

}  // namespace qm::py

extern "C" PyMODINIT_FUNC PyInit__core() {
    using namespace qm::py;
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return nullptr;
    int64_t expected = -1;
    if (!first_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "quillmarsh._core does not support sub-interpreters: it can only be imported once per "
                        "process, in the main interpreter");
        return nullptr;
    }
    if (core_module) return Py_NewRef(core_module);
    PyObject* module = PyModule_Create(&core_module_def);
    if (!module) return nullptr;
    try {
        initialise(module);
    } catch (...) {
        set_python_error_from_current_exception();
        Py_DECREF(module);
        return nullptr;
    }
    core_module = Py_NewRef(module);
    return module;
}
