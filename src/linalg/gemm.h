// The blocked matrix-product engine behind the 2-D products of linalg.
//
// Every output element is one running sum carried through k = 0, 1, ... in
// ascending order, each product a[i, k] * b[k, j] rounded before it is added
// (never fused). Blocking, packing and vectorising across output elements
// change only which outputs are computed together, never any element's order
// of operations, so results equal a plain triple loop bit for bit on every
// processor.
#pragma once

#include <cstddef>

namespace qm::detail {

// A read-only matrix seen through element strides: element (i, k) is
// p[i * row_stride + k * col_stride]. Transposes are a swap of the strides.
template <class T>
struct MatRef {
    const T* p;
    std::size_t row_stride;
    std::size_t col_stride;
};

// c[i * ldc + j] = c[i * ldc + j] + a(i, k) * b(k, j), for k = 0 .. depth - 1
// in ascending order, for every i < rows and j < cols: the caller's c holds the
// start values (-0.0 for a plain product). float64 and float32. Compiled for
// each vector width; vector_isa() picks one, and all give the same results.
template <class T>
void gemm_accumulate(std::size_t rows, std::size_t cols, std::size_t depth, MatRef<T> a, MatRef<T> b, T* c,
                     std::size_t ldc);

}  // namespace qm::detail
