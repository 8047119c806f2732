// Squared Euclidean distances from one query to a block of rows at once: the
// leaf scans of the searches call this once per leaf (or per block of a large
// leaf) instead of the vector kernel once per point.
//
// Every distance is bit-identical to qm::squared_euclidean(query, row) on the
// same processor: the AVX2/FMA path runs the kernel's own tiles (quill_float_avx2.h)
// over several rows at a time, sharing the query's loads, with loops unrolled
// for common row lengths, and the fallback runs the kernels' scalar fallback.
// The path is chosen once per call by the kernels' own dispatch rule.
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

// The most query rows one call takes.
inline constexpr std::size_t kQueryGroup = 3;

// The same for n_queries (<= kQueryGroup) query rows at once, each row loaded
// once for all of them: out[a * kDistanceBlock + i] is the distance from
// queries[a] to row i.
void squared_distances(const double* const* queries, std::size_t n_queries, const double* rows, std::size_t count,
                       std::size_t dim, double* out);
void squared_distances(const float* const* queries, std::size_t n_queries, const float* rows, std::size_t count,
                       std::size_t dim, float* out);

// The same for rows named by position: row i at base + row_index[i] * dim.
void squared_distances(const double* query, const double* base, const uint64_t* row_index, std::size_t count,
                       std::size_t dim, double* out);
void squared_distances(const float* query, const float* base, const uint64_t* row_index, std::size_t count,
                       std::size_t dim, float* out);

// Finds in a run of distances the first one strictly below a threshold (an
// ordered comparison: NaN never is), or the end of the run. Distances arrive a
// block at a time and few of them beat a k-nearest search's worst distance:
// this looks at a vector of them at a time where the distance kernels run. The
// form is chosen when a finder is made, once per query row.
template <class T>
class FirstBelow {
public:
    FirstBelow();
    // The first j in [from, count) with d[j] < threshold, or count.
    std::size_t operator()(const T* d, std::size_t from, std::size_t count, T threshold) const {
        return find_(d, from, count, threshold);
    }

private:
    std::size_t (*find_)(const T*, std::size_t, std::size_t, T);
};

extern template class FirstBelow<double>;
extern template class FirstBelow<float>;

}  // namespace qm::spatial
