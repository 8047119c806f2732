// The Householder QR of an m x n matrix in two parts, shared by qr and least
// squares: first R together with the reflectors that made it, then Q a block
// of rows at a time from those reflectors. Each row of Q meets the
// reflections in order and only its own values enter its sums, so a block of
// rows gives exactly the values of the whole matrix, in O(m) memory per row.
#pragma once

#include <cstddef>
#include <vector>

#include "array/ndarray.h"

namespace qm::detail {

// The reflection of step k: v of unit length over rows k .. m - 1, its
// m - k values at `offset` in the decomposition's `vs`.
struct Reflector {
    std::size_t k;
    std::size_t offset;
};

// A decomposition with its scratch: factoring into the same Householder
// again (eig's iterations) allocates nothing when the sizes stay the same.
struct Householder {
    std::size_t m = 0, n = 0;
    Vec<double> r;                      // m x n row-major, zero below the diagonal
    std::vector<Reflector> reflectors;  // in the order applied; skipped steps are absent
    Vec<double> vs;                     // the reflectors' values, one after another
    Vec<double> panel, v;               // scratch of the factoring

    const double* values(const Reflector& f) const { return vs.data() + f.offset; }
};

// R and the reflectors of the m x n row-major matrix `a`, into h.
void householder_into(Householder& h, const double* a, std::size_t m, std::size_t n);

// R and the reflectors of a two-dimensional matrix.
Householder householder(const NdArray<double>& a);

// Rows of Q computed together.
inline constexpr std::size_t kQRows = 32;

// Rows [i0, i0 + count) of Q, count <= kQRows, column by column:
// block[c * kQRows + t] = Q[i0 + t, c] (block holds kQRows * m values).
void q_rows(const Householder& h, std::size_t i0, std::size_t count, double* block);

}  // namespace qm::detail
