// Statistics, correlation and the Gamma function.
#include <cmath>
#include <limits>

#include "array_helpers.h"
#include "check.h"
#include "stats/special.h"

using namespace qm;
using namespace qm_test;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double qnan = std::numeric_limits<double>::quiet_NaN();
constexpr double pi = 3.141592653589793;

bool close(double got, double want, double rel = 1e-13) { return std::fabs(got - want) <= rel * std::fabs(want); }

void check_gamma() {
    using special::gamma;
    CHECK(close(gamma(1.0), 1.0) && close(gamma(2.0), 1.0) && close(gamma(5.0), 24.0));
    CHECK(close(gamma(0.5), std::sqrt(pi)));
    CHECK(close(gamma(-0.5), -2.0 * std::sqrt(pi)));  // through the reflection
    // The approximation holds up to where its power overflows (near 141).
    bool near_tgamma = true;
    for (double x = -9.73; x < 140.0; x += 0.41) near_tgamma = near_tgamma && close(gamma(x), std::tgamma(x), 1e-11);
    CHECK(near_tgamma);
    CHECK(std::isnan(gamma(qnan)));
    for (double x : {0.0, -0.0, -1.0, -3.0, -1e300, -inf})
        CHECK_FAULT(gamma(x), "gamma undefined for non-positive integers");
    // Overflow: the power overflows first (172), then exp(-t) underflows too
    // (1000, +inf), which must still give +inf, not 0 * inf.
    CHECK(gamma(172.0) == inf && gamma(1000.0) == inf && gamma(inf) == inf);
    // The reflection of an infinite value is a zero with the sign of Gamma.
    CHECK(gamma(-1000.5) == 0.0 && std::signbit(gamma(-1000.5)));
    CHECK(gamma(-1001.5) == 0.0 && !std::signbit(gamma(-1001.5)));
}

}  // namespace

int main() {
    check_gamma();
    TEST_MAIN_END();
}
