// The spatial submodule's shared pieces: the name parsers, the SpatialResult
// record and its three packings, and the index payloads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "array/ndarray.h"
#include "python/binding/binding.h"
#include "spatial/search.h"

namespace qm::py {

// ------------------------------------------------------------- name parsers

// Each lower-cases the name by Python's full Unicode rule and matches it
// exactly; a ValueError quotes the name as the caller wrote it.
spatial::DistanceMetric parse_metric(const std::string& name);
spatial::KernelType parse_kernel(const std::string& name);
// "gaussian", or "sparse" carrying `density`.
ProjectionType parse_projection_type(const std::string& name, double density);
// "first", "random", or "variance" with sample size 10.
spatial::VantagePointSelection parse_vantage_selection(const std::string& name);

// ------------------------------------------------------------ SpatialResult

struct PySpatialResult {
    static constexpr const char* class_name = "SpatialResult";
    static PyTypeObject* type_object();

    NdArray<int64_t> indices;
    NdArray<double> distances;
    // Radius batches of a number of rows other than one.
    std::optional<NdArray<int64_t>> counts;
    // k-nearest and approximate batches of a number of rows other than one.
    std::optional<uint64_t> k;
    uint64_t n_queries = 1;

    // One query: shape (m,).
    static PySpatialResult from_single(Vec<int64_t> indices, Vec<double> distances);
    // The fault of packing `found` pairs as (rows, k), unless they fit exactly.
    static void check_knn_packing(unsigned __int128 found, uint64_t rows, uint64_t k);
    // Shape (rows, k); the pairs must number rows × k.
    static PySpatialResult from_batch_knn(Vec<int64_t> indices, Vec<double> distances, uint64_t rows, uint64_t k);
    // Shape (m,) with counts of shape (rows,).
    static PySpatialResult from_batch_radius(Vec<int64_t> indices, Vec<double> distances, Vec<int64_t> counts);
};

TypeCell& spatial_result_type_cell();

// --------------------------------------------------------------- the indexes

// An index object's payload: a float64 index, a float32 index, or nothing yet
// (made by _reconstruct, filled by __setstate__).
template <template <class> class Tree>
using IndexState = std::variant<Tree<double>, Tree<float>, std::monostate>;

// Calls f(index) for an initialised payload; "Tree is uninitialized" otherwise.
template <template <class> class Tree, class F>
decltype(auto) with_index(const IndexState<Tree>& state, F&& f) {
    if (const auto* t = std::get_if<0>(&state)) return f(*t);
    if (const auto* t = std::get_if<1>(&state)) return f(*t);
    value_error("Tree is uninitialized");
}

// The "dtype" of a payload: "float64", "float32" or "uninitialized".
template <template <class> class Tree>
const char* state_dtype(const IndexState<Tree>& state) {
    switch (state.index()) {
        case 0: return "float64";
        case 1: return "float32";
        default: return "uninitialized";
    }
}

// The point-index classes (spatial_index.cpp).
TypeCell& kd_tree_cell();
TypeCell& ball_tree_cell();
TypeCell& vp_tree_cell();
TypeCell& rp_tree_cell();
TypeCell& brute_force_cell();
// A new object of the class in `cell` in the uninitialized state, or null when
// the cell is not a point-index class.
PyObject* new_uninitialized_index(TypeCell& cell);

// The ProjectionReducer class (spatial_reducer.cpp), and an object of it
// without a reducer.
TypeCell& reducer_cell();
PyObject* new_uninitialized_reducer();

}  // namespace qm::py
