// QR, eigen and Cholesky decompositions and least squares. The vectorised,
// blocked and transposed internals are checked bit for bit against plain
// models of the printed algorithms, on every vector width the processor offers.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "array_helpers.h"
#include "check.h"
#include "linalg/basic.h"
#include "linalg/decomposition.h"
#include "linalg/solve.h"

using namespace qm;
using namespace qm_test;

namespace {

constexpr double qnan = std::numeric_limits<double>::quiet_NaN();

// Runs `stmt` and checks that it raises the ValueError `msg`.
#define CHECK_ERROR(stmt, msg)                                                    \
    do {                                                                          \
        std::string got_ = "<no error>";                                          \
        try {                                                                     \
            stmt;                                                                 \
        } catch (const qm::Error& e_) {                                           \
            got_ = e_.kind() == qm::ErrorKind::ValueError ? e_.message() : "<other kind>"; \
        }                                                                         \
        CHECK(got_ == (msg));                                                     \
    } while (0)

using M = std::vector<double>;

M random_matrix(std::size_t r, std::size_t c, unsigned seed) {
    std::mt19937 g(seed);
    std::normal_distribution<double> d;
    M m(r * c);
    for (auto& x : m) x = d(g);
    return m;
}

// The Householder QR as printed: plain loops over Q and R in place.
std::pair<M, M> qr_model(M r, std::size_t m, std::size_t n) {
    M q(m * m, 0.0);
    for (std::size_t i = 0; i < m; ++i) q[i * m + i] = 1.0;
    auto norm = [](const M& x) {
        double s = -0.0;
        for (double v : x) s = s + v * v;
        return std::sqrt(s);
    };
    for (std::size_t k = 0; k < std::min(m, n); ++k) {
        M v(m - k);
        for (std::size_t i = 0; i < m - k; ++i) v[i] = r[(k + i) * n + k];
        const double xn = norm(v);
        if (xn < 1e-14) continue;
        v[0] = v[0] >= 0 ? v[0] + xn : v[0] - xn;
        const double vn = norm(v);
        if (vn < 1e-14) continue;
        for (double& x : v) x = x / vn;
        M w(n, 0.0);
        for (std::size_t j = k; j < n; ++j) {
            double s = 0.0;
            for (std::size_t i = 0; i < m - k; ++i) s = s + v[i] * r[(k + i) * n + j];
            w[j] = s;
        }
        for (std::size_t i = 0; i < m - k; ++i)
            for (std::size_t j = k; j < n; ++j) r[(k + i) * n + j] = r[(k + i) * n + j] - (2 * v[i]) * w[j];
        M u(m);
        for (std::size_t i = 0; i < m; ++i) {
            double s = 0.0;
            for (std::size_t l = 0; l < m - k; ++l) s = s + v[l] * q[i * m + k + l];
            u[i] = s;
        }
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t l = 0; l < m - k; ++l) q[i * m + k + l] = q[i * m + k + l] - (2 * u[i]) * v[l];
    }
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < std::min(i, n); ++j) r[i * n + j] = 0.0;
    return {q, r};
}

// Cholesky row by row as printed, or the error message.
std::pair<M, std::string> cholesky_model(const M& a, std::size_t n) {
    M l(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j <= i; ++j) {
            double s = 0.0;
            for (std::size_t k = 0; k < j; ++k) s = s + l[i * n + k] * l[j * n + k];
            if (i == j) {
                const double d = a[i * n + i] - s;
                if (d <= 0) return {{}, "Matrix is not positive definite"};
                l[i * n + i] = std::sqrt(d);
            } else {
                l[i * n + j] = (a[i * n + j] - s) / l[j * n + j];
            }
        }
    return {l, ""};
}

bool close(const std::vector<double>& a, const std::vector<double>& b, double tol = 1e-10) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(std::fabs(a[i] - b[i]) <= tol)) return false;
    return true;
}

