/*
 * Computes squared Euclidean distances from one query, or a group of queries, to a block of rows
 * that are stored one after another or picked by row numbers. Each public overload goes through
 * `block` or `queries_block`, which use the AVX2 kernels on x86-64 when `detail::use_kernels()`
 * allows and the scalar fallback otherwise. Multi-query results are laid out per query at a stride
 * of `kDistanceBlock`. `FirstBelow` picks its scan routine once, at construction, by the same
 * test.
 */
#include "spatial/leaf_distances.h"

#include <algorithm>
#include <span>

#include "quill_float.h"
#include "quill_float_avx2.h"

namespace qm::spatial {

namespace {

// Row i of a block stored one row after another.
template <class T>
struct Consecutive {
    const T* rows;
    std::size_t dim;
    // Row i starts i * dim elements in: with dim 3, row 2 starts at rows + 6.
    const T* operator()(std::size_t i) const noexcept { return rows + i * dim; }
};

// Row i of a block named by row numbers.
template <class T>
struct Indexed {
    const T* base;
    const uint64_t* row_index;
    std::size_t dim;
    // The row number, not i, sets the offset: with row_index[1] = 5 and dim 4, row 1 starts at
    // base + 20.
    const T* operator()(std::size_t i) const noexcept { return base + row_index[i] * dim; }
};

// The fallback: the kernels' scalar loop, row by row.
template <class T, class Rows>
void scalar_block(const T* q, Rows row, std::size_t count, std::size_t dim, T* out) noexcept {
    for (std::size_t i = 0; i < count; ++i)
        out[i] = detail::fallback_squared_euclidean(std::span<const T>(q, dim), std::span<const T>(row(i), dim));
}

// Returns the first position from j onward whose value is below t, or count when there is none; a
// NaN value is never below, since its comparison is false.
template <class T>
std::size_t scalar_first_below(const T* d, std::size_t j, std::size_t count, T t) noexcept {
    for (; j < count; ++j)
        if (d[j] < t) return j;
    return count;
}

#if defined(__x86_64__)

// Q query rows against consecutive rows, the rows a vector's lanes at a time:
// the four-accumulator passes of each pair, their horizontal sums taken
// together, then the scalar tails.
template <class T, std::size_t Q, std::size_t N>
QM_AVX2_FMA void avx2_queries_n(const T* const* q, const T* rows, std::size_t count, std::size_t n, T* out) noexcept {
    using K = avx2::Lanes<T>;
    using V = typename K::V;
    constexpr std::size_t L = K::width;
    // A nonzero N replaces the run-time length, so the pass loops are unrolled for that length.
    if constexpr (N != 0) n = N;
    V sums[L][Q];
    V lanes[L];
    T h[L];
    for (std::size_t i = 0; i < count; i += L) {
        // The last group may be partial: count 10 with 4 lanes gives groups of 4, 4 and 2 rows.
        const std::size_t g = std::min(L, count - i);
        for (std::size_t r = 0; r < g; ++r)
            avx2::pass_sums<T, Q, N, avx2::Shared::Row>(rows + (i + r) * n, q, n, sums[r]);
        for (std::size_t a = 0; a < Q; ++a) {
            // Lanes past g are zeroed so the horizontal sum reads defined values; their sums are
            // never stored.
            for (std::size_t r = 0; r < L; ++r) lanes[r] = r < g ? sums[r][a] : K::zero();
            K::hsum_each(lanes, h);
            // h[r] holds the vector part of the sum, and `add_terms` adds the coordinates from
            // `passes_end(n)` on. Query a's results start at a * kDistanceBlock, so out must reach
            // (nq - 1) * kDistanceBlock + count.
            for (std::size_t r = 0; r < g; ++r)
                out[a * kDistanceBlock + i + r] = detail::add_terms<detail::SquaredDifference>(
                    q[a], rows + (i + r) * n, avx2::passes_end<T>(n), n, h[r]);
        }
    }
}

// Row lengths of 8 to 32 whole vectors get loops unrolled for their length.
template <class T, std::size_t Q>
QM_AVX2_FMA void avx2_queries(const T* const* q, const T* rows, std::size_t count, std::size_t n, T* out) noexcept {
    constexpr std::size_t L = avx2::Lanes<T>::width;
    // Other lengths take the N = 0 instantiation, which loops over the run-time n.
    switch (n) {
        case 8 * L: return avx2_queries_n<T, Q, 8 * L>(q, rows, count, n, out);
        case 16 * L: return avx2_queries_n<T, Q, 16 * L>(q, rows, count, n, out);
        case 32 * L: return avx2_queries_n<T, Q, 32 * L>(q, rows, count, n, out);
        default: return avx2_queries_n<T, Q, 0>(q, rows, count, n, out);
    }
}

// The distances to `count` rows in tiles of R rows, then one by one.
template <class T, std::size_t R, std::size_t N, bool Four, class Rows>
QM_AVX2_FMA void avx2_rows(const T* q, Rows row, std::size_t count, std::size_t n, T* out) noexcept {
    // Collects the pointers of RR rows starting at i and writes their RR distances to out + i.
    auto tile = [&]<std::size_t RR>(std::size_t i) QM_AVX2_FMA {
        const T* p[RR];
        for (std::size_t b = 0; b < RR; ++b) p[b] = row(i + b);
        if constexpr (Four) avx2::tile_four_accumulators<T, RR, N>(q, p, n, out + i);
        else avx2::tile_one_accumulator<detail::SquaredDifference, T, RR, N>(q, p, n, out + i);
    };
    std::size_t i = 0;
    // Whole tiles first, then single rows: count 7 with R = 2 gives three tiles and one single
    // row.
    for (; i + R <= count; i += R) tile.template operator()<R>(i);
    for (; i < count; ++i) tile.template operator()<1>(i);
}

// Tiles of two rows of four accumulators each, or of four rows of one.
template <class T, std::size_t N, class Rows>
QM_AVX2_FMA void avx2_block_n(const T* q, Rows row, std::size_t count, std::size_t n, T* out) noexcept {
    // Rows at least `kFourAccumulatorsFrom` long use tiles of two rows with four accumulators
    // each; shorter rows use tiles of four rows with one accumulator each.
    if ((N != 0 ? N : n) >= avx2::kFourAccumulatorsFrom<T>) avx2_rows<T, 2, N, true>(q, row, count, n, out);
    else avx2_rows<T, 4, N, false>(q, row, count, n, out);
}

// Row lengths of 2 to 32 whole vectors get loops unrolled for their length.
template <class T, class Rows>
QM_AVX2_FMA void avx2_block(const T* q, Rows row, std::size_t count, std::size_t n, T* out) noexcept {
    constexpr std::size_t L = avx2::Lanes<T>::width;
    switch (n) {
        case 2 * L: return avx2_block_n<T, 2 * L>(q, row, count, n, out);
        case 4 * L: return avx2_block_n<T, 4 * L>(q, row, count, n, out);
        case 8 * L: return avx2_block_n<T, 8 * L>(q, row, count, n, out);
        case 16 * L: return avx2_block_n<T, 16 * L>(q, row, count, n, out);
        case 32 * L: return avx2_block_n<T, 32 * L>(q, row, count, n, out);
        default: return avx2_block_n<T, 0>(q, row, count, n, out);
    }
}

template <class T>
QM_AVX2_FMA std::size_t avx2_first_below(const T* d, std::size_t j, std::size_t count, T t) noexcept {
    constexpr std::size_t L = avx2::Lanes<T>::width;
    // The mask has one bit per lane below t; its lowest set bit is the first such position in the
    // group. The elements left over after the last whole group are scanned one by one.
    for (; j + L <= count; j += L)
        if (const unsigned m = avx2::Lanes<T>::below(d + j, t)) return j + std::size_t(__builtin_ctz(m));
    return scalar_first_below(d, j, count, t);
}

#endif

template <class T, class Rows>
void block(const T* q, Rows row, std::size_t count, std::size_t dim, T* out) noexcept {
#if defined(__x86_64__)
    // The test runs on every call, so a block never mixes the two paths.
    if (detail::use_kernels()) return avx2_block(q, row, count, dim, out);
#endif
    scalar_block(q, row, count, dim, out);
}

template <class T>
void queries_block(const T* const* q, std::size_t nq, const T* rows, std::size_t count, std::size_t dim,
                   T* out) noexcept {
#if defined(__x86_64__)
    // The multi-query kernel is used only for rows of at least `kFourAccumulatorsFrom` elements
    // and a group of exactly `kQueryGroup` or 2 queries. Every other case takes each query through
    // `block` in turn, with the same output stride.
    if (detail::use_kernels() && dim >= avx2::kFourAccumulatorsFrom<T>) {
        if (nq == kQueryGroup) return avx2_queries<T, kQueryGroup>(q, rows, count, dim, out);
        if (nq == 2) return avx2_queries<T, 2>(q, rows, count, dim, out);
    }
#endif
    for (std::size_t a = 0; a < nq; ++a) block(q[a], Consecutive<T>{rows, dim}, count, dim, out + a * kDistanceBlock);
}

}  // namespace

template <class T>
FirstBelow<T>::FirstBelow() {
    // Chosen once here, so calls through `find_` do not test for the kernels again.
    find_ = scalar_first_below<T>;
#if defined(__x86_64__)
    if (detail::use_kernels()) find_ = avx2_first_below<T>;
#endif
}

// Instantiations for the two element types used by the overloads below.
template class FirstBelow<double>;
template class FirstBelow<float>;

void squared_distances(const double* query, const double* rows, std::size_t count, std::size_t dim, double* out) {
    block(query, Consecutive<double>{rows, dim}, count, dim, out);
}
void squared_distances(const float* query, const float* rows, std::size_t count, std::size_t dim, float* out) {
    block(query, Consecutive<float>{rows, dim}, count, dim, out);
}
void squared_distances(const double* const* queries, std::size_t n_queries, const double* rows, std::size_t count,
                       std::size_t dim, double* out) {
    queries_block(queries, n_queries, rows, count, dim, out);
}
void squared_distances(const float* const* queries, std::size_t n_queries, const float* rows, std::size_t count,
                       std::size_t dim, float* out) {
    queries_block(queries, n_queries, rows, count, dim, out);
}
// Rows are taken at row_index[i] * dim from base, so the selected rows need not be stored next to
// each other.
void squared_distances(const double* query, const double* base, const uint64_t* row_index, std::size_t count,
                       std::size_t dim, double* out) {
    block(query, Indexed<double>{base, row_index, dim}, count, dim, out);
}
void squared_distances(const float* query, const float* base, const uint64_t* row_index, std::size_t count,
                       std::size_t dim, float* out) {
    block(query, Indexed<float>{base, row_index, dim}, count, dim, out);
}

}  // namespace qm::spatial
