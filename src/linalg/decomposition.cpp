#include "linalg/decomposition.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "linalg/basic.h"
#include "linalg/gemm.h"
#include "ops/scalar.h"
#include "stats/stable_sort.h"

namespace qm {

namespace {

constexpr double kTiny = 1e-14;

// sqrt of the sum of squares of x from -0.0, in index order.
double norm(const double* x, std::size_t n) {
    double s = -0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double sq = x[i] * x[i];
        s = s + sq;
    }
    return std::sqrt(s);
}

// y[i] = y[i] + alpha * x[i] for i < n: the product rounded, then the sum.
inline void add_scaled(double* __restrict y, const double* __restrict x, double alpha, std::size_t n) {
    detail::vectorized([&] {
        for (std::size_t i = 0; i < n; ++i) {
            const double p = alpha * x[i];
            y[i] = y[i] + p;
        }
    });
}

// y[i] = y[i] - s[i] * alpha for i < n.
inline void sub_scaled(double* __restrict y, const double* __restrict s, double alpha, std::size_t n) {
    detail::vectorized([&] {
        for (std::size_t i = 0; i < n; ++i) {
            const double p = s[i] * alpha;
            y[i] = y[i] - p;
        }
    });
}

Vec<double> identity(std::size_t n) {
    Vec<double> q(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) q[i * n + i] = 1.0;
    return q;
}

void require_square(const NdArray<double>& a, const char* not_2d, const char* not_square) {
    if (a.ndim() != 2) value_error(not_2d);
    if (a.dims()[0] != a.dims()[1]) value_error(not_square);
}

}  // namespace

std::pair<NdArray<double>, NdArray<double>> qr(const NdArray<double>& a) {
    if (a.ndim() != 2) value_error("QR decomposition requires a 2D matrix");
    const std::size_t m = a.dims()[0], n = a.dims()[1];
    NdArray<double> r_arr = a.to_contiguous();
    double* r = r_arr.as_mut_slice().data();
    // Q is kept transposed (qt[c * m + i] = Q[i, c]), so that both the sums
    // u[i] and the updates of Q run along contiguous rows of qt.
    Vec<double> qt = identity(m);
    Vec<double> v(m), w(n), u(m);
    for (std::size_t k = 0; k < std::min(m, n); ++k) {
        const std::size_t len = m - k;
        for (std::size_t i = 0; i < len; ++i) v[i] = r[(k + i) * n + k];
        const double xnorm = norm(v.data(), len);
        if (xnorm < kTiny) continue;
        const double x0 = v[0];
        v[0] = x0 >= 0.0 ? x0 + xnorm : x0 - xnorm;
        const double vnorm = norm(v.data(), len);
        if (vnorm < kTiny) continue;
        for (std::size_t i = 0; i < len; ++i) v[i] = v[i] / vnorm;

        // R from the left: w[j] = sum over i of v[i] * R[k + i, j] from +0.0, all
        // of w first; then R[k + i, j] -= (2 v[i]) w[j].
        const std::size_t width = n - k;
        std::fill(w.begin(), w.begin() + std::ptrdiff_t(width), 0.0);
        for (std::size_t i = 0; i < len; ++i) add_scaled(w.data(), r + (k + i) * n + k, v[i], width);
        for (std::size_t i = 0; i < len; ++i) {
            const double t = 2.0 * v[i];
            double* __restrict row = r + (k + i) * n + k;
            const double* __restrict wk = w.data();
            detail::vectorized([&] {
                for (std::size_t j = 0; j < width; ++j) {
                    const double p = t * wk[j];
                    row[j] = row[j] - p;
                }
            });
        }

        // Q from the right: u[i] = sum over l of v[l] * Q[i, k + l] from +0.0;
        // then Q[i, k + l] -= (2 u[i]) v[l].
        std::fill(u.begin(), u.end(), 0.0);
        for (std::size_t l = 0; l < len; ++l) add_scaled(u.data(), qt.data() + (k + l) * m, v[l], m);
        for (std::size_t i = 0; i < m; ++i) u[i] = 2.0 * u[i];
        for (std::size_t l = 0; l < len; ++l) sub_scaled(qt.data() + (k + l) * m, u.data(), v[l], m);
    }
    for (std::size_t i = 1; i < m; ++i)
        for (std::size_t j = 0; j < std::min(i, n); ++j) r[i * n + j] = 0.0;
    NdArray<double> q = transpose(NdArray<double>::from_vec(Shape::d2(m, m), std::move(qt)));
    return {std::move(q), std::move(r_arr)};
}

