// The point indexes and their exact queries, as the Python layer calls them:
// each query is instantiated once per index and element type (in
// queries/knn.cpp and queries/radius.cpp), its metric chosen per call.
#pragma once

#include "spatial/queries/knn.h"
#include "spatial/queries/radius.h"
#include "spatial/trees/ball_tree.h"
#include "spatial/trees/brute_force.h"
#include "spatial/trees/kd_tree.h"
#include "spatial/trees/rp_tree.h"
#include "spatial/trees/vp_tree.h"

// X(Index) for every point index over both element types.
#define QM_SPATIAL_POINT_INDEXES(X)                                                                  \
    X(KDTree<double>) X(KDTree<float>) X(BallTree<double>) X(BallTree<float>) X(VPTree<double>)       \
    X(VPTree<float>) X(RPTree<double>) X(RPTree<float>) X(BruteForce<double>) X(BruteForce<float>)

namespace qm::spatial {

#define QM_DECLARE_QUERIES(Index)                                                                                \
    extern template KnnResult query_knn(const Index&, const QueryRows<Index::value_type>&, uint64_t);          \
    extern template RadiusResult query_radius(const Index&, const QueryRows<Index::value_type>&, Index::value_type);
QM_SPATIAL_POINT_INDEXES(QM_DECLARE_QUERIES)
#undef QM_DECLARE_QUERIES

// The fault query_knn raises for a k too large to reserve (when there is
// something to search), raised up front: for a caller that checks the answer's
// shape before searching, so that this fault still comes first.
inline void check_knn_capacity(uint64_t n_points, uint64_t rows, uint64_t k) {
    if (k >= kMaxCandidates && n_points > 0 && rows > 0) fault("capacity overflow");
}

}  // namespace qm::spatial
