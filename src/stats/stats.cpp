#include "stats/stats.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ops/scalar.h"
#include "stats/stable_sort.h"

namespace qm {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The NaN-skipping running maximum (minimum): v replaces m only when larger
// (smaller), so NaN never does.
template <bool Max, class U>
inline U pick(U v, U m) {
    if constexpr (Max) return v > m ? v : m;
    else return v < m ? v : m;
}

// Folds x with pick in four vectors of lanes, then the lanes and the tail one
// by one. The grouping can change only which of +0.0 and -0.0 comes out.
template <bool Max, class T>
T fold_lanes(std::span<const T> x, T start) {
    typedef T V __attribute__((vector_size(32)));
    constexpr std::size_t L = 32 / sizeof(T);
    const T* p = x.data();
    const std::size_t n = x.size();
    T result = start;
    detail::vectorized([&] {
        V acc[4];
        for (V& a : acc)
            for (std::size_t l = 0; l < L; ++l) a[l] = start;
        std::size_t i = 0;
        for (; i + 4 * L <= n; i += 4 * L) {
            for (std::size_t j = 0; j < 4; ++j) {
                V v;
                std::memcpy(&v, p + i + j * L, sizeof(V));
                // pick, lane by lane
                if constexpr (Max) acc[j] = v > acc[j] ? v : acc[j];
                else acc[j] = v < acc[j] ? v : acc[j];
            }
        }
        T m = start;
        for (const V& a : acc)
            for (std::size_t l = 0; l < L; ++l) m = pick<Max>(T(a[l]), m);
        for (; i < n; ++i) m = pick<Max>(p[i], m);
        result = m;
    });
    return result;
}

// Whether pred(x) holds for some element, checked a block at a time so that
// each block's test vectorises; stops after the first block where it holds.
template <class T, class Pred>
bool exists(std::span<const T> x, Pred pred) {
    constexpr std::size_t kBlock = 64;
    const T* p = x.data();
    const std::size_t n = x.size();
    bool found = false;
    detail::vectorized([&] {
        std::size_t i = 0;
        for (; i + kBlock <= n; i += kBlock) {
            unsigned hit = 0;
            for (std::size_t j = 0; j < kBlock; ++j) hit |= pred(p[i + j]) ? 1u : 0u;
            if (hit) {
                found = true;
                return;
            }
        }
        for (; i < n; ++i)
            if (pred(p[i])) {
                found = true;
                return;
            }
    });
    return found;
}

// Selects the positions `ranks` (ascending, all in [lo, hi)) of w[lo, hi)
// into place: each w[r] becomes what a sort would put there, smaller elements
// before it and larger after. A rank right next to one just selected is the
// largest (smallest) element on that side: one scan, not another selection.
void multi_select(double* w, std::size_t lo, std::size_t hi, const std::size_t* ranks, std::size_t count) {
    if (count == 0 || hi - lo <= 1) return;
    const std::size_t mid = count / 2, r = ranks[mid];
    std::nth_element(w + lo, w + r, w + hi);
    std::size_t left = mid, right_first = mid + 1;
    if (left > 0 && ranks[left - 1] + 1 == r) {
        std::iter_swap(std::max_element(w + lo, w + r), w + r - 1);
        multi_select(w, lo, r - 1, ranks, left - 1);
    } else {
        multi_select(w, lo, r, ranks, left);
    }
    if (right_first < count && ranks[right_first] == r + 1) {
        std::iter_swap(std::min_element(w + r + 1, w + hi), w + r + 1);
        multi_select(w, r + 2, hi, ranks + right_first + 1, count - right_first - 1);
    } else {
        multi_select(w, r + 1, hi, ranks + right_first, count - right_first);
    }
}

// A copy of x, and whether it holds NaN, in one pass.
bool copy_finding_nan(std::span<const double> x, double* out) {
    bool nan = false;
    detail::vectorized([&] {
        const double* __restrict src = x.data();
        double* __restrict dst = out;
        unsigned seen = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            dst[i] = src[i];
            seen |= src[i] != src[i] ? 1u : 0u;
        }
        nan = seen != 0;
    });
    return nan;
}

// The elements at positions `ranks` (ascending, distinct, below x.size()) of
// x sorted stably by the float `<`. Without NaN they are selected: equal
// values are then bit-identical except +0.0 and -0.0, which the stable sort
// keeps in storage order, so a zero at position r is the (r - negatives)-th
// zero of x. With NaN, x is sorted by the NaN-safe merge sort.
std::vector<double> order_statistics(std::span<const double> x, std::span<const std::size_t> ranks) {
    Vec<double> w = uninit_vec<double>(x.size());
    std::vector<double> out(ranks.size());
    if (copy_finding_nan(x, w.data())) {
        detail::stable_sort(std::span<double>(w), [](double a, double b) { return a < b; });
        for (std::size_t k = 0; k < ranks.size(); ++k) out[k] = w[ranks[k]];
        return out;
    }
    multi_select(w.data(), 0, w.size(), ranks.data(), ranks.size());
    bool zero = false;
    for (std::size_t k = 0; k < ranks.size(); ++k) {
        out[k] = w[ranks[k]];
        zero = zero || out[k] == 0.0;
    }
    if (!zero) return out;
    std::size_t negatives = 0;
    for (double v : x) negatives += v < 0.0;
    // One pass over the zeros of x, taking each wanted one in order.
    std::size_t seen = 0, i = 0;
    for (std::size_t k = 0; k < ranks.size(); ++k) {
        if (out[k] != 0.0) continue;
        const std::size_t want = ranks[k] - negatives;
        for (; i < x.size(); ++i) {
            if (x[i] != 0.0) continue;
            if (seen == want) break;
            ++seen;
        }
        out[k] = x[i];
    }
    return out;
}

