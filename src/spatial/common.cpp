#include "spatial/common.h"

#include "stats/special.h"

namespace qm::spatial {

double kernel_evaluate(KernelType kernel, double t) noexcept {
    switch (kernel) {
        case KernelType::Gaussian: return Kernel<KernelType::Gaussian>::evaluate(t);
        case KernelType::Epanechnikov: return Kernel<KernelType::Epanechnikov>::evaluate(t);
        case KernelType::Uniform: return Kernel<KernelType::Uniform>::evaluate(t);
        case KernelType::Triangular: return Kernel<KernelType::Triangular>::evaluate(t);
    }
    return 0.0;
}

namespace {

// x^n by repeated squaring, n a signed 32-bit exponent (a negative one gives
// the reciprocal).
double powi(double x, int32_t n) noexcept {
    const bool reciprocal = n < 0;
    double r = 1.0;
    for (;;) {
        if (n & 1) r *= x;
        n /= 2;
        if (n == 0) break;
        x *= x;
    }
    return reciprocal ? 1.0 / r : r;
}

}  // namespace

double kernel_normalization(KernelType kernel, uint64_t dim, double bandwidth) {
    constexpr double pi = 3.141592653589793;
    constexpr double two_pi = 6.283185307179586;
    const double d = double(dim);
    // The volume of the unit ball in d dimensions; Γ's argument is at least 1.
    const double volume = std::pow(pi, d / 2.0) / special::gamma(d / 2.0 + 1.0);
    double c = volume;
    switch (kernel) {
        case KernelType::Gaussian: c = std::pow(two_pi, d / 2.0); break;
        case KernelType::Epanechnikov: c = 2.0 * volume / (d + 2.0); break;
        case KernelType::Uniform: c = volume; break;
        case KernelType::Triangular: c = volume / (d + 1.0); break;
    }
    // The exponent is the dimension taken as a 32-bit signed integer, wrapping.
    return powi(bandwidth, static_cast<int32_t>(static_cast<uint32_t>(dim))) * c;
}

}  // namespace qm::spatial
