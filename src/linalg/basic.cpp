/*
 * Outer product, flattening, matrix products, diagonals and transpose over NdArray. Each function
 * checks ranks first, then reads its operands through contiguous slices, fills a fresh row-major
 * Vec and wraps it with from_vec. matmul picks a path from the two ranks: dot for two vectors,
 * vector_matrix for a vector times a matrix, one dot per row for a matrix times a vector, and
 * gemm_accumulate for two matrices. The explicit instantiations at the end fix which element types
 * each function is built for.
 */
#include "linalg/basic.h"

#include <algorithm>
#include <string>

#include "array/broadcast.h"
#include "array/constructors.h"
#include "linalg/gemm.h"
#include "ops/scalar.h"
#include "quill_float.h"

namespace qm {

namespace {

template <class T>
NdArray<T> vector_of(Vec<T> v) {
    // The shape takes v.size() before v is moved into from_vec, so the length is still intact.
    Shape shape = Shape::d1(v.size());
    return NdArray<T>::from_vec(std::move(shape), std::move(v));
}

// (n) x (n, q): out[j] = -0.0 + a[0] * b[0, j] + a[1] * b[1, j] + ..., each
// product rounded before its addition. The rows of b stream through a band of
// running sums small enough to stay in the first-level cache.
template <class T>
Vec<T> vector_matrix(std::span<const T> a, std::span<const T> b, std::size_t q) {
    // Every sum starts at -0.0, as gemm_accumulate's callers start theirs. Adding x to -0.0 gives
    // exactly x, and with an empty a every column stays -0.0.
    Vec<T> out(q, T(-0.0));
    constexpr std::size_t kBand = 2048;
    // With q = 5000 the bands start at 0, 2048 and 4096, and the last is 904 wide.
    for (std::size_t j0 = 0; j0 < q; j0 += kBand) {
        const std::size_t width = std::min(kBand, q - j0);
        T* __restrict o = out.data() + j0;
        // Within one band, k still rises for every o[j], so each column's sum meets its terms in k
        // order.
        for (std::size_t k = 0; k < a.size(); ++k) {
            const T ak = a[k];
            const T* __restrict row = b.data() + k * q + j0;
            detail::vectorized([&] {
                for (std::size_t j = 0; j < width; ++j) {
                    const T prod = ak * row[j];
                    o[j] = o[j] + prod;
                }
            });
        }
    }
    return out;
}

}  // namespace

template <class T>
NdArray<T> outer(const NdArray<T>& a, const NdArray<T>& b) {
    if (a.ndim() != 1) fault_eq(std::string("First input must be 1D"), a.ndim(), std::size_t{1});
    if (b.ndim() != 1) fault_eq(std::string("Second input must be 1D"), b.ndim(), std::size_t{1});
    ContiguousSlice<T> x = a.as_contiguous_slice();
    ContiguousSlice<T> y = b.as_contiguous_slice();
    const std::size_t m = x.size(), n = y.size();
    Shape shape = Shape::d2(m, n);
    // Left uninitialised because the loops below write all m * n elements.
    Vec<T> out = uninit_vec<T>(alloc_size<T>(shape));
    for (std::size_t i = 0; i < m; ++i) {
        const T xi = x[i];
        T* __restrict row = out.data() + i * n;
        const T* __restrict ys = y.data();
        detail::vectorized([&] {
            for (std::size_t j = 0; j < n; ++j) row[j] = xi * ys[j];
        });
    }
    return NdArray<T>::from_vec(std::move(shape), std::move(out));
}

template <class T>
NdArray<T> ravel(const NdArray<T>& a) {
    return vector_of(a.to_contiguous().into_contiguous_vec());
}

template <class T>
NdArray<T> matmul(const NdArray<T>& a, const NdArray<T>& b) {
    const bool a1 = a.ndim() == 1, a2 = a.ndim() == 2;
    const bool b1 = b.ndim() == 1, b2 = b.ndim() == 2;
    if (!(a1 || a2) || !(b1 || b2)) fault("matmul requires 1D or 2D arrays");
    ContiguousSlice<T> x = a.as_contiguous_slice();
    ContiguousSlice<T> y = b.as_contiguous_slice();
    if (a1 && b1) {
        if (x.size() != y.size()) fault_eq(std::string("Vectors must have same length"), x.size(), y.size());
        // Two vectors give a one-element array of shape (1), not a 0-D scalar.
        return vector_of(Vec<T>{dot<T>(x.span(), y.span())});
    }
    if (a1) {
        const uint64_t n = a.dims()[0], p = b.dims()[0], q = b.dims()[1];
        if (n != p) fault_eq(std::string("Inner dimensions must match"), n, p);
        return vector_of(vector_matrix<T>(x.span(), y.span(), q));
    }
    const uint64_t m = a.dims()[0], p = a.dims()[1];
    if (b1) {
        const uint64_t n = b.dims()[0];
        if (p != n) fault_eq(std::string("Inner dimensions must match"), p, n);
        Vec<T> out = uninit_vec<T>(m);
        // Row i of the row-major matrix is the p values starting at i * p.
        for (uint64_t i = 0; i < m; ++i) out[i] = dot<T>(x.span().subspan(i * p, p), y.span());
        return vector_of(std::move(out));
    }
    const uint64_t p2 = b.dims()[0], q = b.dims()[1];
    if (p != p2) fault_eq(format("Inner dimensions must match: {} vs {}", p, p2), p, p2);
    Shape shape = Shape::d2(m, q);
    // gemm_accumulate adds onto the existing contents of out, so out must hold each sum's -0.0
    // start value first.
    Vec<T> out(alloc_size<T>(shape), T(-0.0));
    // Both operands are dense row-major, so row strides are p and q, column strides 1, and the
    // output row stride is q.
    detail::gemm_accumulate<T>(m, q, p, {x.data(), p, 1}, {y.data(), q, 1}, out.data(), q);
    return NdArray<T>::from_vec(std::move(shape), std::move(out));
}

template <class T>
NdArray<T> diagonal(const NdArray<T>& a, int64_t k) {
    if (a.ndim() != 2) fault_eq(std::string("Input must be 2D"), a.ndim(), std::size_t{2});
    const uint64_t rows = a.dims()[0], cols = a.dims()[1];
    const auto [r0, c0] = diagonal_start(k);
    // Testing r0 < rows and c0 < cols first keeps the unsigned subtractions from wrapping. With
    // rows = 3, cols = 5, r0 = 0 and c0 = 2, len = min(3, 3) = 3.
    const uint64_t len = r0 < rows && c0 < cols ? std::min(cols - c0, rows - r0) : 0;
    Vec<T> out = uninit_vec<T>(len);
    for (uint64_t i = 0; i < len; ++i) {
        const uint64_t at[2] = {r0 + i, c0 + i};
        // get reads through a's own layout, so a need not be contiguous.
        const T* x = a.get(at);
        if (!x) fault("diagonal element outside the array's storage");
        out[i] = *x;
    }
    return vector_of(std::move(out));
}

template <class T>
NdArray<T> transpose(const NdArray<T>& a) {
    if (a.ndim() != 2) fault_eq(std::string("transpose requires 2D array"), a.ndim(), std::size_t{2});
    const uint64_t rows = a.dims()[0], cols = a.dims()[1];
    ContiguousSlice<T> x = a.as_contiguous_slice();
    Vec<T> out = uninit_vec<T>(x.size());
    // Square tiles keep both the rows read and the rows written in cache.
    constexpr uint64_t kTile = 32;
    // Edge tiles are clipped: with rows = 70, the row tiles start at 0, 32 and 64, and the last
    // holds 6 rows.
    for (uint64_t i0 = 0; i0 < rows; i0 += kTile) {
        const uint64_t i1 = std::min(rows, i0 + kTile);
        for (uint64_t j0 = 0; j0 < cols; j0 += kTile) {
            const uint64_t j1 = std::min(cols, j0 + kTile);
            // With i innermost, each j writes a run of consecutive out elements.
            for (uint64_t j = j0; j < j1; ++j)
                for (uint64_t i = i0; i < i1; ++i) out[j * rows + i] = x[i * cols + j];
        }
    }
    return NdArray<T>::from_vec(Shape::d2(cols, rows), std::move(out));
}

// ravel and transpose are also instantiated for int64, because they only copy elements and never
// do arithmetic.
template NdArray<double> outer(const NdArray<double>&, const NdArray<double>&);
template NdArray<float> outer(const NdArray<float>&, const NdArray<float>&);
template NdArray<double> matmul(const NdArray<double>&, const NdArray<double>&);
template NdArray<float> matmul(const NdArray<float>&, const NdArray<float>&);
template NdArray<double> diagonal(const NdArray<double>&, int64_t);
template NdArray<float> diagonal(const NdArray<float>&, int64_t);
template NdArray<double> ravel(const NdArray<double>&);
template NdArray<float> ravel(const NdArray<float>&);
template NdArray<int64_t> ravel(const NdArray<int64_t>&);
template NdArray<double> transpose(const NdArray<double>&);
template NdArray<float> transpose(const NdArray<float>&);
template NdArray<int64_t> transpose(const NdArray<int64_t>&);

}  // namespace qm
