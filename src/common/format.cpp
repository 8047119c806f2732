/*
 * Writes floats the way repr shows them: NaN and infinities by name, zero and magnitudes from 1e-4
 * below 1e16 in fixed form with the shortest round-trip digits, the rest in scientific form with
 * the exponent trimmed. One template serves both float widths, and float_repr returns the double
 * form as a new string.
 */
#include "common/format.h"

#include <charconv>
#include <cmath>

namespace qm {

namespace {

template <class F>
void append_float_impl(std::string& out, F x) {
    if (std::isnan(x)) {
        out += "NaN";
        return;
    }
    if (std::isinf(x)) {
        out += x < 0 ? "-inf" : "inf";
        return;
    }
    char buf[64];
    F ax = std::fabs(x);
    if (x == 0 || (ax >= F(1e-4) && ax < F(1e16))) {
        auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
        std::string_view digits(buf, static_cast<std::size_t>(res.ptr - buf));
        out += digits;
        // Whole numbers come without a point, so 2 becomes "2.0" and -0.0 becomes "-0.0".
        if (digits.find('.') == std::string_view::npos) out += ".0";
        return;
    }
    // Scientific: "1.5e-05" becomes "1.5e-5", "1e+16" becomes "1e16".
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    std::size_t e = s.find('e');
    out += s.substr(0, e + 1);
    std::size_t i = e + 1;
    if (s[i] == '+') {
        ++i;
    } else if (s[i] == '-') {
        out += '-';
        ++i;
    }
    while (i + 1 < s.size() && s[i] == '0') ++i;
    out += s.substr(i);
}

}  // namespace

void append_float(std::string& out, double x) { append_float_impl(out, x); }
void append_float(std::string& out, float x) { append_float_impl(out, x); }

std::string float_repr(double x) {
    std::string out;
    append_float(out, x);
    return out;
}

}  // namespace qm
