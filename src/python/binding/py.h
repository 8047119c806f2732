// The binding layer's base: Python headers, an owning reference type, and the
// exception that carries "a Python error is already set" through C++ code.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <exception>
#include <string>
#include <utility>

namespace qm::py {

// Thrown after a CPython call failed and left its exception set.
struct PythonError : std::exception {
    const char* what() const noexcept override { return "Python error set"; }
};

// Throws PythonError when `p` is null (the C API's failure signal).
inline PyObject* check(PyObject* p) {
    if (!p) throw PythonError();
    return p;
}
inline int check(int status) {
    if (status < 0) throw PythonError();
    return status;
}

// Owns one strong reference (or none).
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* p) { return Ref(p); }
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    // Steals a new reference from a C API call, throwing when it failed.
    static Ref checked(PyObject* p) { return Ref(check(p)); }

    Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

// The type name of an object, as Python shows it.
inline std::string type_name(PyObject* o) {
    const char* name = Py_TYPE(o)->tp_name;
    const char* dot = std::strrchr(name, '.');
    return dot ? dot + 1 : name;
}

}  // namespace qm::py
