// Matrix products and basic linear algebra. The blocked product is checked bit
// for bit against a plain triple loop on every vector width the processor
// offers, at sizes off every block multiple. Built twice: normally, and with
// the vector-kernel dispatch forced onto the scalar fallback.
#include <cmath>
#include <cstring>
#include <random>

#include "array_helpers.h"
#include "check.h"
#include "linalg/basic.h"
#include "linalg/gemm.h"
#include "quill_float.h"

using namespace qm;
using namespace qm_test;

namespace {

// Values over many binades with a sprinkling of signed zeros, so that any
// change of order, fusion or start value shows.
template <class T>
std::vector<T> spread(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> mant(-1.0, 1.0);
    std::uniform_int_distribution<int> exp(-12, 12);
    std::uniform_int_distribution<int> zero(0, 15);
    std::vector<T> v(n);
    for (auto& x : v) {
        const int z = zero(g);
        x = z == 0 ? T(-0.0) : z == 1 ? T(0.0) : T(std::ldexp(mant(g), exp(g)));
    }
    return v;
}

// The plain loop: c[i, j] = -0.0 + a[i, 0] * b[0, j] + ..., k ascending.
template <class T>
std::vector<T> plain(const std::vector<T>& a, const std::vector<T>& b, std::size_t m, std::size_t p, std::size_t q) {
    std::vector<T> c(m * q);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < q; ++j) {
            T s = T(-0.0);
            for (std::size_t k = 0; k < p; ++k) {
                const T prod = a[i * p + k] * b[k * q + j];
                s = s + prod;
            }
            c[i * q + j] = s;
        }
    return c;
}

template <class T>
void check_blocked_against_plain() {
    struct Size {
        std::size_t m, p, q;
    };
    // Around the register tiles (4 or 8 rows, 4 to 32 columns) and past every
    // panel: depth 64/128/256/512, rows 96/192/384, columns 512/1024/2048/4096.
    const Size sizes[] = {{1, 1, 1},    {3, 5, 7},     {8, 16, 32},  {9, 17, 33},   {13, 600, 19},
                          {200, 70, 41}, {385, 129, 40}, {9, 5, 1100}, {3, 129, 2049}, {2, 65, 4097}};
    for (const Size& s : sizes) {
        std::vector<T> a = spread<T>(s.m * s.p, unsigned(s.m * 7 + s.p)), b = spread<T>(s.p * s.q, unsigned(s.q));
        const std::vector<T> want = plain(a, b, s.m, s.p, s.q);
        auto got = matmul(arr<T>({s.m, s.p}, a), arr<T>({s.p, s.q}, b));
        CHECK(is(got, {s.m, s.q}, want));
    }
    // Strided operands and accumulation onto given start values: a read
    // through its transpose, c starting at +0.0.
    {
        const std::size_t m = 11, p = 300, q = 21;
        std::vector<T> at = spread<T>(p * m, 5), b = spread<T>(p * q, 6), a(m * p);
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t k = 0; k < p; ++k) a[i * p + k] = at[k * m + i];
        std::vector<T> want(m * q);
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = 0; j < q; ++j) {
                T acc = T(0.0);
                for (std::size_t k = 0; k < p; ++k) {
                    const T prod = a[i * p + k] * b[k * q + j];
                    acc = acc + prod;
                }
                want[i * q + j] = acc;
            }
        std::vector<T> c(m * q, T(0.0));
        detail::gemm_accumulate<T>(m, q, p, {at.data(), 1, m}, {b.data(), q, 1}, c.data(), q);
        CHECK(same(c, want));
    }
}

