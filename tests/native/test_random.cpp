// The random generator: seeding, the step, draw counts and orders of every
// fill, refusals before any draw.
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>

#include "check.h"
#include "random/generator.h"

using namespace qm;

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr int64_t i64_max = std::numeric_limits<int64_t>::max();
constexpr int64_t i64_min = std::numeric_limits<int64_t>::min();

// A copy of `g` advanced by `steps` steps.
Generator stepped(Generator g, int steps) {
    for (int i = 0; i < steps; ++i) g.next_u64();
    return g;
}

// A generator whose next output is x: the step inverted
// (s1 = rotr(x * 9^-1, 7) * 5^-1 modulo 2^64).
Generator emitting(uint64_t x) {
    const uint64_t y = x * 0x8e38e38e38e38e39ULL;
    Generator g({1, ((y >> 7) | (y << 57)) * 0xcccccccccccccccdULL, 2, 3});
    return g;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

template <class T>
std::span<const T> elems(const NdArray<T>& a) {
    return a.as_slice_unchecked();
}

TEST_CASE(seeding_and_step) {
    Generator g = Generator::from_seed(0);
    CHECK(g.state[0] == 0xe220a8397b1dcdafULL);
    CHECK(g.state[1] == 0x6e789e6aa1b965f4ULL);
    CHECK(g.state[2] == 0x06c45d188009454fULL);
    CHECK(g.state[3] == 0xf88bb8a8724c81ecULL);

    // The output is rotl(s1 * 5, 7) * 9 from s1 before the step.
    uint64_t s1 = g.state[1] * 5;
    uint64_t want = ((s1 << 7) | (s1 >> 57)) * 9;
    CHECK(g.next_u64() == want);

    // Seeds s and s + 1 differ in every word; the full seed range works.
    for (uint64_t seed : {uint64_t{0}, uint64_t{41}, ~uint64_t{0} - 1}) {
        Generator a = Generator::from_seed(seed), b = Generator::from_seed(seed + 1);
        for (std::size_t k = 0; k < 4; ++k) CHECK(a.state[k] != b.state[k]);
    }

    // next_f64 is the top 53 bits times 2^-53.
    Generator c = Generator::from_seed(5), d = c;
    CHECK(c.next_f64() == double(d.next_u64() >> 11) / 9007199254740992.0);

    CHECK(emitting(42).next_u64() == 42 && emitting(~uint64_t{0}).next_u64() == ~uint64_t{0});

    // A generator rebuilt from the words continues the same sequence.
    Generator e(stepped(Generator::from_seed(9), 3).state);
    Generator f = stepped(Generator::from_seed(9), 3);
    CHECK(e.next_u64() == f.next_u64());

    Generator clock = Generator::from_clock();
    CHECK(clock.state != Generator::from_seed(0).state);
}

TEST_CASE(uniform_draws) {
    Generator g = Generator::from_seed(7), ref = g;
    auto a = g.uniform(Shape::d1(3), 0.0, 1.0);
    CHECK(a.dims() == Dims{3});
    CHECK(elems(a)[0] == 0.7005764821796896 && elems(a)[1] == 0.2787512294737843 &&
          elems(a)[2] == 0.8396274618764198);
    CHECK(g.state == stepped(ref, 3).state);

    // u * range + low, unfused; values lie in [low, high).
    Generator h = Generator::from_seed(3), href = h;
    auto b = h.uniform(Shape::d2(50, 2), -2.5, 4.0);
    for (double x : elems(b)) {
        double want = href.next_f64() * 6.5;
        want = want + -2.5;
        CHECK(same_bits(x, want) && x >= -2.5 && x < 4.0);
    }

    // Empty shapes draw nothing; no dims is one element.
    Generator z = Generator::from_seed(1), zref = z;
    CHECK(z.uniform(Shape(Dims{0, 3}), 0.0, 1.0).dims() == (Dims{0, 3}));
    CHECK(z.state == zref.state);
    CHECK(z.uniform(Shape(), 0.0, 1.0).size() == 1 && z.state == stepped(zref, 1).state);
}

// Refusals leave the state unchanged.
TEST_CASE(refusals_keep_state) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Generator g = Generator::from_seed(11);
    const auto before = g.state;
    CHECK_FAULT(g.uniform(Shape::d1(4), 1.0, 1.0), "low must be less than high");
    CHECK_FAULT(g.uniform(Shape::d1(4), 2.0, 1.0), "low must be less than high");
    CHECK_FAULT(g.uniform(Shape::d1(4), nan, 1.0), "low must be less than high");
    CHECK_FAULT(g.uniform(Shape::d1(4), 0.0, nan), "low must be less than high");
    CHECK_FAULT(g.randint(3, 3, Shape::d1(4)), "low must be less than high");
    CHECK_FAULT(g.randint_f64(4, 3, Shape::d1(4)), "low must be less than high");
    CHECK_FAULT(g.gamma(Shape::d1(4), 0.0, 1.0), "shape parameter must be positive");
    CHECK_FAULT(g.gamma(Shape::d1(4), nan, nan), "shape parameter must be positive");
    CHECK_FAULT(g.gamma(Shape::d1(4), 1.0, 0.0), "scale must be positive");
    CHECK_FAULT(g.gamma(Shape::d1(4), 1.0, -1.0), "scale must be positive");
    CHECK_FAULT(g.beta(Shape::d1(4), -1.0, 0.0), "alpha must be positive");
    CHECK_FAULT(g.beta(Shape::d1(4), 1.0, nan), "beta must be positive");
    CHECK_FAULT(g.sample_gamma_single(nan), "shape parameter must be positive");
    CHECK(g.state == before);
}

