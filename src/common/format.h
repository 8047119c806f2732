// A small formatter for message templates: "{}" writes a value for display,
// "{:?}" writes it in debug form (strings quoted, lists bracketed). Floats are
// written as `repr` shows them: shortest round-trip digits, positional between
// 1e-4 and 1e16 ("1.0", "0.25"), scientific outside ("1e16", "1.5e-5"), and
// "NaN", "inf", "-inf".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qm {

// The float overload formats in float's own precision, so 0.1f writes "0.1", not the digits of its
// double value.
void append_float(std::string& out, double x);
void append_float(std::string& out, float x);
std::string float_repr(double x);

namespace detail {

template <class T>
struct is_list : std::false_type {};
template <class T, class A>
struct is_list<std::vector<T, A>> : std::true_type {};
template <class T, std::size_t N>
struct is_list<std::span<T, N>> : std::true_type {};

template <class T>
void append_value(std::string& out, const T& v, bool debug) {
    using U = std::remove_cvref_t<T>;
    // bool is tested before the integral branch, which would print it as 1 or 0.
    if constexpr (std::is_same_v<U, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<U>) {
        append_float(out, v);
    } else if constexpr (std::is_integral_v<U>) {
        out += std::to_string(v);
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
        std::string_view s = v;
        if (debug) {
            out += '"';
            for (char c : s) {
                if (c == '"' || c == '\\') out += '\\';
                out += c;
            }
            out += '"';
        } else {
            out += s;
        }
    } else if constexpr (is_list<U>::value) {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ", ";
            first = false;
            // Items are always written in debug form, so a list of strings shows ["x", "y"].
            append_value(out, item, true);
        }
        out += ']';
    } else {
        static_assert(sizeof(U) == 0, "no formatting for this type");
    }
}

// With no arguments left the rest of the template is copied as it stands, any leftover
// placeholders included.
inline void append_args(std::string& out, std::string_view tmpl) { out += tmpl; }

template <class A, class... Rest>
void append_args(std::string& out, std::string_view tmpl, const A& a, const Rest&... rest) {
    // Each argument takes the next '{'; only exactly "{:?}" selects debug form, and arguments
    // beyond the last placeholder are dropped.
    std::size_t open = tmpl.find('{');
    if (open == std::string_view::npos) {
        out += tmpl;
        return;
    }
    std::size_t close = tmpl.find('}', open);
    out += tmpl.substr(0, open);
    append_value(out, a, tmpl.substr(open, close - open + 1) == "{:?}");
    append_args(out, tmpl.substr(close + 1), rest...);
}

}  // namespace detail

template <class... Args>
std::string format(std::string_view tmpl, const Args&... args) {
    std::string out;
    out.reserve(tmpl.size() + 16 * sizeof...(Args));
    detail::append_args(out, tmpl, args...);
    return out;
}

}  // namespace qm