void check_level(double q) {
    if (!(q >= 0.0 && q <= 1.0)) fault("Quantile must be between 0 and 1");
}

// Where level q falls among n sorted elements: h = q * (n - 1), lo = floor(h),
// hi = ceil(h).
struct Level {
    double h;
    std::size_t lo, hi;
};

Level level_of(double q, std::size_t n) {
    const double h = q * static_cast<double>(n - 1);
    return {h, static_cast<std::size_t>(std::floor(h)), static_cast<std::size_t>(std::ceil(h))};
}

double interpolate(const Level& at, double s_lo, double s_hi) {
    if (at.lo == at.hi) return s_lo;
    const double f = at.h - static_cast<double>(at.lo);
    const double upper = f * s_hi;
    const double lower = (1.0 - f) * s_lo;
    return upper + lower;
}

}  // namespace

template <class T>
T max_of(std::span<const T> x) {
    return fold_lanes<true>(x, -std::numeric_limits<T>::infinity());
}

template <class T>
T min_of(std::span<const T> x) {
    return fold_lanes<false>(x, std::numeric_limits<T>::infinity());
}

template <class T>
bool any_nonzero(std::span<const T> x) {
    return exists(x, [](T v) { return v != T(0); });
}

template <class T>
bool all_nonzero(std::span<const T> x) {
    return !exists(x, [](T v) { return v == T(0); });
}

double var(const NdArray<double>& a) {
    if (a.size() == 0) return kNaN;
    std::span<const double> x = a.as_slice_unchecked();
    const double n = static_cast<double>(x.size());
    const double mean = sum_of(x) / n;
    double s = -0.0;
    for (double v : x) {
        const double d = v - mean;
        const double sq = d * d;
        s = s + sq;
    }
    return s / n;
}

double median(const NdArray<double>& a) {
    const std::size_t n = a.size();
    if (n == 0) return kNaN;
    ContiguousSlice<double> x = a.as_contiguous_slice();
    if (n == 1) return x[0];
    if (n % 2 == 1) {
        const std::size_t r[1] = {n / 2};
        return order_statistics(x.span(), r)[0];
    }
    const std::size_t r[2] = {n / 2 - 1, n / 2};
    std::vector<double> s = order_statistics(x.span(), r);
    return (s[0] + s[1]) * 0.5;
}

double quantile(const NdArray<double>& a, double q) {
    const double level[1] = {q};
    return quantiles(a, level).as_slice_unchecked()[0];
}

NdArray<double> quantiles(const NdArray<double>& a, std::span<const double> qs) {
    for (double q : qs) check_level(q);
    const std::size_t n = a.size();
    Vec<double> out(qs.size(), kNaN);
    if (n > 0 && !qs.empty()) {
        ContiguousSlice<double> x = a.as_contiguous_slice();
        std::vector<Level> levels;
        std::vector<std::size_t> ranks;
        for (double q : qs) {
            levels.push_back(level_of(q, n));
            ranks.push_back(levels.back().lo);
            ranks.push_back(levels.back().hi);
        }
        std::sort(ranks.begin(), ranks.end());
        ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
        std::vector<double> s;
        if (n == 1) s.assign(1, x[0]);
        else s = order_statistics(x.span(), ranks);
        auto value_at = [&](std::size_t r) {
            return s[std::size_t(std::lower_bound(ranks.begin(), ranks.end(), r) - ranks.begin())];
        };
        for (std::size_t k = 0; k < qs.size(); ++k)
            out[k] = interpolate(levels[k], value_at(levels[k].lo), value_at(levels[k].hi));
    }
    return NdArray<double>::from_vec(Shape::d1(qs.size()), std::move(out));
}

template <class T>
T mode(const NdArray<T>& a) {
    if (a.size() == 0) fault("mode() called on empty array");
    std::span<const T> x = a.as_slice_unchecked();
    // Each value's count and first position from one stable sort of the
    // (value, position) pairs; NaN counts nothing and is left out.
    struct Item {
        T v;
        std::size_t at;
    };
    Vec<Item> items;
    items.reserve(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(x[i])) continue;
        }
        items.push_back({x[i], i});
    }
    detail::stable_sort(std::span<Item>(items), [](const Item& p, const Item& q) { return p.v < q.v; });
    std::size_t best_count = 0, best_at = 0;
    for (std::size_t h = 0; h < items.size();) {
        std::size_t j = h + 1;
        while (j < items.size() && items[j].v == items[h].v) ++j;
        const std::size_t count = j - h, first = items[h].at;
        if (count > best_count || (count == best_count && first < best_at)) {
            best_count = count;
            best_at = first;
        }
        h = j;
    }
    return x[best_at];
}

template float max_of(std::span<const float>);
template double max_of(std::span<const double>);
template float min_of(std::span<const float>);
template double min_of(std::span<const double>);
template bool any_nonzero(std::span<const float>);
template bool any_nonzero(std::span<const double>);
template bool all_nonzero(std::span<const float>);
template bool all_nonzero(std::span<const double>);
template double mode(const NdArray<double>&);
template int64_t mode(const NdArray<int64_t>&);

}  // namespace qm