TEST_CASE(normal_draws) {
    // Three values take four steps (no zero redraws from this seed): sin,
    // cos, then a tail that keeps only the sine.
    Generator g = Generator::from_seed(2), ref = g;
    auto a = g.standard_normal(Shape::d1(3));
    CHECK(g.state == stepped(ref, 4).state);
    Generator r = ref;
    double u1 = r.next_f64(), u2 = r.next_f64();
    double rad = std::sqrt(std::log(u1) * -2.0);
    CHECK(same_bits(elems(a)[0], rad * std::sin(u2 * kTwoPi)));
    CHECK(same_bits(elems(a)[1], rad * std::cos(u2 * kTwoPi)));
    u1 = r.next_f64();
    u2 = r.next_f64();
    CHECK(same_bits(elems(a)[2], std::sqrt(std::log(u1) * -2.0) * std::sin(u2 * kTwoPi)));

    // The first two values equal a 2-element call from the same state.
    Generator two = ref;
    auto b = two.standard_normal(Shape::d1(2));
    CHECK(same_bits(elems(b)[0], elems(a)[0]) && same_bits(elems(b)[1], elems(a)[1]));

    // One element (no dims) costs two steps; zero elements none.
    Generator one = ref;
    CHECK(one.standard_normal(Shape()).size() == 1 && one.state == stepped(ref, 2).state);
    Generator none = ref;
    CHECK(none.standard_normal(Shape::d1(0)).size() == 0 && none.state == ref.state);

    // sigma = 0 gives mu everywhere and still draws.
    Generator n = ref;
    auto c = n.normal(Shape::d1(3), 1.5, 0.0);
    for (double x : elems(c)) CHECK(x == 1.5);
    CHECK(n.state == g.state);

    // z * sigma, then + mu; lognormal is exp of that.
    Generator m = ref, l = ref;
    auto d = m.normal(Shape::d1(3), -0.25, 3.0);
    auto e = l.lognormal(Shape::d1(3), -0.25, 3.0);
    for (std::size_t i = 0; i < 3; ++i) {
        double want = elems(a)[i] * 3.0;
        want = want + -0.25;
        CHECK(same_bits(elems(d)[i], want) && same_bits(elems(e)[i], std::exp(want)));
    }
}

