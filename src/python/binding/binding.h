// The binding layer over the CPython C API: entry-point trampolines that turn
// C++ exceptions into Python exceptions, argument matching for the fast-call
// convention, argument converters, the instance layout with its borrow word,
// and type-object creation from static tables.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "array/storage.h"
#include "common/error.h"
#include "python/binding/py.h"

namespace qm::py {

// ---------------------------------------------------------------- errors

// Sets the Python exception for the exception being handled (call it inside a
// catch block). Faults are reported on standard error and raised as the fault
// exception; std::bad_alloc becomes MemoryError.
void set_python_error_from_current_exception() noexcept;

// After a failed C API call: true (and the error cleared) when the pending
// exception is an ordinary Exception, which a caller trying another reading of
// a value may drop; KeyboardInterrupt, the fault exception and other
// BaseExceptions stay set.
bool clear_ordinary_error();

// Raises (as a C++ exception) the built-in Python exception of `kind`.
PyObject* exception_type(ErrorKind kind);

// Set while releases wait in the queue (read without a lock by every entry
// point); the two functions after it do the work when it is set.
inline std::atomic<bool> releases_waiting{false};
void drain_waiting_releases() noexcept;
void schedule_waiting_releases() noexcept;

// Releases of foreign memory that happened on a pool thread or on a thread
// without the interpreter lock are queued. A pending call of the interpreter
// runs them soon after; every entry point also runs what is left when it
// starts (this call, a fallback for when the interpreter's queue of pending
// calls is full).
inline void drain_deferred_releases() noexcept {
    if (releases_waiting.load(std::memory_order_acquire)) drain_waiting_releases();
}
// Schedules that pending call when releases are queued and none is (every
// entry point calls it when it ends, for releases made by the pool threads of
// its parallel loops).
inline void schedule_deferred_releases() noexcept {
    if (releases_waiting.load(std::memory_order_acquire)) schedule_waiting_releases();
}

// What every entry point does around its work: see the two functions above.
struct EntryPoint {
    EntryPoint() noexcept { drain_deferred_releases(); }
    ~EntryPoint() { schedule_deferred_releases(); }
    EntryPoint(const EntryPoint&) = delete;
    EntryPoint& operator=(const EntryPoint&) = delete;
};

// Runs an entry point: `f` returns a new reference (or throws).
template <class F>
PyObject* trampoline(F&& f) noexcept {
    EntryPoint entry;
    try {
        return f();
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

// The same for slots that return an int status (0 success, -1 error).
template <class F>
int trampoline_int(F&& f) noexcept {
    EntryPoint entry;
    try {
        return f();
    } catch (...) {
        set_python_error_from_current_exception();
        return -1;
    }
}

inline PyObject* none() { return Py_NewRef(Py_None); }
inline PyObject* not_implemented() { return Py_NewRef(Py_NotImplemented); }

// A handle that keeps `obj` alive (takes over one strong reference). Dropping
// the last copy releases it at once on a thread that holds the interpreter
// lock outside pool work, and otherwise queues the release (see
// drain_deferred_releases): safe to drop on any thread.
ForeignHandle foreign_handle(Ref obj);

// A handle owning a buffer export; dropping it releases the export as above.
ForeignHandle buffer_handle(Py_buffer* view);

// --------------------------------------------------------- argument parsing

// One parameter of an entry point: its name and, for an optional one, its
// default as the text signature shows it (a Python literal: a number, a
// double-quoted string, True, False or None). An argument left out reads as
// that default, and so does None, unless the parameter says otherwise.
struct Param {
    // What an argument of None reads as.
    enum class OnNone : uint8_t { Default, Converted, Literal };

    const char* name;
    const char* shown = nullptr;  // null: required
    const char* value = nullptr;  // the default read, where the text shows another (null: `shown`)
    OnNone on_none = OnNone::Default;
    const char* none_value = nullptr;  // with OnNone::Literal

    // The default is read as `literal` (the text shows `shown` instead).
    constexpr Param reads(const char* literal) const {
        Param p = *this;
        p.value = literal;
        return p;
    }
    // None is given to the converter like any other value (most refuse it).
    constexpr Param none_converted() const {
        Param p = *this;
        p.on_none = OnNone::Converted;
        return p;
    }
    // None reads as `literal`, not as the default.
    constexpr Param none_reads(const char* literal) const {
        Param p = *this;
        p.on_none = OnNone::Literal;
        p.none_value = literal;
        return p;
    }
    // The literal read when the argument is left out.
    constexpr const char* default_literal() const { return value ? value : shown; }
};

// An optional parameter whose default the text signature shows as `shown`.
constexpr Param opt(const char* name, const char* shown) { return {name, shown}; }

// A parameter given by name alone is required.
constexpr Param param(const char* name) { return {name}; }
constexpr Param param(const Param& p) { return p; }

// The parameters of one entry point, without their count in the type: what
// the matching and reading code uses.
struct SignatureView {
    const char* callee;
    std::span<const Param> params;
    std::size_t required;
};

// The parameters of one entry point: its name as shown in messages (such as
// "Array.reshape", whose last part names the method) and its N parameters,
// the required ones first. Made with `signature(...)`.
template <std::size_t N>
struct Signature {
    const char* callee;
    std::array<Param, N> params;
    std::size_t required;

    SignatureView view() const { return {callee, params, required}; }
    // The callee's last dotted part: the method's name.
    constexpr const char* method_name() const {
        const char* last = callee;
        for (const char* c = callee; *c; ++c)
            if (*c == '.') last = c + 1;
        return last;
    }
    // The same entry point shown as `callee` (another method with the same parameters).
    constexpr Signature renamed(const char* other) const { return {other, params, required}; }
    // The same parameters with parameter i replaced by `p`.
    constexpr Signature with(std::size_t i, const Param& p) const {
        Signature s = *this;
        s.params[i] = p;
        return s;
    }
};

// signature("Array.take", "indices") is a Signature<1>; opt("k", "None") makes
// an optional parameter. A required parameter after an optional one does not
// compile where the signature is a constant (as every entry point's is).
template <class... Ps>
constexpr Signature<sizeof...(Ps)> signature(const char* callee, Ps... ps) {
    Signature<sizeof...(Ps)> s{callee, {param(ps)...}, 0};
    while (s.required < s.params.size() && !s.params[s.required].shown) ++s.required;
    for (std::size_t i = s.required; i < s.params.size(); ++i)
        if (!s.params[i].shown) throw "a required parameter cannot follow an optional one";
    return s;
}

// The doc string of an entry point: its text signature ("name(a, b=1)", with
// "$self, " first for an instance method) in the form Python reads for
// __text_signature__, then `doc`. Built once per call site and kept for the
// process (method tables and type specs point at it).
const char* signature_doc(const SignatureView& sig, const char* name, bool self, const char* doc = "");

// The doc string of a class made through `sig` (its constructor's).
template <std::size_t N>
const char* class_doc(const Signature<N>& sig) {
    return signature_doc(sig.view(), sig.method_name(), false);
}

// Matches fast-call arguments against `sig`; out[i] is the borrowed argument of
// parameter i, or nullptr when it was not given.
void match_fastcall(const SignatureView& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out);
// The same for a positional tuple and keyword dict (tp_new).
void match_tuple(const SignatureView& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// The value parameter `p` reads for the matched argument `given` (nullptr when
// left out): `given` itself, or the literal its default (or None) stands for,
// as a new object held by `hold`.
PyObject* read_param(const Param& p, PyObject* given, Ref& hold);

// The matched arguments of one call; N comes from the signature, so the
// argument array always has one slot per parameter.
template <std::size_t N>
struct Args {
    PyObject* v[N > 0 ? N : 1] = {};
    const Signature<N>& sig;

    Args(const Signature<N>& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) : sig(s) {
        match_fastcall(sig.view(), args, nargs, kwnames, v);
    }
    Args(const Signature<N>& s, PyObject* args, PyObject* kwargs) : sig(s) {
        match_tuple(sig.view(), args, kwargs, v);
    }

    // The argument as given (nullptr when left out).
    PyObject* operator[](std::size_t i) const { return v[check_index(i)]; }
    const char* name(std::size_t i) const { return sig.params[check_index(i)].name; }
    // What parameter i reads: the argument, or the value its default stands for.
    PyObject* read(std::size_t i, Ref& hold) const { return read_param(sig.params[check_index(i)], v[i], hold); }

private:
    static std::size_t check_index(std::size_t i) {
        if (i >= N) fault(format("argument {} of a {}-parameter signature", i, N));
        return i;
    }
};

// ---------------------------------------------------------------- converters

// Native values from Python objects. Each throws PythonError (TypeError,
// OverflowError) or qm::Error on failure.
int64_t to_i64(PyObject* o);
uint64_t to_u64(PyObject* o);
double to_f64(PyObject* o);
// A Python bool or a NumPy bool scalar; nothing else (not even an int).
bool to_bool(PyObject* o);
std::string to_str(PyObject* o);
std::vector<int64_t> to_i64_list(PyObject* o);
std::vector<uint64_t> to_u64_list(PyObject* o);
Vec<double> to_f64_list(PyObject* o);
std::vector<Vec<double>> to_f64_rows(PyObject* o);

// Runs a converter for parameter `name`: a TypeError becomes
// "argument '{name}': {message}" with the original as its cause.
// Replaces the current TypeError by "argument '{name}': {message}" whose cause is the original.
void prefix_argument_error(const char* name);

template <class F>
auto convert_arg(const char* name, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const PythonError&) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) prefix_argument_error(name);
        throw;
    } catch (const Error& e) {
        if (e.kind() != ErrorKind::TypeError) throw;
        PyErr_SetString(PyExc_TypeError, e.message().c_str());
        prefix_argument_error(name);
        throw PythonError();
    }
}

// Parameter i read (see Args::read) and converted, a TypeError naming it.
template <std::size_t N, class F>
auto arg(const Args<N>& a, std::size_t i, F&& conv) {
    Ref hold;
    PyObject* value = a.read(i, hold);
    return convert_arg(a.name(i), [&] { return conv(value); });
}
// The same, or nullopt when the parameter reads as None.
template <std::size_t N, class F>
auto opt_arg(const Args<N>& a, std::size_t i, F&& conv) -> std::optional<decltype(conv(a[i]))> {
    Ref hold;
    PyObject* value = a.read(i, hold);
    if (value == Py_None) return std::nullopt;
    return convert_arg(a.name(i), [&] { return conv(value); });
}

// ------------------------------------------------------------ Python values

PyObject* from_f64(double x);
PyObject* from_i64(int64_t x);
PyObject* from_bool(bool x);
PyObject* from_str(std::string_view s);

// ------------------------------------------------- instances and their types

// Every instance: object header, the native payload by value, one borrow word
// (0 free, n > 0 shared borrows, -1 exclusive).
template <class P>
struct Instance {
    PyObject_HEAD
    P payload;
    std::atomic<intptr_t> borrow;
};

// Creates a heap type with base object, no instance dict, no weakrefs and no
// subclassing. `methods`/`getset` must be static tables ending in a zero entry.
// Without a tp_new slot the type refuses instantiation.
PyTypeObject* create_type(const char* name, const char* doc, std::size_t basicsize, destructor dealloc,
                          PyMethodDef* methods, PyGetSetDef* getset, std::vector<PyType_Slot> slots);

// A class's type object, created on first use and kept for the process.
struct TypeCell {
    const char* class_name;
    PyTypeObject* (*create)();
    PyTypeObject* type = nullptr;

