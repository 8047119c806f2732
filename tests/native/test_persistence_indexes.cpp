// Saved point indexes: the bytes of their records, round trips that answer
// queries as the index saved, the forms read back, and the checks that keep a
// damaged state from leading a query outside its arrays.
#include <cmath>
#include <random>

#include "array_helpers.h"
#include "persistence/persistence.h"
#include "persistence/reader.h"
#include "persistence_check.h"
#include "spatial/search.h"

using namespace qm;
using namespace qm::spatial;
using qm_test::arr;
using qm_test::bin;
using qm_test::Bytes;
using qm_test::hex;
using qm_test::str;
using qm_test::operator+;

namespace {

// The big-endian bytes of a float 64 or float 32 with its marker.
Bytes f64(double x) {
    Bytes b{0xcb};
    const uint64_t bits = std::bit_cast<uint64_t>(x);
    // The shifts run from k = 7 down to k = 0, which is 56 bits down to 0 bits. Each step takes
    // the next byte from the top, giving big-endian order.
    for (int k = 7; k >= 0; --k) b.push_back(static_cast<uint8_t>(bits >> (8 * k)));
    return b;
}

// Fills an n × dim row-major array with standard-normal values from a seeded mt19937_64, so the
// same seed always gives the same points. When n is 0, the result is an empty array of shape [0,
// dim].
template <class T>
NdArray<T> random_points(uint64_t n, uint64_t dim, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    Vec<T> v(n * dim);
    for (T& x : v) x = static_cast<T>(normal(rng));
    return NdArray<T>::from_vec(Shape::d2(n, dim), std::move(v));
}

// A thin wrapper around persist::save, so the template tests name the index type only where they
// load.
template <class Index>
Bytes saved(const Index& t) {
    return persist::save(t);
}

// The type must be spelled out here: the bytes alone do not choose between float and double, or
// between index kinds.
template <class Index>
Index loaded(const Bytes& b) {
    return persist::load<Index>(b);
}

// -------------------------------------------------------------- worked bytes

TEST_CASE(brute_force_bytes) {
    // Two points in two dimensions, kept small enough that the whole saved record can be written
    // out by hand.
    const auto b64 = BruteForce<double>::build(arr<double>({2, 2}, {1, 2, 3, 4}), DistanceMetric::Euclidean);
    const Bytes want64 = hex("98 91 92 00 02 92 00 01 93 91 92 02 02 92 02 01 94") + f64(1) + f64(2) + f64(3) + f64(4) +
                         hex("02 02 02 a9 45 75 63 6c 69 64 65 61 6e c3");
    // The expected length is the 17 header bytes before the data, plus four nine-byte floats, plus
    // 14 tail bytes: 17 + 36 + 14 = 67.
    CHECK(want64.size() == 67);
    CHECK_BYTES(saved(b64), want64);
    const auto b32 = BruteForce<float>::build(arr<float>({2, 2}, {1, 2, 3, 4}), DistanceMetric::Euclidean);
    // The float32 record matches the float64 one except for the data values. Each value takes five
    // bytes here instead of nine.
    CHECK_BYTES(saved(b32), hex("98 91 92 00 02 92 00 01 93 91 92 02 02 92 02 01 94 ca 3f 80 00 00 ca 40 00 00 00 "
                                "ca 40 40 00 00 ca 40 80 00 00 02 02 02 a9 45 75 63 6c 69 64 65 61 6e c3"));
}

TEST_CASE(kd_leaf_bytes) {
    // One leaf of a float32 index: no children, axis 0, split 0, the box of (1, 2) and (3, 4).
    const auto t = KDTree<float>::build(arr<float>({2, 2}, {1, 2, 3, 4}), 20, DistanceMetric::Manhattan, true);
    const Bytes node = hex("98 00 02 c0 c0 00 ca 00 00 00 00 92 ca 3f 80 00 00 ca 40 00 00 00 92 ca 40 40 00 00 ca 40 80 00 00");
    const Bytes data = hex("93 91 92 02 02 92 02 01 94 ca 3f 80 00 00 ca 40 00 00 00 ca 40 40 00 00 ca 40 80 00 00");
    // The record is assembled from its parts: the record and node-list headers, the one node, the
    // indices, the data, and then the tail fields ending with the metric name and the flag.
    CHECK_BYTES(saved(t), hex("98 91") + node + hex("92 00 01") + data + hex("02 02 14") + str("Manhattan") + hex("c3"));
}

TEST_CASE(vp_bytes) {
    // The tree is filled in by hand so that the expected bytes depend only on these fields, not on
    // how build would pick vantage points.
    VPTree<double> t;
    // A single leaf covering points [0, 2) with no children, so the record holds exactly one node.
    t.nodes = {{0, 2, kNoChild, kNoChild, 0.0, 2.5}};
    t.centers = {1.5, 2.0};
    t.indices = {0, 1};
    t.data = arr<double>({2, 2}, {0, 0, 3, 4});
    t.n_points = 2;
    t.dim = 2;
    t.leaf_size = 20;
    t.metric = DistanceMetric::Euclidean;
    t.selection_method = VantagePointSelection::variance(10);
    t.data_is_reordered = true;
    // The length adds up as 7 + 9 + 1 + 27 + 12 + 36 + 3 + 10 + 13 = 118. This shows that str adds
    // one length byte to the nine characters of "Euclidean".
    const Bytes want = hex("99 91 97 00 02 c0 c0") + f64(0) + hex("92") + f64(1.5) + f64(2.0) + f64(2.5) +
                       hex("92 00 01 93 91 92 02 02 92 02 01 94") + f64(0) + f64(0) + f64(3) + f64(4) + hex("02 02 14") +
                       str("Euclidean") + hex("81 a8 56 61 72 69 61 6e 63 65 91 0a c3");
    CHECK(want.size() == 118);
    CHECK_BYTES(saved(t), want);
    // Loading and then saving again must reproduce every byte, not just equivalent values.
    CHECK_BYTES(saved(loaded<VPTree<double>>(want)), want);

    // The same leaf in a float32 index, and the other selections.
    VPTree<float> f;
    // A float32 leaf over three points. Only its encoding is checked, so all its data values are
    // zero.
    f.nodes = {{0, 3, kNoChild, kNoChild, 0.0f, 0.5f}};
    f.centers = {1.0f, 2.0f};
    f.indices = {0, 1, 2};
    f.data = arr<float>({3, 2}, {0, 0, 0, 0, 0, 0});
    f.n_points = 3;
    f.dim = 2;
    f.selection_method = VantagePointSelection::first();
    const Bytes b = saved(f);
    const Bytes leaf = hex("97 00 03 c0 c0 ca 00 00 00 00 92 ca 3f 80 00 00 ca 40 00 00 00 ca 3f 00 00 00");
    // The offset of 2 skips the record header and the node-list header, which leaves the first
    // node's bytes.
    CHECK_BYTES(Bytes(b.begin() + 2, b.begin() + 2 + static_cast<std::ptrdiff_t>(leaf.size())), leaf);
    // The last seven bytes are the six of str("First") plus the one flag byte. The flag here is
    // the default, since f never sets it.
    CHECK_BYTES(Bytes(b.end() - 7, b.end()), str("First") + hex("c2"));
    f.selection_method = VantagePointSelection::random();
    const Bytes r = saved(f);
    // "Random" is one character longer than "First", so the tail is eight bytes.
    CHECK_BYTES(Bytes(r.end() - 8, r.end()), str("Random") + hex("c2"));
}

TEST_CASE(rp_bytes) {
    RPTree<float> t;
    // A root over [0, 10) with children 1 and 2 and a split of 1.5, plus two leaves over [0, 3)
    // and [3, 10).
    t.nodes = {{0, 10, 1, 2, 1.5}, {0, 3, kNoChild, kNoChild, 0.0}, {3, 10, kNoChild, kNoChild, 0.0}};
    // Only the root has a dense direction. The leaves keep the default empty direction, and it is
    // still written for them.
    t.directions = {ProjectionDirection(DenseDirection{{0.6, 0.8}}), ProjectionDirection(), ProjectionDirection()};
    t.projection_type = ProjectionType::gaussian();
    // The last generator word, 1 << 32, does not fit in 32 bits. This makes the writer use its
    // widest unsigned integer form for it.
    t.rng = Generator({1, 2, 3, uint64_t{1} << 32});
    const Bytes inner = hex("96 00 0a 01 02 81 a5 44 65 6e 73 65 92 cb 3f e3 33 33 33 33 33 33 cb 3f e9 99 99 99 99 99 9a "
                            "cb 3f f8 00 00 00 00 00 00");
    const Bytes leaf = hex("96 00 03 c0 c0 a5 45 6d 70 74 79 cb 00 00 00 00 00 00 00 00");
    CHECK(leaf.size() == 20);
    const Bytes b = saved(t);
    // The two bytes before the nodes are the record header and the node-list header. The inner
    // node is followed directly by the first leaf.
    CHECK_BYTES(Bytes(b.begin(), b.begin() + 2 + static_cast<std::ptrdiff_t>(inner.size() + leaf.size())),
                hex("9a 93") + inner + leaf);
    // projection type, generator, flag: the tail of the record.
    CHECK_BYTES(Bytes(b.end() - 24, b.end()), str("Gaussian") + hex("91 94 01 02 03 cf 00 00 00 01 00 00 00 00 c2"));
}

// --------------------------------------------------------------- round trips

template <class Index>
std::pair<std::vector<int64_t>, std::vector<double>> knn_all(const Index& ix, const NdArray<typename Index::value_type>& q,
                                                            uint64_t k) {
    // The results are copied into std::vector so that two answers can be compared with == in one
    // step.
    KnnResult r = query_knn(ix, QueryRows<typename Index::value_type>(q, ix.dim), k);
    return {std::vector<int64_t>(r.indices.begin(), r.indices.end()),
            std::vector<double>(r.distances.begin(), r.distances.end())};
}

// Saving what was loaded gives the same bytes, and the loaded index answers
// k-nearest and radius queries exactly as the one saved.
template <class Index, class Build>
void round_trip(Build&& build) {
    using T = typename Index::value_type;
    // Four metrics × three sizes × two ownership modes gives 24 builds for each index type.
    for (DistanceMetric m : {DistanceMetric::Euclidean, DistanceMetric::Manhattan, DistanceMetric::Chebyshev,
                             DistanceMetric::Cosine}) {
        // The sizes 0 and 1 cover the empty index and the single-point index alongside an ordinary
        // one.
        for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{57}}) {
            for (bool copy : {true, false}) {
                // The seed depends on n, so each size gets different points, while a repeat run
                // gets the same ones.
                NdArray<T> pts = random_points<T>(n, 3, n + 17);
                // Without a copy the index reads the caller's memory in input order.
                const Vec<T> keep(pts.as_slice_unchecked().begin(), pts.as_slice_unchecked().end());
                // from_external with a null owner makes the array read keep's buffer instead of
                // holding its own copy.
                NdArray<T> data = copy ? std::move(pts)
                                       : NdArray<T>::from_external(nullptr, keep.data(), Shape::d2(n, 3));
                const Index original = build(std::move(data), m);
                const Bytes b = saved(original);
                const Index back = loaded<Index>(b);
                CHECK_BYTES(saved(back), b);
                // Even when the original borrowed its points, the loaded index owns its data. It
                // therefore does not depend on keep staying alive.
                CHECK(back.data.storage.is_owned());
                // The query points use a fixed seed of 99, so every case is asked the same nine
                // questions.
                const NdArray<T> q = random_points<T>(9, 3, 99);
                // Indices and distances must agree exactly and in the same order, so any change in
                // float values or in traversal would show up.
                CHECK(knn_all(back, q, 5) == knn_all(original, q, 5));
                const RadiusResult r1 = query_radius(back, QueryRows<T>(q, 3), T(1.5));
                const RadiusResult r2 = query_radius(original, QueryRows<T>(q, 3), T(1.5));
                // Both the flat indices and the per-query counts must match, so the loaded index
                // also returns hits in the same order.
                CHECK(r1.indices == r2.indices && r1.counts == r2.counts);
            }
        }
    }
}

