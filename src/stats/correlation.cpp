/*
 * Ranks an array with tied values averaged, and computes the linear correlation of two arrays. The
 * rank-based correlation is that same linear correlation applied to the two rank arrays. ranks
 * stable-sorts (value, position) pairs, walks each run of equal values, and writes the run's
 * shared rank back to every original position.
 */
#include "stats/correlation.h"

#include <cmath>
#include <string>

#include "stats/stable_sort.h"
#include "stats/stats.h"

namespace qm {

namespace {

void require_1d(const NdArray<double>& a) {
    if (a.ndim() != 1) fault_eq(std::string("Array must be 1d"), a.ndim(), std::size_t{1});
}

}  // namespace

NdArray<double> ranks(const NdArray<double>& a) {
    require_1d(a);
    ContiguousSlice<double> x = a.as_contiguous_slice();
    const std::size_t n = x.size();
    // (value, position) pairs sorted stably by value: the positions in order.
    struct Item {
        double v;
        std::size_t at;
    };
    Vec<Item> order = uninit_vec<Item>(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = {x[i], i};
    detail::stable_sort(std::span<Item>(order), [](const Item& p, const Item& q) { return p.v < q.v; });
    Vec<double> out = uninit_vec<double>(n);
    for (std::size_t h = 0; h < n;) {
        // The run grows while values compare equal. NaN equals nothing, so each NaN forms a run of
        // one.
        std::size_t j = h + 1;
        while (j < n && order[j].v == order[h].v) ++j;
        // Example: a run at sorted positions 1 and 2 gives h = 1, j = 3, so (3 + 1 + 1) * 0.5 =
        // 2.5, the mean of 1-based ranks 2 and 3.
        const double rank = static_cast<double>(j + h + 1) * 0.5;
        // order[k].at maps each rank back to the element's original index.
        for (std::size_t k = h; k < j; ++k) out[order[k].at] = rank;
        h = j;
    }
    return NdArray<double>::from_vec(Shape::d1(n), std::move(out));
}

double pearson(const NdArray<double>& a, const NdArray<double>& b) {
    // The length check runs before both dimension checks, which fixes the order of faults.
    if (a.size() != b.size()) fault_eq(std::string("Arrays must have same length"), a.size(), b.size());
    require_1d(a);
    require_1d(b);
    std::span<const double> x = a.as_slice_unchecked(), y = b.as_slice_unchecked();
    const double n = static_cast<double>(x.size());
    const double mean_a = sum_of(x) / n;
    const double mean_b = sum_of(y) / n;
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double dx = x[i] - mean_a, dy = y[i] - mean_b;
        const double xx = dx * dx, yy = dy * dy, xy = dx * dy;
        sxx = sxx + xx;
        syy = syy + yy;
        sxy = sxy + xy;
    }
    const double rx = std::sqrt(sxx), ry = std::sqrt(syy);
    // A zero root means no spread, and returning here avoids dividing by zero into NaN.
    if (rx == 0.0 || ry == 0.0) return 0.0;
    return sxy / (rx * ry);
}

double spearman(const NdArray<double>& a, const NdArray<double>& b) {
    NdArray<double> ra = ranks(a);
    NdArray<double> rb = ranks(b);
    return pearson(ra, rb);
}

}  // namespace qm
