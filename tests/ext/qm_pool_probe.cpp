// A test extension (not part of quillmarsh): runs parallel loops of the worker
// pool from Python, so tests can check what the pool does at the boundary
// (exceptions, thread counts) and where releases of Python memory happen.
#include <cmath>
#include <new>
#include <vector>

#include "common/parallel.h"
#include "python/binding/binding.h"

namespace qm::py {

namespace {

PyObject* thread_count(PyObject*, PyObject*) {
    return trampoline([] { return from_i64(static_cast<int64_t>(pool_thread_count())); });
}

// One value per row, placed by row: sum over k of sin(row * k) / k.
constexpr auto kRowValuesSig = signature("row_values", "rows");

PyObject* row_values(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args a(kRowValuesSig, args, nargs, kwnames);
        const uint64_t rows = arg(a, 0, to_u64);
        std::vector<double> out(rows);
        parallel_for(rows, [&](std::size_t row) {
            double v = 0;
            for (int k = 1; k <= 64; ++k) v += std::sin(double(row) * k) / k;
            out[row] = v;
        });
        Ref list = Ref::checked(PyList_New(Py_ssize_t(rows)));
        for (std::size_t i = 0; i < rows; ++i) PyList_SET_ITEM(list.get(), Py_ssize_t(i), from_f64(out[i]));
        return list.release();
    });
}

// Rows from `first` on fail with `kind`: "fault", "memory" or "value", each
// carrying "row {row}".
constexpr auto kFailFromSig = signature("fail_from", "rows", "first", "kind");

PyObject* fail_from(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args a(kFailFromSig, args, nargs, kwnames);
        const uint64_t rows = arg(a, 0, to_u64), first = arg(a, 1, to_u64);
        const std::string kind = arg(a, 2, to_str);
        parallel_for(rows, [&](std::size_t row) {
            if (row < first) return;
            if (kind == "memory") throw std::bad_alloc();
            if (kind == "value") value_error(format("row {}", row));
            fault(format("row {}", row));
        });
        return none();
    });
}

// Makes `rows` handles on `obj` (kind "object": a reference each; "buffer": a
// buffer export each), drops handle i in row i of a parallel loop, and returns
// how many of the references taken are still held when the loop is over.
constexpr auto kDropOnPoolSig = signature("drop_on_pool", "obj", "kind", "rows");

PyObject* drop_on_pool(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args a(kDropOnPoolSig, args, nargs, kwnames);
        PyObject* obj = a[0];
        const std::string kind = arg(a, 1, to_str);
        const uint64_t rows = arg(a, 2, to_u64);
        const Py_ssize_t before = Py_REFCNT(obj);
        std::vector<ForeignHandle> handles;
        for (uint64_t i = 0; i < rows; ++i) {
            if (kind == "object") {
                handles.push_back(foreign_handle(Ref::borrow(obj)));
            } else {
                auto* view = new Py_buffer;
                if (PyObject_GetBuffer(obj, view, PyBUF_SIMPLE) < 0) {
                    delete view;
                    throw PythonError();
                }
                handles.push_back(buffer_handle(view));
            }
        }
        parallel_for(rows, [&](std::size_t row) { handles[row].reset(); });
        return from_i64(Py_REFCNT(obj) - before);
    });
}

PyMethodDef kFunctions[] = {
    {"thread_count", thread_count, METH_NOARGS, nullptr},
    QM_FUNCTION(row_values, kRowValuesSig),
    QM_FUNCTION(fail_from, kFailFromSig),
    QM_FUNCTION(drop_on_pool, kDropOnPoolSig),
    QM_END_METHODS,
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "qm_pool_probe", "", 0, kFunctions, nullptr, nullptr, nullptr, nullptr};

}  // namespace

}  // namespace qm::py

extern "C" PyMODINIT_FUNC PyInit_qm_pool_probe() { return PyModule_Create(&qm::py::kModule); }
