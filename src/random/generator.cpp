/*
 * Draws random arrays from a seeded generator: seeding from an integer or from the wall clock,
 * then uniform, normal, lognormal, integer, gamma and beta samples. Every value comes from the
 * member streams next_u64, next_f64 and next_f64_nonzero, consumed in a fixed order per element,
 * so one seed reproduces the same arrays. The fill functions write into spans the caller owns. The
 * array functions allocate an uninitialised buffer of shape.size() elements, fill it through those
 * fill functions or element loops, and wrap it with the shape.
 */
#include "random/generator.h"

#include <cmath>
#include <ctime>

#include "common/error.h"

namespace qm {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// The output mix of splitmix64, applied to each seeding input below.
uint64_t splitmix64_output(uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// x mod d for a divisor fixed over a loop, by multiplications instead of a
// division: with m = ceil(2^128 / d), x mod d = floor(((m * x) mod 2^128) * d
// / 2^128), exact for every 64-bit x and every d >= 1 (for d = 1, m wraps to 0
// and the result is the correct 0).
class InvariantRemainder {
public:
    // m = floor((2^128 - 1) / d) + 1 equals ceil(2^128 / d) for every d >= 2 without needing a
    // 129-bit numerator. For d = 3, m = (2^128 + 2) / 3.
    explicit InvariantRemainder(uint64_t d) noexcept : m_(~u128{0} / d + 1), d_(d) {}

    // low * d needs 192 bits, so low is split at bit 64. bottom keeps only the carry out of the
    // lower product and top is the upper half times d. Adding them before the last shift loses
    // nothing, because the bits dropped from the lower product are less than one unit of 2^64.
    // Example with d = 3 and x = 5: low = (2^129 + 10) / 3, low * 3 = 2^129 + 10, and shifting by
    // 128 gives 2, which is 5 mod 3.
    uint64_t operator()(uint64_t x) const noexcept {
        const u128 low = m_ * x;
        const u128 bottom = (u128{static_cast<uint64_t>(low)} * d_) >> 64;
        const u128 top = u128{static_cast<uint64_t>(low >> 64)} * d_;
        return static_cast<uint64_t>((bottom + top) >> 64);
    }

private:
    using u128 = unsigned __int128;
    u128 m_;
    uint64_t d_;
};

NdArray<double> array_of(Shape shape, Vec<double> values) {
    return NdArray<double>::from_vec(std::move(shape), std::move(values));
}

}  // namespace

Generator Generator::from_seed(uint64_t seed) noexcept {
    Generator g;
    // Each of the four state words mixes the seed plus k + 1 times a fixed increment, the sum
    // wrapping modulo 2^64. The four words therefore come from four different inputs for any seed.
    for (uint64_t k = 0; k < 4; ++k) g.state[k] = splitmix64_output(seed + (k + 1) * 0x9e3779b97f4a7c15ULL);
    return g;
}

Generator Generator::from_clock() {
    timespec ts{};
    // Faults when the clock cannot be read or reads before the epoch, so the nanosecond count
    // below is never built from a negative second count.
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) fault("Time went backwards: the system clock cannot be read");
    if (ts.tv_sec < 0)
        fault(format("Time went backwards: the system clock reads {} s before the Unix epoch", -int64_t(ts.tv_sec)));
    // Nanoseconds since the epoch, with tv_nsec below one second, used directly as the seed.
    const uint64_t nanos = static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
    return from_seed(nanos);
}

// ------------------------------------------------------------------ fills

void Generator::fill_uniform(std::span<double> out, double low, double high) {
    // Checked before the loop, so an empty span with low >= high still faults. NaN bounds fail the
    // test as well.
    if (!(low < high)) fault("low must be less than high");
    const double range = high - low;
    for (double& x : out) {
        const double scaled = next_f64() * range;
        x = scaled + low;
    }
}

void Generator::fill_standard_normal(std::span<double> out) {
    const std::size_t n = out.size();
    double* dst = out.data();
    std::size_t i = 0;
    // Box-Muller in pairs. Each pair draws u1 and then u2. u1 gives the radius sqrt(-2 ln u1),
    // which is finite because u1 is never zero, and u2 gives the angle. The sine fills the even
    // slot and the cosine the next one.
    for (; i + 1 < n; i += 2) {
        const double u1 = next_f64_nonzero();
        const double u2 = next_f64_nonzero();
        const double r = std::sqrt(std::log(u1) * -2.0);
        const double theta = u2 * kTwoPi;
        dst[i] = r * std::sin(theta);
        dst[i + 1] = r * std::cos(theta);
    }
    // An odd count leaves one slot, filled by single_normal with a fresh pair of draws of which
    // only the sine is used. For n = 5 that means two pairs and then this call.
    if (i < n) dst[i] = single_normal();
}

double Generator::single_normal() {
    const double u1 = next_f64_nonzero();
    const double u2 = next_f64();
    return std::sqrt(std::log(u1) * -2.0) * std::sin(u2 * kTwoPi);
}

