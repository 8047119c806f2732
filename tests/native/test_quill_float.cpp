// The vector kernels and their dispatch, bit for bit against scalar models of
// their order of operations. Built twice: normally, and with dispatch forced
// onto the scalar fallback.
#include <cmath>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "check.h"
#include "kernel_model.h"
#include "quill_float.h"

using namespace qm;
using namespace qm_test;

namespace {

template <class T>
bool bits_equal(T x, T y) {
    return std::memcmp(&x, &y, sizeof(T)) == 0;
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

TEST_CASE(lengths_double) { check_lengths<double>(); }
TEST_CASE(lengths_float) { check_lengths<float>(); }

// Empty inputs: the kernels give +0.0, the fallback -0.0.
TEST_CASE(empty_inputs) {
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
TEST_CASE(fusion_shows) {
    const double e = std::ldexp(1.0, -30);
    std::vector<double> x = {-1.0, 0, 0, 0, 1 + e, 0, 0, 0}, y = {1 + 2 * e, 0, 0, 0, 1 + e, 0, 0, 0};
    CHECK(dot<double>(x, y) == (detail::use_kernels() ? std::ldexp(1.0, -60) : 0.0));
}

}  // namespace

TEST_MAIN()
