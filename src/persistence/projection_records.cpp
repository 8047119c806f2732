/*
 * Saves and reads random projections. The two enums are written by hand as a bare name or a
 * one-entry map from name to content, while SparseVector, RandomProjection and ProjectionReducer
 * go through field tables that Record writes and read_as reads in table order. A reducer read back
 * has its matrix layout checked against its dimensions before it is returned.
 */
#include "persistence/projection_records.h"

#include "persistence/array_records.h"
#include "persistence/checks.h"
#include "persistence/fields.h"

namespace qm::persist {

namespace {

// The position of a name is the index read_enum returns, and the matching content says whether the
// variant carries a value: Gaussian is a bare name, Sparse a one-entry map holding its density.
constexpr std::string_view kTypeNames[] = {"Gaussian", "Sparse"};
constexpr Content kTypeContents[] = {Content::Unit, Content::Value};
constexpr EnumDesc kProjectionType{"enum ProjectionType", kTypeNames, kTypeContents};

// Empty is the only direction without content; Dense and Sparse each carry a value.
constexpr std::string_view kDirectionNames[] = {"Dense", "Sparse", "Empty"};
constexpr Content kDirectionContents[] = {Content::Value, Content::Value, Content::Unit};
constexpr EnumDesc kProjectionDirection{"enum ProjectionDirection", kDirectionNames, kDirectionContents};

constexpr auto kSparseVector = record(
    "struct SparseVector", std::tuple{field("indices", &SparseVector::indices, SizesEnc{}),
                                      field("values", &SparseVector::values, FloatsEnc{}),
                                      field("dim", &SparseVector::dim, SizeEnc{})});
constexpr auto kRandomProjection = record(
    "struct RandomProjection", std::tuple{field("input_dim", &RandomProjection::input_dim, SizeEnc{}),
                                          field("output_dim", &RandomProjection::output_dim, SizeEnc{}),
                                          field("projection_type", &RandomProjection::projection_type, CodedEnc{}),
                                          field("matrix", &RandomProjection::matrix, CodedEnc{})});
constexpr auto kProjectionReducer =
    record("struct ProjectionReducer", std::tuple{field("projection", &ProjectionReducer::projection, CodedEnc{})});

}  // namespace

void Codec<ProjectionType>::write(Writer& w, const ProjectionType& t) {
    if (t.kind == ProjectionType::Gaussian) {
        w.str("Gaussian");
    } else {
        w.variant("Sparse");
        w.f64(t.density);
    }
}

ProjectionType Codec<ProjectionType>::read(Src s) {
    double density = 0.0;
    // The callback runs only for Sparse, the one variant with content, so a Gaussian leaves
    // density at 0.0 and index 0 selects Gaussian.
    const std::size_t v = read_enum(s, kProjectionType, [&](std::size_t, Src c) { density = read_f64(c); });
    return v == 0 ? ProjectionType::gaussian() : ProjectionType::sparse(density);
}

void Codec<ProjectionDirection>::write(Writer& w, const ProjectionDirection& d) {
    if (const DenseDirection* dense = d.dense()) {
        w.variant("Dense");
        w.floats(std::span<const double>(dense->values));
    } else if (const SparseVector* sparse = d.sparse()) {
        w.variant("Sparse");
        Record<kSparseVector>::write(w, *sparse, NoCtx{});
    } else {
        w.str("Empty");
    }
}

ProjectionDirection Codec<ProjectionDirection>::read(Src s) {
    ProjectionDirection d;
    // Index 0 is Dense; any other index reaching the callback is Sparse, because Empty has no
    // content and never calls it, leaving d as constructed.
    read_enum(s, kProjectionDirection, [&](std::size_t v, Src c) {
        if (v == 0) d = ProjectionDirection(DenseDirection{read_floats<std::vector<double>>(c)});
        else d = ProjectionDirection(read_as<kSparseVector, SparseVector>(c));
    });
    return d;
}

void Codec<RandomProjection>::write(Writer& w, const RandomProjection& p) {
    Record<kRandomProjection>::write(w, p, NoCtx{});
}

RandomProjection Codec<RandomProjection>::read(Src s) { return read_as<kRandomProjection, RandomProjection>(s); }

void Codec<ProjectionReducer>::write(Writer& w, const ProjectionReducer& r) {
    Record<kProjectionReducer>::write(w, r, NoCtx{});
}

ProjectionReducer Codec<ProjectionReducer>::read(Src s) {
    ProjectionReducer r = read_as<kProjectionReducer, ProjectionReducer>(s);
    // RandomProjection is read by the same field table without this check, so only a reducer has
    // its matrix proven row-major with shape (input_dim, output_dim).
    check_row_major(r.projection.matrix, {r.projection.input_dim, r.projection.output_dim}, "the projection matrix");
    return r;
}

}  // namespace qm::persist
