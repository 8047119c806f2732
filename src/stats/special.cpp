#include "stats/special.h"

#include <cmath>
#include <limits>

#include "common/error.h"

namespace qm::special {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kSqrtTwoPi = 2.5066282746310002;

// The Lanczos coefficients c1 .. c8 for g = 7 (c0 = 0.9999999999998099).
constexpr double kC0 = 0.9999999999998099;
constexpr double kC[8] = {676.5203681218851,     -1259.1392167224028,  771.3234287776531,
                          -176.6150291621406,    12.507343278686905,   -0.13857109526572012,
                          9.984369578019572e-6, 1.5056327351493116e-7};

}  // namespace

double gamma(double x) {
    if (x <= 0.0 && x == std::floor(x)) fault("gamma undefined for non-positive integers");
    if (x < 0.5) {
        const double s = std::sin(x * kPi);
        const double g1 = gamma(1.0 - x);
        return kPi / (g1 * s);
    }
    const double y = x - 1.0;
    double a = kC0;
    // d1 = y + 1, then di = (y + (i - 1)) + 1: two roundings.
    a = a + kC[0] / (y + 1.0);
    for (int i = 2; i <= 8; ++i) {
        const double d = (y + double(i - 1)) + 1.0;
        a = a + kC[i - 1] / d;
    }
    const double t = (y + 7.0) + 0.5;
    const double e = std::exp(-t);
    const double p = std::pow(t, y + 0.5) * kSqrtTwoPi;
    // Far out exp(-t) underflows to 0 while the power overflows: the true value
    // is +inf, not the 0 * inf = NaN of the product.
    if (e == 0.0 && p == std::numeric_limits<double>::infinity()) return p;
    return (e * p) * a;
}

}  // namespace qm::special