template <class T>
void check_products() {
    const bool kernels = detail::use_kernels();
    // Vector by vector: shape (1), through the dispatch.
    CHECK(is(matmul(arr<T>({3}, {1, 2, 3}), arr<T>({3}, {4, 5, 6})), {1}, {T(32)}));
    auto e = arr<T>({0}, {});
    CHECK(is(matmul(e, e), {1}, {kernels ? T(0.0) : T(-0.0)}));
    // Empty inner dimension: every sum is its start value -0.0.
    CHECK(is(matmul(arr<T>({2, 0}, {}), arr<T>({0, 3}, {})), {2, 3}, std::vector<T>(6, T(-0.0))));
    CHECK(is(matmul(e, arr<T>({0, 3}, {})), {3}, std::vector<T>(3, T(-0.0))));
    CHECK(is(matmul(arr<T>({3, 0}, {}), e), {3}, std::vector<T>(3, kernels ? T(0.0) : T(-0.0))));

    // Vector by matrix and matrix by vector against their orders.
    {
        const std::size_t p = 37, q = 2500;
        std::vector<T> a = spread<T>(p, 1), b = spread<T>(p * q, 2);
        std::vector<T> want = plain(a, b, 1, p, q);
        CHECK(is(matmul(arr<T>({p}, a), arr<T>({p, q}, b)), {q}, want));
        std::vector<T> rows = spread<T>(5 * p, 3), want_rows(5);
        for (std::size_t i = 0; i < 5; ++i)
            want_rows[i] = dot<T>(std::span<const T>(rows.data() + i * p, p), std::span<const T>(a));
        CHECK(is(matmul(arr<T>({5, p}, rows), arr<T>({p}, a)), {5}, want_rows));
        // A view as the matrix: the same as its contiguous copy.
        auto view = column_view<T>();  // (4, 2): 0 1 / 3 4 / 6 7 / 9 10
        CHECK(is(matmul(view, arr<T>({2}, {1, 10})), {4}, {T(10), T(43), T(76), T(109)}));
        CHECK(is(matmul(arr<T>({4}, {1, 0, 0, 1}), view), {2}, {T(9), T(11)}));
        CHECK(is(matmul(transpose(view), view), {2, 2}, {T(126), T(144), T(144), T(166)}));
    }

    // Rank and length faults, ranks of a tested first.
    auto v3 = arr<T>({3}, {1, 2, 3});
    auto cube = arr<T>({1, 1, 1}, {1});
    CHECK_FAULT(matmul(cube, v3), "matmul requires 1D or 2D arrays");
    CHECK_FAULT(matmul(v3, cube), "matmul requires 1D or 2D arrays");
    CHECK_FAULT(matmul(arr<T>({}, {1}), v3), "matmul requires 1D or 2D arrays");
    CHECK_FAULT(matmul(v3, arr<T>({2}, {1, 2})), "Vectors must have same length");
    CHECK_FAULT(matmul(v3, arr<T>({2, 2}, {1, 2, 3, 4})), "Inner dimensions must match");
    CHECK_FAULT(matmul(arr<T>({2, 2}, {1, 2, 3, 4}), v3), "Inner dimensions must match");
    CHECK_FAULT(matmul(arr<T>({2, 3}, {1, 2, 3, 4, 5, 6}), arr<T>({2, 2}, {1, 2, 3, 4})),
                "Inner dimensions must match: 3 vs 2");

    // outer
    CHECK(is(outer(arr<T>({2}, {1, -2}), arr<T>({3}, {3, 4, 5})), {2, 3}, {T(3), T(4), T(5), T(-6), T(-8), T(-10)}));
    CHECK(is(outer(arr<T>({2}, {1, 2}), e), {2, 0}, {}));
    CHECK_FAULT(outer(arr<T>({1, 1}, {1}), v3), "First input must be 1D");
    CHECK_FAULT(outer(v3, arr<T>({}, {1})), "Second input must be 1D");

    // diagonal of a (3, 4) matrix for every kind of offset, and of a view
    auto m34 = iota<T>({3, 4});
    CHECK(is(diagonal(m34, 0), {3}, {T(0), T(5), T(10)}));
    CHECK(is(diagonal(m34, 1), {3}, {T(1), T(6), T(11)}));
    CHECK(is(diagonal(m34, 3), {1}, {T(3)}));
    CHECK(is(diagonal(m34, 4), {0}, {}));
    CHECK(is(diagonal(m34, -2), {1}, {T(8)}));
    CHECK(is(diagonal(m34, -3), {0}, {}));
    CHECK(is(diagonal(m34, INT64_MIN), {0}, {}));
    CHECK(is(diagonal(m34, INT64_MAX), {0}, {}));
    CHECK(is(diagonal(column_view<T>(), -1), {2}, {T(3), T(7)}));
    CHECK_FAULT(diagonal(v3, 0), "Input must be 2D");

    // transpose and ravel
    CHECK(is(transpose(iota<T>({2, 3})), {3, 2}, {T(0), T(3), T(1), T(4), T(2), T(5)}));
    CHECK(is(transpose(arr<T>({4, 0}, {})), {0, 4}, {}));
    {
        auto big = iota<T>({37, 70});
        auto t = transpose(big);
        bool ok = t.dims() == Dims{70, 37};
        for (uint64_t l = 0; l < 70; ++l)
            for (uint64_t j = 0; j < 37; ++j) ok = ok && t.as_slice_unchecked()[l * 37 + j] == T(j * 70 + l);
        CHECK(ok);
    }
    CHECK_FAULT(transpose(v3), "transpose requires 2D array");
    CHECK(is(ravel(column_view<T>()), {8}, {T(0), T(1), T(3), T(4), T(6), T(7), T(9), T(10)}));
    CHECK(is(ravel(arr<T>({}, {5})), {1}, {T(5)}));
}

// Each floating case runs on every vector width.
TEST_CASE(blocked_against_plain_double) { on_every_vector_isa(check_blocked_against_plain<double>); }
TEST_CASE(blocked_against_plain_float) { on_every_vector_isa(check_blocked_against_plain<float>); }
TEST_CASE(products_double) { on_every_vector_isa(check_products<double>); }
TEST_CASE(products_float) { on_every_vector_isa(check_products<float>); }

TEST_CASE(integer_transpose_and_ravel) {
    CHECK(is(transpose(arr<int64_t>({1, 2}, {7, 8})), {2, 1}, {int64_t{7}, int64_t{8}}));
    CHECK(is(ravel(arr<int64_t>({2, 1}, {7, 8})), {2}, {int64_t{7}, int64_t{8}}));
}

}  // namespace

TEST_MAIN()
