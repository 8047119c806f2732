#include "python/binding/binding.h"

#include "common/parallel.h"
#include "python/binding/numpy_glue.h"

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <stdexcept>

namespace qm::py {

// ------------------------------------------------------------------ errors

bool clear_ordinary_error() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    return true;
}

PyObject* exception_type(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::ValueError: return PyExc_ValueError;
        case ErrorKind::TypeError: return PyExc_TypeError;
        case ErrorKind::RuntimeError: return PyExc_RuntimeError;
        case ErrorKind::BufferError: return PyExc_BufferError;
        case ErrorKind::OverflowError: return PyExc_OverflowError;
        case ErrorKind::MemoryError: return PyExc_MemoryError;
        case ErrorKind::NotImplementedError: return PyExc_NotImplementedError;
        case ErrorKind::ImportError: return PyExc_ImportError;
        case ErrorKind::AttributeError: return PyExc_AttributeError;
    }
    return PyExc_RuntimeError;
}

namespace {

constexpr const char* kGenericFault = "quillmarsh internal error";

// The fault exception type: quillmarsh._fault.FaultException, or a type of our
// own when that module cannot be imported.
PyObject* fault_exception_type() {
    static PyObject* type = nullptr;
    if (type) return type;
    if (PyObject* mod = PyImport_ImportModule("quillmarsh._fault")) {
        type = PyObject_GetAttrString(mod, "FaultException");
        Py_DECREF(mod);
    }
    if (!type || !PyType_Check(type) || !PyType_IsSubtype((PyTypeObject*)type, (PyTypeObject*)PyExc_BaseException)) {
        Py_CLEAR(type);
        PyErr_Clear();
        type = PyErr_NewException("quillmarsh.FaultException", PyExc_BaseException, nullptr);
    }
    return type;
}

thread_local bool reporting_fault = false;

void raise_fault(const std::string& message, const std::string& report) noexcept {
    if (reporting_fault) {
        std::fprintf(stderr, "quillmarsh: fault while reporting a fault: %s\n", message.c_str());
        std::abort();
    }
    reporting_fault = true;
    std::fprintf(stderr, "quillmarsh fault: %s\n", report.c_str());
    std::fflush(stderr);
    PyErr_Clear();
    PyObject* type = fault_exception_type();
    if (!type) {
        std::fprintf(stderr, "quillmarsh: cannot create the fault exception type\n");
        std::abort();
    }
    PyErr_SetString(type, message.empty() ? kGenericFault : message.c_str());
    reporting_fault = false;
}

}  // namespace

void set_python_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const PythonError&) {
        if (!PyErr_Occurred()) raise_fault(kGenericFault, "a Python error was signalled but none is set");
    } catch (const Error& e) {
        PyErr_SetString(exception_type(e.kind()), e.message().c_str());
    } catch (const Fault& f) {
        raise_fault(f.message(), f.report());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        raise_fault("capacity overflow", "capacity overflow");
    } catch (const std::exception& e) {
        raise_fault(e.what(), e.what());
    } catch (...) {
        raise_fault(kGenericFault, kGenericFault);
    }
}

// ---------------------------------------------------- foreign memory handles

namespace {

// Releases of Python memory that could not run where they happened, kept until
// a thread holding the interpreter lock drains them.
struct DeferredReleases {
    std::mutex mutex;
    std::vector<PyObject*> objects;
    std::vector<Py_buffer*> buffers;
    bool scheduled = false;  // a pending call to drain them is on its way
};
// Never destroyed: a thread may still release while the process exits.
DeferredReleases& deferred = *new DeferredReleases;

// Whether this thread may release Python memory now: it holds the interpreter
// lock (it has a current thread state) and runs no pool work. Pool threads
// never release, the calling thread of a parallel loop included: it holds the
// lock while it waits for the workers, and a release may run Python code.
// PyGILState_Check() is no help here: once a sub-interpreter has existed it
// answers 1 on every thread.
bool can_release_here() noexcept { return !on_pool_thread() && _PyThreadState_UncheckedGet() != nullptr; }

int drain_pending_call(void*) {
    drain_deferred_releases();
    return 0;
}

// Queues one release. A thread outside pool work schedules the drain itself;
// pool threads leave that to the entry point that ran the loop, on its own
// thread once the loop is over (Python 3.12 signals a pending call to the main
// thread only when it is added from the main thread).
template <class Push>
void defer(Push&& push) noexcept {
    // After the interpreter has ended nothing can be released; the process is ending.
    if (!Py_IsInitialized()) return;
    {
        std::lock_guard<std::mutex> lock(deferred.mutex);
        try {
            push();
        } catch (...) {
            return;  // no memory to queue it: leak the reference rather than end the process
        }
        releases_waiting.store(true, std::memory_order_release);
    }
    if (!on_pool_thread()) schedule_deferred_releases();
}

void release_buffer_now(Py_buffer* view) {
    PyBuffer_Release(view);
    delete view;
}

void release_object(PyObject* obj) noexcept {
    if (can_release_here()) {
        Py_DECREF(obj);
        return;
    }
    defer([&] { deferred.objects.push_back(obj); });
}

void release_buffer(Py_buffer* view) noexcept {
    if (can_release_here()) {
        release_buffer_now(view);
        return;
    }
    defer([&] { deferred.buffers.push_back(view); });
}

}  // namespace

