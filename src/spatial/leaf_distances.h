// Squared Euclidean distances from one query to a block of rows at once: the
// leaf scans of the searches call this once per leaf (or per block of a large
// leaf) instead of the vector kernel once per point.
//
// Every distance is bit-identical to qm::squared_euclidean(query, row) on the
// same processor: the AVX2/FMA path repeats the kernel's blocks, accumulators,
// horizontal sum and scalar tail row by row (two rows at a time, sharing the
// query's loads), and the fallback repeats the scalar loop. The path is chosen
// once per call by the kernels' own dispatch rule.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qm::spatial {

// The most rows one call takes.
inline constexpr std::size_t kDistanceBlock = 256;

// out[i] = squared distance from `query` (dim elements) to the row at
// rows + i * dim, for i < count (count <= kDistanceBlock).
void squared_distances(const double* query, const double* rows, std::size_t count, std::size_t dim, double* out);
void squared_distances(const float* query, const float* rows, std::size_t count, std::size_t dim, float* out);

// The same for rows named by position: row i at base + row_index[i] * dim.
void squared_distances(const double* query, const double* base, const uint64_t* row_index, std::size_t count,
                       std::size_t dim, double* out);
void squared_distances(const float* query, const float* base, const uint64_t* row_index, std::size_t count,
                       std::size_t dim, float* out);

// The distances of two queries to the same consecutive rows, each row read once
// for both: out0 as squared_distances(query0, ...), out1 as for query1.
void squared_distances2(const double* query0, const double* query1, const double* rows, std::size_t count,
                        std::size_t dim, double* out0, double* out1);
void squared_distances2(const float* query0, const float* query1, const float* rows, std::size_t count,
                        std::size_t dim, float* out0, float* out1);

}  // namespace qm::spatial
