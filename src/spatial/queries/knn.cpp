/*
 * Instantiates query_knn for every point index and element type, matching the extern template
 * declarations in knn.h.
 */
#include "spatial/queries/knn.h"

namespace qm::spatial {

#define QM_INSTANTIATE(Index) template KnnResult query_knn(const Index&, const QueryRows<Index::value_type>&, uint64_t);
QM_SPATIAL_POINT_INDEXES(QM_INSTANTIATE)
#undef QM_INSTANTIATE

}  // namespace qm::spatial
