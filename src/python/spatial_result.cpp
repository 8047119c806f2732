// SpatialResult: the answer of the neighbour queries, with per-query statistics.
#include <algorithm>
#include <cmath>
#include <limits>

#include "python/array.h"
#include "python/array_methods.h"
#include "python/spatial.h"
#include "stats/stats.h"

namespace qm::py {

// ---------------------------------------------------------------- packings

PySpatialResult PySpatialResult::from_single(Vec<int64_t> indices, Vec<double> distances) {
    // Packs one query's hits as one-dimensional arrays of m entries, with no counts and no k, and
    // sets the query count to 1, which makes the statistics below return plain floats.
    const uint64_t m = indices.size();
    return {NdArray<int64_t>::from_vec(Shape::d1(m), std::move(indices)),
            NdArray<double>::from_vec(Shape::d1(m), std::move(distances)), std::nullopt, std::nullopt, 1};
}

namespace {

// Builds the base-10 text of a 128-bit value by taking the lowest digit with % 10 and inserting it
// at the front. The do-while makes 0 give "0". Example: 105 gives '5', then 10 gives '0', then 1
// gives '1', so the text is "105".
std::string decimal(unsigned __int128 v) {
    std::string digits;
    do {
        digits.insert(digits.begin(), char('0' + int(v % 10)));
        v /= 10;
    } while (v != 0);
    return digits;
}

}  // namespace

// Compares the flat storage length with rows * k computed in 128 bits, so a product that overflows
// 64 bits cannot wrap around to a matching value. Example: rows = k = 2^32 gives 2^64, which would
// be 0 in 64 bits and match an empty buffer; here the two differ and the call faults, and the
// message shows the full number through decimal.
void PySpatialResult::check_knn_packing(unsigned __int128 found, uint64_t rows, uint64_t k) {
    // The true product, also where it does not fit in 64 bits.
    const unsigned __int128 want = (unsigned __int128)rows * k;
    if (want != found)
        fault(format("Storage length {} doesn't match shape size {}", decimal(found), decimal(want)));
}

// Packs a k-nearest batch as (rows, k) arrays, with k set and counts absent. The k field is what
// query_ranges later uses to cut the storage into equal rows.
PySpatialResult PySpatialResult::from_batch_knn(Vec<int64_t> indices, Vec<double> distances, uint64_t rows,
                                                uint64_t k) {
    // Only the index length is checked, and it is checked before either array is built.
    check_knn_packing(indices.size(), rows, k);
    return {NdArray<int64_t>::from_vec(Shape::d2(rows, k), std::move(indices)),
            NdArray<double>::from_vec(Shape::d2(rows, k), std::move(distances)), std::nullopt, k, rows};
}

// A radius batch gives each query its own number of hits, so the hits stay flat and counts holds
// each query's share in query order. k stays absent, which is how query_ranges tells this layout
// from the k-nearest one, and the query count is the number of counts.
PySpatialResult PySpatialResult::from_batch_radius(Vec<int64_t> indices, Vec<double> distances,
                                                   Vec<int64_t> counts) {
    const uint64_t m = indices.size();
    const uint64_t rows = counts.size();
    return {NdArray<int64_t>::from_vec(Shape::d1(m), std::move(indices)),
            NdArray<double>::from_vec(Shape::d1(m), std::move(distances)),
            NdArray<int64_t>::from_vec(Shape::d1(rows), std::move(counts)), std::nullopt, rows};
}

namespace {

// ------------------------------------------------------ per-query ranges

struct Range {
    // Offset of the query's first entry in the flat indices and distances.
    uint64_t start;
    // Number of entries the query owns; it can be 0 for a radius query with no hits.
    uint64_t length;
};

// One (start, length) per query into the flat order of indices and distances.
std::vector<Range> query_ranges(const PySpatialResult& r) {
    std::vector<Range> out;
    // Checked first, so a single result or a batch of one row is one range over all the distances.
    // If no branch applies, the list stays empty.
    if (r.n_queries == 1) {
        out.push_back({0, r.distances.size()});
    } else if (r.k) {
        // k-nearest layout: query i owns [i*k, i*k + k). Example: with k = 3, query 2 starts at 6.
        for (uint64_t i = 0; i < r.n_queries; ++i) out.push_back({i * *r.k, *r.k});
    } else if (r.counts) {
        // Radius layout: each start is the running sum of the earlier counts. Example: counts [2,
        // 0, 3] give (0,2), (2,0), (2,3).
        uint64_t at = 0;
        for (int64_t c : r.counts->as_slice_unchecked()) {
            out.push_back({at, uint64_t(c)});
            at += uint64_t(c);
        }
    }
    return out;
}

// ------------------------------------------------------------ statistics

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Plain left-to-right sum divided by the count. An empty span would give 0/0, NaN, but every
// caller wraps it in nonempty.
double mean_of(std::span<const double> v) {
    double s = 0.0;
    for (double x : v) s += x;
    return s / double(v.size());
}

// The query's slice as a new one-dimensional array, for the array statistics.
NdArray<double> as_array(std::span<const double> v) {
    // Copies the slice, so the array statistics work on their own storage.
    return NdArray<double>::from_vec(Shape::d1(v.size()), Vec<double>(v.begin(), v.end()));
}

// Reuses the array-level var and median, so a query's result equals that statistic on an array of
// the same distances.
double var_of(std::span<const double> v) { return var(as_array(v)); }
double median_of(std::span<const double> v) { return median(as_array(v)); }

// One value per query: a Python float for a single query, else a float64 Array.
template <class F>
PyObject* per_query(const PySpatialResult& r, F&& stat) {
    // Every statistic reads the distances only, never the indices.
    const std::vector<Range> ranges = query_ranges(r);
    std::span<const double> d = r.distances.as_slice_unchecked();
    // Left uninitialised because the loop writes exactly one value per range.
    Vec<double> values = uninit_vec<double>(ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) values[i] = stat(d.subspan(ranges[i].start, ranges[i].length));
    // Also true for a k-nearest batch of one row, which therefore gives a float, not a one-element
    // array.
    if (r.n_queries == 1) return from_f64(values[0]);
    const uint64_t n = values.size();
    return PyArray::wrap(NdArray<double>::from_vec(Shape::d1(n), std::move(values)));
}

template <class F>
PyObject* per_query(PyObject* self, F&& stat) {
    // Borrows the result shared for the whole computation.
    return trampoline([&] { return per_query(*Shared<PySpatialResult>(self), stat); });
}

// A statistic that is NaN for a query without results.
template <class F>
auto nonempty(F&& f) {
    // Empty queries give NaN and f is never called on them. Otherwise min would give +inf and max
    // -inf for a query with no hits.
    return [f](std::span<const double> v) { return v.empty() ? kNaN : f(v); };
}

PyObject* result_count(PyObject* self, PyObject*) {
    // Not wrapped in nonempty: an empty query counts 0.0, returned as a float like the other
    // statistics.
    return per_query(self, [](std::span<const double> v) { return double(v.size()); });
}

PyObject* result_min(PyObject* self, PyObject*) {
    return per_query(self, nonempty([](std::span<const double> v) {
                         // Starts at +inf so the first distance replaces it. A NaN distance never
                         // compares less, so it is skipped.
                         double m = std::numeric_limits<double>::infinity();
                         for (double x : v)
                             if (x < m) m = x;
                         return m;
                     }));
}

// Also bound as "radius" in the method table: the distance of the farthest hit.
PyObject* result_max(PyObject* self, PyObject*) {
    return per_query(self, nonempty([](std::span<const double> v) {
                         double m = -std::numeric_limits<double>::infinity();
                         for (double x : v)
                             if (x > m) m = x;
                         return m;
                     }));
}

PyObject* result_mean(PyObject* self, PyObject*) { return per_query(self, nonempty(mean_of)); }
PyObject* result_var(PyObject* self, PyObject*) { return per_query(self, nonempty(var_of)); }
PyObject* result_std(PyObject* self, PyObject*) {
    // Square root of the same var_of, so std squared matches var.
    return per_query(self, nonempty([](std::span<const double> v) { return std::sqrt(var_of(v)); }));
}
PyObject* result_median(PyObject* self, PyObject*) { return per_query(self, nonempty(median_of)); }

constexpr auto kResultQuantileSig = signature("quantile", "q");

PyObject* result_quantile(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args a(kResultQuantileSig, args, nargs, kwnames);
        Shared<PySpatialResult> r(self);
        const double q = arg(a, 0, to_f64);
        // Written as a negated range test so that NaN, for which both comparisons are false, is
        // refused too.
        if (!(q >= 0.0 && q <= 1.0)) value_error("quantile must be between 0 and 1");
        // q is captured by value and applied to each query's copied slice.
        return per_query(*r, nonempty([q](std::span<const double> v) { return quantile(as_array(v), q); }));
    });
}

