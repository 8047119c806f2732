// Scalar models of the vector kernels' order of operations, for checking the
// kernels and the code built on them bit for bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "quill_float.h"

namespace qm_test {

// Lanes of one 256-bit vector.
template <class T>
constexpr std::size_t lanes = 32 / sizeof(T);

// The printed horizontal sums: (0+2)+(1+3), or ((0+4)+(1+5))+((2+6)+(3+7)).
template <class T>
T hsum(const std::vector<T>& acc) {
    if constexpr (lanes<T> == 4) return (acc[0] + acc[2]) + (acc[1] + acc[3]);
    else return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

// The kernel's order: lane-wise fused steps over whole blocks, the horizontal
// sum, then unfused scalar steps over the tail. `sq` selects (a - b)^2.
template <class T>
T model_kernel(std::span<const T> a, std::span<const T> b, bool sq) {
    constexpr std::size_t L = lanes<T>;
    const std::size_t n = a.size();
    auto term = [&](std::size_t i, T acc) {
        if (!sq) return std::fma(a[i], b[i], acc);
        const T d = a[i] - b[i];
        return std::fma(d, d, acc);
    };
    std::size_t tail = 0;
    T s;
    if (sq && n >= 8 * L) {
        // Four accumulators, one per vector of a pass, combined lane by lane.
        std::vector<std::vector<T>> acc(4, std::vector<T>(L, T(0)));
        const std::size_t passes = n / (4 * L);
        for (std::size_t r = 0; r < passes; ++r)
            for (std::size_t j = 0; j < 4; ++j)
                for (std::size_t l = 0; l < L; ++l) {
                    const std::size_t i = 4 * L * r + L * j + l;
                    acc[j][l] = term(i, acc[j][l]);
                }
        std::vector<T> comb(L);
        for (std::size_t l = 0; l < L; ++l) comb[l] = (acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l]);
        s = hsum(comb);
        tail = passes * 4 * L;
    } else {
        std::vector<T> acc(L, T(0));
        const std::size_t blocks = n / L;
        for (std::size_t k = 0; k < blocks; ++k)
            for (std::size_t l = 0; l < L; ++l) acc[l] = term(k * L + l, acc[l]);
        s = hsum(acc);
        tail = blocks * L;
    }
    for (std::size_t i = tail; i < n; ++i) {
        const T d = sq ? a[i] - b[i] : a[i];
        const T p = sq ? d * d : a[i] * b[i];
        s = s + p;
    }
    return s;
}

// The fallback's order: -0.0, then each rounded term in index order.
template <class T>
T model_fallback(std::span<const T> a, std::span<const T> b, bool sq) {
    T s = T(-0.0);
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        const T d = a[i] - b[i];
        const T p = sq ? d * d : a[i] * b[i];
        s = s + p;
    }
    return s;
}

// What the dispatched squared distance of a and b must give: the kernel's
// order where the kernels run, else the fallback's.
template <class T>
T model_squared_distance(std::span<const T> a, std::span<const T> b) {
    return qm::detail::use_kernels() ? model_kernel(a, b, true) : model_fallback(a, b, true);
}

}  // namespace qm_test
