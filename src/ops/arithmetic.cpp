/*
 * Implements the element-wise operations between two arrays that the header declares. The
 * broadcasting copy reads both operands where they lie, through their own strides. When the shapes
 * are equal and flat, or equal and one-dimensional, it writes one run. Otherwise a broadcast plan
 * yields runs that fill the output front to back through one advancing pointer. The in-place form
 * walks b's runs into a's owned storage in row-major order. Each entry point converts the runtime
 * operator into a compile-time Op through with_binop or with_cmpop, so each operator gets its own
 * loop.
 */
#include "ops/arithmetic.h"

#include "array/strided_walk.h"

namespace qm {

namespace {

// One innermost run of a broadcast walk: n outputs pairing x[t * xs] with
// y[t * ys]. Steps are 0 (a repeated operand), 1, or a view's own stride
// (negative ones included); the common combinations have loops of their own,
// so they vectorise.
template <BinOp Op, class T>
inline void run_kernel(T* __restrict d, const T* __restrict x, const T* __restrict y, uint64_t n, int64_t xs,
                       int64_t ys) {
    if (xs == 1 && ys == 1) {
        detail::dst_aligned_loop(d, n, [&](std::size_t i) { d[i] = detail::apply<Op>(x[i], y[i]); });
    } else if (xs == 1 && ys == 0) {
        // The repeated operand is read once into a local, so the loop streams only the other
        // operand and can vectorise.
        const T v = *y;
        detail::dst_aligned_loop(d, n, [&](std::size_t i) { d[i] = detail::apply<Op>(x[i], v); });
    } else if (xs == 0 && ys == 1) {
        const T u = *x;
        detail::dst_aligned_loop(d, n, [&](std::size_t i) { d[i] = detail::apply<Op>(u, y[i]); });
    } else {
        // t is signed so that a negative step walks backward from the operand's start: with xs =
        // -1, x[0], x[-1], x[-2] are read.
        for (uint64_t i = 0; i < n; ++i) {
            const int64_t t = static_cast<int64_t>(i);
            d[i] = detail::apply<Op>(x[t * xs], y[t * ys]);
        }
    }
}

// An operand read in place: where its elements start and its element strides
// (a view's own; row-major for anything else). A view's extent is checked once.
template <class T>
struct Operand {
    uint64_t size;
    const T* base;
    // A reference into the array's own strides, so an Operand must not outlive the array it was
    // built from.
    const Dims& strides;

    explicit Operand(const NdArray<T>& a) : size(a.size()), base(start(a, size)), strides(a.strides) {}

