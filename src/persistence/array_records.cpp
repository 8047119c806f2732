/*
 * Writes arrays and generator states as arrays of their fields and reads them back through
 * read_record with the field-name tables below. An array goes out as [[dims], strides, storage],
 * and reading builds an Owned array straight from the three fields without comparing them to each
 * other.
 */
#include "persistence/array_records.h"

namespace qm::persist {

namespace {

// The names each record accepts in its map form, in the order of its array form: field i of a
// record is the i-th name.
constexpr std::string_view kNdArrayFields[] = {"shape", "strides", "storage"};
constexpr RecordDesc kNdArray{"struct NdArray", kNdArrayFields};
constexpr std::string_view kShapeFields[] = {"dims"};
constexpr RecordDesc kShape{"struct Shape", kShapeFields};
constexpr std::string_view kGeneratorFields[] = {"state"};
constexpr RecordDesc kGenerator{"struct Generator", kGeneratorFields};

}  // namespace

template <class T>
void Codec<NdArray<T>>::write(Writer& w, const NdArray<T>& a) {
    // Three fields, the first being the nested Shape record, whose only field is dims.
    w.array(3);
    w.array(1);
    w.uints(a.shape.dims());
    w.uints(a.strides);
    // Strided storage has no flat span, so its elements are first gathered into a vector of their
    // own.
    if (a.storage.is_strided()) {
        const Vec<T> elements = a.storage.to_owned_vec();
        w.floats(std::span<const T>(elements.data(), elements.size()));
    } else {
        w.floats(a.storage.flat());
    }
}

template <class T>
NdArray<T> Codec<NdArray<T>>::read(Src s) {
    Dims dims, strides;
    Vec<T> storage;
    // Field 0 is the nested Shape record, read with its own table; field 1 is the strides; any
    // other index is the element list.
    read_record(s, kNdArray, [&](std::size_t i, Src f) {
        if (i == 0) read_record(f, kShape, [&](std::size_t, Src d) { dims = read_sizes(d); });
        else if (i == 1) strides = read_sizes(f);
        else storage = read_floats<Vec<T>>(f);
    });
    NdArray<T> a;
    a.storage = Storage<T>(std::move(storage));
    a.shape = Shape(std::move(dims));
    a.strides = std::move(strides);
    return a;
}

template struct Codec<NdArray<double>>;
template struct Codec<NdArray<float>>;

void Codec<Generator>::write(Writer& w, const Generator& g) {
    w.array(1);
    w.uints(g.state);
}

Generator Codec<Generator>::read(Src s) {
    std::array<uint64_t, 4> state{};
    // The record's only field, the four state words.
    read_record(s, kGenerator, [&](std::size_t, Src f) { state = read_words4(f); });
    return Generator(state);
}

}  // namespace qm::persist
