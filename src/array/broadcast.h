// Shape arithmetic for combining arrays: NumPy broadcasting of two shapes, the
// pair iterator over a broadcast shape, and the planned walk that binary
// operations run.
//
// Broadcasting aligns two shapes at their last axis; a missing leading axis
// counts as length 1 and an axis of length 1 repeats along the other operand's
// axis. BroadcastIter's offsets are into the operands' row-major element
// slices; a plan's are through the strides it was given.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "array/shape.h"

namespace qm {

// The broadcast shape of `a` and `b`, or nothing when they are not compatible.
// 0 pairs with 0 or 1 (giving 0); two shapes without dims give none.
std::optional<Shape> broadcast_shapes(const Shape& a, const Shape& b);

// Walks a broadcast shape in row-major order (last axis fastest) and yields,
// for each output element, the pair (offset into a, offset into b) of row-major
// element offsets. An output without dims yields (0, 0) once; an output of size
// 0 yields nothing.
class BroadcastIter {
public:
    // Nothing exactly when `broadcast_shapes(a, b)` is nothing.
    static std::optional<BroadcastIter> make(const Shape& a, const Shape& b);

    const Shape& shape() const { return out_; }
    // The number of pairs the walk yields (the output's size).
    uint64_t size() const { return size_; }

    std::optional<std::pair<uint64_t, uint64_t>> next();

private:
    BroadcastIter() = default;

    Shape out_;
    Dims index_;
    Dims a_dims_, b_dims_;
    Dims a_strides_, b_strides_;
    uint64_t size_ = 0;
    bool finished_ = false;
};

namespace detail {

// A broadcast walk reduced to as few axes as possible: output axes of length 1
// are dropped and neighbouring axes that both operands step through uniformly
// are merged, so equal row-major shapes become one flat run. `a_strides` and
// `b_strides` are element strides into the operands (their own strides, a
// view's included, wrapping; 0 on repeated axes).
struct BroadcastPlan {
    Dims dims;
    Dims a_strides;
    Dims b_strides;
    uint64_t size = 0;
};

// Plans the walk of `out` (the broadcast shape of the operands), each operand
// given by its dims and element strides.
BroadcastPlan plan_broadcast(const Dims& out, const Dims& a, const Dims& a_strides, const Dims& b,
                             const Dims& b_strides);

// Calls run(a_offset, b_offset, count, a_step, b_step) for each innermost run of
// the plan, in row-major output order; run i covers the next `count` outputs,
// element t of it pairing a[a_offset + t * a_step] with b[b_offset + t * b_step]
// (all wrapping: read them as signed).
template <class F>
void for_each_broadcast_run(const BroadcastPlan& p, F&& run) {
    if (p.size == 0) return;
    const std::size_t nd = p.dims.size();
    if (nd == 0) {
        run(uint64_t{0}, uint64_t{0}, uint64_t{1}, uint64_t{0}, uint64_t{0});
        return;
    }
    const uint64_t inner = p.dims[nd - 1];
    const uint64_t a_step = p.a_strides[nd - 1], b_step = p.b_strides[nd - 1];
    if (nd == 1) {
        run(uint64_t{0}, uint64_t{0}, inner, a_step, b_step);
        return;
    }
    Dims index(nd - 1, 0);
    uint64_t a_off = 0, b_off = 0;
    for (;;) {
        run(a_off, b_off, inner, a_step, b_step);
        std::size_t j = nd - 1;
        for (;;) {
            if (j == 0) return;
            --j;
            a_off += p.a_strides[j];
            b_off += p.b_strides[j];
            if (++index[j] < p.dims[j]) break;
            a_off -= p.dims[j] * p.a_strides[j];
            b_off -= p.dims[j] * p.b_strides[j];
            index[j] = 0;
        }
    }
}

}  // namespace detail

}  // namespace qm
