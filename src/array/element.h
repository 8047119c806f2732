// Element-type conversions used wherever a value changes element type: a float
// to int64 truncates toward zero and saturates (NaN gives 0); float64 to float32
// and int64 to a float round to nearest, ties to even; float32 to float64 is exact.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

namespace qm {

template <class To, class From>
inline To convert_element(From x) {
    if constexpr (std::is_same_v<To, int64_t> && std::is_floating_point_v<From>) {
        if (std::isnan(x)) return 0;
        // 2^63 is exactly representable in both float widths.
        if (x >= From(9223372036854775808.0)) return INT64_MAX;
        if (x < From(-9223372036854775808.0)) return INT64_MIN;
        return static_cast<int64_t>(x);
    } else {
        return static_cast<To>(x);
    }
}

}  // namespace qm