void schedule_waiting_releases() noexcept {
    {
        std::lock_guard<std::mutex> lock(deferred.mutex);
        if (deferred.scheduled) return;
        deferred.scheduled = true;
    }
    // The interpreter runs the call on the main thread at its next check for
    // pending work. When its queue of pending calls is full, the next entry
    // point drains instead.
    if (Py_AddPendingCall(drain_pending_call, nullptr) != 0) {
        std::lock_guard<std::mutex> lock(deferred.mutex);
        deferred.scheduled = false;
    }
}

void drain_waiting_releases() noexcept {
    if (!can_release_here()) return;
    std::vector<PyObject*> objs;
    std::vector<Py_buffer*> bufs;
    {
        std::lock_guard<std::mutex> lock(deferred.mutex);
        objs.swap(deferred.objects);
        bufs.swap(deferred.buffers);
        deferred.scheduled = false;
        releases_waiting.store(false, std::memory_order_relaxed);
    }
    for (PyObject* o : objs) Py_DECREF(o);
    for (Py_buffer* b : bufs) release_buffer_now(b);
}

ForeignHandle foreign_handle(Ref obj) {
    PyObject* raw = obj.release();
    return ForeignHandle(static_cast<const void*>(raw), [raw](const void*) { release_object(raw); });
}

ForeignHandle buffer_handle(Py_buffer* view) {
    return ForeignHandle(static_cast<const void*>(view), [view](const void*) { release_buffer(view); });
}

// ------------------------------------------------------- argument matching

namespace {

[[noreturn]] void arg_type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw PythonError();
}

std::string plural(std::size_t n, const char* word) {
    return format("{} {}{}", n, word, n == 1 ? "" : "s");
}

void check_positional_count(const SignatureView& sig, std::size_t nargs) {
    std::size_t n = sig.params.size();
    if (nargs <= n) return;
    if (sig.required == n)
        arg_type_error(format("{}() takes {} but {} {} given", sig.callee, plural(n, "positional argument"),
                              nargs, nargs == 1 ? "was" : "were"));
    arg_type_error(format("{}() takes from {} to {} positional arguments but {} were given", sig.callee,
                          sig.required, n, nargs));
}

void place_keyword(const SignatureView& sig, PyObject* key, PyObject* value, PyObject** out) {
    std::size_t i = 0;
    for (const Param& p : sig.params) {
        const char* name = p.name;
        if (PyUnicode_CompareWithASCIIString(key, name) == 0) {
            if (out[i]) arg_type_error(format("{}() got multiple values for argument '{}'", sig.callee, name));
            out[i] = value;
            return;
        }
        ++i;
    }
    const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : "?";
    arg_type_error(format("{}() got an unexpected keyword argument '{}'", sig.callee, k ? k : "?"));
}

void check_required(const SignatureView& sig, PyObject** out) {
    std::vector<std::string> missing;
    std::size_t i = 0;
    for (const Param& p : sig.params) {
        if (i < sig.required && !out[i]) missing.push_back(format("'{}'", p.name));
        ++i;
    }
    if (missing.empty()) return;
    std::string list;
    for (std::size_t j = 0; j < missing.size(); ++j) {
        if (j > 0) list += (j + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
        list += missing[j];
    }
    arg_type_error(format("{}() missing {}: {}", sig.callee, plural(missing.size(), "required positional argument"),
                          list));
}

}  // namespace

void match_fastcall(const SignatureView& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out) {
    nargs = PyVectorcall_NARGS(static_cast<std::size_t>(nargs));
    check_positional_count(sig, std::size_t(nargs));
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames) {
        Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nk; ++j) place_keyword(sig, PyTuple_GET_ITEM(kwnames, j), args[nargs + j], out);
    }
    check_required(sig, out);
}

void match_tuple(const SignatureView& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
    Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    check_positional_count(sig, std::size_t(nargs));
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) place_keyword(sig, key, value, out);
    }
    check_required(sig, out);
}

