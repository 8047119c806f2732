/*
 * Compiles the approximate searches once for each index named by QM_SPATIAL_ANN_INDEXES, matching
 * the extern template declarations the header makes for those same indexes.
 */
#include "spatial/queries/ann.h"

namespace qm::spatial {

#define QM_INSTANTIATE(Index)                                                                          \
    template KnnResult query_ann(const Index&, const QueryRows<Index::value_type>&, uint64_t, uint64_t, \
                                 std::optional<uint64_t>);
QM_SPATIAL_ANN_INDEXES(QM_INSTANTIATE)
#undef QM_INSTANTIATE

}  // namespace qm::spatial
