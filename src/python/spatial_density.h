// The stored-data and kernel-density methods of the point-index classes:
// data(indices=None) on all five, kernel_density(queries=None, bandwidth=None,
// kernel=None, normalize=None) on KDTree, BallTree, VPTree and BruteForce.
// spatial_index.cpp puts them in its method tables through the two macros at
// the end; the work is in spatial_density.cpp.
#pragma once

#include "python/spatial_index.h"
#include "spatial/queries/kde.h"

namespace qm::py {

// The stored points as a new float64 Array in the caller's input row order:
// all of them, or the rows named by `indices` (their elements in order).
template <class T>
PyObject* stored_points(const spatial::PointIndex<T>& index, std::optional<ArrayLike>&& indices);

// The densities at the rows of `queries`, or at the stored points (in stored
// order) without them.
template <class Index>
PyObject* point_densities(const Index& index, std::optional<ArrayLike>&& queries, double bandwidth,
                          spatial::KernelType kernel, bool normalize);

// One density per query row: a float for exactly one row, else a float64 Array (rows,).
PyObject* densities_object(NdArray<double>&& densities);

// data(indices=None)
template <class P>
PyObject* index_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("data", 0, "indices");
    return trampoline([&] {
        Args a(sig, args, nargs, kwnames);
        Shared<P> me(self);
        std::optional<ArrayLike> indices = opt_arg(a, 0, ArrayLike::extract);
        return with_index(me->state, [&](const auto& index) { return stored_points(index, std::move(indices)); });
    });
}

// kernel_density(queries=None, bandwidth=None, kernel=None, normalize=None):
// None means 1.0, "gaussian" and False. The kernel name is parsed before the
// state is checked.
template <class P>
PyObject* index_kernel_density(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr auto sig = signature("kernel_density", 0, "queries", "bandwidth", "kernel", "normalize");
    return trampoline([&] {
        Args a(sig, args, nargs, kwnames);
        Shared<P> me(self);
        std::optional<ArrayLike> queries = opt_arg(a, 0, ArrayLike::extract);
        const double bandwidth = opt_arg(a, 1, to_f64).value_or(1.0);
        const std::string name = opt_arg(a, 2, to_str).value_or("gaussian");
        const bool normalize = opt_arg(a, 3, to_bool).value_or(false);
        const spatial::KernelType kernel = parse_kernel(name);
        return with_index(me->state, [&](const auto& index) {
            return point_densities(index, std::move(queries), bandwidth, kernel, normalize);
        });
    });
}

#define QM_INDEX_DATA(P) QM_FAST("data", index_data<P>, "data($self, indices=None)")
#define QM_INDEX_KERNEL_DENSITY(P)              \
    QM_FAST("kernel_density", index_kernel_density<P>, \
            "kernel_density($self, queries=None, bandwidth=None, kernel=None, normalize=None)")

}  // namespace qm::py
