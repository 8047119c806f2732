/*
 * Builds new arrays from the layout of another. slice_geometry turns per-axis start, step and
 * count into dims, wrapped element strides and a relative start offset; slice_view hangs these on
 * a shared block, and slice_copy bounds-checks them once with walk_within and then copies run by
 * run. reshape, take, take_rows and boolean_mask read a's elements in row-major order through
 * contiguous slices and fill new Owned arrays. broadcast_to walks the target shape with stride 0
 * on repeated axes. The macro at the end instantiates the functions for three element types.
 */
#include "array/views.h"

#include <algorithm>
#include <memory>

#include "array/broadcast.h"

namespace qm {

namespace {

// Dims, strides and relative offset of a slice of `a` (unsigned arithmetic
// with wrap-around, so negative steps give backward strides).
struct SliceGeometry {
    Dims dims;
    Dims strides;
    uint64_t rel = 0;
    uint64_t size = 0;
};

template <class T>
SliceGeometry slice_geometry(const NdArray<T>& a, std::span<const SliceAxis> axes) {
    if (axes.size() != a.ndim()) fault_eq(std::string("axes.len() must equal ndim"), axes.size(), a.ndim());
    SliceGeometry g;
    g.dims.resize(axes.size());
    g.strides.resize(axes.size());
    for (std::size_t j = 0; j < axes.size(); ++j) {
        g.dims[j] = axes[j].count;
        // Products and sums wrap, and the step does not enter rel: a start of 4 on an axis of
        // stride 3 adds 12, and a backward axis walks down from there.
        g.rel += axes[j].start * a.strides[j];
        // An axis that selects at most one position never moves along its
        // stride; the source's stride keeps it in range (step times stride may
        // not fit, and a buffer export hands it out in bytes).
        g.strides[j] = axes[j].count > 1 ? a.strides[j] * static_cast<uint64_t>(axes[j].step) : a.strides[j];
    }
    g.size = alloc_size(g.dims, sizeof(T));
    return g;
}

}  // namespace

template <class T>
NdArray<T> slice_view(const NdArray<T>& a, std::span<const SliceAxis> axes) {
    if (a.storage.is_external() || a.storage.is_buffer()) return slice_view(a.to_contiguous(), axes);
    SliceGeometry g = slice_geometry(a, axes);
    Strided<T> s;
    s.len = g.size;
    // Offsets compose on the same block: a source offset of 6 plus a rel of 4 gives a view offset
    // of 10.
    if (const Strided<T>* src = a.storage.strided()) {
        s.offset = src->offset + g.rel;
        s.data = src->data;
    } else {
        s.offset = g.rel;
        s.data = std::get<Owned<T>>(a.storage.v).share();
    }
    // Nothing is bounds-checked here; a slice that leaves its block faults only when the view is
    // gathered.
    return NdArray<T>::view(Shape(std::move(g.dims)), std::move(g.strides), std::move(s));
}

template <class T>
NdArray<T> slice_copy(const NdArray<T>& a, std::span<const SliceAxis> axes) {
    SliceGeometry g = slice_geometry(a, axes);
    // The memory a view of `a` would index: its block, or a's own row-major slice.
    const T* base;
    uint64_t bound, offset;
    // The bound is the whole block, not the view's elements, because the view's offset and rel
    // both count from the block's start.
    if (const Strided<T>* src = a.storage.strided()) {
        base = src->data->data();
        bound = src->data->size();
        offset = src->offset + g.rel;
    } else {
        std::span<const T> flat = a.as_slice_unchecked();
        base = flat.data();
        bound = flat.size();
        offset = g.rel;
    }
    // Checking only the lowest and highest offsets covers the whole walk, so copy_run can read
    // without per-element checks; the message is the one gathering the view would fault with.
    if (!walk_within(g.dims, g.strides, g.size, offset, bound)) fault("index out of bounds in to_contiguous");
    Vec<T> out = uninit_vec<T>(g.size);
    T* dst = out.data();
    const T* start = base + offset;
    for_each_run(g.dims, g.strides, g.size, [&](uint64_t rel, uint64_t count, uint64_t step) {
        // rel and step are wrapped words, so read as signed they move backwards: a step of 2^64 -
        // 1 is -1.
        dst = copy_run(start + static_cast<int64_t>(rel), count, static_cast<int64_t>(step), dst);
    });
    return NdArray<T>::from_vec(Shape(std::move(g.dims)), std::move(out));
}

template <class T>
NdArray<T> reshape(const NdArray<T>& a, Shape shape) {
    const uint64_t size = a.size();
    auto new_size = checked_size(shape.dims());
    if (!new_size || *new_size != size) {
        uint64_t shown = 1;
        for (uint64_t d : shape.dims()) shown *= d;
        fault_eq(format("Cannot reshape array of size {} into shape {:?}", size, shape.dims()), size, shown);
    }
    // An owned block is shared (it is copied on its next write); anything else is gathered.
    if (a.storage.is_owned()) return NdArray<T>(std::move(shape), a.storage);
    // Other storage is gathered first, so the new dims read a's elements in logical row-major
    // order rather than in memory order.
    return NdArray<T>(std::move(shape), std::move(a.to_contiguous().storage));
}

template <class T>
NdArray<T> take(const NdArray<T>& a, std::span<const uint64_t> indices) {
    // Indices count through the flat row-major sequence: for a 2x3 array, index 4 is row 1, column
    // 1.
    ContiguousSlice<T> s = a.as_contiguous_slice();
    const uint64_t len = s.size();
    Vec<T> out = uninit_vec<T>(indices.size());
    for (std::size_t i = 0; i < indices.size(); ++i) {
        const uint64_t k = indices[i];
        if (k >= len) fault(format("index out of bounds: the len is {} but the index is {}", len, k));
        out[i] = s[k];
    }
    return NdArray<T>::from_vec(Shape::d1(indices.size()), std::move(out));
}

template <class T>
NdArray<T> take_rows(const NdArray<T>& a, std::span<const uint64_t> rows) {
    if (a.ndim() == 0) fault("take_rows() requires at least 1 dimension");
    ContiguousSlice<T> s = detail::elements_checked(a);
    const uint64_t n_rows = a.dims()[0];
    for (uint64_t r : rows)
        if (r >= n_rows) fault(format("Row index {} out of bounds for axis 0 with size {}", r, n_rows));
    // With at least one row, a row is at most the whole (checked) array.
    const uint64_t row_len = n_rows == 0 ? 0 : s.size() / n_rows;
    // With dims 4x3 and 12 elements, row_len is 3 and row r is elements 3r to 3r+2; with dims[0] =
    // 0 every index fails the check above, so rows must be empty.
    Dims dims = a.dims();
    dims[0] = rows.size();
    Vec<T> out = uninit_vec<T>(alloc_size(dims, sizeof(T)));
    T* dst = out.data();
    for (uint64_t r : rows) dst = std::copy(s.data() + r * row_len, s.data() + (r + 1) * row_len, dst);
    return NdArray<T>::from_vec(Shape(std::move(dims)), std::move(out));
}

template <class T>
NdArray<T> boolean_mask(const NdArray<T>& a, std::span<const uint8_t> mask) {
    const uint64_t first = a.ndim() == 0 ? 0 : a.dims()[0];
    const uint64_t m = mask.size();
    if (m != first) fault_eq(format("Boolean mask length {} must match first dimension {}", m, first), m, first);
    ContiguousSlice<T> s = detail::elements_checked(a);
    const uint64_t row_len = m == 0 ? 0 : s.size() / m;
    const uint64_t kept = static_cast<uint64_t>(std::count_if(mask.begin(), mask.end(), [](uint8_t b) { return b != 0; }));
    Vec<T> out = uninit_vec<T>(kept * row_len);
    T* dst = out.data();
    for (uint64_t i = 0; i < m; ++i)
        if (mask[i]) dst = std::copy(s.data() + i * row_len, s.data() + (i + 1) * row_len, dst);
    // h recovers the kept-row count from the output size, but gives 0 when rows are empty: dims
    // 3x0 with mask 1,1,0 yields dims 0x0.
    const uint64_t h = row_len == 0 ? 0 : out.size() / row_len;
    Dims dims;
    // Fewer than two dims give a one-dimensional result; an array without dims passes only an
    // empty mask and yields dims [0].
    if (a.ndim() >= 2) {
        dims = a.dims();
        dims[0] = h;
    } else {
        dims = {h};
    }
    return NdArray<T>::from_vec(Shape(std::move(dims)), std::move(out));
}

template <class T>
std::optional<NdArray<T>> broadcast_to(const NdArray<T>& a, const Shape& target) {
    std::optional<Shape> b = broadcast_shapes(a.shape, target);
    // The broadcast shape must be target itself: dims 3 against target 2x1 broadcasts to 2x3 and
    // is refused.
    if (!b || b->dims() != target.dims()) return std::nullopt;
    ContiguousSlice<T> s = detail::elements_checked(a);
    // Element stride of the source along each target axis; 0 where it repeats.
    const Dims& td = target.dims();
    const Dims& sd = a.dims();
    const Dims src_strides = a.shape.strides_row_major();
    const std::size_t lead = td.size() - sd.size();
    Dims strides(td.size(), 0);
    for (std::size_t i = 0; i < sd.size(); ++i)
        if (sd[i] != 1) strides[lead + i] = src_strides[i];
    const uint64_t n = alloc_size<T>(target);
    Vec<T> out = uninit_vec<T>(n);
    T* dst = out.data();
    const T* src = s.data();
    for_each_offset(td, strides, n, [&](uint64_t rel) {
        *dst++ = src[rel];
        return true;
    });
    return NdArray<T>::from_vec(target, std::move(out));
}

// broadcast_to is not in this macro; it is instantiated below for double only.
#define QM_VIEWS(T)                                                                        \
    template NdArray<T> slice_view(const NdArray<T>&, std::span<const SliceAxis>);         \
    template NdArray<T> slice_copy(const NdArray<T>&, std::span<const SliceAxis>);         \
    template NdArray<T> reshape(const NdArray<T>&, Shape);                                 \
    template NdArray<T> take(const NdArray<T>&, std::span<const uint64_t>);                \
    template NdArray<T> take_rows(const NdArray<T>&, std::span<const uint64_t>);           \
    template NdArray<T> boolean_mask(const NdArray<T>&, std::span<const uint8_t>);
QM_VIEWS(double)
QM_VIEWS(float)
QM_VIEWS(int64_t)
#undef QM_VIEWS

template std::optional<NdArray<double>> broadcast_to(const NdArray<double>&, const Shape&);

}  // namespace qm