void check_qr() {
    struct Case {
        std::size_t m, n;
    };
    // Past one panel of columns and one block of Q's rows (32 each).
    const Case cases[] = {{1, 1}, {3, 2}, {2, 3}, {5, 5}, {9, 4}, {4, 9}, {40, 17}, {70, 45}, {45, 70}, {33, 33}};
    for (const Case& c : cases) {
        M a = random_matrix(c.m, c.n, unsigned(c.m * 31 + c.n));
        if (c.m >= 3) a[c.n + 1] = -0.0;
        auto [q, r] = qr(arr<double>({c.m, c.n}, a));
        auto [wq, wr] = qr_model(a, c.m, c.n);
        CHECK(is(q, {c.m, c.m}, wq) && is(r, {c.m, c.n}, wr));
        CHECK(close(values(matmul(q, r)), a));
    }
    {
        auto [q, r] = qr(arr<double>({3, 2}, {1, 2, 3, 4, 5, 6}));
        auto rv = values(r);
        CHECK(q.dims() == Dims({3, 3}) && same(M{rv[2], rv[4], rv[5]}, M{0.0, 0.0, 0.0}));
    }
    // A zero first column is not reflected; R is still zeroed below the diagonal.
    {
        M a = {0, 1, 0, 2, 0, 3};
        auto [q, r] = qr(arr<double>({3, 2}, a));
        auto [wq, wr] = qr_model(a, 3, 2);
        CHECK(is(q, {3, 3}, wq) && is(r, {3, 2}, wr) && values(q)[0] == 1.0);
    }
    for (double x : {5.0, -5.0}) {
        auto [q, r] = qr(arr<double>({1, 1}, {x}));
        CHECK(is(q, {1, 1}, {-1.0}) && is(r, {1, 1}, {-x}));
    }
    // A NaN norm is not skipped.
    {
        auto [q, r] = qr(arr<double>({2, 1}, {qnan, 1}));
        CHECK(std::isnan(values(r)[0]) && std::isnan(values(q)[0]));
    }
    // Any storage: a view gives its contiguous copy's result.
    {
        auto [q, r] = qr(column_view());
        auto [wq, wr] = qr(column_view().to_contiguous());
        CHECK(same(values(q), values(wq)) && same(values(r), values(wr)));
    }
    CHECK_ERROR(qr(arr<double>({2}, {1, 2})), "QR decomposition requires a 2D matrix");
}

// x y for n x n matrices, each sum from -0.0 with k ascending.
M plain_product(const M& x, const M& y, std::size_t n) {
    M out(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double s = -0.0;
            for (std::size_t k = 0; k < n; ++k) {
                const double p = x[i * n + k] * y[k * n + j];
                s = s + p;
            }
            out[i * n + j] = s;
        }
    return out;
}

// `steps` unshifted QR steps as printed, then the diagonal ordered by
// magnitude (stable, largest first) with the columns of V in that order.
std::pair<M, M> eig_model(M work, std::size_t n, std::size_t steps) {
    M vecs(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) vecs[i * n + i] = 1.0;
    for (std::size_t it = 0; it < steps; ++it) {
        auto [q, r] = qr_model(work, n, n);
        work = plain_product(r, q, n);
        vecs = plain_product(vecs, q, n);
    }
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        return std::fabs(work[x * n + x]) > std::fabs(work[y * n + y]);
    });
    M vals(n), out(n * n);
    for (std::size_t l = 0; l < n; ++l) {
        vals[l] = work[order[l] * n + order[l]];
        for (std::size_t i = 0; i < n; ++i) out[i * n + l] = vecs[i * n + order[l]];
    }
    return {vals, out};
}

