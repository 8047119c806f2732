// Statistics, correlation and the Gamma function.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "array_helpers.h"
#include "check.h"
#include "stats/correlation.h"
#include "stats/special.h"
#include "stats/stats.h"

using namespace qm;
using namespace qm_test;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double qnan = std::numeric_limits<double>::quiet_NaN();
constexpr double pi = 3.141592653589793;

// The bound scales with want, so a want of 0 passes only an exact zero, and a NaN got always fails
// because the comparison is false.
bool close(double got, double want, double rel = 1e-13) { return std::fabs(got - want) <= rel * std::fabs(want); }

TEST_CASE(check_gamma) {
    using special::gamma;
    CHECK(close(gamma(1.0), 1.0) && close(gamma(2.0), 1.0) && close(gamma(5.0), 24.0));
    CHECK(close(gamma(0.5), std::sqrt(pi)));
    CHECK(close(gamma(-0.5), -2.0 * std::sqrt(pi)));  // through the reflection
    // The approximation holds up to where its power overflows (near 141).
    bool near_tgamma = true;
    // Stepping from -9.73 by 0.41 covers negative arguments, which go through the reflection, and
    // positive ones up to just below 140. The && stops calling gamma after the first miss.
    for (double x = -9.73; x < 140.0; x += 0.41) near_tgamma = near_tgamma && close(gamma(x), std::tgamma(x), 1e-11);
    CHECK(near_tgamma);
    CHECK(std::isnan(gamma(qnan)));
    // Every double as large as -1e300 is a whole number, so it faults like -1.0. The test expects
    // -inf to fault the same way.
    for (double x : {0.0, -0.0, -1.0, -3.0, -1e300, -inf})
        CHECK_FAULT(gamma(x), "gamma undefined for non-positive integers");
    // Overflow: the power overflows first (172), then exp(-t) underflows too
    // (1000, +inf), which must still give +inf, not 0 * inf.
    CHECK(gamma(172.0) == inf && gamma(1000.0) == inf && gamma(inf) == inf);
    // The reflection of an infinite value is a zero with the sign of Gamma.
    CHECK(gamma(-1000.5) == 0.0 && std::signbit(gamma(-1000.5)));
    // One unit further down, the sign of Gamma flips, so this zero is positive.
    CHECK(gamma(-1001.5) == 0.0 && !std::signbit(gamma(-1001.5)));
}

// This is the message the tests expect when a function is given the strided column_view instead of
// contiguous storage.
const char* const kStridedFault = "as_slice_unchecked() called on Strided storage; call to_contiguous() first";

NdArray<double> vec(std::vector<double> v) {
    const std::size_t n = v.size();
    return arr<double>({n}, std::move(v));
}

// Each value is wrapped in a one-element vector and compared through same. The tests use this
// wherever the sign of a zero is part of what is expected.
bool bits(double x, double y) { return same(std::vector<double>{x}, std::vector<double>{y}); }

TEST_CASE(check_reductions) {
    // An empty sum is expected to be -0.0, and the next check shows why: a sum that started from
    // +0.0 would turn {-0.0} into +0.0.
    CHECK(bits(sum_of(std::span<const double>()), -0.0));
    CHECK(bits(sum_of(std::span<const double>(std::vector<double>{-0.0})), -0.0));
    const std::vector<float> f = {0.1f, 0.2f};
    // Float inputs are expected to be added in double, so the float sum 0.1f + 0.2f would not
    // match.
    CHECK(sum_of(std::span<const float>(f)) == double(0.1f) + double(0.2f));

    // max/min against a scalar fold, NaN placed in every lane and in the tail.
    std::mt19937 g(7);
    std::uniform_real_distribution<double> u(-100, 100);
    const std::size_t sizes[] = {0, 1, 5, 15, 16, 17, 33, 64, 100};
    for (std::size_t n : sizes) {
        for (int trial = 0; trial < 4; ++trial) {
            std::vector<double> v(n);
            // About a third of the entries are NaN, so NaN lands in varied positions of each
            // vector.
            for (auto& x : v) x = (g() % 3 == 0) ? qnan : u(g);
            // Comparisons with NaN are false, so this reference fold skips NaN. An empty or
            // all-NaN vector leaves -inf and inf.
            double hi = -inf, lo = inf;
            for (double x : v) {
                if (x > hi) hi = x;
                if (x < lo) lo = x;
            }
            CHECK(max_of(std::span<const double>(v)) == hi && min_of(std::span<const double>(v)) == lo);
            std::vector<float> vf(v.begin(), v.end());
            // Converting to float never reverses order, so the float maximum and minimum equal the
            // converted double ones.
            CHECK(max_of(std::span<const float>(vf)) == float(hi) && min_of(std::span<const float>(vf)) == float(lo));
        }
    }
    const std::vector<double> nans(40, qnan);
    CHECK(max_of(std::span<const double>(nans)) == -inf && min_of(std::span<const double>(nans)) == inf);

    // any/all across the vector blocks: the deciding element at every kind of place.
    const std::size_t places[] = {0, 63, 64, 150, 199};
    for (std::size_t at : places) {
        std::vector<double> zeros(200, 0.0), ones(200, 1.0);
        // NaN must count as nonzero and -0.0 as zero; each vector has one such deciding element at
        // the place being tested.
        zeros[at] = qnan;
        ones[at] = -0.0;
        CHECK(any_nonzero(std::span<const double>(zeros)) && !all_nonzero(std::span<const double>(ones)));
    }
    const std::vector<double> z = {0.0, -0.0};
    CHECK(!any_nonzero(std::span<const double>(z)) && !all_nonzero(std::span<const double>(z)));
    // On an empty span, any is false and all is vacuously true.
    CHECK(!any_nonzero(std::span<const double>()) && all_nonzero(std::span<const double>()));
}

