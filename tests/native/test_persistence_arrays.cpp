// Saved arrays and generator states: the bytes written, the forms read back,
// and what reading leaves unchecked.
#include <cmath>

#include "array_helpers.h"
#include "persistence/persistence.h"
#include "persistence_check.h"

using namespace qm;
using qm_test::arr;
using qm_test::bin;
using qm_test::Bytes;
using qm_test::hex;
using qm_test::str;
using qm_test::operator+;

namespace {

// True only when the array owns its storage and its dims, strides and flat values all match
// exactly.
template <class T>
bool same(const NdArray<T>& a, const Dims& dims, const Dims& strides, const std::vector<T>& values) {
    const auto flat = a.as_slice_unchecked();
    return a.storage.is_owned() && a.dims() == dims && a.strides == strides &&
           std::vector<T>(flat.begin(), flat.end()) == values;
}

// The 2 × 3 array of 1 to 6 saved as shape, strides and storage, with float64 storage.
const Bytes k64 = hex(
    "93 91 92 02 03 92 03 01 96 cb 3f f0 00 00 00 00 00 00 cb 40 00 00 00 00 00 00 00 cb 40 08 00 00 00 00 00 00 "
    "cb 40 10 00 00 00 00 00 00 cb 40 14 00 00 00 00 00 00 cb 40 18 00 00 00 00 00 00");
// The same array with float32 storage; only the value markers and widths differ from k64.
const Bytes k32 = hex(
    "93 91 92 02 03 92 03 01 96 ca 3f 80 00 00 ca 40 00 00 00 ca 40 40 00 00 ca 40 80 00 00 ca 40 a0 00 00 ca 40 c0 00 00");
const std::vector<double> k123456{1, 2, 3, 4, 5, 6};

TEST_CASE(array_bytes) {
    CHECK_BYTES(persist::save(arr<double>({2, 3}, k123456)), k64);
    CHECK_BYTES(persist::save(arr<float>({2, 3}, {1, 2, 3, 4, 5, 6})), k32);
    // An array of no rows keeps its strides (3, 1) and an empty storage list.
    CHECK_BYTES(persist::save(arr<double>({0, 3}, {})), hex("93 91 92 00 03 92 03 01 90"));
    // A zero-dimensional array of one value has empty dims and strides.
    CHECK_BYTES(persist::save(arr<double>({}, {7})), hex("93 91 90 90 91 cb 40 1c 00 00 00 00 00 00"));
    // Memory the array does not own is saved like an Owned copy of it.
    const double external[] = {1, 2, 3, 4, 5, 6};
    // The view does not own the stack array it reads, yet saves exactly like the owned array.
    const auto view = NdArray<double>::from_external(nullptr, external, Shape::d2(2, 3));
    CHECK_BYTES(persist::save(view), k64);
    // save_into appends.
    std::vector<uint8_t> out{0x01};
    persist::save_into(out, arr<float>({2, 3}, {1, 2, 3, 4, 5, 6}));
    CHECK_BYTES(out, hex("01") + k32);
}

TEST_CASE(array_forms) {
    const Dims d23{2, 3}, s31{3, 1};
    CHECK(same(persist::load<NdArray<double>>(k64), d23, s31, k123456));
    // The float32 form of a float64 record rounds; the float64 form of a float32 one widens.
    CHECK(same(persist::load<NdArray<float>>(k64), d23, s31, std::vector<float>{1, 2, 3, 4, 5, 6}));
    // float32 values read as double widen exactly to 1 to 6.
    CHECK(same(persist::load<NdArray<double>>(k32), d23, s31, k123456));
    const Bytes storage = hex(
        "96 cb 3f f0 00 00 00 00 00 00 cb 40 00 00 00 00 00 00 00 cb 40 08 00 00 00 00 00 00 cb 40 10 00 00 00 00 00 00 "
        "cb 40 14 00 00 00 00 00 00 cb 40 18 00 00 00 00 00 00");
    // The map form by names, in another order, with the shape itself a map.
    const Bytes by_name = hex("83") + str("storage") + storage + str("strides") + hex("92 03 01") + str("shape") + hex("81") +
                          str("dims") + hex("92 02 03");
    // The map form by field indices: 2 for storage, 0 for shape, 1 for strides.
    const Bytes by_index = hex("83 02") + storage + hex("00 91 92 02 03 01 92 03 01");
    // Storage as integers, or as a bin of small numbers.
    const Bytes ints = hex("93 91 92 02 03 92 03 01 96 01 02 03 04 05 06");
    // A bin is read as a list of its bytes as numbers.
    const Bytes bin_storage = hex("93 91 92 02 03 92 03 01") + bin("\x01\x02\x03\x04\x05\x06");
    for (const Bytes* b : {&by_name, &by_index, &ints, &bin_storage})
        CHECK(same(persist::load<NdArray<double>>(*b), d23, s31, k123456));
    // A float64 0.1 read into a float array rounds to 0.1f.
    CHECK(same(persist::load<NdArray<float>>(hex("93 91 91 01 91 01 91 cb 3f b9 99 99 99 99 99 9a")), Dims{1}, Dims{1},
               std::vector<float>{0.1f}));
    // An array of no rows.
    CHECK(same(persist::load<NdArray<double>>(hex("93 91 92 00 04 92 04 01 90")), Dims{0, 4}, Dims{4, 1},
               std::vector<double>{}));
    // Nothing is compared between the fields.
    CHECK(same(persist::load<NdArray<double>>(hex("93 91 92 02 03 91 07 92 01 02")), d23, Dims{7},
               std::vector<double>{1, 2}));
}

TEST_CASE(array_errors) {
    // The loaded array is dropped; only the error matters.
    auto load = [](const Bytes& b) { persist::load<NdArray<double>>(b); };
    // Here the shape is a two-element array, so its first field, dims, is the integer 2 where a
    // sequence is required.
    CHECK_ERROR(load(hex("93 92 02 03 92 03 01 90")), "invalid type: integer `2`, expected a sequence");
    CHECK_ERROR(load(hex("92 91 90 90")), "invalid length 2, expected struct NdArray with 3 elements");
    CHECK_ERROR(load(hex("94 91 90 90 90 90")), "array had incorrect length, expected 3");
    CHECK_ERROR(load(hex("82") + str("shape") + hex("91 90") + str("strides") + hex("90")), "missing field `storage`");
    CHECK_ERROR(load(hex("82") + str("shape") + hex("91 90") + str("storage") + hex("90")), "missing field `strides`");
    // A repeated key is reported as soon as it is seen, before any missing field.
    CHECK_ERROR(load(hex("82") + str("shape") + hex("91 90") + str("shape")), "duplicate field `shape`");
    CHECK_ERROR(load(hex("07")), "invalid type: integer `7`, expected struct NdArray");
    CHECK_ERROR(load(hex("93 90 90 90")), "invalid length 0, expected struct Shape with 1 element");
    CHECK_ERROR(load(hex("93 80 90 90")), "missing field `dims`");
    // A bin in place of the shape yields an integer, not a record.
    CHECK_ERROR(load(bin("\x01")), "invalid type: integer `1`, expected struct Shape");
    CHECK_ERROR(load(hex("93 91 90 90 91 c0")), "invalid type: unit value, expected f64");
    CHECK_ERROR(persist::load<NdArray<float>>(hex("93 91 90 90 91 c2")), "invalid type: boolean `false`, expected f32");
}

TEST_CASE(generator) {
    // A generator is a one-field record holding its four state words.
    CHECK_BYTES(persist::save(Generator({1, 2, 3, 4})), hex("91 94 01 02 03 04"));
    // 2^32 needs the 64-bit unsigned form; the zeros take one byte each.
    CHECK_BYTES(persist::save(Generator({uint64_t{1} << 32, 0, 0, 0})), hex("91 94 cf 00 00 00 01 00 00 00 00 00 00 00"));
    // A generator read back continues the sequence of the one saved.
    Generator g = Generator::from_seed(42);
    g.next_u64();
    Generator back = persist::load<Generator>(persist::save(g));
    // The states match, and the next output of each is the same.
    CHECK(back.state == g.state && back.next_u64() == g.next_u64());

    auto state = [](const Bytes& b) { return persist::load<Generator>(b).state; };
    const std::array<uint64_t, 4> w1234{1, 2, 3, 4};
    CHECK(state(hex("81") + str("state") + hex("94 01 02 03 04")) == w1234);
    // The field may also be keyed by its index, 0.
    CHECK(state(hex("81 00 94 01 02 03 04")) == w1234);
    // A bin of six bytes gives its first four bytes as the four words.
    CHECK(state(hex("91") + bin("\x01\x02\x03\x04\x05\x06")) == w1234);
    CHECK((state(hex("91 94 00 00 00 00")) == std::array<uint64_t, 4>{}));
    CHECK_ERROR(state(hex("91 93 01 02 03")), "invalid length 3, expected an array of length 4");
    CHECK_ERROR(state(hex("91 95 01 02 03 04 05")), "array had incorrect length, expected 4");
    // The last byte is the negative integer -1, which no u64 word takes.
    CHECK_ERROR(state(hex("91 94 01 02 03 ff")), "invalid value: integer `-1`, expected u64");
    CHECK_ERROR(state(hex("91") + str("abcd")), "invalid type: string \"abcd\", expected an array of length 4");
    CHECK_ERROR(state(hex("90")), "invalid length 0, expected struct Generator with 1 element");
    CHECK_ERROR(state(hex("80")), "missing field `state`");
    CHECK_ERROR(state(hex("c0")), "invalid type: unit value, expected struct Generator");
}

}  // namespace

TEST_MAIN()