void check_eig() {
    // The iteration against its plain model, bit for bit (a tolerance of 0 is
    // never met, so exactly the given steps run), past one block of Q's rows.
    for (std::size_t n : {std::size_t{2}, std::size_t{5}, std::size_t{33}}) {
        const M a = random_matrix(n, n, unsigned(n + 100));
        auto [vals, vecs] = eig_with_params(arr<double>({n, n}, a), 4, 0.0);
        auto [want_vals, want_vecs] = eig_model(a, n, 4);
        CHECK(is(vals, {n}, want_vals) && is(vecs, {n, n}, want_vecs));
    }
    {
        auto [vals, vecs] = eig_with_params(arr<double>({3, 3}, {1, 0, 0, 0, -3, 0, 0, 0, 2}), 1000, 1e-10);
        CHECK(is(vals, {3}, {-3.0, 2.0, 1.0}));
        CHECK(values(vecs) == M({0, 0, -1, -1, 0, 0, 0, -1, 0}));
    }
    CHECK(is(eigvals(arr<double>({2, 2}, {2, 0, 0, -2})), {2}, {2.0, -2.0}));
    // No step at all: the diagonal ordered, and the identity's columns.
    {
        auto [vals, vecs] = eig_with_params(arr<double>({2, 2}, {1, 5, 5, -4}), 0, 1e-10);
        CHECK(is(vals, {2}, {-4.0, 1.0}) && is(vecs, {2, 2}, {0.0, 1.0, 1.0, 0.0}));
    }
    // A symmetric matrix: A v = lambda v.
    {
        const std::size_t n = 6;
        M b = random_matrix(n, n, 9), a(n * n);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) a[i * n + j] = b[i * n + j] + b[j * n + i];
        auto [vals, vecs] = eig_with_params(arr<double>({n, n}, a), 10000, 1e-12);
        auto av = values(matmul(arr<double>({n, n}, a), vecs));
        auto v = values(vecs), lam = values(vals);
        M vl(n * n);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t l = 0; l < n; ++l) vl[i * n + l] = v[i * n + l] * lam[l];
        CHECK(close(av, vl, 1e-8));
        for (std::size_t l = 1; l < n; ++l) CHECK(std::fabs(lam[l - 1]) >= std::fabs(lam[l]));
    }
    CHECK(is(eigvals(arr<double>({0, 0}, {})), {0}, {}));
    {
        auto [vals, vecs] = eig_with_params(arr<double>({1, 1}, {qnan}), 5, 1e-10);
        CHECK(is(vals, {1}, {qnan}) && is(vecs, {1, 1}, {1.0}));
    }
    // NaN never meets the stopping rule; its eigenvalue cannot be ordered.
    CHECK_FAULT(eig_with_params(arr<double>({2, 2}, {qnan, 0, 0, 1}), 3, 1e-10),
                "eigenvalue is NaN: the eigenvalues cannot be ordered by magnitude");
    CHECK_ERROR(eigvals(arr<double>({3, 2}, {1, 2, 3, 4, 5, 6})), "Eigendecomposition requires a square matrix");
    CHECK_ERROR(eigvals(arr<double>({2}, {1, 2})), "Eigendecomposition requires a 2D matrix");
}

