// The MessagePack codec of saved states: the forms written, and the reading
// rules and messages, tried on a probe record and a probe enumeration.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "persistence/reader.h"
#include "persistence/writer.h"
#include "persistence_check.h"

using namespace qm::persist;
using qm_test::Bytes;
using qm_test::hex;
using qm_test::str;
using qm_test::bin;
using qm_test::operator+;

namespace {

// A record of every field kind: [count, child, scale, small, on, values, metric].
struct Probe {
    // A size read through read_size; any unsigned 64-bit value is accepted.
    uint64_t count = 0;
    // The one optional field; nil reads as none.
    std::optional<uint64_t> child;
    double scale = 0;
    float small = 0;
    bool on = false;
    std::vector<double> values;
    // The index of the variant in kMetrics.
    std::size_t metric = 0;
};

// The position of each name is the field's index in the array form and its numeric key in the map
// form.
constexpr std::string_view kFields[] = {"count", "child", "scale", "small", "on", "values", "metric"};
// The mask sets bit 1, the field child, which the tests show may be left out of the map form.
constexpr RecordDesc kProbe{"struct Probe", kFields, 1u << 1};
constexpr std::string_view kMetrics[] = {"Euclidean", "Manhattan", "Chebyshev", "Cosine"};
// No metric variant carries content.
constexpr Content kUnits[] = {Content::Unit, Content::Unit, Content::Unit, Content::Unit};
constexpr EnumDesc kMetric{"enum DistanceMetric", kMetrics, kUnits};
// Two variants, the second carrying a float.
constexpr std::string_view kTypes[] = {"Gaussian", "Sparse"};
constexpr Content kTypeContents[] = {Content::Unit, Content::Value};
constexpr EnumDesc kType{"enum ProjectionType", kTypes, kTypeContents};

// read_record hands each field's index and source to the callback; index 6, the metric, falls to
// the default branch.
Probe read_probe(Src s) {
    Probe p;
    read_record(s, kProbe, [&](std::size_t i, Src f) {
        switch (i) {
            case 0: p.count = read_size(f); break;
            case 1: p.child = read_opt_size(f); break;
            case 2: p.scale = read_f64(f); break;
            case 3: p.small = read_f32(f); break;
            case 4: p.on = read_flag(f); break;
            case 5: p.values = read_list<std::vector<double>>(f, [](Src e) { return read_f64(e); }); break;
            default: p.metric = read_unit_enum(f, kMetric);
        }
    });
    return p;
}

// Reads from the start of b; bytes after the value are never read.
Probe probe(const Bytes& b) {
    Reader r(b);
    return read_probe(Src{r});
}

template <class F>
auto read_one(const Bytes& b, F&& f) {
    Reader r(b);
    return f(Src{r});
}

uint64_t size_of(const Bytes& b) { return read_one(b, [](Src s) { return read_size(s); }); }
float f32_of(const Bytes& b) { return read_one(b, [](Src s) { return read_f32(s); }); }
double f64_of(const Bytes& b) { return read_one(b, [](Src s) { return read_f64(s); }); }
std::size_t metric_of(const Bytes& b) { return read_one(b, [](Src s) { return read_unit_enum(s, kMetric); }); }

// What f writes: counted first, then stored in exactly that room.
template <class F>
Bytes written(F&& f) {
    Writer counter;
    f(counter);
    Bytes out(counter.counted());
    Writer w(out);
    f(w);
    CHECK(w.left() == 0);
    return out;
}

// The probe {count 7, child none, scale 0.5, small 1.5, on true, values [1, 2], Cosine} in array form.
const Bytes kArrayProbe = hex("97 07 c0 cb 3f e0 00 00 00 00 00 00 ca 3f c0 00 00 c3 92 01 02") + str("Cosine");

// n - 1 one-element arrays around an empty one, so the nesting is n arrays deep; n = 1 gives only
// the empty array.
Bytes nested_arrays(int n) {
    Bytes b(static_cast<std::size_t>(n), 0x91);
    b.back() = 0x90;
    return b;
}

// A map-form probe whose key "x" holds `value`.
Bytes probe_map_with(const Bytes& value) {
    // Seven entries: the unknown key x with its value, then every field but the optional child, so
    // any value placed under x is skipped.
    return hex("87") + str("x") + value + str("count") + hex("07") + str("scale") + hex("00") + str("small") +
           hex("00") + str("on") + hex("c2") + str("values") + hex("90") + str("metric") + hex("00");
}

TEST_CASE(writer_forms) {
    // Each value takes its smallest form: positive fixint up to 127, then 8, 16, 32 and 64-bit
    // unsigned.
    CHECK_BYTES(written([](Writer& w) {
                    for (uint64_t v : {127ull, 128ull, 255ull, 256ull, 65535ull, 65536ull, 4294967295ull, 4294967296ull})
                        w.uint(v);
                }),
                hex("7f cc 80 cc ff cd 01 00 cd ff ff ce 00 01 00 00 ce ff ff ff ff cf 00 00 00 01 00 00 00 00"));
    // Array headers: the one-byte form up to 15 elements, the 16-bit count up to 65535, then the
    // 32-bit count.
    CHECK_BYTES(written([](Writer& w) {
                    w.array(0);
                    w.array(15);
                    w.array(16);
                    w.array(65535);
                    w.array(65536);
                }),
                hex("90 9f dc 00 10 dc ff ff dd 00 01 00 00"));
    CHECK_BYTES(written([](Writer& w) { w.str("Cosine"); }), hex("a6 43 6f 73 69 6e 65"));
    // A variant with content is a one-entry map from its name to the value.
    CHECK_BYTES(written([](Writer& w) { w.variant("Sparse"); w.f64(0.5); }),
                hex("81 a6 53 70 61 72 73 65 cb 3f e0 00 00 00 00 00 00"));
    CHECK_BYTES(written([](Writer& w) {
                    w.nil();
                    w.flag(false);
                    w.flag(true);
                    w.f32(1.0f);
                    w.f64(-2.0);
                }),
                hex("c0 c2 c3 ca 3f 80 00 00 cb c0 00 00 00 00 00 00 00"));
    // NaN payloads and signs are written bit for bit.
    CHECK_BYTES(written([](Writer& w) {
                    // A float32 NaN with sign bit and payload, and a float64 NaN with payload,
                    // must come out unchanged.
                    w.f32(std::bit_cast<float>(0xffc00001u));
                    w.f64(std::bit_cast<double>(0x7ff0000000000001ull));
                }),
                hex("ca ff c0 00 01 cb 7f f0 00 00 00 00 00 01"));
    const std::vector<double> xs{1.0, 2.0};
    const std::vector<float> fs{1.0f};
    CHECK_BYTES(written([](Writer& w) {
                    const double d[] = {1.0, 2.0};
                    const float f[] = {1.0f};
                    const uint64_t u[] = {0, 300};
                    w.floats(std::span<const double>(d));
                    w.floats(std::span<const float>(f));
                    w.uints(u);
                }),
                hex("92 cb 3f f0 00 00 00 00 00 00 cb 40 00 00 00 00 00 00 00 91 ca 3f 80 00 00 92 00 cd 01 2c"));
    // A list of sizes is each size in its own form, whichever way the writer
    // takes for the values near the end of the list's room.
    static const uint64_t kSizes[] = {0,       127,        128,        255,         256,        65535,
                                      65536,   4294967295, 4294967296, UINT64_MAX,  5,          70000};
    // Static so that the captureless lambdas below can read it.
    static std::size_t n_sizes;
    // Every prefix of kSizes, from empty to all twelve, since the upper bound is inclusive.
    for (n_sizes = 0; n_sizes <= std::size(kSizes); ++n_sizes) {
        const Bytes list = written([](Writer& w) { w.uints(std::span<const uint64_t>(kSizes, n_sizes)); });
        const Bytes each = written([](Writer& w) {
            w.array(n_sizes);
            for (std::size_t i = 0; i < n_sizes; ++i) w.uint(kSizes[i]);
        });
        // The list written in one call must equal the same sizes written one by one.
        CHECK_BYTES(list, each);
        CHECK(read_one(list, [](Src s) { return read_sizes(s); }) ==
              std::vector<uint64_t>(kSizes, kSizes + n_sizes));
    }
    // Sizes and floats in other forms amid the written ones are read the general way.
    CHECK(read_one(hex("95 05 d0 06 cc 80 d1 00 07 01"), [](Src s) { return read_sizes(s); }) ==
          std::vector<uint64_t>({5, 6, 128, 7, 1}));
    // A float64 list mixing float64, integer and float32 elements.
    CHECK(read_one(hex("94 cb 3f f0 00 00 00 00 00 00 02 ca 3f 80 00 00 cb 40 08 00 00 00 00 00 00"),
                   [](Src s) { return read_floats<std::vector<double>>(s); }) == std::vector<double>({1, 2, 1, 3}));
    // A string of 32 bytes or more takes the str 8 form.
    CHECK_BYTES(written([](Writer& w) { w.str(std::string(32, 'a')); }), hex("d9 20") + Bytes(32, 'a'));
    // 2^32 elements exceed the 32-bit array count, so the write is refused.
    CHECK_ERROR(written([](Writer& w) { w.array(uint64_t{1} << 32); }),
                "invalid value write: a list of 4294967296 elements does not fit a MessagePack array");
}

// ----------------------------------------------------------- runs of floats

// The bits of the values read, or the read's error.
template <class T, class F>
std::string outcome(const Bytes& b, F&& read) {
    // Renders each value as its bit pattern, so NaN payloads and signed zeros compare exactly, or
    // renders the error text; two reads then compare as strings.
    try {
        std::string out;
        for (T x : read_one(b, read)) {
            const uint64_t bits = std::bit_cast<std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>(x);
            out += std::to_string(bits) + " ";
        }
        return out;
    } catch (const qm::Error& e) {
        return "error: " + e.message();
    }
}

// A list of floats read as a run against the same list read element by element.
template <class T>
void check_run_reads(const Bytes& b) {
    // The run read and the element-by-element read must agree on every bit or give the same error
    // text.
    const std::string run = outcome<T>(b, [](Src s) { return read_floats<std::vector<T>>(s); });
    const std::string each =
        outcome<T>(b, [](Src s) { return read_list<std::vector<T>>(s, [](Src e) { return read_float<T>(e); }); });
    CHECK(run == each);
    if (run != each) std::fprintf(stderr, "  input: %s\n  run:  %s\n  each: %s\n", qm_test::hex_of(b).c_str(), run.c_str(), each.c_str());
}

// Runs of every length about the group sizes, of random bits (NaN payloads,
// subnormals and signed zeros among them): written as each value alone is,
// read back bit for bit; a value of another form anywhere in the run, and
// the input ending anywhere in it, read as element by element.
template <class T>
void float_runs_of() {
    using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    // Seeded with sizeof(T), so each type draws its own stream.
    std::mt19937_64 rng(sizeof(T));
    for (std::size_t n = 0; n <= 41; ++n) {
        std::vector<T> xs(n);
        for (T& x : xs) x = std::bit_cast<T>(static_cast<Bits>(rng()));
        // Places negative zero, the smallest subnormal and the all-ones pattern, a NaN, at fixed
        // positions in every run longer than three.
        if (n > 3) {
            xs[1] = T(-0.0);
            xs[2] = std::numeric_limits<T>::denorm_min();
            xs[3] = std::bit_cast<T>(static_cast<Bits>(~Bits{0}));
        }
        // The run writer must match writing each value with float_of after the array header.
        const Bytes run = written([&](Writer& w) { w.floats(std::span<const T>(xs)); });
        CHECK_BYTES(run, written([&](Writer& w) {
                        w.array(n);
                        for (T x : xs) w.float_of(x);
                    }));
        check_run_reads<T>(run);
        // Cuts at every third byte from 1, so the input ends at many points within values and
        // headers.
        for (std::size_t cut = 1; cut < run.size(); cut += 3) check_run_reads<T>(Bytes(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(cut)));
    }
    // Each entry is one value of a form other than the run's own float width.
    const Bytes others[] = {sizeof(T) == 4 ? hex("cb 3f f8 00 00 00 00 00 01") : hex("ca 3f c0 00 01"), hex("05"),
                            hex("cc ff"), hex("d0 fb"), hex("c0")};
    // Lengths just below, at and above multiples of 8.
    static constexpr std::size_t kLengths[] = {8, 9, 15, 16, 17, 24, 25};
    for (const std::size_t n : kLengths) {
        // One marker byte plus the value's bytes.
        const std::size_t width = 1 + sizeof(T);
        std::vector<T> xs(n);
        // Multiples of 0.25 from -1, exact in both types, so each takes the fixed-width float form
        // and width holds for every element.
        for (std::size_t i = 0; i < n; ++i) xs[i] = static_cast<T>(0.25 * static_cast<double>(i) - 1.0);
        const Bytes run = written([&](Writer& w) { w.floats(std::span<const T>(xs)); });
        // The bytes of the array header, before the first value.
        const std::size_t head = run.size() - n * width;
        for (std::size_t k = 0; k < n; ++k)
            for (const Bytes& other : others) {
                const auto at = run.begin() + static_cast<std::ptrdiff_t>(head + k * width);
                Bytes mixed(run.begin(), at);
                // The k-th value is replaced by the other form, and the rest of the run follows
                // unchanged.
                mixed = mixed + other + Bytes(at + static_cast<std::ptrdiff_t>(width), run.end());
                check_run_reads<T>(mixed);
            }
    }
}

TEST_CASE(float_runs) {
    float_runs_of<double>();
    float_runs_of<float>();
}

TEST_CASE(record_forms) {
    Probe p = probe(kArrayProbe);
    CHECK((p.count == 7 && !p.child && p.scale == 0.5 && p.small == 1.5f && p.on &&
           p.values == std::vector<double>{1, 2} && p.metric == 3));
    // Bytes after the value are never looked at.
    CHECK(probe(kArrayProbe + hex("c1 ff")).metric == 3);

    // The map form, by names in any order, by indices and by bin keys; unknown
    // keys (a name in another case, an index past the fields) are skipped with
    // their value.
    const Bytes by_name = hex("88") + str("metric") + str("Cosine") + str("values") + hex("92 01 02") + str("on") +
                          hex("c3") + str("Count") + hex("93 01 02 03") + str("small") + hex("ca 3f c0 00 00") +
                          str("scale") + hex("cb 3f e0 00 00 00 00 00 00") + str("count") + hex("07") + str("child") +
                          hex("c0");
    // Keys are field indices; key 7, past the seven fields, is skipped with its map value.
    const Bytes by_index = hex("88 06 03 05 92 01 02 04 c3 07 81 c0 c0 03 ca 3f c0 00 00 02 cb 3f e0 00 00 00 00 00 00 00 07 01 c0");
    const Bytes by_bin = hex("87") + bin("count") + hex("07") + bin("child") + hex("05") + bin("scale") + hex("00") +
                         bin("small") + hex("00") + bin("on") + hex("c2") + bin("values") + hex("90") + bin("metric") +
                         hex("00");
    for (const Bytes* b : {&by_name, &by_index}) {
        Probe q = probe(*b);
        CHECK(q.count == 7 && !q.child && q.scale == 0.5 && q.small == 1.5f && q.on && q.values.size() == 2 &&
              q.metric == 3);
    }
    // Bin keys are matched like names, and child 5 is read.
    CHECK(probe(by_bin).child == 5u);
    // An optional field may be absent from the map form, a required one not.
    CHECK(!probe(probe_map_with(hex("c0"))).child);
    // count is present and child is optional, so scale is the first required field reported
    // missing.
    CHECK_ERROR(probe(hex("81") + str("count") + hex("01")), "missing field `scale`");
    CHECK_ERROR(probe(hex("82") + str("count") + hex("01") + str("count")), "duplicate field `count`");
    // The same field given twice by index is also a duplicate.
    CHECK_ERROR(probe(hex("82 00 01 00")), "duplicate field `count`");

    // Field identifiers of the wrong kind.
    CHECK_ERROR(probe(hex("81 ff 00")), "invalid type: integer `-1`, expected field identifier");
    // A signed-form integer is refused as an identifier even when its value is 0.
    CHECK_ERROR(probe(hex("81 d0 00 00")), "invalid type: integer `0`, expected field identifier");
    CHECK_ERROR(probe(hex("81 c0 00")), "invalid type: unit value, expected field identifier");
    CHECK_ERROR(probe(hex("81 90 00")), "invalid type: sequence, expected field identifier");
    CHECK_ERROR(probe(hex("81 cb 40 08 00 00 00 00 00 00 00")), "invalid type: floating point `3.0`, expected field identifier");

    // Array form: too short, too long.
    CHECK_ERROR(probe(hex("92 07 c0")), "invalid length 2, expected struct Probe with 7 elements");
    // The seven probe fields with an eighth value after them.
    CHECK_ERROR(probe(hex("98") + Bytes(kArrayProbe.begin() + 1, kArrayProbe.end()) + hex("00")),
                "array had incorrect length, expected 7");
    // An optional field must be present in the array form; nil is none.
    CHECK_ERROR(probe(hex("91 07")), "invalid length 1, expected struct Probe with 7 elements");

    // Bin form: sizes and floats take the bytes, an optional field refuses its byte.
    CHECK_ERROR(probe(bin("\x07\x01")), "invalid type: integer `1`, expected option");
    CHECK_ERROR(probe(bin("\x07")), "invalid length 1, expected struct Probe with 7 elements");
    CHECK_ERROR(probe(hex("c4 00")), "invalid length 0, expected struct Probe with 7 elements");

    // Other values where a record stands.
    CHECK_ERROR(probe(hex("05")), "invalid type: integer `5`, expected struct Probe");
    CHECK_ERROR(probe(hex("c3")), "invalid type: boolean `true`, expected struct Probe");
    // The string is quoted in the message with its quote, backslash and newline escaped.
    CHECK_ERROR(probe(str("a\"b\\\n")), "invalid type: string \"a\\\"b\\\\\\n\", expected struct Probe");
    CHECK_ERROR(probe(hex("a2 c3 28")), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0");
    // An extension value cannot stand for a record.
    CHECK_ERROR(probe(hex("d4 01 02")), "invalid type: newtype struct, expected struct Probe");
    CHECK_ERROR(probe(hex("c1")), "wrong msgpack marker Reserved");
}

TEST_CASE(field_kinds) {
    // Signed forms holding nonnegative values are accepted as sizes.
    CHECK(size_of(hex("d0 05")) == 5 && size_of(hex("d3 00 00 00 00 00 00 00 03")) == 3);
    CHECK(size_of(hex("cf ff ff ff ff ff ff ff ff")) == std::numeric_limits<uint64_t>::max());
    CHECK_ERROR(size_of(hex("ff")), "invalid value: integer `-1`, expected usize");
    CHECK_ERROR(size_of(hex("d3 80 00 00 00 00 00 00 00")), "invalid value: integer `-9223372036854775808`, expected usize");
    CHECK_ERROR(size_of(hex("a0")), "wrong msgpack marker FixStr(0)");
    // The input ends after the marker, yet the error is the marker itself, since nothing after it
    // is read.
    CHECK_ERROR(size_of(hex("d9")), "wrong msgpack marker Str8");  // nothing read after the marker
    CHECK_ERROR(size_of(str("3")), "wrong msgpack marker FixStr(1)");
    CHECK_ERROR(size_of(hex("c0")), "invalid type: unit value, expected usize");
    CHECK_ERROR(size_of(hex("c2")), "invalid type: boolean `false`, expected usize");
    CHECK_ERROR(size_of(hex("cb 40 08 00 00 00 00 00 00")), "invalid type: floating point `3.0`, expected usize");
    CHECK_ERROR(size_of(hex("95")), "wrong msgpack marker FixArray(5)");
    // The negative fixint -32 is not a size.
    CHECK_ERROR(size_of(hex("e0")), "invalid value: integer `-32`, expected usize");

    // f64 takes integers and float32 values too.
    CHECK(f64_of(hex("02")) == 2.0 && f64_of(hex("ca 3f 80 00 00")) == 1.0 && f64_of(hex("e0")) == -32.0);
    // A float64 read as f32 rounds to the nearest float.
    CHECK(f32_of(hex("cb 3f b9 99 99 99 99 99 9a")) == 0.1f);
    CHECK(f32_of(hex("03")) == 3.0f);
    // 1e40 is beyond the float range; the largest float stays finite; halfway to 2^128 rounds up.
    CHECK(std::isinf(f32_of(hex("cb 48 3d 6d 6b 13 67 1b 4f"))) && f32_of(hex("cb c8 3d 6d 6b 13 67 1b 4f")) < 0);
    CHECK(f32_of(hex("cb 47 ef ff ff e0 00 00 00")) == std::numeric_limits<float>::max());
    CHECK(std::isinf(f32_of(hex("cb 47 ef ff ff f0 00 00 00"))));
    // Just below halfway, the value rounds down to the largest float.
    CHECK(f32_of(hex("cb 47 ef ff ff ef ff ff ff")) == std::numeric_limits<float>::max());
    // The integer 2^64 - 1 rounds once, straight to the nearest float.
    CHECK(f32_of(hex("cf ff ff ff ff ff ff ff ff")) == 18446744073709551616.0f);
    // A NaN keeps its sign; an F32 reads back bit for bit.
    CHECK(std::signbit(f32_of(hex("cb ff f8 00 00 00 00 00 00"))) && std::isnan(f32_of(hex("cb ff f8 00 00 00 00 00 00"))));
    CHECK(std::bit_cast<uint32_t>(f32_of(hex("ca ff c0 00 01"))) == 0xffc00001u);
    CHECK_ERROR(f64_of(hex("c0")), "invalid type: unit value, expected f64");
    CHECK_ERROR(f32_of(hex("c3")), "invalid type: boolean `true`, expected f32");
    CHECK_ERROR(f64_of(hex("90")), "wrong msgpack marker FixArray(0)");

    // Only a boolean is a flag; the integer 1 is refused.
    CHECK_ERROR(read_one(hex("01"), [](Src s) { return read_flag(s); }), "invalid type: integer `1`, expected a boolean");
    CHECK_ERROR(read_one(hex("a0"), [](Src s) { return read_flag(s); }), "wrong msgpack marker FixStr(0)");

    // Lists: arrays, bins of small numbers; anything else is not a sequence.
    auto list = [](const Bytes& b) {
        return read_one(b, [](Src s) { return read_list<std::vector<double>>(s, [](Src e) { return read_f64(e); }); });
    };
    // A bin reads as a list of its bytes; an empty bin as an empty list.
    CHECK((list(bin("\x01\x02")) == std::vector<double>{1.0, 2.0}) && list(hex("c4 00")).empty());
    CHECK_ERROR(list(str("ab")), "invalid type: string \"ab\", expected a sequence");
    CHECK_ERROR(list(hex("80")), "invalid type: map, expected a sequence");
    CHECK_ERROR(list(hex("c0")), "invalid type: unit value, expected a sequence");
    CHECK_ERROR(list(hex("a1 ff")), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0");
    // A lying count: the read ends at the end of the input, with nothing huge reserved.
    CHECK_ERROR(list(hex("dd ff ff ff ff 01")), "IO error while reading marker: failed to fill whole buffer");

    auto words = [](const Bytes& b) { return read_one(b, [](Src s) { return read_words4(s); }); };
    // Any unsigned form may hold a word.
    CHECK((words(hex("94 01 02 03 cf 00 00 00 01 00 00 00 00")) == std::array<uint64_t, 4>{1, 2, 3, 4294967296ull}));
    // A bin longer than four bytes gives its first four.
    CHECK((words(bin("\x01\x02\x03\x04\x05\x06")) == std::array<uint64_t, 4>{1, 2, 3, 4}));
    CHECK_ERROR(words(hex("93 01 02 03")), "invalid length 3, expected an array of length 4");
    CHECK_ERROR(words(hex("95 01 02 03 04 05")), "array had incorrect length, expected 4");
    // A bin of two bytes is too short for four words.
    CHECK_ERROR(words(bin("\x01\x02")), "invalid length 2, expected an array of length 4");
    CHECK_ERROR(words(hex("94 01 ff 00 00")), "invalid value: integer `-1`, expected u64");
    CHECK_ERROR(words(hex("07")), "invalid type: integer `7`, expected an array of length 4");
}

TEST_CASE(enumerations) {
    // Name as string, name as bin, index, and one-entry maps from the name or the index to nil.
    for (const Bytes& b : {str("Cosine"), bin("Cosine"), hex("03"), hex("81") + str("Cosine") + hex("c0"), hex("81 03 c0")})
        CHECK(metric_of(b) == 3);
    const std::string names = "one of `Euclidean`, `Manhattan`, `Chebyshev`, `Cosine`";
    CHECK_ERROR(metric_of(str("cosine")), "unknown variant `cosine`, expected " + names);
    // The invalid byte in a bin name shows in the message as the replacement character.
    CHECK_ERROR(metric_of(bin("Cos\xff")), "unknown variant `Cos\xef\xbf\xbd`, expected " + names);
    // A string marker with invalid UTF-8 is refused outright.
    CHECK_ERROR(metric_of(hex("a2 e2 82")), "string found to be invalid utf8: incomplete utf-8 byte sequence from index 0");
    CHECK_ERROR(metric_of(hex("04")), "invalid value: integer `4`, expected variant index 0 <= i < 4");
    CHECK_ERROR(metric_of(hex("81") + str("Cosine") + hex("00")), "wrong msgpack marker FixPos(0)");
    // A map-form variant whose value is missing ends at the end of the input.
    CHECK_ERROR(metric_of(hex("81") + str("Cosine")), "IO error while reading marker: failed to fill whole buffer");
    CHECK_ERROR(metric_of(hex("80")), "array had incorrect length, expected 0");
    // A map-form variant must have exactly one entry.
    CHECK_ERROR(metric_of(hex("82 00 c0 01 c0")), "array had incorrect length, expected 2");
    CHECK_ERROR(metric_of(hex("ff")), "invalid type: integer `-1`, expected variant identifier");
    CHECK_ERROR(metric_of(hex("c0")), "invalid type: unit value, expected variant identifier");
    CHECK_ERROR(metric_of(hex("91 00")), "invalid type: sequence, expected variant identifier");

    // density stays -1 unless the content callback runs.
    auto type = [](const Bytes& b) {
        double density = -1;
        const std::size_t v = read_one(b, [&](Src s) {
            return read_enum(s, kType, [&](std::size_t, Src c) { density = read_f64(c); });
        });
        return std::pair{v, density};
    };
    // Sparse by name or index, with a float64 or integer content.
    CHECK((type(hex("81") + str("Sparse") + hex("cb 3f d0 00 00 00 00 00 00")) == std::pair<std::size_t, double>{1, 0.25}));
    CHECK((type(hex("81 01 01")) == std::pair<std::size_t, double>{1, 1.0}));
    // A variant with content cannot be given bare, by name or by index.
    CHECK_ERROR(type(str("Sparse")), "invalid type: unit variant, expected newtype variant");
    CHECK_ERROR(type(hex("01")), "invalid type: unit variant, expected newtype variant");
    // With two variants, the message joins the names with "or".
    CHECK_ERROR(type(str("Uniform")), "unknown variant `Uniform`, expected `Gaussian` or `Sparse`");
    CHECK_ERROR(type(hex("02")), "invalid value: integer `2`, expected variant index 0 <= i < 2");
    // A bin byte standing for the enumeration.
    CHECK_ERROR(read_one(bin("\x03"), [](Src s) {
                    return read_list<std::vector<std::size_t>>(s, [](Src e) { return read_unit_enum(e, kMetric); });
                }),
                "invalid type: integer `3`, expected enum DistanceMetric");
}

TEST_CASE(found_texts) {
    auto as_record = [](const Bytes& b) { probe(b); };
    // Floats in messages have no exponent: 1e20 is written out in full.
    CHECK_ERROR(as_record(hex("cb 44 15 af 1d 78 b5 8c 40")), "invalid type: floating point `100000000000000000000.0`, expected struct Probe");
    CHECK_ERROR(as_record(hex("cb 3f f8 00 00 00 00 00 00")), "invalid type: floating point `1.5`, expected struct Probe");
    // A float32 value is printed at its float64 value.
    CHECK_ERROR(as_record(hex("ca 3d cc cc cd")), "invalid type: floating point `0.10000000149011612`, expected struct Probe");
    CHECK_ERROR(as_record(hex("cb 7f f8 00 00 00 00 00 00")), "invalid type: floating point `NaN`, expected struct Probe");
    CHECK_ERROR(as_record(hex("cb ff f0 00 00 00 00 00 00")), "invalid type: floating point `-inf`, expected struct Probe");
    CHECK_ERROR(as_record(hex("cb 80 00 00 00 00 00 00 00")), "invalid type: floating point `-0.0`, expected struct Probe");
    CHECK_ERROR(as_record(hex("cb 3e 7a d7 f2 9a bc af 48")), "invalid type: floating point `0.0000001`, expected struct Probe");
    CHECK_ERROR(as_record(hex("cf ff ff ff ff ff ff ff ff")), "invalid type: integer `18446744073709551615`, expected struct Probe");
    CHECK_ERROR(as_record(hex("a2 01 7f")), "invalid type: string \"\\u{1}\\u{7f}\", expected struct Probe");
    // UTF-8 faults: the length of the bad sequence and where it starts.
    CHECK_ERROR(as_record(hex("a4 61 e0 80 80")), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1");
    CHECK_ERROR(as_record(hex("a4 61 e1 80 41")), "string found to be invalid utf8: invalid utf-8 sequence of 2 bytes from index 1");
    CHECK_ERROR(as_record(hex("a5 61 f1 80 80 41")), "string found to be invalid utf8: invalid utf-8 sequence of 3 bytes from index 1");
    CHECK_ERROR(as_record(hex("a3 61 f1 80")), "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1");
}

TEST_CASE(input_ends_and_depth) {
    // Empty input fails reading the first marker.
    CHECK_ERROR(probe({}), "IO error while reading marker: failed to fill whole buffer");
    // Float payloads cut short fail reading the data.
    CHECK_ERROR(f64_of(hex("ca 3f 80")), "IO error while reading data: failed to fill whole buffer");
    CHECK_ERROR(f64_of(hex("cb 3f 80 00")), "IO error while reading data: failed to fill whole buffer");
    CHECK_ERROR(probe(hex("dc 00")), "IO error while reading data: failed to fill whole buffer");
    // A string shorter than its header claims gives a different message from a short number.
    CHECK_ERROR(probe(hex("a5 43 6f")), "IO error while reading data: unexpected end of file");
    // A 32-bit string length far beyond the input fails the same way.
    CHECK_ERROR(probe(hex("db ff ff ff ff 43")), "IO error while reading data: unexpected end of file");
    // Drops the last three bytes of the metric name, so the string is cut short.
    CHECK_ERROR(probe(kArrayProbe.size() > 3 ? Bytes(kArrayProbe.begin(), kArrayProbe.end() - 3)
                                             : Bytes{}),
                "IO error while reading data: unexpected end of file");

    // Skipped values nest within the budget: 1022 arrays inside the record read over, 1023 do not.
    CHECK(probe(probe_map_with(nested_arrays(1022))).count == 7);
    CHECK_ERROR(probe(probe_map_with(nested_arrays(1023))), "depth limit exceeded");
    Bytes maps;
    for (int i = 0; i < 1023; ++i) maps = maps + hex("81 00");
    // Nested one-entry maps count against the same depth budget as arrays.
    CHECK_ERROR(probe(probe_map_with(maps + hex("00"))), "depth limit exceeded");
    // Skipping walks every kind; a reserved byte inside fails.
    CHECK(probe(probe_map_with(hex("94 c7 02 05 aa bb d8 01") + Bytes(16, 0) + bin("xy") + hex("de 00 01 a0 cb 00 00 00 00 00 00 00 00"))).count == 7);
    // The reserved marker fails even inside a skipped value.
    CHECK_ERROR(probe(probe_map_with(hex("92 00 c1"))), "wrong msgpack marker Reserved");
    // An extension claiming five bytes with only two left fails reading its data.
    CHECK_ERROR(probe(hex("81") + str("x") + hex("c7 05 01 00")), "IO error while reading data: failed to fill whole buffer");
}

// An allocator that notes the largest block asked of it.
template <class T>
struct Tally {
    using value_type = T;
    // Shared by every Tally of the same T, here Probe.
    static inline std::size_t largest = 0;
    Tally() = default;
    template <class U>
    Tally(const Tally<U>&) {}
    T* allocate(std::size_t n) {
        // Records the size in bytes, not in elements.
        largest = std::max(largest, n * sizeof(T));
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
    // Any two Tally allocators compare equal, so memory from one may be freed by another.
    bool operator==(const Tally&) const { return true; }
};

// A list reserves at most 1 MiB before its elements arrive, whatever its
// header or bin claims: here millions of probes that fail at the first.
TEST_CASE(list_reservations) {
    using Probes = std::vector<Probe, Tally<Probe>>;
    // A list of Probe records stored with the tallying allocator.
    auto probes = [](const Bytes& b) { return read_one(b, [](Src s) { return read_list<Probes>(s, read_probe); }); };
    // A 32-bit bin header claiming 0x300000 bytes, all 5s, so the first element already fails.
    Bytes long_bin = hex("c6 00 30 00 00");
    long_bin.resize(long_bin.size() + 0x300000, 0x05);
    CHECK_ERROR(probes(long_bin), "invalid type: integer `5`, expected struct Probe");
    // An array header claiming 2^32 - 1 elements, followed by one integer.
    CHECK_ERROR(probes(hex("dd ff ff ff ff 05")), "invalid type: integer `5`, expected struct Probe");
    // 1 << 20 bytes is 1 MiB.
    CHECK(Tally<Probe>::largest > 0 && Tally<Probe>::largest <= (std::size_t{1} << 20));
}

// Random damage to a valid value: every read ends in the value or an error.
TEST_CASE(mutations) {
    // A valid map-form probe whose skipped key x holds a nested mix of string, bin, map, float and
    // nil.
    const Bytes base = probe_map_with(hex("93 a3 61 62 63 c4 02 00 01 81 01 92 cb 3f f0 00 00 00 00 00 00 c0"));
    std::mt19937_64 rng(7);
    int errors = 0, other_kinds = 0;
    for (int trial = 0; trial < 20000; ++trial) {
        Bytes b = base;
        // One to four edits: overwrite a byte, cut the rest, or insert a random byte.
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = rng() % b.size();
            switch (rng() % 3) {
                case 0: b[at] = static_cast<uint8_t>(rng()); break;
                case 1: b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.end()); break;
                default: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng())); break;
            }
            // Stops once the bytes are empty, since the next position would be taken modulo zero.
            if (b.empty()) break;
        }
        try {
            // The result is dropped; each read must either return or throw a qm::Error.
            probe(b);
        } catch (const qm::Error& err) {
            ++errors;
            if (err.kind() != qm::ErrorKind::ValueError) ++other_kinds;
        }
    }
    // Some damage must have been caught, and every error must be a ValueError; any other exception
    // escapes the loop and fails the test.
    CHECK(errors > 0 && other_kinds == 0);
}

}  // namespace

TEST_MAIN()
