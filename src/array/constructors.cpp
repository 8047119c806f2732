/*
 * Builds patterned arrays for float64, float32 and int64, with from_diag instantiated only for the
 * two float types. Each array starts from full, which checks the element count and byte size
 * through alloc_size and takes the zeroed block for a zero fill. eye and from_diag then write
 * their diagonal through the new Owned array's writable slice.
 */
#include "array/constructors.h"

namespace qm {

template <class T>
NdArray<T> eye(uint64_t n, std::optional<uint64_t> m, int64_t k) {
    const uint64_t rows = n, cols = m.value_or(n);
    NdArray<T> a = full<T>(Shape::d2(rows, cols), T(0));
    auto [r, c] = diagonal_start(k);
    T* d = a.as_mut_slice().data();
    // The loop stops where the diagonal leaves the matrix: n = 3, m = 4, k = 2 starts at (0, 2)
    // and writes only (0, 2) and (1, 3).
    for (; r < rows && c < cols; ++r, ++c) d[r * cols + c] = T(1);
    return a;
}

template <class T>
NdArray<T> full(Shape shape, T value) {
    const uint64_t n = alloc_size<T>(shape);
    return NdArray<T>::from_vec(std::move(shape), filled_vec<T>(n, value));
}

template <class T>
NdArray<T> ones(Shape shape) {
    return full<T>(std::move(shape), T(1));
}

template <class T>
NdArray<T> from_diag(const NdArray<T>& v, int64_t k) {
    if (v.ndim() != 1) fault_eq(std::string("Input must be 1D"), v.ndim(), std::size_t{1});
    const uint64_t len = v.dims()[0];
    const uint64_t side = len + magnitude(k);  // below 2^64: len < 2^63 and |k| <= 2^63
    NdArray<T> a = full<T>(Shape::d2(side, side), T(0));
    std::span<const T> x = v.as_slice_unchecked();
    T* d = a.as_mut_slice().data();
    const auto [r0, c0] = diagonal_start(k);
    // With side = len + |k|, the last element lands at most on row or column side - 1, so every
    // write stays inside.
    for (uint64_t t = 0; t < len && t < x.size(); ++t) d[(t + r0) * side + (t + c0)] = x[t];
    return a;
}

#define QM_CONSTRUCTORS(T)                                                 \
    template NdArray<T> eye(uint64_t, std::optional<uint64_t>, int64_t); \
    template NdArray<T> full(Shape, T);                                    \
    template NdArray<T> ones(Shape);
QM_CONSTRUCTORS(double)
QM_CONSTRUCTORS(float)
QM_CONSTRUCTORS(int64_t)
#undef QM_CONSTRUCTORS

template NdArray<double> from_diag(const NdArray<double>&, int64_t);
template NdArray<float> from_diag(const NdArray<float>&, int64_t);

}  // namespace qm
