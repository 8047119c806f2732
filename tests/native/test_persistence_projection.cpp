// Saved projections and reducers: the bytes of the projection type, of split
// directions and of a reducer, the forms read back, and the reducer's check.
#include <cmath>

#include "array_helpers.h"
#include "persistence/persistence.h"
#include "persistence/projection_records.h"
#include "persistence_check.h"

using namespace qm;
using qm_test::arr;
using qm_test::bin;
using qm_test::Bytes;
using qm_test::hex;
using qm_test::str;
using qm_test::operator+;

namespace {

// What f writes: counted first, then stored in exactly that room.
template <class F>
Bytes write_with(F&& f) {
    // Two passes: the first Writer has no buffer and only counts what f writes, then the output is
    // sized to that count and f runs again into it, so f must write the same bytes on both calls.
    persist::Writer counter;
    f(counter);
    Bytes out(counter.counted());
    persist::Writer w(out);
    f(w);
    return out;
}

template <class R>
Bytes write(const R& r) {
    // Encodes one record through its Codec, using the counting pass above to size the buffer.
    return write_with([&](persist::Writer& w) { persist::Codec<R>::write(w, r); });
}

template <class R>
R read(const Bytes& b) {
    // Decodes a record of type R from the whole byte string; a malformed input makes the Codec
    // report the error text that CHECK_ERROR compares.
    persist::Reader r(b);
    return persist::Codec<R>::read(persist::Src{r});
}

const Bytes kF64Half = hex("cb 3f e0 00 00 00 00 00 00");

// Reading accepts a variant both by name and by index, and both bare and as a one-entry map. The
// Sparse variant carries a density, so its bare form is refused.
TEST_CASE(projection_type) {
    CHECK_BYTES(write(ProjectionType::gaussian()), hex("a8 47 61 75 73 73 69 61 6e"));
    CHECK_BYTES(write(ProjectionType::sparse(0.5)), hex("81 a6 53 70 61 72 73 65") + kF64Half);
    // All four forms name the unit variant, either by name or by index 0, bare or wrapped, and all
    // of them read as Gaussian.
    for (const Bytes& b : {str("Gaussian"), hex("00"), hex("81") + str("Gaussian") + hex("c0"), hex("81 00 c0")})
        CHECK(read<ProjectionType>(b) == ProjectionType::gaussian());
    CHECK(read<ProjectionType>(hex("81") + str("Sparse") + hex("cb 3f d0 00 00 00 00 00 00")) == ProjectionType::sparse(0.25));
    // Sparse given by index, with its density read as 1.0.
    CHECK(read<ProjectionType>(hex("81 01 01")) == ProjectionType::sparse(1.0));
    CHECK_ERROR(read<ProjectionType>(str("Sparse")), "invalid type: unit variant, expected newtype variant");
    // Variant names are matched exactly, so a lower-case name is unknown.
    CHECK_ERROR(read<ProjectionType>(str("gaussian")), "unknown variant `gaussian`, expected `Gaussian` or `Sparse`");
    // The type has two variants, so only indices 0 and 1 are valid.
    CHECK_ERROR(read<ProjectionType>(hex("02")), "invalid value: integer `2`, expected variant index 0 <= i < 2");
}

// A direction has three variants. The empty one writes as its bare name, while Dense and Sparse
// write as named variants with a payload.
TEST_CASE(directions) {
    CHECK_BYTES(write(ProjectionDirection()), hex("a5 45 6d 70 74 79"));
    CHECK_BYTES(write(ProjectionDirection(DenseDirection{{0.6, 0.8}})),
                hex("81 a5 44 65 6e 73 65 92 cb 3f e3 33 33 33 33 33 33 cb 3f e9 99 99 99 99 99 9a"));
    CHECK_BYTES(write(ProjectionDirection(SparseVector{{2}, {1.0}, 4})),
                hex("81 a6 53 70 61 72 73 65 93 91 02 91 cb 3f f0 00 00 00 00 00 00 04"));
    // The empty direction read by name, by index 2 and in wrapped form.
    for (const Bytes& b : {str("Empty"), hex("02"), hex("81") + str("Empty") + hex("c0")})
        CHECK(read<ProjectionDirection>(b).is_empty());
    CHECK(read<ProjectionDirection>(hex("81") + str("Dense") + hex("92 cb 3f e3 33 33 33 33 33 33 cb 3f e9 99 99 99 99 99 9a")) ==
          ProjectionDirection(DenseDirection{{0.6, 0.8}}));
    // A sparse vector in any record form; nothing is compared between its fields.
    const SparseVector odd{{1, 4, 9}, {0.6, -0.8}, 6};
    // Shared values payload, reused below by both the array form and the map form of the same
    // vector.
    const Bytes values = hex("92 cb 3f e3 33 33 33 33 33 33 cb bf e9 99 99 99 99 99 9a");
    // The array form lists indices, values and dim in that order, which is the order the writer
    // above uses.
    CHECK(read<ProjectionDirection>(hex("81") + str("Sparse") + hex("93 93 01 04 09") + values + hex("06")) ==
          ProjectionDirection(odd));
    // The map form names each field, so its order can differ, and here the indices come as binary
    // bytes.
    CHECK(read<ProjectionDirection>(hex("81 01 83") + str("dim") + hex("06") + str("values") + values + str("indices") +
                                    bin("\x01\x04\x09")) == ProjectionDirection(odd));
    CHECK_ERROR(read<ProjectionDirection>(str("Dense")), "invalid type: unit variant, expected newtype variant");
    // Empty takes no payload, so even an empty array after it is refused.
    CHECK_ERROR(read<ProjectionDirection>(hex("81") + str("Empty") + hex("90")), "wrong msgpack marker FixArray(0)");
    CHECK_ERROR(read<ProjectionDirection>(hex("03")), "invalid value: integer `3`, expected variant index 0 <= i < 3");
    CHECK_ERROR(read<ProjectionDirection>(str("Diagonal")),
                "unknown variant `Diagonal`, expected one of `Dense`, `Sparse`, `Empty`");
    // A sparse payload with two elements instead of three fails the struct length check.
    CHECK_ERROR(read<ProjectionDirection>(hex("81 01 92 90 90")), "invalid length 2, expected struct SparseVector with 3 elements");
}

// A fixed seed makes each call with the same arguments yield the same Gaussian matrix.
ProjectionReducer reducer(std::size_t in, std::size_t out, uint64_t seed) {
    Generator g = Generator::from_seed(seed);
    return ProjectionReducer{RandomProjection::create(in, out, ProjectionType::gaussian(), g)};
}

TEST_CASE(reducers) {
    const ProjectionReducer r = reducer(2, 1, 3);
    const auto m = r.projection.matrix.as_slice_unchecked();
    // The expected save is a fixed header followed by the matrix. The loop appends each element as
    // a 0xcb byte and then its eight IEEE-754 bytes, most significant first.
    Bytes want = hex("91 94 02 01 a8 47 61 75 73 73 69 61 6e 93 91 92 02 01 92 01 01 92");
    for (double x : m) {
        want = want + hex("cb");
        const uint64_t bits = std::bit_cast<uint64_t>(x);
        for (int k = 7; k >= 0; --k) want.push_back(static_cast<uint8_t>(bits >> (8 * k)));
    }
    const Bytes saved = persist::save(r);
    // 22 header bytes plus two elements of 9 bytes each gives 40.
    CHECK(saved.size() == 40);
    CHECK_BYTES(saved, want);

    // Read back, it projects bit for bit as the reducer saved; so does the map form.
    const ProjectionReducer bigger = reducer(4, 2, 9);
    const NdArray<double> data = qm_test::iota<double>({3, 4});
    const NdArray<double> expect = bigger.transform(data);
    const Bytes whole = persist::save(bigger);
    // Dropping the leading byte leaves just the inner projection record, so other wrappers can be
    // built around it.
    const Bytes inner(whole.begin() + 1, whole.end());
    // The saved bytes and two map-shaped wrappers around the same inner record must all load to an
    // equal reducer.
    for (const Bytes& b : {whole, hex("81") + str("projection") + inner, hex("82 01 c0 00") + inner}) {
        const NdArray<double> got = persist::load<ProjectionReducer>(b).transform(data);
        const auto g = got.as_slice_unchecked(), e = expect.as_slice_unchecked();
        // The comparison is bitwise, so any change in rounding or in the sign of zero after
        // reloading would show.
        CHECK(got.dims() == expect.dims() && std::equal(g.begin(), g.end(), e.begin(), e.end(), [](double x, double y) {
                  return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y);
              }));
    }
    // Empty input fails on the very first marker read.
    CHECK_ERROR(persist::load<ProjectionReducer>({}), "IO error while reading marker: failed to fill whole buffer");
    // The reducer record holds exactly one element, so a trailing extra element is refused.
    CHECK_ERROR(persist::load<ProjectionReducer>(hex("92") + inner + hex("00")), "array had incorrect length, expected 1");
    CHECK_ERROR(persist::load<ProjectionReducer>(hex("00")), "invalid type: integer `0`, expected struct ProjectionReducer");
    // RandomProjection needs four fields, and a record with three is rejected by its length.
    CHECK_ERROR(persist::load<ProjectionReducer>(hex("91 93 02 01") + str("Gaussian")),
                "invalid length 3, expected struct RandomProjection with 4 elements");
    // A malformed projection type inside the record is reported against the enum.
    CHECK_ERROR(persist::load<ProjectionReducer>(hex("91 c4 03 02 01 00")),
                "invalid type: integer `0`, expected enum ProjectionType");
}

