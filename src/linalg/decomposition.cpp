#include "linalg/decomposition.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "linalg/basic.h"
#include "linalg/gemm.h"
#include "linalg/householder.h"
#include "ops/scalar.h"
#include "stats/stable_sort.h"

namespace qm {

namespace {

Vec<double> identity(std::size_t n) {
    Vec<double> q(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) q[i * n + i] = 1.0;
    return q;
}

void require_square(const NdArray<double>& a, const char* not_2d, const char* not_square) {
    if (a.ndim() != 2) value_error(not_2d);
    if (a.dims()[0] != a.dims()[1]) value_error(not_square);
}

// The m x m Q of a decomposition, row-major into q, a block of rows at a time
// through `block` (kQRows * m values).
void form_q(const detail::Householder& h, double* q, double* block) {
    const std::size_t m = h.m;
    constexpr std::size_t B = detail::kQRows;
    for (std::size_t i0 = 0; i0 < m; i0 += B) {
        const std::size_t count = std::min(B, m - i0);
        detail::q_rows(h, i0, count, block);
        for (std::size_t t = 0; t < count; ++t)
            for (std::size_t c = 0; c < m; ++c) q[(i0 + t) * m + c] = block[c * B + t];
    }
}

// out = x y for n x n row-major matrices: each element summed from -0.0, k
// ascending, as matmul does.
void square_product(std::size_t n, const double* x, const double* y, double* out) {
    std::fill(out, out + n * n, -0.0);
    detail::gemm_accumulate<double>(n, n, n, {x, n, 1}, {y, n, 1}, out, n);
}

}  // namespace

std::pair<NdArray<double>, NdArray<double>> qr(const NdArray<double>& a) {
    if (a.ndim() != 2) value_error("QR decomposition requires a 2D matrix");
    detail::Householder h = detail::householder(a);
    const std::size_t m = h.m;
    Vec<double> q = uninit_vec<double>(m * m), block = uninit_vec<double>(detail::kQRows * m);
    form_q(h, q.data(), block.data());
    return {NdArray<double>::from_vec(Shape::d2(m, m), std::move(q)),
            NdArray<double>::from_vec(Shape::d2(m, h.n), std::move(h.r))};
}

std::pair<NdArray<double>, NdArray<double>> eig_with_params(const NdArray<double>& a, uint64_t max_iter, double tol) {
    require_square(a, "Eigendecomposition requires a 2D matrix", "Eigendecomposition requires a square matrix");
    const std::size_t n = a.dims()[0];
    if (n == 0) return {NdArray<double>::from_vec(Shape::d1(0), {}), NdArray<double>::from_vec(Shape::d2(0, 0), {})};
    ContiguousSlice<double> input = a.as_contiguous_slice();
    if (n == 1) {
        const double value = input[0];
        return {NdArray<double>::from_vec(Shape::d1(1), Vec<double>{value}),
                NdArray<double>::from_vec(Shape::d2(1, 1), Vec<double>{1.0})};
    }
    // Every step's matrices live in buffers made once: the decomposition and
    // its Q, and the products A <- R Q and V <- V Q written beside their
    // operands, then swapped in.
    Vec<double> work(input.begin(), input.end()), vecs = identity(n);
    Vec<double> q = uninit_vec<double>(n * n), block = uninit_vec<double>(detail::kQRows * n);
    Vec<double> product = uninit_vec<double>(n * n);
    detail::Householder h;
    for (uint64_t it = 0; it < max_iter; ++it) {
        detail::householder_into(h, work.data(), n, n);
        form_q(h, q.data(), block.data());
        square_product(n, h.r.data(), q.data(), product.data());
        work.swap(product);
        square_product(n, vecs.data(), q.data(), product.data());
        vecs.swap(product);
        std::span<const double> w(work);
        double off = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                if (i == j) continue;
                const double sq = w[i * n + j] * w[i * n + j];
                off = off + sq;
            }
        if (tol > std::sqrt(off)) break;
    }
    std::span<const double> w(work);
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(w[i * n + i])) fault("eigenvalue is NaN: the eigenvalues cannot be ordered by magnitude");
        order[i] = i;
    }
    detail::stable_sort(std::span<std::size_t>(order),
                        [&](std::size_t x, std::size_t y) { return std::fabs(w[x * n + x]) > std::fabs(w[y * n + y]); });
    Vec<double> values(n), vectors(n * n);
    std::span<const double> v(vecs);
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
        bool refused = false;
        detail::vectorized([&] {
            for (std::size_t jj = 0; jj < bw; ++jj) {
                const std::size_t j = j0 + jj;
                double* __restrict s = st.data() + jj * rows + jj;  // s[i - j] for rows i >= j
                for (std::size_t k = j0; k < j; ++k) {
                    const double ljk = lc[k * n + j];
                    const double* __restrict lik = lc.data() + k * n + j;
                    for (std::size_t i = 0; i < n - j; ++i) {
                        const double p = ljk * lik[i];
                        s[i] = s[i] + p;
                    }
                }
                const double d = x[j * n + j] - s[0];
                if (d <= 0.0) {
                    refused = true;
                    return;
                }
                const double ljj = std::sqrt(d);
                lc[j * n + j] = ljj;
                for (std::size_t i = j + 1; i < n; ++i) lc[j * n + i] = (x[i * n + j] - s[i - j]) / ljj;
            }
        });
        if (refused) value_error("Matrix is not positive definite");
    }
    return transpose(NdArray<double>::from_vec(Shape::d2(n, n), std::move(lc)));
}

}  // namespace qm
