// Saved states: one MessagePack value per record, written in one fixed form
// and read back in every form the reader accepts (see reader.h and the
// record files for the layouts).
//
//   save_to(record, place)   the record's bytes written where place(n) says,
//                            n being their exact count, counted first (the
//                            caller makes the memory once, with a tag byte
//                            before it, say)
//   save(record)             the record's bytes, in a new buffer
//   save_into(out, record)   the same bytes appended to `out`; on failure
//                            `out` is left as it was
//   load<R>(bytes)           the record held by the value at the start of
//                            `bytes`; bytes after it are ignored
//
// Failures are qm::Error of kind ValueError with the codec's message: reading
// errors as the reader gives them, a saved state whose fields disagree as
// "inconsistent saved state: ...", and a buffer that cannot grow as "invalid
// value write: error while writing multi-byte MessagePack value".
//
// Records, each a saved state of its own and checked when read (see
// checks.h): the point indexes KDTree, BallTree, BruteForce, VPTree and RPTree
// and the aggregation tree AggTree over double or float points (the float64 and float32 forms: the element
// type is not in the saved value, so a tag byte in front of it says which to
// read), and ProjectionReducer. Parts of them, read as they are, unchecked:
// NdArray<double>, NdArray<float>, Generator and RandomProjection.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "array/ndarray.h"
#include "persistence/reader.h"
#include "projection/projection_reducer.h"
#include "random/generator.h"
#include "spatial/trees/agg_tree.h"
#include "spatial/trees/ball_tree.h"
#include "spatial/trees/brute_force.h"
#include "spatial/trees/kd_tree.h"
#include "spatial/trees/rp_tree.h"
#include "spatial/trees/vp_tree.h"

namespace qm::persist {

template <class R>
void save_to(const R& record, FnRef<uint8_t*(std::size_t)> place);

template <class R>
void save_into(std::vector<uint8_t>& out, const R& record) {
    const std::size_t at = out.size();
    save_to(record, [&](std::size_t n) {
        out.resize(at + n);
        return out.data() + at;
    });
}

template <class R>
std::vector<uint8_t> save(const R& record) {
    std::vector<uint8_t> out;
    save_into(out, record);
    return out;
}

template <class R>
R load(std::span<const uint8_t> bytes);

#define QM_PERSISTED_RECORDS(X)                                                                  \
    X(NdArray<double>) X(NdArray<float>) X(Generator) X(RandomProjection) X(ProjectionReducer)      \
    X(spatial::KDTree<double>) X(spatial::KDTree<float>) X(spatial::BallTree<double>)               \
    X(spatial::BallTree<float>) X(spatial::BruteForce<double>) X(spatial::BruteForce<float>)        \
    X(spatial::VPTree<double>) X(spatial::VPTree<float>) X(spatial::RPTree<double>) X(spatial::RPTree<float>) \
    X(spatial::AggTree<double>) X(spatial::AggTree<float>)

#define QM_DECLARE_PERSISTED(R)                                                \
    extern template void save_to<R>(const R&, FnRef<uint8_t*(std::size_t)>);   \
    extern template R load<R>(std::span<const uint8_t>);
QM_PERSISTED_RECORDS(QM_DECLARE_PERSISTED)
#undef QM_DECLARE_PERSISTED

}  // namespace qm::persist