const char* signature_doc(const SignatureView& sig, const char* name, bool self, const char* doc) {
    // Never freed: method tables and type objects point into it for the process.
    static std::deque<std::string>& docs = *new std::deque<std::string>;
    std::string text = format("{}({}", name, self ? "$self" : "");
    for (const Param& p : sig.params) {
        if (&p != sig.params.data() || self) text += ", ";
        text += p.name;
        if (p.shown) text += format("={}", p.shown);
    }
    text += ")\n--\n\n";
    text += doc;
    return docs.emplace_back(std::move(text)).c_str();
}

namespace {

// A default as the text signature writes it, as a Python object.
Ref literal_object(const char* text) {
    const std::string_view t(text);
    if (t == "None") return Ref::borrow(Py_None);
    if (t == "True") return Ref::borrow(Py_True);
    if (t == "False") return Ref::borrow(Py_False);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"')
        return Ref::checked(PyUnicode_FromStringAndSize(text + 1, Py_ssize_t(t.size() - 2)));
    if (t.find_first_of(".eE") != std::string_view::npos)
        return Ref::checked(PyFloat_FromString(Ref::checked(PyUnicode_FromString(text)).get()));
    return Ref::checked(PyLong_FromString(text, nullptr, 10));
}

}  // namespace

PyObject* read_param(const Param& p, PyObject* given, Ref& hold) {
    const char* literal = p.default_literal();
    if (!literal) return given;  // required: always given
    if (given && (given != Py_None || p.on_none == Param::OnNone::Converted)) return given;
    if (given && p.on_none == Param::OnNone::Literal) literal = p.none_value;
    hold = literal_object(literal);
    return hold.get();
}

void prefix_argument_error(const char* name) {
    PyObject* cause = PyErr_GetRaisedException();
    PyObject* text = PyObject_Str(cause);
    const char* msg = text ? PyUnicode_AsUTF8(text) : nullptr;
    if (!msg) PyErr_Clear();
    std::string full = format("argument '{}': {}", name, msg ? msg : "");
    Py_XDECREF(text);
    PyObject* err = PyObject_CallFunction(PyExc_TypeError, "s", full.c_str());
    if (!err) {
        Py_DECREF(cause);
        return;  // the failure to build the error is the error
    }
    PyException_SetCause(err, cause);  // takes `cause`
    PyErr_SetRaisedException(err);
}

// -------------------------------------------------------------- converters

int64_t to_i64(PyObject* o) {
    if (PyLong_CheckExact(o)) {
        long long v = PyLong_AsLongLong(o);
        if (v == -1 && PyErr_Occurred()) throw PythonError();
        return v;
    }
    Ref idx = Ref::checked(PyNumber_Index(o));
    long long v = PyLong_AsLongLong(idx.get());
    if (v == -1 && PyErr_Occurred()) throw PythonError();
    return v;
}

uint64_t to_u64(PyObject* o) {
    if (PyLong_CheckExact(o)) {
        unsigned long long v = PyLong_AsUnsignedLongLong(o);
        if (v == (unsigned long long)-1 && PyErr_Occurred()) throw PythonError();
        return v;
    }
    Ref idx = Ref::checked(PyNumber_Index(o));
    unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    if (v == (unsigned long long)-1 && PyErr_Occurred()) throw PythonError();
    return v;
}

double to_f64(PyObject* o) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw PythonError();
    return v;
}

bool to_bool(PyObject* o) {
    if (PyBool_Check(o)) return o == Py_True;
    if (auto b = np::bool_scalar_value(o)) return *b;
    type_error(format("'{}' object cannot be converted to 'bool'", type_name(o)));
}

std::string to_str(PyObject* o) {
    if (!PyUnicode_Check(o)) type_error(format("'{}' object cannot be converted to 'str'", type_name(o)));
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) throw PythonError();
    return std::string(s, std::size_t(n));
}

namespace {

// Converts every item of a sequence (a str is refused).
template <class Out, class F>
Out sequence_to(PyObject* o, F&& item) {
    if (PyUnicode_Check(o)) type_error("Can't extract `str` to a sequence");
    if (!PySequence_Check(o)) type_error(format("'{}' object cannot be converted to 'Sequence'", type_name(o)));
    Ref fast = Ref::checked(PySequence_Fast(o, "expected a sequence"));
    Out out;
    out.reserve(std::size_t(PySequence_Fast_GET_SIZE(fast.get())));
    // A list is converted in place, and an item's conversion may run Python code
    // that changes it: the length is read afresh and each item held while used.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
        Ref it = Ref::borrow(PySequence_Fast_GET_ITEM(fast.get(), i));
        out.push_back(item(it.get()));
    }
    return out;
}

}  // namespace

std::vector<int64_t> to_i64_list(PyObject* o) { return sequence_to<std::vector<int64_t>>(o, to_i64); }
std::vector<uint64_t> to_u64_list(PyObject* o) { return sequence_to<std::vector<uint64_t>>(o, to_u64); }
Vec<double> to_f64_list(PyObject* o) { return sequence_to<Vec<double>>(o, to_f64); }
std::vector<Vec<double>> to_f64_rows(PyObject* o) { return sequence_to<std::vector<Vec<double>>>(o, to_f64_list); }