PyObject* result_is_empty(PyObject* self, PyObject*) {
    // True only when no query has any hit; a batch where some queries are empty is not empty.
    return trampoline([&] { return from_bool(Shared<PySpatialResult>(self)->indices.size() == 0); });
}

PyObject* result_split(PyObject* self, PyObject*) {
    return trampoline([&] {
        Shared<PySpatialResult> r(self);
        std::span<const int64_t> idx = r->indices.as_slice_unchecked();
        std::span<const double> dist = r->distances.as_slice_unchecked();
        const std::vector<Range> ranges = query_ranges(*r);
        // The list gets exactly one slot per range. PyList_SET_ITEM below takes over each new
        // instance's reference without a check.
        Ref list = Ref::checked(PyList_New(Py_ssize_t(ranges.size())));
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            auto is = idx.subspan(ranges[i].start, ranges[i].length);
            auto ds = dist.subspan(ranges[i].start, ranges[i].length);
            // Each part is a single result holding copies of the slices, so its statistics return
            // floats and changes to it leave this result alone.
            PyObject* one = new_instance<PySpatialResult>(
                PySpatialResult::from_single(Vec<int64_t>(is.begin(), is.end()), Vec<double>(ds.begin(), ds.end())));
            PyList_SET_ITEM(list.get(), Py_ssize_t(i), one);
        }
        return list.release();
    });
}

