/*
 * Compiles the density queries once for each point index named by QM_SPATIAL_DENSITY_INDEXES,
 * matching the header's extern declarations, and defines the aggregation tree's density in terms
 * of the free query.
 */
#include "spatial/queries/kde.h"

namespace qm::spatial {

#define QM_INSTANTIATE(Index)                                                                                    \
    template NdArray<double> kernel_density(const Index&, const NdArray<Index::value_type>&, double, KernelType, \
                                            bool);                                                              \
    template NdArray<double> stored_point_density(const Index&, double, KernelType, bool);
QM_SPATIAL_DENSITY_INDEXES(QM_INSTANTIATE)
#undef QM_INSTANTIATE

// The aggregation tree's density: the point indexes' query at the tree's own
// kernel and bandwidth.
template <class T>
NdArray<double> AggTree<T>::kernel_density(const NdArray<T>& queries, bool normalize) const {
    // The qualified name reaches the free template, not this member; the tree passes itself as the
    // index, with its own bandwidth and kernel.
    return spatial::kernel_density(*this, queries, bandwidth, kernel, normalize);
}

// Both element types are instantiated here because the member's definition exists only in this
// file.
template NdArray<double> AggTree<double>::kernel_density(const NdArray<double>&, bool) const;
template NdArray<double> AggTree<float>::kernel_density(const NdArray<float>&, bool) const;

}  // namespace qm::spatial
