// The saved form of the point indexes, for float64 and float32 points alike:
// one record of the index with its node arena, points and parameters.
//
//   KDTree, BallTree, BruteForce
//              [nodes, indices, data, n_points, dim, leaf_size, metric, data_is_reordered]
//   VPTree     [nodes, indices, data, n_points, dim, leaf_size, metric, selection_method,
//               data_is_reordered]
//   RPTree     [nodes, indices, data, n_points, dim, leaf_size, metric, projection_type, rng,
//               data_is_reordered]
//   AggTree    [nodes, indices, data, n_points, dim, leaf_size, metric, kernel, bandwidth, atol]
//
//   KDNode     [start, end, left, right, axis, split, bbox_min, bbox_max]
//   BallNode   [center, radius, start, end, left, right]
//   BFNode     [start, end]
//   VPNode     [start, end, left, right, radius, center, bounding_radius]
//   RPNode     [start, end, left, right, direction, split]
//   AggNode    [center, radius, variance, moment3, moment4, max_abs_error, start, end, left, right]
//
// Floats of a node are of the index's element type, except in RPNode, whose
// split and direction are float64 in both, and the four moments of an
// AggNode, float64 in both like an AggTree's bandwidth and atol. A child is
// nil in a leaf; a metric is its name ("Euclidean", ...); a vantage-point
// selection is "First", "Random" or {"Variance": [sample_size]}; a kernel
// "Gaussian", "Epanechnikov", "Uniform" or "Triangular". The per-node
// coordinate lists are the slices of the index's flat boxes and centres.
//
// An index read back is checked before it is handed out (see checks.h): its
// points must be the row-major (n_points, dim) array, `indices` a
// permutation, the nodes a pre-order arena over the points whose coordinate
// lists have `dim` values, whose leaves hold each point once, and every inner
// node's split usable on a point. An AggTree keeps only the points of its
// exact leaves: its data is the row-major (rows, dim) array of at most
// n_points rows, and an exact leaf's range must lie within those rows (the
// other nodes' ranges only count points, so they need not tile anything).
#pragma once

#include "persistence/codec.h"
#include "spatial/trees/agg_tree.h"
#include "spatial/trees/ball_tree.h"
#include "spatial/trees/brute_force.h"
#include "spatial/trees/kd_tree.h"
#include "spatial/trees/rp_tree.h"
#include "spatial/trees/vp_tree.h"

namespace qm::persist {

#define QM_INDEX_CODEC(Index)                           \
    template <class T>                                  \
    struct Codec<spatial::Index<T>> {                   \
        static void write(Writer& w, const spatial::Index<T>& t); \
        static spatial::Index<T> read(Src s);           \
    };
QM_INDEX_CODEC(KDTree)
QM_INDEX_CODEC(BallTree)
QM_INDEX_CODEC(BruteForce)
QM_INDEX_CODEC(VPTree)
QM_INDEX_CODEC(RPTree)
QM_INDEX_CODEC(AggTree)
#undef QM_INDEX_CODEC

}  // namespace qm::persist
