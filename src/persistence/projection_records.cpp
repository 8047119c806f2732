#include "persistence/projection_records.h"

#include "persistence/array_records.h"
#include "persistence/checks.h"

namespace qm::persist {

namespace {

constexpr std::string_view kTypeNames[] = {"Gaussian", "Sparse"};
constexpr Content kTypeContents[] = {Content::Unit, Content::Value};
constexpr EnumDesc kProjectionType{"enum ProjectionType", kTypeNames, kTypeContents};

constexpr std::string_view kDirectionNames[] = {"Dense", "Sparse", "Empty"};
constexpr Content kDirectionContents[] = {Content::Value, Content::Value, Content::Unit};
constexpr EnumDesc kProjectionDirection{"enum ProjectionDirection", kDirectionNames, kDirectionContents};

constexpr std::string_view kSparseFields[] = {"indices", "values", "dim"};
constexpr RecordDesc kSparseVector{"struct SparseVector", kSparseFields};
constexpr std::string_view kProjectionFields[] = {"input_dim", "output_dim", "projection_type", "matrix"};
constexpr RecordDesc kRandomProjection{"struct RandomProjection", kProjectionFields};
constexpr std::string_view kReducerFields[] = {"projection"};
constexpr RecordDesc kProjectionReducer{"struct ProjectionReducer", kReducerFields};

SparseVector read_sparse_vector(Src s) {
    SparseVector v;
    read_record(s, kSparseVector, [&](std::size_t i, Src f) {
        if (i == 0) v.indices = read_sizes(f);
        else if (i == 1) v.values = read_floats<std::vector<double>>(f);
        else v.dim = read_size(f);
    });
    return v;
}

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
    const std::size_t v = read_enum(s, kProjectionType, [&](std::size_t, Src c) { density = read_f64(c); });
    return v == 0 ? ProjectionType::gaussian() : ProjectionType::sparse(density);
}

void Codec<ProjectionDirection>::write(Writer& w, const ProjectionDirection& d) {
    if (const DenseDirection* dense = d.dense()) {
        w.variant("Dense");
        w.floats(std::span<const double>(dense->values));
    } else if (const SparseVector* sparse = d.sparse()) {
        w.variant("Sparse");
        w.array(3);
        w.uints(sparse->indices);
        w.floats(std::span<const double>(sparse->values));
        w.uint(sparse->dim);
    } else {
        w.str("Empty");
    }
}

ProjectionDirection Codec<ProjectionDirection>::read(Src s) {
    ProjectionDirection d;
    read_enum(s, kProjectionDirection, [&](std::size_t v, Src c) {
        if (v == 0) d = ProjectionDirection(DenseDirection{read_floats<std::vector<double>>(c)});
        else d = ProjectionDirection(read_sparse_vector(c));
    });
    return d;
}

void Codec<RandomProjection>::write(Writer& w, const RandomProjection& p) {
    w.array(4);
    w.uint(p.input_dim);
    w.uint(p.output_dim);
    Codec<ProjectionType>::write(w, p.projection_type);
    Codec<NdArray<double>>::write(w, p.matrix);
}

RandomProjection Codec<RandomProjection>::read(Src s) {
    RandomProjection p;
    read_record(s, kRandomProjection, [&](std::size_t i, Src f) {
        switch (i) {
            case 0: p.input_dim = read_size(f); break;
            case 1: p.output_dim = read_size(f); break;
            case 2: p.projection_type = Codec<ProjectionType>::read(f); break;
            default: p.matrix = Codec<NdArray<double>>::read(f);
        }
    });
    return p;
}

void Codec<ProjectionReducer>::write(Writer& w, const ProjectionReducer& r) {
    w.array(1);
    Codec<RandomProjection>::write(w, r.projection);
}

ProjectionReducer Codec<ProjectionReducer>::read(Src s) {
    ProjectionReducer r;
    read_record(s, kProjectionReducer, [&](std::size_t, Src f) { r.projection = Codec<RandomProjection>::read(f); });
    check_row_major(r.projection.matrix, {r.projection.input_dim, r.projection.output_dim}, "the projection matrix");
    return r;
}

}  // namespace qm::persist
