// A minimal harness for the native test programs: CHECK records failures and
// main() returns non-zero when any check failed.
#pragma once

#include <cstdio>
#include <string>

#include "common/error.h"

namespace qm_test {
inline int failures = 0;
inline int checks = 0;
}  // namespace qm_test

#define CHECK(cond)                                                                  \
    do {                                                                             \
        ++qm_test::checks;                                                           \
        if (!(cond)) {                                                               \
            ++qm_test::failures;                                                     \
            std::fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
        }                                                                            \
    } while (0)

// Runs `stmt` and checks that it faults with exactly `msg`.
#define CHECK_FAULT(stmt, msg)                                                       \
    do {                                                                             \
        std::string got_ = "<no fault>";                                             \
        try {                                                                        \
            stmt;                                                                    \
        } catch (const qm::Fault& f_) {                                              \
            got_ = f_.message();                                                     \
        }                                                                            \
        ++qm_test::checks;                                                           \
        if (got_ != (msg)) {                                                         \
            ++qm_test::failures;                                                     \
            std::fprintf(stderr, "%s:%d: expected fault \"%s\", got \"%s\"\n", __FILE__, __LINE__, \
                         std::string(msg).c_str(), got_.c_str());                    \
        }                                                                            \
    } while (0)

#define TEST_MAIN_END()                                                              \
    std::printf("%d checks, %d failed\n", qm_test::checks, qm_test::failures);      \
    return qm_test::failures == 0 ? 0 : 1