TEST_CASE(randint_draws) {
    // low + (next_u64() mod range) in wrapping unsigned arithmetic, for ranges
    // from 1 to the full int64 span; one step each.
    struct Range {
        int64_t low, high;
    };
    const Range ranges[] = {{0, 1},          {0, 10},          {-5, 5},         {0, 3},
                            {0, 1LL << 32},  {7, (1LL << 62) + 7}, {i64_min, 0}, {-1, i64_max},
                            {i64_min, i64_max}, {i64_max - 1, i64_max}, {0, 1000000007}};
    for (const Range& rg : ranges) {
        Generator g = Generator::from_seed(uint64_t(rg.high)), ref = g, gd = g;
        auto a = g.randint(rg.low, rg.high, Shape::d1(200));
        auto f = gd.randint_f64(rg.low, rg.high, Shape::d1(200));
        const uint64_t range = uint64_t(rg.high) - uint64_t(rg.low);
        for (std::size_t i = 0; i < 200; ++i) {
            int64_t want = int64_t(uint64_t(rg.low) + ref.next_u64() % range);
            CHECK(elems(a)[i] == want && elems(a)[i] >= rg.low && elems(a)[i] < rg.high);
            CHECK(same_bits(elems(f)[i], double(want)));
        }
        CHECK(g.state == ref.state && gd.state == ref.state);
    }
    // The remainder is exact for outputs at the edges, for divisors of every size.
    for (uint64_t d : {uint64_t{1}, uint64_t{3}, uint64_t{10}, uint64_t{1} << 32, (uint64_t{1} << 32) + 1,
                       uint64_t{1} << 63, (uint64_t{1} << 63) + 1, ~uint64_t{0} - 1, ~uint64_t{0}}) {
        const int64_t high = int64_t(uint64_t(i64_min) + d);  // range d from the smallest int64
        for (uint64_t x : {uint64_t{0}, d - 1, d, d + 1, 2 * d - 1, ~uint64_t{0}, ~uint64_t{0} - 1,
                           uint64_t{1} << 63, uint64_t{0x123456789abcdef0}}) {
            Generator g = emitting(x);
            auto a = g.randint(i64_min, high, Shape::d1(1));
            CHECK(uint64_t(elems(a)[0]) == uint64_t(i64_min) + x % d);
        }
    }
    Generator z = Generator::from_seed(4);
    auto zeros = z.randint(0, 1, Shape::d2(2, 2));
    for (int64_t x : elems(zeros)) CHECK(x == 0);
    CHECK(z.state == stepped(Generator::from_seed(4), 4).state);
}

TEST_CASE(gamma_and_beta_draws) {
    // alpha < 1: the whole Gamma(alpha + 1) draw, then one more uniform.
    Generator g = Generator::from_seed(13), ref = g;
    auto a = g.gamma(Shape::d1(5), 0.5, 2.0);
    for (std::size_t i = 0; i < 5; ++i) {
        double inner = ref.sample_gamma_single(1.5);
        double u = ref.next_f64();
        CHECK(same_bits(elems(a)[i], std::pow(u, 2.0) * inner * 2.0));
    }
    CHECK(g.state == ref.state);

    // Marsaglia-Tsang by hand for alpha = 2 (one attempt, accepted by the squeeze
    // or the log test).
    Generator s = Generator::from_seed(21), sr = s;
    double got = s.sample_gamma_single(2.0);
    const double d = 2.0 + -0.3333333333333333, c = 1 / std::sqrt(9.0 * d);
    double want = std::nan("");
    for (int attempt = 0; attempt < 100 && std::isnan(want); ++attempt) {
        double u1 = sr.next_f64(), u2 = sr.next_f64();
        double z = std::cos(u2 * kTwoPi) * std::sqrt(std::log(u1) * -2.0);
        double v = c * z + 1.0;
        if (!(v > 0)) continue;
        v = v * v * v;
        double u = sr.next_f64();
        if (1.0 + z * -0.0331 * z * z * z > u || (std::log(v) + (1.0 - v)) * d + z * 0.5 * z > std::log(u))
            want = d * v;
    }
    CHECK(same_bits(got, want) && s.state == sr.state);

    // Gamma draws are positive with the right mean; beta(1, 1) lies in [0, 1].
    Generator m = Generator::from_seed(8);
    auto big = m.gamma(Shape::d1(20000), 3.0, 2.0);
    double sum = 0;
    for (double x : elems(big)) {
        CHECK(x > 0);
        sum += x;
    }
    CHECK(std::fabs(sum / 20000 - 6.0) < 0.1);
    auto b = m.beta(Shape::d1(2000), 1.0, 1.0);
    for (double x : elems(b)) CHECK(x >= 0.0 && x <= 1.0);

    // beta draws x then y per element.
    Generator bt = Generator::from_seed(17), btr = bt;
    auto c2 = bt.beta(Shape::d1(3), 0.7, 2.5);
    for (std::size_t i = 0; i < 3; ++i) {
        double x = btr.sample_gamma_single(0.7);
        double y = btr.sample_gamma_single(2.5);
        CHECK(same_bits(elems(c2)[i], x / (x + y)));
    }
    CHECK(bt.state == btr.state);
}

}  // namespace

TEST_MAIN()