// The leaf sizes vary by type. KDTree<float> with a leaf size of 1 builds the deepest tree, one
// point per leaf.
TEST_CASE(round_trips) {
    round_trip<KDTree<double>>([](NdArray<double> d, DistanceMetric m) { return KDTree<double>::build(std::move(d), 4, m); });
    round_trip<KDTree<float>>([](NdArray<float> d, DistanceMetric m) { return KDTree<float>::build(std::move(d), 1, m); });
    round_trip<BallTree<double>>([](NdArray<double> d, DistanceMetric m) { return BallTree<double>::build(std::move(d), 3, m); });
    round_trip<BallTree<float>>([](NdArray<float> d, DistanceMetric m) { return BallTree<float>::build(std::move(d), 5, m); });
    round_trip<BruteForce<double>>([](NdArray<double> d, DistanceMetric m) { return BruteForce<double>::build(std::move(d), m); });
    round_trip<BruteForce<float>>([](NdArray<float> d, DistanceMetric m) { return BruteForce<float>::build(std::move(d), m); });
    round_trip<VPTree<double>>([](NdArray<double> d, DistanceMetric m) {
        return VPTree<double>::build(std::move(d), 4, m, VantagePointSelection::variance(5));
    });
    round_trip<VPTree<float>>([](NdArray<float> d, DistanceMetric m) {
        return VPTree<float>::build(std::move(d), 2, m, VantagePointSelection::first());
    });
    round_trip<RPTree<double>>([](NdArray<double> d, DistanceMetric m) {
        return RPTree<double>::build(std::move(d), 4, m, ProjectionType::gaussian(), 7);
    });
    round_trip<RPTree<float>>([](NdArray<float> d, DistanceMetric m) {
        return RPTree<float>::build(std::move(d), 3, m, ProjectionType::sparse(0.4), 8);
    });
    // The generator comes back in the state it was saved in.
    const auto rp = RPTree<double>::build(random_points<double>(40, 2, 1), 3, DistanceMetric::Euclidean,
                                          ProjectionType::sparse(0.5), 3);
    // Comparing rng.state checks that the generator's saved state itself comes back, not just that
    // the queries agree.
    CHECK(loaded<RPTree<double>>(saved(rp)).rng.state == rp.rng.state);
    // The sparse projection's parameter of 0.5 must also survive the round trip.
    CHECK(loaded<RPTree<double>>(saved(rp)).projection_type == ProjectionType::sparse(0.5));
}

