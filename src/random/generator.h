// The random number generator: xoshiro256** seeded through SplitMix64, from a
// 64-bit seed or from the clock, with fills for the uniform, normal,
// log-normal, integer, gamma and beta distributions.
//
// Every result is reproducible from the seed: each operation draws its
// uniform numbers in a fixed order (documented per operation below), and its
// floating-point arithmetic is fixed (no fused multiply-add; sums and products
// in the stated order; the system math library's log, sin, cos, exp, pow).
//
// A Generator is a plain value: four state words, no lock, no allocation per
// draw. Whoever draws owns it; parallel work owns one generator per task.
// Parameter checks run before the first draw, so a refused call leaves the
// state unchanged; the refusals are faults.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "array/ndarray.h"

namespace qm {

class Generator {
public:
    // s0, s1, s2, s3: the whole state. A generator rebuilt from the same four
    // words continues the same sequence.
    std::array<uint64_t, 4> state{};

    Generator() = default;
    explicit Generator(std::array<uint64_t, 4> words) : state(words) {}

    // The state words are the first four SplitMix64 outputs of `seed`.
    static Generator from_seed(uint64_t seed) noexcept;
    // Seeded from the clock: the nanoseconds since the Unix epoch, truncated to
    // 64 bits. A clock before the epoch is the fault "Time went backwards: ...".
    static Generator from_clock();

    // One xoshiro256** step; the output comes from s1 as it was before the step.
    uint64_t next_u64() noexcept {
        uint64_t* s = state.data();
        const uint64_t result = rotl(s[1] * 5, 7) * 9;
        const uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return result;
    }

    // The top 53 bits of one step scaled into [0, 1): 0.0 is possible, 1.0 is not.
    double next_f64() noexcept { return static_cast<double>(next_u64() >> 11) * 0x1p-53; }

    // A u1 of the Box-Muller transform: next_f64(), drawn again while it is 0.0.
    double next_f64_nonzero() noexcept {
        double u = next_f64();
        while (u == 0.0) u = next_f64();
        return u;
    }

    // One standard normal value, drawn as the odd last element of
    // standard_normal: u1 = next_f64_nonzero(), u2 = next_f64() (even if 0.0),
    // sqrt(log(u1) * -2.0) * sin(u2 * 2pi).
    double single_normal();

    // ----------------------------------------------------- array results
    // Each returns a new Owned row-major array of exactly `shape`, elements
    // drawn in flat row-major order.

    // next_f64() * (high - low) + low, one step each. Fault unless low < high
    // ("low must be less than high"; equal and NaN bounds are refused).
    NdArray<double> uniform(Shape shape, double low, double high);

    // Box-Muller in pairs: u1 (redrawn while 0.0), u2 (redrawn while 0.0),
    // r = sqrt(log(u1) * -2.0), t = u2 * 2pi, then r * sin(t), r * cos(t). An
    // odd last element draws u1 (redrawn while 0.0) and u2 (once, even if 0.0)
    // and keeps only the sine value.
    NdArray<double> standard_normal(Shape shape);

    // standard_normal, then every element times sigma, then plus mu (each
    // rounded). Nothing is checked.
    NdArray<double> normal(Shape shape, double mu, double sigma);

    // exp of the elements of normal(shape, mu, sigma). Nothing is checked.
    NdArray<double> lognormal(Shape shape, double mu, double sigma);

    // low + (next_u64() mod (high - low)), in unsigned 64-bit arithmetic with
    // wrap-around, one step each (the plain remainder, with its bias). Fault
    // unless low < high. The full int64 span is accepted.
    NdArray<int64_t> randint(int64_t low, int64_t high, Shape shape);
    // The same draws, each value rounded to the nearest double.
    NdArray<double> randint_f64(int64_t low, int64_t high, Shape shape);

    // sample_gamma_single(shape_param) * scale per element. Fault unless
    // shape_param > 0 ("shape parameter must be positive"), then unless
    // scale > 0 ("scale must be positive").
    NdArray<double> gamma(Shape shape, double shape_param, double scale);

    // One Gamma(alpha, 1) draw by Marsaglia-Tsang. For alpha < 1 the whole
    // Gamma(alpha + 1) draw comes first, then one uniform u, and the result is
    // pow(u, 1 / alpha) * g. alpha must be positive (the fault of `gamma`):
    // other values never finish.
    double sample_gamma_single(double alpha);

    // x = sample_gamma_single(alpha), then y = sample_gamma_single(beta),
    // x / (x + y) per element. Fault unless alpha > 0 ("alpha must be
    // positive"), then unless beta > 0 ("beta must be positive").
    NdArray<double> beta(Shape shape, double alpha, double beta_param);

    // ------------------------------------------------------ span fills
    // The same draws written into caller-owned memory, element 0 first.

    void fill_uniform(std::span<double> out, double low, double high);
    void fill_standard_normal(std::span<double> out);
    template <class T>  // int64_t or double
    void fill_randint(std::span<T> out, int64_t low, int64_t high);

private:
    template <class T>
    NdArray<T> randint_array(int64_t low, int64_t high, Shape shape);

    static constexpr uint64_t rotl(uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }
};

}  // namespace qm
