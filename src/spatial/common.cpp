#include "spatial/common.h"

namespace qm::spatial {

double kernel_evaluate(KernelType kernel, double t) noexcept {
    switch (kernel) {
        case KernelType::Gaussian: return std::exp(-0.5 * t * t);
        case KernelType::Epanechnikov: return t < 1.0 ? 0.75 * (1.0 - t * t) : 0.0;
        case KernelType::Uniform: return t < 1.0 ? 0.5 : 0.0;
        case KernelType::Triangular: return t < 1.0 ? 1.0 - t : 0.0;
    }
    return 0.0;
}

}  // namespace qm::spatial