// A float32 state read as float64 widens every float; the other way rounds.
TEST_CASE(element_types) {
    // One-point leaves make the root an inner node, so it has a split value to compare.
    const auto t32 = KDTree<float>::build(arr<float>({3, 1}, {0.1f, 0.2f, 0.3f}), 1, DistanceMetric::Euclidean);
    const auto t64 = loaded<KDTree<double>>(saved(t32));
    // The widened value equals double(0.1f), not 0.1, which shows that reading copies the float32
    // value and does not re-parse it.
    CHECK(t64.data.as_slice_unchecked()[0] == double(0.1f) && t64.nodes[0].split == double(t32.nodes[0].split));
    const auto b64 = BallTree<double>::build(arr<double>({2, 1}, {0.1, 0.7}), 1, DistanceMetric::Euclidean);
    // Reading float64 bytes into float32 must round each value just as static_cast<float> does.
    const auto b32 = loaded<BallTree<float>>(saved(b64));
    CHECK(b32.data.as_slice_unchecked()[0] == static_cast<float>(b64.data.as_slice_unchecked()[0]) &&
          b32.data.as_slice_unchecked()[1] == static_cast<float>(b64.data.as_slice_unchecked()[1]) &&
          b32.nodes[0].radius == static_cast<float>(b64.nodes[0].radius));
}

