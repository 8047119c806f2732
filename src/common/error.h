// Errors and faults of the native code.
//
// An `Error` is an expected failure (bad value, wrong type, ...) that the Python
// boundary raises as the built-in exception its kind names. A `Fault` is a broken
// invariant: the boundary writes its report to standard error and raises the
// fault exception. Native code never includes Python headers; it only throws these.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "common/format.h"

namespace qm {

enum class ErrorKind {
    ValueError,
    TypeError,
    RuntimeError,
    BufferError,
    OverflowError,
    MemoryError,
    NotImplementedError,
    ImportError,
    AttributeError,
};

class Error : public std::exception {
public:
    Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    ErrorKind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    ErrorKind kind_;
    std::string message_;
};

class Fault : public std::exception {
public:
    // `report` is what goes to standard error; it starts with the message and may
    // add detail (such as the two sides of a failed equality check).
    explicit Fault(std::string message, std::string report = {})
        : message_(std::move(message)), report_(report.empty() ? message_ : std::move(report)) {}
    const std::string& message() const noexcept { return message_; }
    const std::string& report() const noexcept { return report_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
    std::string report_;
};

[[noreturn]] inline void raise(ErrorKind kind, std::string message) {
    throw Error(kind, std::move(message));
}
[[noreturn]] inline void value_error(std::string message) { raise(ErrorKind::ValueError, std::move(message)); }
[[noreturn]] inline void type_error(std::string message) { raise(ErrorKind::TypeError, std::move(message)); }
[[noreturn]] inline void runtime_error(std::string message) { raise(ErrorKind::RuntimeError, std::move(message)); }

[[noreturn]] inline void fault(std::string message) { throw Fault(std::move(message)); }

// A failed equality check: the message, then both compared values in the report.
template <class L, class R>
[[noreturn]] void fault_eq(std::string message, const L& left, const R& right) {
    std::string report = format("assertion `left == right` failed: {}\n  left: {:?}\n right: {:?}",
                                message, left, right);
    throw Fault(std::move(message), std::move(report));
}

}  // namespace qm
