// query_ann(query, k, n_candidates=None, n_probes=None) of KDTree, BallTree and
// RPTree: the best-first approximate search, or with `n_probes` the multi-probe
// one, packed like query_knn.
#pragma once

#include <optional>

#include "python/spatial.h"
#include "spatial/queries/ann.h"

namespace qm::py {

inline constexpr auto kQueryAnnSig =
    signature("query_ann", "query", "k", opt("n_candidates", "None"), opt("n_probes", "None"));

// The method-table entry, `fn` being the class's instance of the method below.
#define QM_ANN_QUERY(fn) QM_FAST(fn, kQueryAnnSig)

struct AnnParams {
    uint64_t k;
    // As given, else 2 × k (saturating).
    uint64_t n_candidates;
    std::optional<uint64_t> n_probes;
};

// The method's body. `run(args, convert, search)` is the index classes' query
// runner: it borrows the receiver, converts `query` and then the parameters
// through convert(), checks the state and calls search(index, rows, batch,
// params) with the query as a matrix of the index's element type.
template <class Run>
PyObject* query_ann_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Run&& run) {
    return trampoline([&] {
        Args a(kQueryAnnSig, args, nargs, kwnames);
        auto convert = [&] {
            const uint64_t k = arg(a, 1, to_u64);
            const std::optional<uint64_t> n_candidates = opt_arg(a, 2, to_u64);
            const std::optional<uint64_t> n_probes = opt_arg(a, 3, to_u64);
            const uint64_t doubled = k > UINT64_MAX / 2 ? UINT64_MAX : 2 * k;
            return AnnParams{k, n_candidates.value_or(doubled), n_probes};
        };
        auto search = [](const auto& index, const auto& rows, bool batch, const AnnParams& p) {
            spatial::KnnResult r = spatial::query_ann(index, rows, p.k, p.n_candidates, p.n_probes);
            if (!batch) return PySpatialResult::from_single(std::move(r.indices), std::move(r.distances));
            return PySpatialResult::from_batch_knn(std::move(r.indices), std::move(r.distances), rows.count(), p.k);
        };
        return run(a, convert, search);
    });
}

}  // namespace qm::py