// ------------------------------------------------------------------- forms

// A valid KD record (three points in one dimension, a root and two leaves)
// with field `i` replaced, or dropped when `value` is empty, in the array form.
struct KDFields {
    // One element per field, each holding that field's complete encoded bytes, in record order.
    std::vector<Bytes> fields;
    Bytes array() const {
        // 0x90 | count is a fixarray header. This works only while there are at most 15 fields.
        Bytes b{static_cast<uint8_t>(0x90 | fields.size())};
        for (const Bytes& f : fields) b = b + f;
        return b;
    }
    Bytes map(const std::vector<std::string>& names) const {
        // 0x80 | count is a fixmap header. names[i] becomes the key for fields[i], so names must
        // hold at least as many entries as fields.
        Bytes b{static_cast<uint8_t>(0x80 | fields.size())};
        for (std::size_t i = 0; i < fields.size(); ++i) b = b + str(names[i]) + fields[i];
        return b;
    }
};

// The field names in record order. forms relies on index 0 being nodes and index 6 being metric.
const std::vector<std::string> kKDNames{"nodes", "indices", "data", "n_points", "dim", "leaf_size", "metric",
                                        "data_is_reordered"};

KDFields kd_fields() {
    // Three points with a leaf size of 1 give a record small enough to edit byte by byte.
    const auto t = KDTree<double>::build(arr<double>({3, 1}, {0, 1, 2}), 1, DistanceMetric::Euclidean);
    const Bytes b = saved(t);
    // Cut the record into its fields by reading it with msgpack lengths known here.
    persist::Reader r(b);
    (void)r.take_marker();
    KDFields f;
    std::size_t at = 1;
    // Each skip_value moves the reader past one field. The bytes between the previous position and
    // the new one are that field.
    for (int i = 0; i < 8; ++i) {
        persist::skip_value(r);
        f.fields.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(r.position()));
        at = r.position();
    }
    return f;
}

