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

// The densities at the rows of `queries`, or without them at the stored
// points, in the order data() gives them.
template <class Index>
PyObject* point_densities(const Index& index, std::optional<ArrayLike>&& queries, double bandwidth,
                          spatial::KernelType kernel, bool normalize);

// One density per query row: a float for exactly one row, else a float64 Array (rows,).
PyObject* densities_object(NdArray<double>&& densities);

inline constexpr auto kIndexDataSig = signature("data", opt("indices", "None"));

template <class P>
PyObject* index_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args a(kIndexDataSig, args, nargs, kwnames);
        Shared<P> me(self);
        std::optional<ArrayLike> indices = opt_arg(a, 0, ArrayLike::extract);
        return with_index(me->state, [&](const auto& index) { return stored_points(index, std::move(indices)); });
    });
}

// The text shows None for each; they read as 1.0, "gaussian" and False.
inline constexpr auto kIndexKernelDensitySig =
    signature("kernel_density", opt("queries", "None"), opt("bandwidth", "None").reads("1.0"),
              opt("kernel", "None").reads("\"gaussian\""), opt("normalize", "None").reads("False"));

// The kernel name is parsed, and the bandwidth checked, before the state is.
template <class P>
PyObject* index_kernel_density(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&] {
        Args a(kIndexKernelDensitySig, args, nargs, kwnames);
        Shared<P> me(self);
        std::optional<ArrayLike> queries = opt_arg(a, 0, ArrayLike::extract);
        const double bandwidth = arg(a, 1, to_f64);
        const std::string name = arg(a, 2, to_str);
        const bool normalize = arg(a, 3, to_bool);
        const spatial::KernelType kernel = parse_kernel(name);
        check_bandwidth(bandwidth);
        return with_index(me->state, [&](const auto& index) {
            return point_densities(index, std::move(queries), bandwidth, kernel, normalize);
        });
    });
}

#define QM_INDEX_DATA(P) QM_FAST(index_data<P>, kIndexDataSig)
#define QM_INDEX_KERNEL_DENSITY(P) QM_FAST(index_kernel_density<P>, kIndexKernelDensitySig)

}  // namespace qm::py
