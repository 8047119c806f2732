/*
 * Instantiates query_radius for every point index and element type, the definitions that the
 * extern templates in radius.h refer to.
 */
#include "spatial/queries/radius.h"

namespace qm::spatial {

#define QM_INSTANTIATE(Index) \
    template RadiusResult query_radius(const Index&, const QueryRows<Index::value_type>&, Index::value_type);
QM_SPATIAL_POINT_INDEXES(QM_INSTANTIATE)
#undef QM_INSTANTIATE

}  // namespace qm::spatial