TEST_CASE(forms) {
    const KDFields f = kd_fields();
    const Bytes canonical = f.array();
    // Each accepted form is loaded and then saved, so it is compared through the canonical array
    // bytes it turns into.
    auto kd = [](const Bytes& b) { return saved(loaded<KDTree<double>>(b)); };
    CHECK_BYTES(kd(canonical), canonical);
    // A map keyed by field name must load into the same index as the array form.
    CHECK_BYTES(kd(f.map(kKDNames)), canonical);
    // Keys by index, in reverse; an unknown key and a key of another case are skipped.
    Bytes by_index{0x8a};
    for (int i = 7; i >= 0; --i) by_index = by_index + Bytes{static_cast<uint8_t>(i)} + f.fields[static_cast<std::size_t>(i)];
    // Key 8 lies beyond the eight fields and selection_method is not a KD field, so both must be
    // skipped without error.
    by_index = by_index + hex("08") + hex("91 91 91 c0") + str("selection_method") + str("First");
    CHECK_BYTES(kd(by_index), canonical);
    std::vector<std::string> upper = kKDNames;
    // Keys are matched with case, so "Nodes" counts as unknown and nodes is reported as missing.
    upper[0] = "Nodes";
    CHECK_ERROR(kd(f.map(upper)), "missing field `nodes`");
    KDFields no_metric = f;
    std::vector<std::string> names = kKDNames;
    // Index 6 is the metric, so it is removed from both the fields and the names to keep the keys
    // lined up.
    no_metric.fields.erase(no_metric.fields.begin() + 6);
    names.erase(names.begin() + 6);
    CHECK_ERROR(kd(no_metric.map(names)), "missing field `metric`");

    KDFields seven = f;
    seven.fields.pop_back();
    // An array one field short names both the length it got and the length it expected.
    CHECK_ERROR(kd(seven.array()), "invalid length 7, expected struct KDTree with 8 elements");
    KDFields nine = f;
    nine.fields.push_back(hex("00"));
    // An extra trailing element is refused with a different message from a short array.
    CHECK_ERROR(kd(nine.array()), "array had incorrect length, expected 8");
    CHECK_ERROR(kd(hex("05")), "invalid type: integer `5`, expected struct KDTree");

    // Nodes: the map form without children is a leaf; the array form needs both.
    KDFields leaf = f;
    // The map-form node gives six keys and leaves out both child keys, which reads as a leaf.
    leaf.fields[0] = hex("91 86") + str("start") + hex("00") + str("end") + hex("03") + str("axis") + hex("00") +
                     str("split") + hex("00") + str("bbox_min") + hex("91 00") + str("bbox_max") + hex("91 02");
    CHECK(loaded<KDTree<double>>(leaf.array()).nodes.size() == 1);
    // A node in array form must have all eight elements, children included.
    leaf.fields[0] = hex("91 97 00 03 c0 c0 00 00 91 00");
    CHECK_ERROR(kd(leaf.array()), "invalid length 7, expected struct KDNode with 8 elements");
    // A node written as a bin has its bytes read as fields. The child field then receives a plain
    // integer where an option is required.
    leaf.fields[0] = hex("91 c4 03 00 03 00");
    CHECK_ERROR(kd(leaf.array()), "invalid type: integer `0`, expected option");
    // A node list written as a bin yields an integer where a node record is expected.
    leaf.fields[0] = hex("c4 01 05");
    CHECK_ERROR(kd(leaf.array()), "invalid type: integer `5`, expected struct KDNode");
    // An empty bin reads as an empty node list, which the consistency check then refuses.
    leaf.fields[0] = hex("c4 00");
    CHECK_ERROR(kd(leaf.array()), "inconsistent saved state: the index has no nodes");

    // Metrics in every form.
    for (const Bytes& m : {hex("03"), str("Cosine"), hex("81") + str("Cosine") + hex("c0"), hex("81 03 c0")}) {
        KDFields g = f;
        g.fields[6] = m;
        CHECK(loaded<KDTree<double>>(g.array()).metric == DistanceMetric::Cosine);
    }
    KDFields lower = f;
    // Variant names are matched with case, so a lowercase name is refused.
    lower.fields[6] = str("cosine");
    CHECK_ERROR(kd(lower.array()), "unknown variant `cosine`, expected one of `Euclidean`, `Manhattan`, `Chebyshev`, `Cosine`");

    // Brute-force nodes as bins; ball and vantage-point node errors name their records.
    const auto bf = BruteForce<double>::build(arr<double>({5, 1}, {0, 1, 2, 3, 4}), DistanceMetric::Euclidean);
    const Bytes bfb = saved(bf);
    // Everything after the first five saved bytes is kept. In their place go a new header and a
    // node written as a two-byte bin.
    Bytes bf_bin = hex("98 91") + bin(std::string_view("\x00\x05", 2)) + Bytes(bfb.begin() + 5, bfb.end());
    // An end of 5 shows that the bin's bytes were read as the node's fields.
    CHECK(loaded<BruteForce<double>>(bf_bin).nodes[0].end == 5);
    CHECK_ERROR(loaded<BallTree<double>>(hex("98 91 07")), "invalid type: integer `7`, expected struct BallNode");
    CHECK_ERROR(loaded<VPTree<float>>(hex("99 c4 01 05")), "invalid type: integer `5`, expected struct VPNode");
    // When the whole record is a bin, the first byte is read as the node list and fails before any
    // node is read.
    CHECK_ERROR(loaded<VPTree<float>>(hex("c4 02 05 06")), "invalid type: integer `5`, expected a sequence");
    // A whole record but its last field.
    auto shortened = [](Bytes b) {
        // Lowers the array count in the one-byte header and drops the last byte. This removes
        // exactly the final field, since that field is one byte long.
        b[0] = static_cast<uint8_t>(b[0] - 1);
        b.pop_back();
        return b;
    };
    const auto vp = VPTree<float>::build(random_points<float>(5, 2, 1), 2, DistanceMetric::Euclidean,
                                         VantagePointSelection::first());
    // A VPTree record has nine fields and an RPTree record has ten, as the two messages show.
    CHECK_ERROR(loaded<VPTree<float>>(shortened(saved(vp))), "invalid length 8, expected struct VPTree with 9 elements");
    CHECK_ERROR(loaded<RPTree<float>>(hex("91 c4 01 05")), "invalid type: integer `5`, expected struct RPNode");
    const auto rp = RPTree<float>::build(random_points<float>(5, 2, 1), 2, DistanceMetric::Euclidean,
                                         ProjectionType::gaussian(), 1);
    CHECK_ERROR(loaded<RPTree<float>>(shortened(saved(rp))), "invalid length 9, expected struct RPTree with 10 elements");
}

