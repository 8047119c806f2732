#include "spatial/queries/kde.h"

namespace qm::spatial {

#define QM_INSTANTIATE(Index) \
    template NdArray<double> kernel_density(const Index&, const NdArray<Index::value_type>&, double, KernelType, bool);
QM_SPATIAL_DENSITY_INDEXES(QM_INSTANTIATE)
#undef QM_INSTANTIATE

}  // namespace qm::spatial
