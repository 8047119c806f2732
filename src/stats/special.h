// Special functions.
#pragma once

namespace qm::special {

// The Gamma function by the Lanczos approximation (g = 7, nine coefficients),
// with the reflection formula below 0.5. Zero, the negative integers and -inf
// are the fault "gamma undefined for non-positive integers"; NaN gives NaN;
// +inf and arguments large enough to overflow give +inf (so the reflection
// gives a signed zero for non-integers below about -738).
double gamma(double x);

}  // namespace qm::special