void check_cholesky() {
    CHECK(is(cholesky(arr<double>({2, 2}, {4, 2, 2, 3})), {2, 2}, {2.0, 0.0, 1.0, std::sqrt(2.0)}));
    CHECK(is(cholesky(arr<double>({2, 2}, {4, 99, 2, 3})), {2, 2}, {2.0, 0.0, 1.0, std::sqrt(2.0)}));
    CHECK_ERROR(cholesky(arr<double>({2, 2}, {1, 2, 2, 1})), "Matrix is not positive definite");
    CHECK_ERROR(cholesky(arr<double>({1, 1}, {0})), "Matrix is not positive definite");
    CHECK(std::isnan(values(cholesky(arr<double>({1, 1}, {qnan})))[0]));
    CHECK(is(cholesky(arr<double>({0, 0}, {})), {0, 0}, {}));
    CHECK_ERROR(cholesky(arr<double>({2, 3}, {1, 2, 3, 4, 5, 6})), "Cholesky decomposition requires a square matrix");
    CHECK_ERROR(cholesky(arr<double>({3}, {1, 2, 3})), "Cholesky decomposition requires a 2D matrix");
    // The column-blocked order against the row-by-row one, across block edges;
    // a -0.0 below the diagonal shows the +0.0 start of every sum.
    for (std::size_t n : {std::size_t{1}, std::size_t{5}, std::size_t{31}, std::size_t{32}, std::size_t{33},
                          std::size_t{70}, std::size_t{100}}) {
        M b = random_matrix(n, n, unsigned(n)), a(n * n);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                double s = i == j ? double(n) : 0.0;
                for (std::size_t k = 0; k < n; ++k) s = s + b[i * n + k] * b[j * n + k];
                a[i * n + j] = s;
            }
        if (n > 3) a[3 * n + 0] = -0.0;
        auto [want, err] = cholesky_model(a, n);
        CHECK(err.empty() && is(cholesky(arr<double>({n, n}, a)), {n, n}, want));
        // A pivot refused in a later block.
        if (n > 40) {
            a[40 * n + 40] = -1e9;
            CHECK(cholesky_model(a, n).second == "Matrix is not positive definite");
            CHECK_ERROR(cholesky(arr<double>({n, n}, a)), "Matrix is not positive definite");
        }
    }
}

// c = Q^T b from +0.0, then the back substitution, as printed.
M lstsq_model(const M& a, const M& b, std::size_t m, std::size_t n, std::size_t k) {
    auto [qv, rv] = qr_model(a, m, n);
    M x(n * k, 0.0);
    for (std::size_t l = 0; l < k; ++l) {
        M c(m);
        for (std::size_t i = 0; i < m; ++i) {
            double s = 0.0;
            for (std::size_t j = 0; j < m; ++j) s = s + qv[j * m + i] * b[j * k + l];
            c[i] = s;
        }
        for (std::size_t i = n; i-- > 0;) {
            double s = c[i];
            for (std::size_t j = i + 1; j < n; ++j) s = s - x[j * k + l] * rv[i * n + j];
            x[i * k + l] = s / rv[i * n + i];
        }
    }
    return x;
}