// ----------------------------------------------------------- Python values

PyObject* from_f64(double x) { return check(PyFloat_FromDouble(x)); }
PyObject* from_i64(int64_t x) { return check(PyLong_FromLongLong(x)); }
PyObject* from_bool(bool x) { return Py_NewRef(x ? Py_True : Py_False); }
PyObject* from_str(std::string_view s) { return check(PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size()))); }

// ------------------------------------------------------------------- types

PyTypeObject* create_type(const char* name, const char* doc, std::size_t basicsize, destructor dealloc,
                          PyMethodDef* methods, PyGetSetDef* getset, std::vector<PyType_Slot> slots) {
    bool has_new = false;
    for (const PyType_Slot& s : slots) has_new |= s.slot == Py_tp_new;
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
    if (doc) slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
    if (methods) slots.push_back({Py_tp_methods, methods});
    if (getset) slots.push_back({Py_tp_getset, getset});
    slots.push_back({0, nullptr});
    unsigned int flags = Py_TPFLAGS_DEFAULT;
    if (!has_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyType_Spec spec{name, int(basicsize), 0, flags, slots.data()};
    PyObject* type = PyType_FromSpec(&spec);
    // A bare name has no module part: say so the way built-in types do.
    if (type && !std::strchr(name, '.') &&
        PyObject_SetAttrString(type, "__module__", Ref::checked(PyUnicode_FromString("builtins")).get()) < 0)
        Py_CLEAR(type);
    return reinterpret_cast<PyTypeObject*>(type);
}

namespace {

// Creates a type object with Python's warning about a type name without a module
// part silenced: these names are bare on purpose.
PyTypeObject* create_quietly(PyTypeObject* (*create)()) {
    Ref warnings = Ref::steal(PyImport_ImportModule("warnings"));
    Ref guard = warnings ? Ref::steal(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr)) : Ref();
    Ref entered = guard ? Ref::steal(PyObject_CallMethod(guard.get(), "__enter__", nullptr)) : Ref();
    Ref filtered = entered ? Ref::steal(PyObject_CallMethod(warnings.get(), "simplefilter", "sO", "ignore",
                                                            PyExc_DeprecationWarning))
                           : Ref();
    if (!filtered) PyErr_Clear();
    PyTypeObject* type = create();
    if (entered) {
        PyObject* pending = PyErr_GetRaisedException();
        Ref exited = Ref::steal(PyObject_CallMethod(guard.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
        if (!exited) PyErr_Clear();
        PyErr_SetRaisedException(pending);
    }
    return type;
}

}  // namespace

PyTypeObject* TypeCell::get() {
    if (type) return type;
    type = create_quietly(create);
    if (!type) {
        PyErr_WriteUnraisable(nullptr);
        fault(format("failed to create type object for `{}`", class_name));
    }
    return type;
}

PyTypeObject* TypeCell::get_for_startup() {
    if (type) return type;
    type = create_quietly(create);
    if (!type) {
        PyObject* cause = PyErr_GetRaisedException();
        PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", class_name);
        PyObject* err = PyErr_GetRaisedException();
        PyException_SetCause(err, cause);
        PyErr_SetRaisedException(err);
        throw PythonError();
    }
    return type;
}

void add_to_module(PyObject* module, const char* name, PyObject* value) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError();
        PyErr_Clear();
        all = Ref::checked(PyList_New(0));
        check(PyObject_SetAttrString(module, "__all__", all.get()));
    }
    if (!PyList_Check(all.get())) {
        PyErr_SetString(PyExc_TypeError, "__all__ is not a list");
        throw PythonError();
    }
    Ref text = Ref::checked(PyUnicode_FromString(name));
    if (PyList_Append(all.get(), text.get()) < 0) {
        PyErr_Clear();
        fault("could not append __name__ to __all__");
    }
    check(PyObject_SetAttrString(module, name, value));
}

void add_class(PyObject* module, TypeCell& cell) {
    PyTypeObject* type = cell.get_for_startup();
    add_to_module(module, cell.class_name, reinterpret_cast<PyObject*>(type));
}

void add_function(PyObject* module, PyMethodDef* def) {
    // As for functions of a module defined in C: bound to the module object,
    // with the module's name as __module__.
    Ref name = Ref::checked(PyModule_GetNameObject(module));
    Ref fn = Ref::checked(PyCFunction_NewEx(def, module, name.get()));
    add_to_module(module, def->ml_name, fn.get());
}

void add_functions(PyObject* module, PyMethodDef* table) {
    for (PyMethodDef* def = table; def->ml_name; ++def) add_function(module, def);
}

}  // namespace qm::py