// The reference order statistics: a stable sort of a NaN-free copy.
double sorted_at(std::vector<double> v, std::size_t r) {
    // 0.0 and -0.0 compare equal, so the stable sort keeps them in input order, which is the order
    // selection must match.
    std::stable_sort(v.begin(), v.end());
    return v[r];
}

TEST_CASE(check_order_statistics) {
    // This is the population variance: mean 2.5, squared deviations 2.25 + 0.25 + 0.25 + 2.25 = 5,
    // and 5 / 4 = 1.25.
    CHECK(var(vec({1, 2, 3, 4})) == 1.25 && var(vec({7})) == 0.0);
    // For {inf}, inf minus the mean inf is NaN.
    CHECK(std::isnan(var(vec({}))) && std::isnan(var(vec({inf}))));
    CHECK_FAULT(var(column_view()), kStridedFault);
    CHECK(median(vec({5, 1, 3, 2})) == 2.5 && median(vec({7})) == 7.0 && std::isnan(median(vec({}))));
    CHECK(median(column_view()) == 5.0);  // 0 1 3 4 | 6 7 9 10

    // Selection picks exactly the stable sort's elements: duplicates, signed
    // zeros, every level, sizes on both sides of the insertion runs.
    std::mt19937 g(11);
    const std::size_t sizes[] = {2, 3, 19, 20, 21, 64, 1001};
    for (std::size_t n : sizes) {
        std::vector<double> v(n);
        for (auto& x : v) {
            const auto k = g() % 6;
            // The values are zeros of both signs or integers -3..3, so the vectors are dense with
            // duplicates.
            x = k == 0 ? 0.0 : k == 1 ? -0.0 : double(int(g() % 7) - 3);
        }
        auto a = vec(v);
        bool ok = true;
        const double want_median = n % 2 ? sorted_at(v, n / 2) : (sorted_at(v, n / 2 - 1) + sorted_at(v, n / 2)) * 0.5;
        ok = ok && bits(median(a), want_median);
        std::vector<double> levels;
        for (int t = 0; t <= 20; ++t) levels.push_back(t / 20.0);
        auto qs = quantiles(a, levels);
        for (std::size_t t = 0; t < levels.size(); ++t) {
            // For example, with n = 3 and level 0.25, h = 0.5, so lo = 0, hi = 1 and f = 0.5, and
            // the result is the midpoint of the two smallest values.
            const double h = levels[t] * double(n - 1);
            const auto lo = std::size_t(std::floor(h)), hi = std::size_t(std::ceil(h));
            const double f = h - double(lo);
            const double want = lo == hi ? sorted_at(v, lo) : f * sorted_at(v, hi) + (1 - f) * sorted_at(v, lo);
            ok = ok && bits(qs.as_slice_unchecked()[t], want) && bits(quantile(a, levels[t]), want);
        }
        CHECK(ok);
    }
    // Equal zeros keep storage order.
    CHECK(bits(median(vec({0.0, -0.0, 1.0})), -0.0) && bits(median(vec({-0.0, 0.0, 0.0})), 0.0));
    // For {0.0, -0.0}, level 0 takes the first zero in storage and level 1 the last.
    CHECK(bits(quantile(vec({0.0, -0.0}), 0.0), 0.0) && bits(quantile(vec({0.0, -0.0}), 1.0), -0.0));
    // A stable sort gives -1, 0.0, -0.0, so the maximum is the -0.0 stored last.
    CHECK(bits(quantile(vec({0.0, -0.0, -1.0}), 1.0), -0.0));
    // f * s[hi] + (1 - f) * s[lo], not s[lo] + f * (s[hi] - s[lo]) (which gives 0.16).
    CHECK(quantile(vec({0.3, 0.1}), 0.3) == 0.15999999999999998);
    CHECK(quantile(vec({1, 2, 3, 4, 5}), 0.0) == 1 && quantile(vec({1, 2, 3, 4, 5}), 1.0) == 5);
    CHECK(quantile(vec({9, 1, 5}), 0.5) == median(vec({9, 1, 5})));
    CHECK(std::isnan(quantile(vec({}), 0.5)));
    // The level is checked before emptiness: an out-of-range or NaN level faults even on an empty
    // array.
    for (double q : {1.5, -0.1, qnan}) CHECK_FAULT(quantile(vec({}), q), "Quantile must be between 0 and 1");
    const double bad[] = {0.25, 2.0};
    CHECK_FAULT(quantiles(vec({1, 2}), bad), "Quantile must be between 0 and 1");
    const double two[] = {0.5, 0.5};
    // An empty array gives one NaN per requested level.
    CHECK(is(quantiles(vec({}), two), {2}, {qnan, qnan}));

    // NaN beyond the insertion runs: any order, no crash.
    std::vector<double> with_nan(50);
    // Since 37 and 50 share no factor, the non-NaN values are distinct, and NaN sits at every i
    // with i % 7 == 3.
    for (std::size_t i = 0; i < 50; ++i) with_nan[i] = i % 7 == 3 ? qnan : double((i * 37) % 50);
    (void)median(vec(with_nan));
    (void)quantile(vec(with_nan), 0.3);
    CHECK(ranks(vec(with_nan)).size() == 50);
}