constexpr auto kResultCentroidSig = signature("centroid", "data");

PyObject* result_centroid(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args a(kResultCentroidSig, args, nargs, kwnames);
        Shared<PySpatialResult> r(self);
        std::optional<Shared<PyArray>> data;
        convert_arg("data", [&] { return data.emplace(a[0]), 0; });
        // Only float64 data is accepted; other dtypes are refused, not converted.
        const auto* arr = std::get_if<NdArray<double>>(&(*data)->data);
        if (!arr) type_error("operation not supported for non-float64 arrays");
        if (arr->ndim() < 2) value_error(format("centroid needs data of at least 2 dimensions, got {}", arr->ndim()));
        // Row r of the data starts at r * dim in the flat storage.
        const uint64_t rows = arr->dims()[0];
        const uint64_t dim = arr->dims()[1];
        std::span<const double> flat = arr->as_slice_unchecked();
        std::span<const int64_t> idx = r->indices.as_slice_unchecked();
        const std::vector<Range> ranges = query_ranges(*r);
        // Empty data rows may be wider than any result could be: (queries, dim)
        // must fit before anything is written.
        Shape shape = r->n_queries == 1 ? Shape::d1(dim) : Shape::d2(ranges.size(), dim);
        Vec<double> out = uninit_vec<double>(checked_shape_size(shape.dims(), sizeof(double)));
        for (std::size_t q = 0; q < ranges.size(); ++q) {
            // Query q's centroid occupies out[q*dim, q*dim + dim).
            double* c = out.data() + q * dim;
            if (ranges[q].length == 0) {
                // A query with no hits gets a row of NaN, as the per-query statistics give.
                std::fill(c, c + dim, kNaN);
                continue;
            }
            std::fill(c, c + dim, 0.0);
            for (int64_t i : idx.subspan(ranges[q].start, ranges[q].length)) {
                // Each index is checked against the data's rows when it is used. A bad one raises
                // partway, and the partial output is dropped.
                if (i < 0 || uint64_t(i) >= rows)
                    value_error(format("Index {} out of bounds for data with {} rows", i, rows));
                const double* row = flat.data() + uint64_t(i) * dim;
                for (uint64_t j = 0; j < dim; ++j) c[j] += row[j];
            }
            // Divides by the number of hits, so a repeated index counts each time. Example:
            // indices [1, 1, 3] give (2*row1 + row3) / 3.
            const double m = double(ranges[q].length);
            for (uint64_t j = 0; j < dim; ++j) c[j] /= m;
        }
        return PyArray::wrap(NdArray<double>::from_vec(std::move(shape), std::move(out)));
    });
}

// -------------------------------------------------------------- getters

PyObject* get_indices(PyObject* self, void*) {
    // The getters hand out contiguous arrays built by to_contiguous.
    return trampoline([&] { return PyArray::wrap(Shared<PySpatialResult>(self)->indices.to_contiguous()); });
}

PyObject* get_distances(PyObject* self, void*) {
    return trampoline([&] { return PyArray::wrap(Shared<PySpatialResult>(self)->distances.to_contiguous()); });
}

PyObject* get_counts(PyObject* self, void*) {
    return trampoline([&] {
        Shared<PySpatialResult> r(self);
        // None for single and k-nearest results, which carry no counts.
        if (!r->counts) return none();
        return PyArray::wrap(r->counts->to_contiguous());
    });
}

// Method table; "radius" shares result_max.
PyMethodDef kMethods[] = {
    QM_NOARGS("count", result_count, "count($self)"),
    QM_NOARGS("split", result_split, "split($self)"),
    QM_NOARGS("is_empty", result_is_empty, "is_empty($self)"),
    QM_NOARGS("min", result_min, "min($self)"),
    QM_NOARGS("max", result_max, "max($self)"),
    QM_NOARGS("radius", result_max, "radius($self)"),
    QM_NOARGS("mean", result_mean, "mean($self)"),
    QM_NOARGS("median", result_median, "median($self)"),
    QM_NOARGS("var", result_var, "var($self)"),
    QM_NOARGS("std", result_std, "std($self)"),
    QM_FAST(result_quantile, kResultQuantileSig),
    QM_FAST(result_centroid, kResultCentroidSig),
    QM_END_METHODS,
};

// Read-only properties: every setter slot is null.
PyGetSetDef kGetters[] = {
    {"indices", get_indices, nullptr, "", nullptr},
    {"distances", get_distances, nullptr, "", nullptr},
    {"counts", get_counts, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* create_result_type() {
    return create_type("quillmarsh._core.spatial.SpatialResult", nullptr, sizeof(Instance<PySpatialResult>),
                       dealloc_instance<PySpatialResult>, kMethods, kGetters, {});
}

// This one cell backs both type_object and spatial_result_type_cell, so both name the same type.
TypeCell result_cell{"SpatialResult", create_result_type};

}  // namespace

PyTypeObject* PySpatialResult::type_object() { return result_cell.get(); }
TypeCell& spatial_result_type_cell() { return result_cell; }

}  // namespace qm::py