void check_least_squares() {
    CHECK(close(values(least_squares(arr<double>({3, 2}, {1, 0, 0, 1, 0, 0}), arr<double>({3}, {1, 2, 3}))), {1, 2}));
    for (std::size_t m : {std::size_t{9}, std::size_t{70}}) {
        const std::size_t n = m == 9 ? 4 : 35;
        M a = random_matrix(m, n, 1), b1 = random_matrix(m, 1, 2), b3 = random_matrix(m, 3, 3);
        CHECK(is(least_squares(arr<double>({m, n}, a), arr<double>({m}, b1)), {n}, lstsq_model(a, b1, m, n, 1)));
        CHECK(is(least_squares(arr<double>({m, n}, a), arr<double>({m, 3}, b3)), {n, 3}, lstsq_model(a, b3, m, n, 3)));
        // Many right-hand sides go through the blocked product.
        M b9 = random_matrix(m, 9, 4);
        CHECK(is(least_squares(arr<double>({m, n}, a), arr<double>({m, 9}, b9)), {n, 9}, lstsq_model(a, b9, m, n, 9)));
        // Weights scale rows: [1, 4, 9, ...] by 1, 2, 3, ...
        M w(m), as(m * n), bs(m);
        for (std::size_t i = 0; i < m; ++i) {
            w[i] = double((i + 1) * (i + 1));
            bs[i] = b1[i] * double(i + 1);
            for (std::size_t j = 0; j < n; ++j) as[i * n + j] = a[i * n + j] * double(i + 1);
        }
        CHECK(is(weighted_least_squares(arr<double>({m, n}, a), arr<double>({m}, b1), arr<double>({m}, w)), {n},
                 values(least_squares(arr<double>({m, n}, as), arr<double>({m}, bs)))));
        CHECK(is(weighted_least_squares(arr<double>({m, n}, a), arr<double>({m, 3}, b3), arr<double>({m}, M(m, 1.0))),
                 {n, 3}, values(least_squares(arr<double>({m, n}, a), arr<double>({m, 3}, b3)))));
    }
    auto a32 = arr<double>({3, 2}, {1, 2, 3, 4, 5, 7});
    auto b3 = arr<double>({3}, {1, 2, 3});
    CHECK_ERROR(least_squares(arr<double>({2, 2}, {1, 1, 1, 1}), arr<double>({2}, {1, 2})), "Matrix is rank deficient");
    CHECK_ERROR(least_squares(arr<double>({3, 2}, {1, 0, 2, 0, 3, 0}), b3), "Matrix is rank deficient");
    CHECK_ERROR(least_squares(arr<double>({3}, {1, 2, 3}), b3), "Matrix must be 2D for least squares");
    CHECK_ERROR(least_squares(a32, arr<double>({3, 1, 1}, {1, 2, 3})), "b must be 1D or 2D");
    CHECK_ERROR(least_squares(a32, arr<double>({4}, {1, 2, 3, 4})), "Dimension mismatch: A and b must have same number of rows");
    // No right-hand side: nothing to solve, so no rank test either.
    CHECK(is(least_squares(arr<double>({2, 2}, {1, 1, 1, 1}), arr<double>({2, 0}, {})), {2, 0}, {}));
    // Fewer rows than columns is refused before any row is read.
    const char* wide = "Matrix must have at least as many rows as columns for least squares";
    CHECK_FAULT(least_squares(arr<double>({1, 2}, {1, 2}), arr<double>({1}, {1})), wide);
    CHECK_FAULT(least_squares(arr<double>({0, 2}, {}), arr<double>({0}, {})), wide);
    CHECK_FAULT(least_squares(arr<double>({1, 2}, {1, 2}), arr<double>({1, 0}, {})), wide);
    CHECK_FAULT(weighted_least_squares(arr<double>({1, 2}, {1, 2}), arr<double>({1}, {1}), arr<double>({1}, {1})), wide);

    CHECK_ERROR(weighted_least_squares(a32, b3, arr<double>({3}, {1, -0.5, 1})), "Weights must be non-negative");
    CHECK_ERROR(weighted_least_squares(a32, b3, arr<double>({3, 1}, {1, 1, 1})), "Weights must be 1D");
    // Weights are checked before A: 2-D weights first, then A's rank.
    CHECK_ERROR(weighted_least_squares(arr<double>({3}, {1, 2, 3}), b3, arr<double>({3, 1}, {1, 1, 1})),
                "Weights must be 1D");
    CHECK_FAULT(weighted_least_squares(a32, b3, arr<double>({2}, {1, 1})), "Storage length 2 doesn't match shape size 3");
    auto every_other = NdArray<double>::view(Shape::d1(3), Dims{2},
                                             Strided<double>{0, 5, std::make_shared<const Vec<double>>(Vec<double>(5, 1.0))});
    CHECK_FAULT(weighted_least_squares(a32, b3, every_other),
                "as_slice_unchecked() called on Strided storage; call to_contiguous() first");
    // A zero weight drops its row; NaN and -0.0 are not negative.
    CHECK(close(values(weighted_least_squares(arr<double>({3, 1}, {1, 1, 1}), b3, arr<double>({3}, {1, 1, 0}))), {1.5}));
    CHECK(std::isnan(values(weighted_least_squares(a32, b3, arr<double>({3}, {1, qnan, 1})))[0]));
    (void)weighted_least_squares(a32, b3, arr<double>({3}, {1, -0.0, 1}));
}

// Each case runs on every vector width.
TEST_CASE(qr) { on_every_vector_isa(check_qr); }
TEST_CASE(eig) { on_every_vector_isa(check_eig); }
TEST_CASE(cholesky) { on_every_vector_isa(check_cholesky); }
TEST_CASE(least_squares) { on_every_vector_isa(check_least_squares); }

}  // namespace

TEST_MAIN()