// A reducer record whose matrix is the given array.
Bytes reducer_with(uint64_t in, uint64_t out, const Bytes& matrix) {
    // Hand-builds a reducer record around any matrix bytes so that each load-time consistency
    // check can be reached directly.
    return hex("91 94") + write_with([&](persist::Writer& w) {
               w.uint(in);
               w.uint(out);
               w.str("Gaussian");
           }) + matrix;
}

TEST_CASE(reducer_checks) {
    // The matrix must be the row-major (input_dim, output_dim) array that projecting reads.
    const Bytes m21 = persist::save(arr<double>({2, 1}, {0.5, 0.25}));
    // A matrix that matches the declared dims loads with its shape intact.
    CHECK(persist::load<ProjectionReducer>(reducer_with(2, 1, m21)).projection.matrix.dims() == (Dims{2, 1}));
    // The declared input_dim of 3 disagrees with the matrix's 2 rows.
    CHECK_ERROR(persist::load<ProjectionReducer>(reducer_with(3, 1, m21)),
                "inconsistent saved state: the projection matrix has shape [2, 1], expected [3, 1]");
    // The array declares shape [2, 1] but carries only one element.
    CHECK_ERROR(persist::load<ProjectionReducer>(reducer_with(2, 1, hex("93 91 92 02 01 92 01 01 91 cb") + Bytes(8, 0))),
                "inconsistent saved state: the projection matrix holds 1 elements for shape [2, 1]");
    // For a row-major (2, 1) matrix each row holds one element, so the strides must be [1, 1].
    CHECK_ERROR(persist::load<ProjectionReducer>(reducer_with(2, 1, hex("93 91 92 02 01 92 02 01 92 01 02"))),
                "inconsistent saved state: the projection matrix has strides [2, 1], expected [1, 1]");
    // A declared output_dim of 0 paired with a [2, 1] matrix fails the shape check before any
    // element count matters.
    CHECK_ERROR(persist::load<ProjectionReducer>(reducer_with(2, 0, hex("93 91 92 02 01 92 01 01 90"))),
                "inconsistent saved state: the projection matrix has shape [2, 1], expected [2, 0]");
    // An empty projection of a reducer made with output_dim 0 passes.
    CHECK(persist::load<ProjectionReducer>(persist::save(reducer(3, 0, 1))).projection.output_dim == 0);
}

}  // namespace

TEST_MAIN()