// The selection method in all its forms.
TEST_CASE(selections) {
    const auto t = VPTree<double>::build(arr<double>({4, 1}, {0, 1, 2, 3}), 1, DistanceMetric::Euclidean,
                                         VantagePointSelection::first());
    const Bytes b = saved(t);
    // The record ends with the selection "First" (a5 ...) and the flag.
    const Bytes head(b.begin(), b.end() - 7), tail{b.back()};
    auto sel = [&](const Bytes& s) { return loaded<VPTree<double>>(head + s + tail).selection_method; };
    // Random given by name, by variant index, by a name-to-nil map, and by an index-to-nil map.
    for (const Bytes& s : {str("Random"), hex("01"), hex("81") + str("Random") + hex("c0"), hex("81 01 c0")})
        CHECK(sel(s) == VantagePointSelection::random());
    // Variance with a sample size of 7, given as a one-element array, by index, as a map by field
    // name or field index, or as a bin.
    for (const Bytes& s : {hex("81") + str("Variance") + hex("91 07"), hex("81 02 91 07"),
                           hex("81") + str("Variance") + hex("81") + str("sample_size") + hex("07"),
                           hex("81") + str("Variance") + hex("81 00 07"), hex("81") + str("Variance") + bin("\x07\x08")})
        CHECK(sel(s) == VantagePointSelection::variance(7));
    // A unit variant in map form must carry nil, not another value.
    CHECK_ERROR(sel(hex("81") + str("Random") + hex("00")), "wrong msgpack marker FixPos(0)");
    // Variance needs a sample size, so it cannot appear as a bare name or a bare index.
    CHECK_ERROR(sel(str("Variance")), "invalid type: unit variant, expected struct variant");
    CHECK_ERROR(sel(hex("02")), "invalid type: unit variant, expected struct variant");
    // There are three variants, so index 3 is out of range.
    CHECK_ERROR(sel(hex("03")), "invalid value: integer `3`, expected variant index 0 <= i < 3");
    CHECK_ERROR(sel(str("Middle")), "unknown variant `Middle`, expected one of `First`, `Random`, `Variance`");
    // The map form must hold exactly one entry. Two entries and zero entries are both refused.
    CHECK_ERROR(sel(hex("82 00 c0 01 c0")), "array had incorrect length, expected 2");
    CHECK_ERROR(sel(hex("80")), "array had incorrect length, expected 0");
    CHECK_ERROR(sel(hex("81") + str("Variance") + hex("90")),
                "invalid length 0, expected struct variant VantagePointSelection::Variance with 1 element");
    CHECK_ERROR(sel(hex("81") + str("Variance") + hex("92 07 08")), "array had incorrect length, expected 1");
    // A map without sample_size is refused, and so is a bare integer given in place of the
    // variant's struct.
    CHECK_ERROR(sel(hex("81") + str("Variance") + hex("80")), "missing field `sample_size`");
    CHECK_ERROR(sel(hex("81") + str("Variance") + hex("07")),
                "invalid type: integer `7`, expected struct variant VantagePointSelection::Variance");
}

// ------------------------------------------------------------------ checks

