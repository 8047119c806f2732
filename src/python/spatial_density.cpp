// The work of the stored-data and kernel-density methods of the point indexes.
#include "python/spatial_density.h"

namespace qm::py {

namespace {

// Copies the dim values at `src`, widened, to `dst`.
template <class T>
void widen_row(const T* src, uint64_t dim, double* dst) {
    // Each value is converted with double(), which is exact for both float and double sources.
    for (uint64_t j = 0; j < dim; ++j) dst[j] = double(src[j]);
}

}  // namespace

template <class T>
PyObject* stored_points(const spatial::PointIndex<T>& index, std::optional<ArrayLike>&& indices) {
    const uint64_t n = index.n_points, dim = index.dim;
    const spatial::PointReader<T> points(index);
    if (!indices) {
        // Tree position p holds input row indices[p].
        Vec<double> out = uninit_vec<double>(n * dim);
        // Scatters rather than gathers: for n = 3 with index_of giving 2, 0, 1, tree position 0
        // fills output row 2; `out` starts uninitialised, so every row is written only when
        // index_of covers 0..n-1.
        for (uint64_t p = 0; p < n; ++p) widen_row(points.row_ptr(p), dim, out.data() + points.index_of(p) * dim);
        return PyArray::wrap(NdArray<double>::from_vec(Shape::d2(n, dim), std::move(out)));
    }
    // Whatever the shape of `indices`, its elements are taken in order and the result has one row
    // per element; repeated indices repeat rows.
    const NdArray<int64_t> wanted = std::move(*indices).into_i64_ndarray();
    const ContiguousSlice<int64_t> rows = wanted.as_contiguous_slice();
    // The tree position of every input row.
    std::vector<uint64_t> position(n);
    // Inverts index_of so each requested input row finds its tree position directly.
    for (uint64_t p = 0; p < n; ++p) position[points.index_of(p)] = p;
    Vec<double> out = uninit_vec<double>(rows.size() * dim);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const int64_t v = rows[i];
        // A negative index becomes huge as uint64, so -1 fails this same bound test.
        if (uint64_t(v) >= n) value_error(format("Index {} out of bounds for tree with {} points", v, n));
        widen_row(points.row_ptr(position[uint64_t(v)]), dim, out.data() + i * dim);
    }
    return PyArray::wrap(NdArray<double>::from_vec(Shape::d2(rows.size(), dim), std::move(out)));
}

template <class Index>
PyObject* point_densities(const Index& index, std::optional<ArrayLike>&& queries, double bandwidth,
                          spatial::KernelType kernel, bool normalize) {
    using T = typename Index::value_type;
    if (!queries) return densities_object(spatial::stored_point_density(index, bandwidth, kernel, normalize));
    const NdArray<T> matrix = query_matrix<T>(std::move(*queries), index.dim);
    return densities_object(spatial::kernel_density(index, matrix, bandwidth, kernel, normalize));
}

PyObject* densities_object(NdArray<double>&& densities) {
    // One element yields a plain float: one query row, or no queries over an index holding exactly
    // one point.
    if (densities.size() == 1) return from_f64(densities.as_slice_unchecked()[0]);
    return PyArray::wrap(std::move(densities));
}

// The template bodies live only in this file, so each element type the header's callers use is
// instantiated here.
template PyObject* stored_points(const spatial::PointIndex<double>&, std::optional<ArrayLike>&&);
template PyObject* stored_points(const spatial::PointIndex<float>&, std::optional<ArrayLike>&&);

// Instantiates point_densities for every index type listed by QM_SPATIAL_DENSITY_INDEXES.
#define QM_INSTANTIATE(Index)                                                                                 \
    template PyObject* point_densities(const spatial::Index&, std::optional<ArrayLike>&&, double, spatial::KernelType, \
                                       bool);
QM_SPATIAL_DENSITY_INDEXES(QM_INSTANTIATE)
#undef QM_INSTANTIATE

}  // namespace qm::py