    // Outside start-up a creation failure goes to the unraisable hook and faults.
    PyTypeObject* get();
    // At start-up: RuntimeError "An error occurred while initializing class {}"
    // with the creation error as its cause.
    PyTypeObject* get_for_startup();
};

// Appends `name` to the module's __all__ (creating the list) and sets the attribute.
void add_to_module(PyObject* module, const char* name, PyObject* value);
// Adds a class under its name, creating its type object on first use.
void add_class(PyObject* module, TypeCell& cell);
// Adds a module function (its module is `module`) under its own name.
void add_function(PyObject* module, PyMethodDef* def);
// Adds every function of a static table ending in QM_END_METHODS, in order.
void add_functions(PyObject* module, PyMethodDef* table);

template <class P>
void dealloc_instance(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    reinterpret_cast<Instance<P>*>(self)->payload.~P();
    tp->tp_free(self);
    Py_DECREF(tp);
}

// P must provide `static PyTypeObject* type_object()` and `static constexpr const char* class_name`.
template <class P>
bool is_instance(PyObject* o) {
    return PyObject_TypeCheck(o, P::type_object());
}

// Allocates an instance of P's type holding `payload`.
template <class P>
PyObject* new_instance(P&& payload) {
    PyTypeObject* tp = P::type_object();
    PyObject* self = check(tp->tp_alloc(tp, 0));
    auto* inst = reinterpret_cast<Instance<P>*>(self);
    new (&inst->payload) P(std::move(payload));
    new (&inst->borrow) std::atomic<intptr_t>(0);
    return self;
}

template <class P>
Instance<P>* instance_of(PyObject* o) {
    if (!o || !is_instance<P>(o))
        type_error(format("'{}' object cannot be cast as '{}'", o ? type_name(o) : "NoneType", P::class_name));
    return reinterpret_cast<Instance<P>*>(o);
}

// A shared borrow of an instance's payload for the length of a scope.
template <class P>
class Shared {
public:
    explicit Shared(PyObject* o) : inst_(instance_of<P>(o)) {
        intptr_t cur = inst_->borrow.load();
        do {
            if (cur < 0) runtime_error("Already mutably borrowed");
        } while (!inst_->borrow.compare_exchange_weak(cur, cur + 1));
    }
    Shared(Shared&& o) noexcept : inst_(std::exchange(o.inst_, nullptr)) {}
    ~Shared() {
        if (inst_) inst_->borrow.fetch_sub(1);
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    const P& operator*() const { return inst_->payload; }
    const P* operator->() const { return &inst_->payload; }
    // The payload for writing that must not be observed as a borrow change (the
    // export count of an Array, for instance).
    P& unguarded() const { return inst_->payload; }

private:
    Instance<P>* inst_;
};

// An exclusive borrow for the length of a scope.
template <class P>
class Exclusive {
public:
    explicit Exclusive(PyObject* o) : inst_(instance_of<P>(o)) {
        intptr_t expected = 0;
        if (!inst_->borrow.compare_exchange_strong(expected, -1)) runtime_error("Already borrowed");
    }
    ~Exclusive() { inst_->borrow.store(0); }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;
    P& operator*() const { return inst_->payload; }
    P* operator->() const { return &inst_->payload; }

private:
    Instance<P>* inst_;
};

// The doc string of a method or class without parameters: its text signature
// in the form Python reads for __text_signature__.
#define QM_SIG(text) text "\n--\n\n"

#define QM_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))
// Method-table entries: no arguments; fast call with keywords for the method
// that `sig` (a constant Signature) describes and names; the same static; and
// a module function.
#define QM_NOARGS(name, fn, sig) {name, reinterpret_cast<PyCFunction>(fn), METH_NOARGS, QM_SIG(sig)}
#define QM_FAST(fn, sig)                                                      \
    {(sig).method_name(), QM_FASTCALL(fn), METH_FASTCALL | METH_KEYWORDS, \
     signature_doc((sig).view(), (sig).method_name(), true)}
#define QM_STATIC(fn, sig)                                                              \
    {(sig).method_name(), QM_FASTCALL(fn), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, \
     signature_doc((sig).view(), (sig).method_name(), false)}
#define QM_FUNCTION(fn, sig)                                              \
    {(sig).method_name(), QM_FASTCALL(fn), METH_FASTCALL | METH_KEYWORDS, \
     signature_doc((sig).view(), (sig).method_name(), false)}
#define QM_END_METHODS {nullptr, nullptr, 0, nullptr}

// A slot record for create_type.
#define QM_SLOT(id, fn) PyType_Slot{id, reinterpret_cast<void*>(fn)}

}  // namespace qm::py
