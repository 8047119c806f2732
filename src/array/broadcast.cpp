/*
 * Computes the NumPy broadcast of two shapes and offers two ways to walk it. BroadcastIter::make
 * gets the output shape from broadcast_shapes and keeps each operand's dims and row-major strides.
 * next then turns the current multi-index into one offset per operand before advancing it.
 * plan_broadcast instead reduces the walk to few axes, for for_each_broadcast_run in the header.
 */
#include "array/broadcast.h"

#include <algorithm>

namespace qm {

std::optional<Shape> broadcast_shapes(const Shape& a, const Shape& b) {
    const Dims& da = a.dims();
    const Dims& db = b.dims();
    const std::size_t n = std::max(da.size(), db.size());
    Dims out(n);
    for (std::size_t k = 0; k < n; ++k) {
        // Axes are read from the last one back, and a missing leading axis counts as 1: (3, 1)
        // with (4) gives 4 at k = 0 and 3 at k = 1, so (3, 4).
        uint64_t x = k < da.size() ? da[da.size() - 1 - k] : 1;
        uint64_t y = k < db.size() ? db[db.size() - 1 - k] : 1;
        uint64_t d;
        if (x == y) d = x;
        else if (x == 1) d = y;
        else if (y == 1) d = x;
        else return std::nullopt;
        out[n - 1 - k] = d;
    }
    return Shape(std::move(out));
}

std::optional<BroadcastIter> BroadcastIter::make(const Shape& a, const Shape& b) {
    auto out = broadcast_shapes(a, b);
    if (!out) return std::nullopt;
    BroadcastIter it;
    it.size_ = out->size();
    it.index_.assign(out->ndim(), 0);
    it.out_ = std::move(*out);
    it.a_dims_ = a.dims();
    it.b_dims_ = b.dims();
    it.a_strides_ = a.strides_row_major();
    it.b_strides_ = b.strides_row_major();
    // An output without dims has size 1, so it yields once; an output with any zero axis yields
    // nothing.
    it.finished_ = it.size_ == 0;
    return it;
}

std::optional<std::pair<uint64_t, uint64_t>> BroadcastIter::next() {
    if (finished_) return std::nullopt;
    const std::size_t m = index_.size();
    auto offset = [&](const Dims& dims, const Dims& strides) {
        uint64_t off = 0;
        // The operand's axes line up with the last axes of the output, which has at least as many.
        const std::size_t lead = m - dims.size();
        for (std::size_t i = 0; i < dims.size(); ++i)
            if (dims[i] != 1) off += index_[lead + i] * strides[i];
        return off;
    };
    std::pair<uint64_t, uint64_t> pair{offset(a_dims_, a_strides_), offset(b_dims_, b_strides_)};
    // Advance the multi-index like an odometer; a carry out of the first axis ends the walk.
    std::size_t j = m;
    for (;;) {
        if (j == 0) {
            finished_ = true;
            break;
        }
        --j;
        // For an output without dims, j is already 0, so the single pair also ends the walk.
        if (++index_[j] < out_.dims()[j]) break;
        index_[j] = 0;
    }
    return pair;
}

namespace detail {

BroadcastPlan plan_broadcast(const Dims& out, const Dims& a, const Dims& a_strides, const Dims& b,
                             const Dims& b_strides) {
    BroadcastPlan p;
    auto size = checked_size(out);
    if (!size) fault("array is too big");
    p.size = *size;
    // An empty output keeps no dims; for_each_broadcast_run returns on size 0 before reading them.
    if (p.size == 0) return p;
    const std::size_t m = out.size();
    // Per output axis: the element stride of each operand, 0 where it repeats.
    auto axis_strides = [&](const Dims& dims, const Dims& strides) {
        Dims s(m, 0);
        const std::size_t lead = m - dims.size();
        for (std::size_t i = 0; i < dims.size(); ++i)
            if (dims[i] != 1) s[lead + i] = strides[i];
        return s;
    };
    Dims sa = axis_strides(a, a_strides), sb = axis_strides(b, b_strides);
    // Keep axes of length above 1, merging each into the kept axis after it
    // when both operands step through the pair as through one axis.
    Dims rd, ra, rb;  // reversed: innermost first
    for (std::size_t j = m; j-- > 0;) {
        if (out[j] == 1) continue;
        // Merge when the outer stride equals the kept stride times the kept length. A row-major
        // (2, 3) operand with strides (3, 1) gives 3 == 1 * 3, so one run of 6. A broadcast (3)
        // operand has stride 0 there, so no merge.
        if (!rd.empty() && sa[j] == ra.back() * rd.back() && sb[j] == rb.back() * rd.back()) {
            rd.back() *= out[j];
            continue;
        }
        rd.push_back(out[j]);
        ra.push_back(sa[j]);
        rb.push_back(sb[j]);
    }
    p.dims.assign(rd.rbegin(), rd.rend());
    p.a_strides.assign(ra.rbegin(), ra.rend());
    p.b_strides.assign(rb.rbegin(), rb.rend());
    return p;
}

}  // namespace detail

}  // namespace qm