// Damaged in-memory indexes, saved (the writer takes anything) and read back.
TEST_CASE(consistency) {
    // Four points with one-point leaves give three inner nodes and four leaves, so the node count
    // is 7.
    auto kd = KDTree<double>::build(arr<double>({4, 2}, {0, 0, 1, 1, 2, 2, 3, 3}), 1, DistanceMetric::Euclidean);
    CHECK(kd.nodes.size() == 7);
    // Saves without any checks and then loads. The load is where every damaged state below must be
    // refused.
    auto refused = [](const auto& t) {
        using Index = std::remove_cvref_t<decltype(t)>;
        loaded<Index>(saved(t));
    };
    {
        // Each block rebuilds from a contiguous copy, so each damage is tested on its own.
        auto t = KDTree<double>::build(kd.data.to_contiguous(), 1, DistanceMetric::Euclidean);
        // A child must have a higher index than its parent and lie within the node list. A child
        // of 0 points back at the root, and 7 points past the end.
        t.nodes[0].left = 0;
        CHECK_ERROR(refused(t), "inconsistent saved state: node 0 has child 0, not a later one of the 7 nodes");
        t.nodes[0].left = 7;
        CHECK_ERROR(refused(t), "inconsistent saved state: node 0 has child 7, not a later one of the 7 nodes");
        // Inner nodes need both children. Removing one makes node 0 half a leaf.
        t.nodes[0].left = kNoChild;
        CHECK_ERROR(refused(t), "inconsistent saved state: node 0 has only one child");
    }
    {
        // A node reached along two paths: walks would take it once per path.
        auto t = KDTree<double>::build(kd.data.to_contiguous(), 1, DistanceMetric::Euclidean);
        // Node 0's right child is put under node 1 as well, so two parents share one child.
        const uint64_t right = t.nodes[0].right;
        t.nodes[1].right = right;
        CHECK_ERROR(refused(t), "inconsistent saved state: node 1 has child " + std::to_string(right) +
                                    ", which is already a child");
        // node 1 gets its right child of 3 back, and the same child is now shared with node 0's
        // left side instead.
        t.nodes[1].right = 3;
        t.nodes[0].left = right;
        CHECK_ERROR(refused(t), "inconsistent saved state: node 0 has child " + std::to_string(right) +
                                    ", which is already a child");
    }
    {
        auto t = KDTree<double>::build(kd.data.to_contiguous(), 1, DistanceMetric::Euclidean);
        // Node 3 starts at 1. An end of 5 runs past the four points, and an end of 0 comes before
        // the start.
        t.nodes[3].end = 5;
        CHECK_ERROR(refused(t), "inconsistent saved state: node 3 covers [1, 5), not within the 4 points");
        t.nodes[3].end = 0;
        CHECK_ERROR(refused(t), "inconsistent saved state: node 3 covers [1, 0), not within the 4 points");
    }
    {
        auto t = KDTree<double>::build(kd.data.to_contiguous(), 1, DistanceMetric::Euclidean);
        // An inner node whose range is empty is refused, even though its bounds are within range.
        t.nodes[1].start = t.nodes[1].end;
        CHECK_ERROR(refused(t), "inconsistent saved state: inner node 1 covers no points");
    }
    {
        auto t = KDTree<double>::build(kd.data.to_contiguous(), 1, DistanceMetric::Euclidean);
        // With two dimensions, axis 2 is out of range.
        t.nodes[0].axis = 2;
        CHECK_ERROR(refused(t), "inconsistent saved state: node 0 splits on axis 2 of dimension 2");
        t.nodes[0].axis = 0;
        // A duplicate index is caught before the length. Popping an entry then leaves a
        // duplicate-free list that is too short.
        t.indices[1] = t.indices[0];
        CHECK_ERROR(refused(t), "inconsistent saved state: indices are not a permutation of the 4 points");
        t.indices.pop_back();
        CHECK_ERROR(refused(t), "inconsistent saved state: indices hold 3 entries for 4 points");
    }
    {
        auto t = KDTree<double>::build(kd.data.to_contiguous(), 1, DistanceMetric::Euclidean);
        // n_points must match the number of rows in data.
        t.n_points = 5;
        CHECK_ERROR(refused(t), "inconsistent saved state: data has shape [4, 2], expected [5, 2]");
        t.n_points = 4;
        t.data = arr<double>({4, 2}, {0, 0, 1, 1, 2, 2, 3, 3});
        // The storage must hold exactly rows × columns elements: 8 for shape [4, 2], not 7.
        t.data.storage = Storage<double>(Vec<double>(7, 0.0));
        CHECK_ERROR(refused(t), "inconsistent saved state: data holds 7 elements for shape [4, 2]");
        t.data.storage = Storage<double>(Vec<double>(8, 0.0));
        // Only row-major strides of [2, 1] are accepted for shape [4, 2].
        t.data.strides = {1, 4};
        CHECK_ERROR(refused(t), "inconsistent saved state: data has strides [1, 4], expected [2, 1]");
    }
    {
        // Coordinate lists of another length than the dimension (one here).
        KDFields f = kd_fields();
        // Nodes whose bounding boxes have the wrong number of values for the single dimension are
        // refused, one for each side.
        f.fields[0] = hex("91 98 00 03 c0 c0 00 00 92 00 00 91 02");
        CHECK_ERROR(loaded<KDTree<double>>(f.array()), "inconsistent saved state: node 0 has a bbox_min of 2 values for dimension 1");
        f.fields[0] = hex("91 98 00 03 c0 c0 00 00 91 00 90");
        CHECK_ERROR(loaded<KDTree<double>>(f.array()), "inconsistent saved state: node 0 has a bbox_max of 0 values for dimension 1");
        const auto ball = BallTree<double>::build(arr<double>({3, 1}, {0, 1, 2}), 5, DistanceMetric::Euclidean);
        Bytes b = saved(ball);
        // Checks where the ball node's center list starts before editing it, so the edit cannot
        // hit the wrong bytes.
        CHECK(b[2] == 0x96 && b[3] == 0x91);
        // Turns the center into an empty list and erases the nine bytes of its single float64
        // value.
        b[3] = 0x90;
        b.erase(b.begin() + 4, b.begin() + 13);
        CHECK_ERROR(loaded<BallTree<double>>(b), "inconsistent saved state: node 0 has a center of 0 values for dimension 1");
    }
    {
        auto t = BallTree<float>::build(random_points<float>(10, 2, 3), 2, DistanceMetric::Euclidean);
        // An index with no nodes is refused for the ball tree too, not only for KD records.
        t.nodes.clear();
        CHECK_ERROR(refused(t), "inconsistent saved state: the index has no nodes");
    }
    {
        auto t = BruteForce<double>::build(random_points<double>(3, 2, 3), DistanceMetric::Euclidean);
        // The brute-force index's single node may not reach past the three points.
        t.nodes[0].end = 4;
        CHECK_ERROR(refused(t), "inconsistent saved state: node 0 covers [0, 4), not within the 3 points");
    }
    {
        auto t = VPTree<double>::build(random_points<double>(10, 2, 3), 2, DistanceMetric::Euclidean,
                                       VantagePointSelection::first());
        // In a vantage-point tree, a child index lower than the parent's is refused just as in the
        // KD tree.
        t.nodes[2].right = 1;
        CHECK_ERROR(refused(t), "inconsistent saved state: node 2 has child 1, not a later one of the " +
                                    std::to_string(t.nodes.size()) + " nodes");
    }
    {
        auto t = RPTree<double>::build(random_points<double>(10, 3, 3), 2, DistanceMetric::Euclidean,
                                       ProjectionType::sparse(0.5), 1);
        // Confirms that the root is an inner node with a direction before the damage replaces it.
        CHECK(!t.directions[0].is_empty());
        // A sparse index of 3 is out of range for dimension 3.
        t.directions[0] = ProjectionDirection(SparseVector{{0, 3}, {0.6, 0.8}, 4});
        CHECK_ERROR(refused(t), "inconsistent saved state: node 0 has a sparse direction index 3 for dimension 3");
        // A sparse direction needs as many values as indices.
        t.directions[0] = ProjectionDirection(SparseVector{{0, 2}, {1.0}, 3});
        CHECK_ERROR(refused(t), "inconsistent saved state: node 0 has a sparse direction of 2 indices and 1 values");
        // A dense direction must hold one value per dimension.
        t.directions[0] = ProjectionDirection(DenseDirection{{1.0, 0.0}});
        CHECK_ERROR(refused(t), "inconsistent saved state: node 0 has a dense direction of 2 values for dimension 3");
        // A leaf's direction is never used; an inner node without one projects to 0.
        t.directions[0] = ProjectionDirection();
        t.directions.back() = ProjectionDirection(DenseDirection{{1.0}});
        // With the root's direction empty and a leaf's direction of the wrong length, the load
        // still succeeds.
        CHECK(loaded<RPTree<double>>(saved(t)).nodes.size() == t.nodes.size());
    }
}

