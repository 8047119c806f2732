#include "ops/arithmetic.h"

#include "array/views.h"

namespace qm {

namespace {

// One innermost run of a broadcast walk: n outputs pairing x[t * xs] with
// y[t * ys]. Steps are 0 (a repeated operand) or 1 on row-major operands; each
// combination has its own loop so the common ones vectorise.
template <BinOp Op, class T>
inline void run_kernel(T* __restrict d, const T* __restrict x, const T* __restrict y, uint64_t n, uint64_t xs,
                       uint64_t ys) {
    if (xs == 1 && ys == 1) {
        detail::dst_aligned_loop(d, n, [&](std::size_t i) { d[i] = detail::apply<Op>(x[i], y[i]); });
    } else if (xs == 1 && ys == 0) {
        const T v = *y;
        detail::dst_aligned_loop(d, n, [&](std::size_t i) { d[i] = detail::apply<Op>(x[i], v); });
    } else if (xs == 0 && ys == 1) {
        const T u = *x;
        detail::dst_aligned_loop(d, n, [&](std::size_t i) { d[i] = detail::apply<Op>(u, y[i]); });
    } else {
        for (uint64_t i = 0; i < n; ++i) d[i] = detail::apply<Op>(x[i * xs], y[i * ys]);
    }
}

template <BinOp Op, class T>
NdArray<T> broadcast_apply(const NdArray<T>& a, const NdArray<T>& b) {
    ContiguousSlice<T> sa = detail::elements_checked(a);
    ContiguousSlice<T> sb = detail::elements_checked(b);
    if (a.dims() == b.dims()) {
        // Equal shapes pair element i with element i: one flat run, no plan.
        Vec<T> out = uninit_vec<T>(sa.size());
        T* d = out.data();
        detail::vectorized([&] { run_kernel<Op>(d, sa.data(), sb.data(), sa.size(), 1, 1); });
        return NdArray<T>(a.shape, Storage<T>(std::move(out)));
    }
    std::optional<Shape> shape = broadcast_shapes(a.shape, b.shape);
    if (!shape) fault("Shapes are not broadcast-compatible");
    Vec<T> out = uninit_vec<T>(alloc_size<T>(*shape));
    detail::BroadcastPlan plan = detail::plan_broadcast(shape->dims(), a.dims(), b.dims());
    T* d = out.data();
    const T* x = sa.data();
    const T* y = sb.data();
    detail::vectorized([&] {
        detail::for_each_broadcast_run(plan, [&](uint64_t xo, uint64_t yo, uint64_t n, uint64_t xs, uint64_t ys) {
            run_kernel<Op>(d, x + xo, y + yo, n, xs, ys);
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
        if (a.dims() != b.dims()) return broadcast_apply<Op>(a, b);
        ContiguousSlice<T> sb = detail::elements_checked(b);
        Owned<T>* o = a.storage.owned();
        if (!o) fault("binary_op_inplace: a must be owned");
        Vec<T>& d = o->mut();
        if (d.size() != sb.size()) fault("binary_op_inplace: a's storage doesn't match its shape");
        T* __restrict p = d.data();
        const T* __restrict y = sb.data();
        const std::size_t n = d.size();
        detail::vectorized(
            [&] { detail::dst_aligned_loop(p, n, [&](std::size_t i) { p[i] = detail::apply<Op>(p[i], y[i]); }); });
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
            return detail::holds<Op>(static_cast<double>(x), static_cast<double>(y)) ? T(1) : T(0);
        });
    });
}

template NdArray<double> binary_op_copy(const NdArray<double>&, const NdArray<double>&, BinOp);
template NdArray<int64_t> binary_op_copy(const NdArray<int64_t>&, const NdArray<int64_t>&, BinOp);
template NdArray<double> binary_op_inplace(NdArray<double>, const NdArray<double>&, BinOp);
template NdArray<float> paired_op(const NdArray<float>&, const NdArray<float>&, BinOp);

#define QM_COMPARE(T)                                                                       \
    template NdArray<T> compare_paired(const NdArray<T>&, const NdArray<double>&, CmpOp);  \
    template NdArray<T> compare_paired(const NdArray<T>&, const NdArray<float>&, CmpOp);   \
    template NdArray<T> compare_paired(const NdArray<T>&, const NdArray<int64_t>&, CmpOp);
QM_COMPARE(double)
QM_COMPARE(float)
QM_COMPARE(int64_t)
#undef QM_COMPARE

}  // namespace qm