    static const T* start(const NdArray<T>& a, uint64_t size) {
        // Only a non-view is checked against its shape size here; a view's extent is left to
        // read_start, whose empty result is a fault.
        if (!a.is_view() && a.storage.len() != size)
            fault_eq(format("Storage length {} doesn't match shape size {}", a.storage.len(), size), size,
                     a.storage.len());
        const std::optional<const T*> p = a.read_start();
        if (!p) fault("index out of bounds in to_contiguous");
        return *p;
    }
};

template <BinOp Op, class T>
NdArray<T> broadcast_apply(const NdArray<T>& a, const NdArray<T>& b) {
    const Operand<T> x(a), y(b);
    const bool flat = !a.is_view() && !b.is_view();
    // Views of two or more dimensions with equal dims still take the planned path, since their
    // strides need not pair up element by element.
    if (a.dims() == b.dims() && (flat || a.ndim() == 1)) {
        // Equal row-major shapes pair element i with element i: one flat run,
        // no plan; so do equal one-dimensional shapes, at their own strides.
        const uint64_t n = x.size;
        const int64_t xs = flat ? 1 : static_cast<int64_t>(x.strides[0]);
        const int64_t ys = flat ? 1 : static_cast<int64_t>(y.strides[0]);
        Vec<T> out = uninit_vec<T>(n);
        T* d = out.data();
        // For n of 0 or 1 the steps are forced to 1 so the contiguous branch runs; a single
        // element is read at index 0 whatever its stride.
        detail::vectorized([&] { run_kernel<Op>(d, x.base, y.base, n, n > 1 ? xs : 1, n > 1 ? ys : 1); });
        return NdArray<T>(a.shape, Storage<T>(std::move(out)));
    }
    std::optional<Shape> shape = broadcast_shapes(a.shape, b.shape);
    if (!shape) fault("Shapes are not broadcast-compatible");
    Vec<T> out = uninit_vec<T>(alloc_size<T>(*shape));
    detail::BroadcastPlan plan = detail::plan_broadcast(shape->dims(), a.dims(), x.strides, b.dims(), y.strides);
    T* d = out.data();
    detail::vectorized([&] {
        detail::for_each_broadcast_run(plan, [&](uint64_t xo, uint64_t yo, uint64_t n, uint64_t xs, uint64_t ys) {
            run_kernel<Op>(d, x.base + static_cast<int64_t>(xo), y.base + static_cast<int64_t>(yo), n,
                           static_cast<int64_t>(xs), static_cast<int64_t>(ys));
            // Runs arrive in the output's row-major order, so advancing d by each run's length
            // writes the output with no gaps.
            d += n;
        });
    });
    return NdArray<T>(std::move(*shape), Storage<T>(std::move(out)));
}

}  // namespace

template <class T>
NdArray<T> binary_op_copy(const NdArray<T>& a, const NdArray<T>& b, BinOp op) {
    return detail::with_binop<T>(op, [&]<BinOp Op>() { return broadcast_apply<Op>(a, b); });
}

template <class T>
NdArray<T> binary_op_inplace(NdArray<T> a, const NdArray<T>& b, BinOp op) {
    return detail::with_binop<T>(op, [&]<BinOp Op>() -> NdArray<T> {
        // Differing dims go to a fresh broadcast result; a's storage is not reused and a itself is
        // not touched.
        if (a.dims() != b.dims()) return broadcast_apply<Op>(a, b);
        const Operand<T> y(b);
        Owned<T>* o = a.storage.owned();
        if (!o) fault("binary_op_inplace: a must be owned");
        Vec<T>& d = o->mut();
        // With equal dims, b's element count equals a's shape size, so this check ties a's storage
        // length to its shape.
        if (d.size() != y.size) fault("binary_op_inplace: a's storage doesn't match its shape");
        T* p = d.data();
        // b's runs in order (one run unless b is a view), each into the next stretch of a.
        detail::vectorized([&] {
            // p walks a's storage contiguously while b's runs come in row-major order, so a[i]
            // pairs with b's i-th element in that order.
            for_each_run(b.dims(), y.strides, y.size, [&](uint64_t rel, uint64_t n, uint64_t step) {
                T* __restrict q = p;
                const T* __restrict v = y.base + static_cast<int64_t>(rel);
                const int64_t s = static_cast<int64_t>(step);
                if (s == 1) detail::dst_aligned_loop(q, n, [&](std::size_t i) { q[i] = detail::apply<Op>(q[i], v[i]); });
                else
                    for (uint64_t i = 0; i < n; ++i) q[i] = detail::apply<Op>(q[i], v[static_cast<int64_t>(i) * s]);
                p += n;
            });
        });
        return std::move(a);
    });
}

template <class T>
NdArray<T> paired_op(const NdArray<T>& a, const NdArray<T>& b, BinOp op) {
    return detail::with_binop<T>(op, [&]<BinOp Op>() {
        return paired_map<T>(a, b, [](T x, T y) { return detail::apply<Op>(x, y); });
    });
}

template <class T, class U>
NdArray<T> compare_paired(const NdArray<T>& a, const NdArray<U>& b, CmpOp op) {
    return detail::with_cmpop(op, [&]<CmpOp Op>() {
        return paired_map<T>(a, b, [](T x, U y) {
            // Both elements are widened to double before the comparison; the 1 or 0 is stored in
            // a's element type.
            return detail::holds<Op>(static_cast<double>(x), static_cast<double>(y)) ? T(1) : T(0);
        });
    });
}

// The supported pairs: copies for float64 and int64, in-place for float64 only, paired arithmetic
// for float32 only.
template NdArray<double> binary_op_copy(const NdArray<double>&, const NdArray<double>&, BinOp);
template NdArray<int64_t> binary_op_copy(const NdArray<int64_t>&, const NdArray<int64_t>&, BinOp);
template NdArray<double> binary_op_inplace(NdArray<double>, const NdArray<double>&, BinOp);
template NdArray<float> paired_op(const NdArray<float>&, const NdArray<float>&, BinOp);

// Instantiates compare_paired for each left type against each of the three right types: nine
// combinations in all.
#define QM_COMPARE(T)                                                                       \
    template NdArray<T> compare_paired(const NdArray<T>&, const NdArray<double>&, CmpOp);  \
    template NdArray<T> compare_paired(const NdArray<T>&, const NdArray<float>&, CmpOp);   \
    template NdArray<T> compare_paired(const NdArray<T>&, const NdArray<int64_t>&, CmpOp);
QM_COMPARE(double)
QM_COMPARE(float)
QM_COMPARE(int64_t)
#undef QM_COMPARE

}  // namespace qm
