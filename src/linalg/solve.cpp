#include "linalg/solve.h"

#include <algorithm>
#include <cmath>

#include "linalg/gemm.h"
#include "linalg/householder.h"
#include "ops/arithmetic.h"
#include "ops/scalar.h"

namespace qm {

namespace {
// From this many right-hand sides on, Q^T b is a blocked matrix product.
constexpr std::size_t kFewColumns = 8;
}  // namespace

NdArray<double> least_squares(const NdArray<double>& a, const NdArray<double>& b) {
    if (a.ndim() != 2) value_error("Matrix must be 2D for least squares");
    if (b.ndim() != 1 && b.ndim() != 2) value_error("b must be 1D or 2D");
    const std::size_t m = a.dims()[0], n = a.dims()[1];
    if (b.dims()[0] != m) value_error("Dimension mismatch: A and b must have same number of rows");
    if (m < n) fault("Matrix must have at least as many rows as columns for least squares");
    const detail::Householder h = detail::householder(a);
    const std::size_t k = b.ndim() == 1 ? 1 : b.dims()[1];
    ContiguousSlice<double> rhs = b.as_contiguous_slice();
    const double* r = h.r.data();
    // c[i, l] = sum over j of Q[j, i] * b[j, l] from +0.0, j ascending; only
    // the rows i < n take part in the solution. Q is made a block of rows at
    // a time, each block's terms added in order, so the sums run as over the
    // whole of Q without holding its m * m values.
    Vec<double> c(n * k, 0.0);
    constexpr std::size_t B = detail::kQRows;
    Vec<double> block = uninit_vec<double>(B * m), rows = uninit_vec<double>(k < kFewColumns ? B * n : 0);
    for (std::size_t j0 = 0; j0 < m && n * k > 0; j0 += B) {
        const std::size_t count = std::min(B, m - j0);
        detail::q_rows(h, j0, count, block.data());
        if (k >= kFewColumns) {
            detail::gemm_accumulate<double>(n, k, count, {block.data(), B, 1}, {rhs.data() + j0 * k, k, 1}, c.data(),
                                            k);
            continue;
        }
        // Few right-hand sides: the block's rows of Q laid out row by row, then
        // each row's terms added to every sum at once (vectorised across the sums).
        for (std::size_t t = 0; t < count; ++t)
            for (std::size_t i = 0; i < n; ++i) rows[t * n + i] = block[i * B + t];
        detail::vectorized([&] {
            for (std::size_t t = 0; t < count; ++t) {
                const double* __restrict q = rows.data() + t * n;
                const double* bt = rhs.data() + (j0 + t) * k;
                double* __restrict cs = c.data();
                for (std::size_t l = 0; l < k; ++l) {
                    const double bl = bt[l];
                    for (std::size_t i = 0; i < n; ++i) {
                        const double p = q[i] * bl;
                        cs[i * k + l] = cs[i * k + l] + p;
                    }
                }
            }
        });
    }
    Vec<double> x(n * k, 0.0);
    for (std::size_t l = 0; l < k; ++l) {
        for (std::size_t i = n; i-- > 0;) {
            double s = c[i * k + l];
            for (std::size_t j = i + 1; j < n; ++j) {
                const double p = x[j * k + l] * r[i * n + j];
                s = s - p;
            }
            const double rii = r[i * n + i];
            if (std::fabs(rii) < 1e-14) value_error("Matrix is rank deficient");
            x[i * k + l] = s / rii;
        }
    }
    Shape shape = b.ndim() == 1 ? Shape::d1(n) : Shape::d2(n, k);
    return NdArray<double>::from_vec(std::move(shape), std::move(x));
}

Vec<double> weight_roots(const NdArray<double>& w) {
    if (w.ndim() != 1) value_error("Weights must be 1D");
    std::span<const double> ws = w.as_slice_unchecked();
    Vec<double> roots = uninit_vec<double>(ws.size());
    for (std::size_t i = 0; i < ws.size(); ++i) {
        if (ws[i] < 0.0) value_error("Weights must be non-negative");
        roots[i] = std::sqrt(ws[i]);
    }
    return roots;
}

NdArray<double> weighted_least_squares(const NdArray<double>& a, const NdArray<double>& b, const NdArray<double>& w) {
    Vec<double> roots = weight_roots(w);
    if (a.ndim() == 0) fault("weighted least squares of a matrix without rows");
    const uint64_t m = a.dims()[0];
    // A column of the roots; a count other than m is the fault of its length check.
    const NdArray<double> column(Shape::d2(m, 1), Storage<double>(std::move(roots)));
    std::span<const double> root = column.as_slice_unchecked();
    NdArray<double> aw = binary_op_copy(a, column, BinOp::Mul);
    // b's entry (or row) i times root i; a b of another rank or row count is
    // passed on unchanged for least_squares to refuse.
    NdArray<double> bw = b.to_contiguous();
    if ((b.ndim() == 1 || b.ndim() == 2) && b.dims()[0] == m) {
        const std::size_t k = b.ndim() == 1 ? 1 : b.dims()[1];
        std::span<double> y = bw.as_mut_slice();
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t l = 0; l < k; ++l) y[i * k + l] = y[i * k + l] * root[i];
    }
    return least_squares(aw, bw);
}

}  // namespace qm
