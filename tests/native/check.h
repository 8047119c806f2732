// A minimal harness for the native test programs. CHECK records failures;
// TEST_CASE(name) { ... } defines a case, and TEST_MAIN() runs every case in
// the order of definition, so that a failed check, or an exception escaping a
// case, stops only that case and is reported under its name. The process
// exits non-zero when any case failed.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/error.h"

namespace qm_test {
inline int failures = 0;
inline int checks = 0;

// The case now running, named in every failure line; null outside the runner.
inline const char* current_case = nullptr;

// Reports a failed check at file:line (no place for an escaped exception),
// printf-style. Standard output is flushed first, so that progress lines
// printed there stay before the failure in a joined log.
[[gnu::format(printf, 3, 4)]] inline void report_failure(const char* file, int line, const char* fmt, ...) {
    ++failures;
    std::fflush(stdout);
    if (file) std::fprintf(stderr, "%s:%d: ", file, line);
    if (current_case) std::fprintf(stderr, "[%s] ", current_case);
    std::va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
    std::fputc('\n', stderr);
}

struct CaseEntry {
    const char* name;
    void (*run)();
};

// Every case of the program, in the order of definition (static objects of
// one file are initialised in that order).
inline std::vector<CaseEntry>& registered_cases() {
    static std::vector<CaseEntry> cases;
    return cases;
}

struct RegisterCase {
    RegisterCase(const char* name, void (*run)()) { registered_cases().push_back({name, run}); }
};

// Runs one case; an exception escaping it counts as one failed check of it.
inline void run_case(const CaseEntry& c) {
    current_case = c.name;
    const char* kind = nullptr;
    std::string what;
    try {
        c.run();
    } catch (const qm::Fault& f) {
        kind = "fault", what = f.report();
    } catch (const qm::Error& e) {
        kind = "error", what = e.message();
    } catch (const std::exception& e) {
        kind = "exception", what = e.what();
    } catch (...) {
        kind = "exception", what = "of unknown type";
    }
    if (kind) {
        ++checks;
        report_failure(nullptr, 0, "%s escaped the case: %s", kind, what.c_str());
    }
    current_case = nullptr;
}

// Runs every registered case, prints each failing case with its count of
// failed checks and then the closing "N checks, M failed" line, and returns
// the exit status.
inline int run_cases() {
    std::vector<std::pair<const char*, int>> failed;
    for (const CaseEntry& c : registered_cases()) {
        const int before = failures;
        run_case(c);
        if (failures > before) failed.emplace_back(c.name, failures - before);
    }
    std::fflush(stdout);
    for (const auto& [name, count] : failed)
        std::fprintf(stderr, "FAILED case %s: %d failed check%s\n", name, count, count == 1 ? "" : "s");
    std::printf("%d checks, %d failed\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
}  // namespace qm_test

#define QM_TEST_CONCAT_(a, b) a##b
#define QM_TEST_CONCAT(a, b) QM_TEST_CONCAT_(a, b)

// Defines the case `name` and registers it; the body follows as a function body.
#define TEST_CASE(name)                                                               \
    void name();                                                                      \
    const qm_test::RegisterCase QM_TEST_CONCAT(name, _registered_){#name, name};      \
    void name()

#define TEST_MAIN()                                                                   \
    int main() { return qm_test::run_cases(); }

#define CHECK(cond)                                                                   \
    do {                                                                              \
        ++qm_test::checks;                                                            \
        if (!(cond)) qm_test::report_failure(__FILE__, __LINE__, "CHECK failed: %s", #cond); \
    } while (0)

// Runs `stmt` and checks that it throws an `exc` (a qm::Fault or qm::Error,
// called `kind` in the failure line) with exactly the message `msg`.
#define CHECK_THROWS_MESSAGE(stmt, exc, kind, msg)                                    \
    do {                                                                              \
        std::string got_ = "<no " kind ">";                                           \
        try {                                                                         \
            stmt;                                                                     \
        } catch (const exc& e_) {                                                     \
            got_ = e_.message();                                                      \
        }                                                                             \
        ++qm_test::checks;                                                            \
        if (got_ != (msg))                                                            \
            qm_test::report_failure(__FILE__, __LINE__, "expected " kind " \"%s\", got \"%s\"", \
                                    std::string(msg).c_str(), got_.c_str());          \
    } while (0)

// Runs `stmt` and checks that it faults with exactly `msg`.
#define CHECK_FAULT(stmt, msg) CHECK_THROWS_MESSAGE(stmt, qm::Fault, "fault", msg)
