// Byte builders and the read-error check of the persistence test programs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"

namespace qm_test {

using Bytes = std::vector<uint8_t>;

// Bytes from hex pairs separated by spaces: hex("93 91 92 02 03").
inline Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

// A fixstr.
inline Bytes str(std::string_view s) {
    Bytes out(s.size() + 1);
    out[0] = static_cast<uint8_t>(0xa0 | s.size());
    std::copy(s.begin(), s.end(), out.begin() + 1);
    return out;
}

// A bin 8 of the bytes of `s`.
inline Bytes bin(std::string_view s) {
    Bytes out(s.size() + 2);
    out[0] = 0xc4;
    out[1] = static_cast<uint8_t>(s.size());
    std::copy(s.begin(), s.end(), out.begin() + 2);
    return out;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline std::string hex_of(const Bytes& b) {
    std::string out;
    char buf[4];
    for (uint8_t x : b) {
        std::snprintf(buf, sizeof buf, out.empty() ? "%02x" : " %02x", x);
        out += buf;
    }
    return out;
}

}  // namespace qm_test

// Runs `stmt` and checks that it fails with a qm::Error of exactly `msg`.
#define CHECK_ERROR(stmt, msg) CHECK_THROWS_MESSAGE(stmt, qm::Error, "error", msg)

// Checks that two byte strings are equal, printing both when not.
#define CHECK_BYTES(got, want)                                                                           \
    do {                                                                                                 \
        const qm_test::Bytes g_ = (got), w_ = (want);                                                    \
        ++qm_test::checks;                                                                               \
        if (g_ != w_)                                                                                    \
            qm_test::report_failure(__FILE__, __LINE__, "bytes differ\n  got:  %s\n  want: %s",          \
                                    qm_test::hex_of(g_).c_str(), qm_test::hex_of(w_).c_str());           \
    } while (0)