template <class T>
void Generator::fill_randint(std::span<T> out, int64_t low, int64_t high) {
    if (low >= high) fault("low must be less than high");
    const uint64_t base = static_cast<uint64_t>(low);
    // The width high - low is taken in unsigned arithmetic, so it is exact even above INT64_MAX,
    // for example with low = -2^63 and high = 2^63 - 1. The offset is added to low modulo 2^64 and
    // read back as signed, which lands it in [low, high).
    const InvariantRemainder mod(static_cast<uint64_t>(high) - base);
    for (T& x : out) x = static_cast<T>(static_cast<int64_t>(base + mod(next_u64())));
}

// Only these two element types are instantiated, one for randint and one for randint_f64.
template void Generator::fill_randint<int64_t>(std::span<int64_t>, int64_t, int64_t);
template void Generator::fill_randint<double>(std::span<double>, int64_t, int64_t);

// ------------------------------------------------------- array results

NdArray<double> Generator::uniform(Shape shape, double low, double high) {
    if (!(low < high)) fault("low must be less than high");
    Vec<double> v = uninit_vec<double>(shape.size());
    fill_uniform(v, low, high);
    return array_of(std::move(shape), std::move(v));
}

NdArray<double> Generator::standard_normal(Shape shape) {
    Vec<double> v = uninit_vec<double>(shape.size());
    fill_standard_normal(v);
    return array_of(std::move(shape), std::move(v));
}

NdArray<double> Generator::normal(Shape shape, double mu, double sigma) {
    Vec<double> v = uninit_vec<double>(shape.size());
    fill_standard_normal(v);
    // The two in-place passes (times sigma, then plus mu) in one walk; each
    // operation is rounded on its own, so the values are the same.
    for (double& x : v) {
        const double scaled = x * sigma;
        x = scaled + mu;
    }
    return array_of(std::move(shape), std::move(v));
}

NdArray<double> Generator::lognormal(Shape shape, double mu, double sigma) {
    NdArray<double> a = normal(std::move(shape), mu, sigma);
    // exp of each normal value, taken in place in the array that normal returned.
    for (double& x : a.as_mut_slice()) x = std::exp(x);
    return a;
}

template <class T>
NdArray<T> Generator::randint_array(int64_t low, int64_t high, Shape shape) {
    if (low >= high) fault("low must be less than high");
    Vec<T> v = uninit_vec<T>(shape.size());
    fill_randint<T>(v, low, high);
    return NdArray<T>::from_vec(std::move(shape), std::move(v));
}

NdArray<int64_t> Generator::randint(int64_t low, int64_t high, Shape shape) {
    return randint_array<int64_t>(low, high, std::move(shape));
}

NdArray<double> Generator::randint_f64(int64_t low, int64_t high, Shape shape) {
    return randint_array<double>(low, high, std::move(shape));
}

double Generator::sample_gamma_single(double alpha) {
    if (!(alpha > 0)) fault("shape parameter must be positive");
    if (alpha < 1) {
        // For alpha < 1, a draw for alpha + 1 is scaled by u^(1 / alpha). With alpha = 0.5, a
        // Gamma(1.5) value g is drawn first, then u, and u^2 * g is returned.
        const double g = sample_gamma_single(alpha + 1);
        const double u = next_f64();
        return std::pow(u, 1 / alpha) * g;
    }
    // d = alpha - 1/3 and c = 1 / sqrt(9d). For alpha = 1 that gives d = 2/3 and c = 1/sqrt(6).
    // Each try proposes d * (1 + c z)^3 from one normal z built from u1 and u2.
    const double d = alpha + -0.3333333333333333;
    const double c = 1 / std::sqrt(9.0 * d);
    for (;;) {
        const double u1 = next_f64();
        const double u2 = next_f64();
        const double z = std::cos(u2 * kTwoPi) * std::sqrt(std::log(u1) * -2.0);
        const double cz = c * z;
        double v = cz + 1.0;
        // A try with 1 + c z not positive is rejected before u is drawn, so it uses two draws
        // instead of three.
        if (!(v > 0)) continue;
        v = v * v * v;
        const double u = next_f64();
        const double quartic = z * -0.0331 * z * z * z;
        // A polynomial test comes first. The logarithms of the second test are computed only when
        // it fails.
        if (1.0 + quartic > u) return d * v;
        const double lhs = (std::log(v) + (1.0 - v)) * d;
        const double half_sq = z * 0.5 * z;
        if (lhs + half_sq > std::log(u)) return d * v;
    }
}

NdArray<double> Generator::gamma(Shape shape, double shape_param, double scale) {
    if (!(shape_param > 0)) fault("shape parameter must be positive");
    if (!(scale > 0)) fault("scale must be positive");
    Vec<double> v = uninit_vec<double>(shape.size());
    // Each element runs its own rejection loop, so the number of draws per element varies. scale
    // multiplies the unit-scale result.
    for (double& x : v) x = sample_gamma_single(shape_param) * scale;
    return array_of(std::move(shape), std::move(v));
}

NdArray<double> Generator::beta(Shape shape, double alpha, double beta_param) {
    if (!(alpha > 0)) fault("alpha must be positive");
    if (!(beta_param > 0)) fault("beta must be positive");
    Vec<double> v = uninit_vec<double>(shape.size());
    for (double& out : v) {
        // The alpha draw is taken before the beta draw, which fixes which stream values each one
        // gets.
        const double x = sample_gamma_single(alpha);
        const double y = sample_gamma_single(beta_param);
        out = x / (x + y);
    }
    return array_of(std::move(shape), std::move(v));
}

}  // namespace qm