std::pair<NdArray<double>, NdArray<double>> eig_with_params(const NdArray<double>& a, uint64_t max_iter, double tol) {
    require_square(a, "Eigendecomposition requires a 2D matrix", "Eigendecomposition requires a square matrix");
    const std::size_t n = a.dims()[0];
    if (n == 0) return {NdArray<double>::from_vec(Shape::d1(0), {}), NdArray<double>::from_vec(Shape::d2(0, 0), {})};
    NdArray<double> work = a.to_contiguous();
    if (n == 1) {
        const double value = work.as_slice_unchecked()[0];
        return {NdArray<double>::from_vec(Shape::d1(1), Vec<double>{value}),
                NdArray<double>::from_vec(Shape::d2(1, 1), Vec<double>{1.0})};
    }
    NdArray<double> vecs = NdArray<double>::from_vec(Shape::d2(n, n), identity(n));
    for (uint64_t it = 0; it < max_iter; ++it) {
        auto [q, r] = qr(work);
        work = matmul(r, q);
        vecs = matmul(vecs, q);
        std::span<const double> w = work.as_slice_unchecked();
        double off = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                if (i == j) continue;
                const double sq = w[i * n + j] * w[i * n + j];
                off = off + sq;
            }
        if (tol > std::sqrt(off)) break;
    }
    std::span<const double> w = work.as_slice_unchecked();
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(w[i * n + i])) fault("eigenvalue is NaN: the eigenvalues cannot be ordered by magnitude");
        order[i] = i;
    }
    detail::stable_sort(std::span<std::size_t>(order),
                        [&](std::size_t x, std::size_t y) { return std::fabs(w[x * n + x]) > std::fabs(w[y * n + y]); });
    Vec<double> values(n), vectors(n * n);
    std::span<const double> v = vecs.as_slice_unchecked();
    for (std::size_t l = 0; l < n; ++l) {
        values[l] = w[order[l] * n + order[l]];
        for (std::size_t i = 0; i < n; ++i) vectors[i * n + l] = v[i * n + order[l]];
    }
    return {NdArray<double>::from_vec(Shape::d1(n), std::move(values)),
            NdArray<double>::from_vec(Shape::d2(n, n), std::move(vectors))};
}

NdArray<double> eigvals(const NdArray<double>& a) { return eig_with_params(a, 1000, 1e-10).first; }

NdArray<double> cholesky(const NdArray<double>& a) {
    require_square(a, "Cholesky decomposition requires a 2D matrix", "Cholesky decomposition requires a square matrix");
    const std::size_t n = a.dims()[0];
    ContiguousSlice<double> x = a.as_contiguous_slice();
    // L column by column, kept column-major (lc[j * n + i] = L[i, j]). Every
    // element's sum s = L[i, 0] L[j, 0] + L[i, 1] L[j, 1] + ... still starts at
    // +0.0 and runs k ascending: for a block of columns, the terms of the
    // columns before the block come from one product, the rest are added
    // after them in order. Pivots are checked in the same order as row by row,
    // so the first refused pivot is the same.
    Vec<double> lc(n * n, 0.0);
    constexpr std::size_t kBlock = 32;
    Vec<double> st;  // the block's sums, one row per column of the block
    for (std::size_t j0 = 0; j0 < n; j0 += kBlock) {
        const std::size_t bw = std::min(kBlock, n - j0), rows = n - j0;
        st.assign(bw * rows, 0.0);
        detail::gemm_accumulate<double>(bw, rows, j0, {lc.data() + j0, 1, n}, {lc.data() + j0, n, 1}, st.data(), rows);
        for (std::size_t jj = 0; jj < bw; ++jj) {
            const std::size_t j = j0 + jj;
            double* s = st.data() + jj * rows;
            for (std::size_t k = j0; k < j; ++k) add_scaled(s + jj, lc.data() + k * n + j, lc[k * n + j], n - j);
            const double d = x[j * n + j] - s[jj];
            if (d <= 0.0) value_error("Matrix is not positive definite");
            const double ljj = std::sqrt(d);
            lc[j * n + j] = ljj;
            for (std::size_t i = j + 1; i < n; ++i) lc[j * n + i] = (x[i * n + j] - s[i - j0]) / ljj;
        }
    }
    return transpose(NdArray<double>::from_vec(Shape::d2(n, n), std::move(lc)));
}

}  // namespace qm