// The quadratic definition of the mode.
template <class T>
T mode_model(const std::vector<T>& x) {
    // Ties go to the first value in storage order that reaches the top count, because of the
    // strict >. NaN never equals itself, so it counts 0, and an all-NaN vector keeps x[0]. Also,
    // 0.0 and -0.0 pool together, with the first one seen deciding the sign.
    T best = x[0];
    std::size_t best_count = 0;
    for (T e : x) {
        std::size_t c = 0;
        for (T y : x) c += (y == e);
        if (c > best_count) {
            best = e;
            best_count = c;
        }
    }
    return best;
}

TEST_CASE(check_mode) {
    // 2 and 1 tie at two each, and 2 comes first.
    CHECK(mode(vec({2, 1, 1, 2})) == 2.0);
    CHECK(bits(mode(vec({-0.0, 0.0, 1})), -0.0) && bits(mode(vec({0.0, -0.0})), 0.0));
    CHECK(std::isnan(mode(vec({qnan, qnan}))) && mode(vec({qnan, 1, 1})) == 1.0);
    // A zero-dimensional array holding one value is expected to return that value.
    CHECK(mode(arr<int64_t>({4}, {5, 7, 7, 5})) == 5 && mode(arr<double>({}, {4})) == 4.0);
    CHECK_FAULT(mode(vec({})), "mode() called on empty array");
    CHECK_FAULT(mode(arr<int64_t>({2, 0}, {})), "mode() called on empty array");
    CHECK_FAULT(mode(column_view()), kStridedFault);
    std::mt19937 g(3);
    bool ok = true;
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<double> v(std::size_t(1 + g() % 60));
        for (auto& x : v) {
            const auto k = g() % 8;
            x = k == 0 ? qnan : k == 1 ? -0.0 : double(g() % 5);
        }
        std::vector<int64_t> w(v.size());
        for (auto& x : w) x = int64_t(g() % 6) - 3;
        const double got = mode(vec(v)), want = mode_model(v);
        ok = ok && bits(got, want) && mode(arr<int64_t>({w.size()}, w)) == mode_model(w);
    }
    CHECK(ok);
}

TEST_CASE(check_correlation) {
    // The two 3s share ranks 3 and 4, so each gets 3.5.
    CHECK(is(ranks(vec({3, 1, 3, 2})), {4}, {3.5, 1.0, 3.5, 2.0}));
    CHECK(is(ranks(vec({})), {0}, {}) && is(ranks(vec({7})), {1}, {1.0}));
    // Twenty-five ties share ranks 1..25, so each gets (1 + 25) / 2 = 13.
    CHECK(is(ranks(vec(std::vector<double>(25, 2.0))), {25}, std::vector<double>(25, 13.0)));
    CHECK_FAULT(ranks(arr<double>({1, 1}, {1})), "Array must be 1d");

    auto a = vec({1, 2, 3}), b = vec({2, 4, 6});
    CHECK(close(pearson(a, b), 1.0) && close(pearson(a, a), 1.0) && close(pearson(a, vec({3, 2, 1})), -1.0));
    // A constant input or empty inputs give 0.0 instead of a NaN from dividing by zero.
    CHECK(bits(pearson(vec({5, 5, 5}), a), 0.0) && bits(pearson(vec({}), vec({})), 0.0));
    CHECK(std::isnan(pearson(vec({1, qnan, 3}), a)));
    CHECK_FAULT(pearson(a, vec({1, 2, 3, 4})), "Arrays must have same length");
    CHECK_FAULT(pearson(arr<double>({3, 1}, {1, 2, 3}), a), "Array must be 1d");
    CHECK_FAULT(pearson(a, arr<double>({1, 3}, {1, 2, 3})), "Array must be 1d");
    CHECK(close(spearman(a, vec({1, 4, 9})), 1.0));
    // ranks come first: a 2-D b faults in ranks even with another length.
    CHECK_FAULT(spearman(a, arr<double>({2, 2}, {1, 2, 3, 4})), "Array must be 1d");
    CHECK_FAULT(spearman(a, vec({1, 2})), "Arrays must have same length");
}

}  // namespace

TEST_MAIN()
