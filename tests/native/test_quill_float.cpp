// The vector kernels and their dispatch, bit for bit against scalar models of
// their order of operations. Built twice: normally, and with dispatch forced
// onto the scalar fallback.
#include <cmath>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "check.h"
#include "quill_float.h"

using namespace qm;

namespace {

template <class T>
bool bits_equal(T x, T y) {
    return std::memcmp(&x, &y, sizeof(T)) == 0;
}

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

// Values over many binades, so that any change of order or fusion shows.
template <class T>
std::vector<T> spread(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> mant(-1.0, 1.0);
    std::uniform_int_distribution<int> exp(-20, 20);
    std::vector<T> v(n);
    for (auto& x : v) x = T(std::ldexp(mant(g), exp(g)));
    return v;
}

template <class T>
void check_lengths() {
    const bool kernels = cpu_has_avx2() && cpu_has_fma();
    const std::size_t lengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 1000};
    int differs_from_sequential = 0;
    for (std::size_t n : lengths) {
        // The second slice is longer: only its first n elements may count.
        std::vector<T> a = spread<T>(n, unsigned(n)), b = spread<T>(n + 5, unsigned(n + 1000));
        std::span<const T> sa(a), sb(b), sb_n(b.data(), n);
        for (bool sq : {false, true}) {
            const T want_kernel = model_kernel(sa, sb_n, sq);
            const T want_fallback = model_fallback(sa, sb_n, sq);
            differs_from_sequential += !bits_equal(want_kernel, want_fallback);
            if (kernels) {
                T got;
                if constexpr (sizeof(T) == 8)
                    got = sq ? simd_squared_euclidean_avx2_fma(sa, sb) : simd_dot_avx2_fma_f64(sa, sb);
                else
                    got = sq ? simd_squared_euclidean_avx2_fma_f32(sa, sb) : simd_dot_avx2_fma_f32(sa, sb);
                CHECK(bits_equal(got, want_kernel));
            }
            const T dispatched = sq ? squared_euclidean<T>(sa, sb) : dot<T>(sa, sb);
            CHECK(bits_equal(dispatched, detail::use_kernels() ? want_kernel : want_fallback));
            // The fallback reads the common prefix only.
            CHECK(bits_equal(sq ? detail::fallback_squared_euclidean<T>(sa, sb) : detail::fallback_dot<T>(sa, sb),
                             want_fallback));
        }
    }
    // The data is rich enough that the two orders disagree somewhere.
    CHECK(differs_from_sequential > 10);
}

}  // namespace

int main() {
    check_lengths<double>();
    check_lengths<float>();

    // Empty inputs: the kernels give +0.0, the fallback -0.0.
    {
        std::span<const double> e;
        std::span<const float> ef;
        if (cpu_has_avx2() && cpu_has_fma()) {
            CHECK(bits_equal(simd_dot_avx2_fma_f64(e, e), 0.0));
            CHECK(bits_equal(simd_dot_avx2_fma_f32(ef, ef), 0.0f));
            CHECK(bits_equal(simd_squared_euclidean_avx2_fma(e, e), 0.0));
            CHECK(bits_equal(simd_squared_euclidean_avx2_fma_f32(ef, ef), 0.0f));
        }
        CHECK(bits_equal(detail::fallback_dot(e, e), -0.0));
        CHECK(bits_equal(detail::fallback_squared_euclidean(ef, ef), -0.0f));
        CHECK(bits_equal(dot(e, e), detail::use_kernels() ? 0.0 : -0.0));
    }

    // Fusion shows: in one lane, fma(1 + 2^-30, 1 + 2^-30, fma(-1, 1 + 2^-29, 0))
    // keeps the 2^-60 that a rounded square loses; the fallback gives 0.
    {
        const double e = std::ldexp(1.0, -30);
        std::vector<double> x = {-1.0, 0, 0, 0, 1 + e, 0, 0, 0}, y = {1 + 2 * e, 0, 0, 0, 1 + e, 0, 0, 0};
        CHECK(dot<double>(x, y) == (detail::use_kernels() ? std::ldexp(1.0, -60) : 0.0));
    }

    TEST_MAIN_END();
}