// Random damage to saved indexes: every read ends in an index that passed
// the checks (and answers a query) or a ValueError.
template <class Index>
void mutations(const Index& t, uint64_t seed) {
    using T = typename Index::value_type;
    // All trials start from the same intact bytes, and each trial works on its own copy.
    const Bytes base = saved(t);
    std::mt19937_64 rng(seed);
    // Counts errors of any kind other than ValueError. The test requires this count to stay at
    // zero.
    int other = 0;
    const NdArray<T> q = random_points<T>(3, t.dim, 5);
    for (int trial = 0; trial < 3000; ++trial) {
        Bytes b = base;
        // Each trial makes one to three edits and stops early once truncation has emptied the
        // buffer.
        for (int e = 1 + static_cast<int>(rng() % 3); e > 0 && !b.empty(); --e) {
            const std::size_t at = rng() % b.size();
            // One edit in four cuts the record at a random point. The others either replace a byte
            // with a random value or flip one of its bits.
            if (rng() % 4 == 0) b.resize(at);
            else b[at] = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : b[at] ^ (1u << (rng() % 8)));
        }
        // A read that succeeds must support both query kinds. Damage that gets past the checks
        // must not lead a query outside its arrays.
        try {
            const Index back = loaded<Index>(b);
            knn_all(back, q, 3);
            query_radius(back, QueryRows<T>(q, t.dim), T(1));
        } catch (const qm::Error& err) {
            if (err.kind() != qm::ErrorKind::ValueError) ++other;
        }
    }
    CHECK(other == 0);
}

TEST_CASE(damaged_states) {
    // Each index type gets its own seed and metric, so the damage covers different records and
    // distance paths.
    mutations(KDTree<double>::build(random_points<double>(30, 2, 1), 3, DistanceMetric::Euclidean), 1);
    mutations(BallTree<float>::build(random_points<float>(30, 2, 2), 3, DistanceMetric::Manhattan), 2);
    mutations(BruteForce<double>::build(random_points<double>(8, 2, 3), DistanceMetric::Chebyshev), 3);
    mutations(VPTree<float>::build(random_points<float>(30, 2, 4), 3, DistanceMetric::Euclidean,
                                   VantagePointSelection::variance(4)),
              4);
    mutations(RPTree<double>::build(random_points<double>(30, 2, 5), 3, DistanceMetric::Cosine, ProjectionType::sparse(0.6), 5),
              5);
}

}  // namespace

TEST_MAIN()
