// The saved aggregation tree: the bytes of its record, round trips that give
// the densities of the tree saved, the forms read back, and the checks that
// keep a damaged state from leading the density walk outside its lists.
#include <cmath>
#include <random>
#include <string>

#include "array_helpers.h"
#include "persistence/persistence.h"
#include "persistence/reader.h"
#include "persistence_check.h"
#include "spatial/trees/agg_tree.h"
#include "spatial/trees/kd_tree.h"

using namespace qm;
using namespace qm::spatial;
using qm_test::arr;
using qm_test::bin;
using qm_test::Bytes;
using qm_test::hex;
using qm_test::str;
using qm_test::operator+;

namespace {

// All four kernels, so the round trips and the name checks cover each one.
constexpr KernelType kKernels[] = {KernelType::Gaussian, KernelType::Epanechnikov, KernelType::Uniform,
                                   KernelType::Triangular};
// All four metrics, looped over in the round trips.
constexpr DistanceMetric kMetrics[] = {DistanceMetric::Euclidean, DistanceMetric::Manhattan,
                                       DistanceMetric::Chebyshev, DistanceMetric::Cosine};

// Draws n * dim standard-normal values from a generator seeded with `seed`, so a seed gives the
// same points on every run; n = 0 gives an array of shape (0, dim).
template <class T>
NdArray<T> random_points(uint64_t n, uint64_t dim, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    Vec<T> v(n * dim);
    // Values are drawn as double and cast, so float points are the rounded draws.
    for (T& x : v) x = static_cast<T>(normal(rng));
    return NdArray<T>::from_vec(Shape::d2(n, dim), std::move(v));
}

template <class T>
Bytes saved(const AggTree<T>& t) {
    return persist::save(t);
}

// Reads a tree of element type T whatever element type the bytes were saved with; element_types
// relies on this.
template <class T>
AggTree<T> loaded(const Bytes& b) {
    return persist::load<AggTree<T>>(b);
}

// The densities are copied into a vector so that two trees can be compared with exact equality.
template <class T>
std::vector<double> densities(const AggTree<T>& t, const NdArray<T>& q) {
    const NdArray<double> d = t.kernel_density(q, false);
    return {d.as_slice_unchecked().begin(), d.as_slice_unchecked().end()};
}

// Copies len bytes of b starting at from; nothing checks that from + len stays within b.
Bytes part(const Bytes& b, std::size_t from, std::size_t len) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + len));
}

// A tree of one leaf over two points of two coordinates: centre (0.5, 1),
// radius 0.5, moments 0.25, 0.125, 0.0625, error bound 0.01.
template <class T>
AggTree<T> one_leaf() {
    AggTree<T> t;
    // One leaf covering points [0, 2) with neither child; the centre is not part of the node but
    // lives in centers.
    t.nodes = {{T(0.5), 0.25, 0.125, 0.0625, 0.01, 0, 2, kNoChild, kNoChild}};
    // The centres of all nodes are kept flat, dim values per node, and each is written inside its
    // node's record as the field named center.
    t.centers = {T(0.5), T(1.0)};
    t.indices = {0, 1};
    // Row-major rows (0, 1) and (1, 1).
    t.data = arr<T>({2, 2}, {0, 1, 1, 1});
    t.n_points = 2;
    t.dim = 2;
    t.leaf_size = 20;
    t.atol = 0.0;
    return t;
}

// -------------------------------------------------------------- worked bytes

TEST_CASE(node_bytes) {
    const Bytes node64 = hex(
        "9a 92 cb 3f e0 00 00 00 00 00 00 cb 3f f0 00 00 00 00 00 00 cb 3f e0 00 00 00 00 00 00 cb 3f d0 00 00 00 00 "
        "00 00 cb 3f c0 00 00 00 00 00 00 cb 3f b0 00 00 00 00 00 00 cb 3f 84 7a e1 47 ae 14 7b 00 02 c0 c0");
    const Bytes node32 = hex(
        "9a 92 ca 3f 00 00 00 ca 3f 80 00 00 ca 3f 00 00 00 cb 3f d0 00 00 00 00 00 00 cb 3f c0 00 00 00 00 00 00 cb "
        "3f b0 00 00 00 00 00 00 cb 3f 84 7a e1 47 ae 14 7b 00 02 c0 c0");
    // The two forms differ by 12 bytes: the two centre values and the radius each take 4 bytes
    // less as float32, while the four moment and error fields stay float64 in both.
    CHECK(node64.size() == 69 && node32.size() == 57);
    const Bytes b64 = saved(one_leaf<double>()), b32 = saved(one_leaf<float>());
    // The record begins with its ten-field header and the header of a one-node list; the node
    // follows.
    CHECK_BYTES(part(b64, 0, 2 + 69), hex("9a 91") + node64);
    CHECK_BYTES(part(b32, 0, 2 + 57), hex("9a 91") + node32);
    // indices, data, n_points, dim, leaf_size, then the tail.
    CHECK_BYTES(part(b32, 59, 32), hex("92 00 01 93 91 92 02 02 92 02 01 94 ca 00 00 00 00 ca 3f 80 00 00 ca 3f 80 00 "
                                       "00 ca 3f 80 00 00"));
    // 59 + 32 = 91, where the three one-byte integers n_points, dim and leaf_size begin.
    CHECK_BYTES(part(b32, 91, 3), hex("02 02 14"));
    // Loading and saving again must reproduce the bytes exactly for both element types.
    CHECK_BYTES(saved(loaded<double>(b64)), b64);
    CHECK_BYTES(saved(loaded<float>(b32)), b32);
}

TEST_CASE(tail_bytes) {
    // The last four fields, metric, kernel, bandwidth and atol, in kTreeNames order.
    const Bytes tail = hex("a9 45 75 63 6c 69 64 65 61 6e a8 47 61 75 73 73 69 61 6e cb 3f f0 00 00 00 00 00 00 cb 3f "
                           "84 7a e1 47 ae 14 7b");
    // Guards the literal so that the offset b.size() - 37 below lands on the start of the tail.
    CHECK(tail.size() == 37);
    const auto t64 = AggTree<double>::build(random_points<double>(30, 2, 1), 4, DistanceMetric::Euclidean,
                                            KernelType::Gaussian, 1.0, 0.01);
    const auto t32 = AggTree<float>::build(random_points<float>(30, 2, 1), 4, DistanceMetric::Euclidean,
                                           KernelType::Gaussian, 1.0, 0.01);
    // The tail is the same for float and double trees, so bandwidth and atol stay float64 in a
    // float tree.
    for (const Bytes& b : {saved(t64), saved(t32)}) CHECK_BYTES(part(b, b.size() - 37, 37), tail);
    // The other kernels by name.
    auto t = loaded<double>(saved(t64));
    for (KernelType k : kKernels) {
        t.kernel = k;
        CHECK(loaded<double>(saved(t)).kernel == k);
    }
    t.kernel = KernelType::Triangular;
    const Bytes b = saved(t);
    // The name takes 11 bytes, a header and ten letters; after it, bandwidth and atol take 9 bytes
    // each, so the name starts 11 + 18 = 29 bytes from the end.
    CHECK_BYTES(part(b, b.size() - 29, 11), str("Triangular"));
}

// --------------------------------------------------------------- round trips

// Saving what was loaded gives the same bytes, and the loaded tree gives the
// densities of the one saved, approximated leaves and all.
template <class T>
void round_trips() {
    const NdArray<T> q = random_points<T>(23, 3, 99);
    // 4 metrics × 4 kernels × 3 sizes × 3 tolerances gives 144 trees of dimension 3.
    for (DistanceMetric m : kMetrics)
        for (KernelType k : kKernels)
            for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{80}})
                for (double atol : {0.0, 0.05, 1e9}) {
                    // Leaf size 3 and bandwidth 0.7; n = 0 and n = 1 give empty and single-point
                    // trees, and the seed n + 5 gives each size its own points.
                    const auto t = AggTree<T>::build(random_points<T>(n, 3, n + 5), 3, m, k, 0.7, atol);
                    const Bytes b = saved(t);
                    const AggTree<T> back = loaded<T>(b);
                    CHECK_BYTES(saved(back), b);
                    // The loaded data must own its storage, so it does not depend on b, which ends
                    // with each iteration.
                    CHECK(back.data.storage.is_owned());
                    // Exact equality: the loaded tree must give the same densities bit for bit,
                    // not just close ones.
                    CHECK(densities(back, q) == densities(t, q));
                }
}

TEST_CASE(round_trips_double) { round_trips<double>(); }
TEST_CASE(round_trips_float) { round_trips<float>(); }

// A float32 state read as float64 widens the points, centres and radii; a
// float64 one read as float32 rounds them and keeps the moments, bandwidth
// and atol whole.
TEST_CASE(element_types) {
    // Bandwidth and atol carry an extra 1e-12 so that neither is exactly a float; had the float
    // load rounded them, the equality below would fail.
    auto t = AggTree<double>::build(random_points<double>(40, 2, 3), 5, DistanceMetric::Euclidean,
                                    KernelType::Epanechnikov, 0.1 + 1e-12, 0.3 + 1e-12);
    const auto f = loaded<float>(saved(t));
    CHECK(f.bandwidth == t.bandwidth && f.atol == t.atol);
    // The radius is rounded to float; the variance is compared unconverted, so it was kept as
    // double.
    CHECK(f.nodes[0].radius == static_cast<float>(t.nodes[0].radius) && f.nodes[0].variance == t.nodes[0].variance);
    CHECK(f.centers[1] == static_cast<float>(t.centers[1]));
    CHECK(f.data.as_slice_unchecked()[0] == static_cast<float>(t.data.as_slice_unchecked()[0]));
    // Saving the float tree and reading it as double must give exactly the widened floats, with no
    // further rounding.
    const auto back = loaded<double>(saved(f));
    CHECK(back.centers[1] == double(f.centers[1]) && back.nodes[0].radius == double(f.nodes[0].radius));
}

// ------------------------------------------------------------------- forms

const std::vector<std::string> kTreeNames{"nodes",     "indices", "data",   "n_points",  "dim",
                                          "leaf_size", "metric",  "kernel", "bandwidth", "atol"};

// The fields of a saved record, cut apart.
std::vector<Bytes> fields_of(const Bytes& b) {
    // Takes the record's one-byte header, whose low four bits give the entry count, then skips
    // each entry and keeps the bytes it spanned; suits array forms of at most 15 entries.
    persist::Reader r(b);
    const uint8_t head = r.take_marker();
    std::vector<Bytes> out;
    // Position 1 is just past the one-byte header.
    std::size_t at = 1;
    for (int i = 0; i < (head & 0x0f); ++i) {
        persist::skip_value(r);
        out.push_back(part(b, at, r.position() - at));
        at = r.position();
    }
    return out;
}

// A one-byte array header (0x90 with the count in its low bits) followed by the fields; callers
// pass at most 15.
Bytes array_of(const std::vector<Bytes>& fields) {
    Bytes b{static_cast<uint8_t>(0x90 | fields.size())};
    for (const Bytes& f : fields) b = b + f;
    return b;
}

// A one-byte map header followed by names[i] and fields[i] pairs; names may be longer than fields,
// and the extra names are unused.
Bytes map_of(const std::vector<Bytes>& fields, const std::vector<std::string>& names) {
    Bytes b{static_cast<uint8_t>(0x80 | fields.size())};
    for (std::size_t i = 0; i < fields.size(); ++i) b = b + str(names[i]) + fields[i];
    return b;
}

TEST_CASE(forms) {
    const Bytes canonical = saved(one_leaf<double>());
    const std::vector<Bytes> f = fields_of(canonical);
    // The canonical array form has one field per name in kTreeNames.
    CHECK(f.size() == 10);
    // Loads and saves again, so any accepted form is compared against the canonical bytes.
    auto agg = [](const Bytes& b) { return saved(loaded<double>(b)); };
    CHECK_BYTES(agg(map_of(f, kTreeNames)), canonical);

    std::vector<Bytes> g = f;
    std::vector<std::string> names = kTreeNames;
    // Index 7 is the kernel in both the field list and the names.
    g.erase(g.begin() + 7);
    names.erase(names.begin() + 7);
    CHECK_ERROR(agg(map_of(g, names)), "missing field `kernel`");
    // Nine fields under the first nine names: only atol is missing.
    CHECK_ERROR(agg(map_of(std::vector<Bytes>(f.begin(), f.end() - 1), kTreeNames)), "missing field `atol`");
    CHECK_ERROR(agg(array_of(std::vector<Bytes>(f.begin(), f.end() - 1))),
                "invalid length 9, expected struct AggTree with 10 elements");
    g = f;
    // An eleventh element, a nil, makes the array form too long.
    g.push_back(hex("c0"));
    CHECK_ERROR(agg(array_of(g)), "array had incorrect length, expected 10");
    CHECK_ERROR(agg(hex("05")), "invalid type: integer `5`, expected struct AggTree");

    // A map-form node without children is a leaf; without radius it is refused.
    const std::vector<Bytes> node = fields_of(part(f[0], 1, f[0].size() - 1));
    // The node's first eight field names; the two child fields are left out.
    const std::vector<std::string> node_names{"center", "radius", "variance", "moment3", "moment4", "max_abs_error",
                                              "start",  "end"};
    g = f;
    // A map-form node without its child fields reads as a leaf, so the tree saves back to the
    // canonical bytes.
    g[0] = hex("91") + map_of(std::vector<Bytes>(node.begin(), node.begin() + 8), node_names);
    CHECK_BYTES(agg(array_of(g)), canonical);
    std::vector<Bytes> no_radius(node.begin(), node.begin() + 8);
    std::vector<std::string> no_radius_names = node_names;
    no_radius.erase(no_radius.begin() + 1);
    no_radius_names.erase(no_radius_names.begin() + 1);
    g[0] = hex("91") + map_of(no_radius, no_radius_names);
    CHECK_ERROR(agg(array_of(g)), "missing field `radius`");
    // The array form gets the same eight fields yet is refused, because an array-form node needs
    // all ten.
    g[0] = hex("91 98") + node[0] + node[1] + node[2] + node[3] + node[4] + node[5] + node[6] + node[7];
    CHECK_ERROR(agg(array_of(g)), "invalid length 8, expected struct AggNode with 10 elements");
    // A one-byte bin read as the nodes list yields the integer 5, which is not a node.
    g[0] = hex("c4 01 05");
    CHECK_ERROR(agg(array_of(g)), "invalid type: integer `5`, expected struct AggNode");
    // An empty bin is a list of zero nodes; it passes the reader and is refused by the state
    // check.
    g[0] = hex("c4 00");
    CHECK_ERROR(agg(array_of(g)), "inconsistent saved state: the index has no nodes");

    // The record of a k-d tree: its first node begins with an integer.
    const auto kd = KDTree<double>::build(arr<double>({3, 1}, {0, 1, 2}), 1, DistanceMetric::Euclidean);
    // A k-d tree record fails at the first field of its first node, an integer where this tree
    // expects a centre sequence.
    CHECK_ERROR(loaded<double>(persist::save(kd)), "invalid type: integer `0`, expected a sequence");

    // The float32 form rounds float 64 centres and radii to float.
    const AggTree<float> f32 = loaded<float>(array_of(f));
    // The canonical values 0.5 and 1 are exact in float, so the float load matches them exactly.
    CHECK(f32.nodes[0].radius == 0.5f && f32.centers == std::vector<float>({0.5f, 1.0f}));
    // g[0] is replaced; the other fields stay those of the canonical record, so only the node
    // differs.
    g[0] = hex("91 9a 92") + Bytes{0xcb, 0x3f, 0xb9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9a} + hex("01") +
           Bytes{0xcb, 0x3f, 0xb9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9a} +
           hex("00 00 00 00 00 02 c0 c0");  // centre (0.1, 1), radius 0.1, moments 0
    const AggTree<float> rounded = loaded<float>(array_of(g));
    // 0.1 is exact in neither type; the float64 value must round to the same float as the literal
    // 0.1f.
    CHECK(rounded.centers[0] == 0.1f && rounded.nodes[0].radius == 0.1f && rounded.centers[1] == 1.0f);
}

// The kernel in every form it is read in, and the kernels refused.
TEST_CASE(kernels) {
    std::vector<Bytes> f = fields_of(saved(one_leaf<double>()));
    // Replaces the kernel field in f, which the lambda captures, and loads; each call changes only
    // that field.
    auto kernel = [&](const Bytes& k) {
        f[7] = k;
        return loaded<double>(array_of(f)).kernel;
    };
    // The name, the index, and a one-entry map from the name or from the index to nil all read as
    // the same variant.
    for (const Bytes& k : {str("Epanechnikov"), hex("01"), hex("81") + str("Epanechnikov") + hex("c0"), hex("81 01 c0")})
        CHECK(kernel(k) == KernelType::Epanechnikov);
    // Index 3 is Triangular, following the variant order in the messages.
    CHECK(kernel(hex("03")) == KernelType::Triangular && kernel(str("Uniform")) == KernelType::Uniform);
    // Names are matched case by case: lowercase is unknown.
    CHECK_ERROR(kernel(str("gaussian")),
                "unknown variant `gaussian`, expected one of `Gaussian`, `Epanechnikov`, `Uniform`, `Triangular`");
    // Only the indices 0 to 3 name variants.
    CHECK_ERROR(kernel(hex("04")), "invalid value: integer `4`, expected variant index 0 <= i < 4");
    // In the map form a variant without content must map to nil; an integer there is refused.
    CHECK_ERROR(kernel(hex("81") + str("Uniform") + hex("00")), "wrong msgpack marker FixPos(0)");
    CHECK_ERROR(kernel(hex("c3")), "invalid type: boolean `true`, expected variant identifier");
}

// ------------------------------------------------------------------ checks

// Trees that construction builds pass: approximated nodes count points that
// data no longer holds, and data may keep no rows at all.
TEST_CASE(accepted) {
    // Both tolerances approximate some nodes of this 200-point tree, as the row check shows.
    for (double atol : {0.05, 1e9}) {
        const auto t = AggTree<double>::build(random_points<double>(200, 2, 7), 4, DistanceMetric::Euclidean,
                                              KernelType::Gaussian, 0.2, atol);
        // The rows data keeps, fewer than the points the tree counts.
        const uint64_t rows = t.data.dims()[0];
        CHECK(rows < t.n_points);
        // The root still counts all 200 points though data holds fewer rows.
        CHECK(t.nodes[0].end == 200);
        // The loader accepts the short data and keeps it as saved.
        CHECK(loaded<double>(saved(t)).data.dims()[0] == rows);
    }
    // A tree of zero points still has one node, and its data keeps the shape (0, 3) through a save
    // and load.
    const auto none = AggTree<float>::build(random_points<float>(0, 3, 1), 4, DistanceMetric::Cosine,
                                            KernelType::Uniform, 1.0, 0.0);
    CHECK(none.nodes.size() == 1 && loaded<float>(saved(none)).data.dims() == Dims({0, 3}));
}

// Damaged in-memory trees, saved (the writer takes anything) and read back.
TEST_CASE(refused) {
    // Fixed points and seed, so each call builds the same tree.
    auto build = [] {
        return AggTree<double>::build(random_points<double>(40, 2, 3), 4, DistanceMetric::Euclidean,
                                      KernelType::Gaussian, 1.0, 0.0);
    };
    const auto good = build();
    const std::size_t count = good.nodes.size();
    const std::string nodes = std::to_string(count);
    // The first leaf by index; the messages below name it.
    uint64_t leaf = 0;
    while (!good.is_leaf(good.nodes[leaf])) ++leaf;
    const std::string at = std::to_string(leaf);
    // The loaded tree is dropped; only whether the load throws matters.
    auto refuse = [](const AggTree<double>& t) { loaded<double>(saved(t)); };
    // Builds a fresh tree, applies the damage and returns it; saving does not check, so the check
    // runs on load.
    auto damaged = [&](auto&& edit) {
        AggTree<double> t = build();
        edit(t);
        return t;
    };
    const std::string s = "inconsistent saved state: ";
    // Nodes and centres are cleared together, so the only fault is that no nodes remain.
    CHECK_ERROR(refuse(damaged([](auto& t) { t.nodes.clear(), t.centers.clear(); })), s + "the index has no nodes");
    // A child must have a higher index than its node; child 0 of node 0 points back at the node
    // itself.
    CHECK_ERROR(refuse(damaged([](auto& t) { t.nodes[0].left = 0; })),
                s + "node 0 has child 0, not a later one of the " + nodes + " nodes");
    // count is one past the last node index.
    CHECK_ERROR(refuse(damaged([&](auto& t) { t.nodes[0].right = count; })),
                s + "node 0 has child " + nodes + ", not a later one of the " + nodes + " nodes");
    // Removing only the right child leaves node 0 with one child, which is refused.
    CHECK_ERROR(refuse(damaged([](auto& t) { t.nodes[0].right = kNoChild; })), s + "node 0 has only one child");
    // Start 41 lies past the 40 points.
    CHECK_ERROR(refuse(damaged([](auto& t) { t.nodes[1].start = 41; })),
                s + "node 1 covers [41, " + std::to_string(good.nodes[1].end) + "), not within the 40 points");
    // An end one below the start gives a reversed range; the message repeats both bounds.
    CHECK_ERROR(refuse(damaged([&](auto& t) { t.nodes[leaf].end = t.nodes[leaf].start - 1; })),
                s + "node " + at + " covers [" + std::to_string(good.nodes[leaf].start) + ", " +
                    std::to_string(good.nodes[leaf].start - 1) + "), not within the 40 points");
    // Byte 3 follows the headers of the record, the nodes list and the node, so it is the length
    // of node 0's centre.
    Bytes short_center = saved(one_leaf<double>());
    CHECK(short_center[3] == 0x92);
    // The length drops to one, and the 9 bytes at 13 to 22 (the second coordinate's marker and
    // eight bytes) are removed, leaving a well-formed record with a short centre.
    short_center[3] = 0x91;
    short_center.erase(short_center.begin() + 13, short_center.begin() + 22);
    CHECK_ERROR(loaded<double>(short_center), s + "node 0 has a center of 1 values for dimension 2");
    // Three columns where the tree's dim is 2.
    CHECK_ERROR(refuse(damaged([](auto& t) { t.data = arr<double>({40, 3}, std::vector<double>(120, 0.0)); })),
                s + "data has shape [40, 3], expected [rows, 2] with at most 40 rows");
    // 40 rows of data are more than the 39 points the tree claims.
    CHECK_ERROR(refuse(damaged([](auto& t) { t.n_points = 39; })),
                s + "data has shape [40, 2], expected [rows, 2] with at most 39 rows");
    // One-dimensional data is refused by the same shape check.
    CHECK_ERROR(refuse(damaged([](auto& t) { t.data = arr<double>({80}, std::vector<double>(80, 0.0)); })),
                s + "data has shape [80], expected [rows, 2] with at most 40 rows");
    // 79 elements for a 40 × 2 shape, which needs 80.
    CHECK_ERROR(refuse(damaged([](auto& t) { t.data.storage = Storage<double>(Vec<double>(79, 0.0)); })),
                s + "data holds 79 elements for shape [40, 2]");
    // Only row-major strides {dim, 1} are accepted.
    CHECK_ERROR(refuse(damaged([](auto& t) { t.data.strides = {1, 40}; })),
                s + "data has strides [1, 40], expected [2, 1]");
    // A repeated index means some point is missing from indices.
    CHECK_ERROR(refuse(damaged([](auto& t) { t.indices[1] = t.indices[0]; })),
                s + "indices are not a permutation of the 40 points");
    // An exact leaf must address rows of data; the same range in an
    // approximated leaf only counts points.
    const auto small = damaged([](auto& t) {
        // With the tolerance at 0 the leaves are exact, and one row cannot cover them.
        t.data = arr<double>({1, 2}, {0.0, 0.0});
    });
    // The leaf ends past row 1, so it truly lies outside the single row.
    CHECK(good.nodes[leaf].end > 1);
    CHECK_ERROR(refuse(small), s + "exact leaf " + at + " covers [" + std::to_string(good.nodes[leaf].start) + ", " +
                                   std::to_string(good.nodes[leaf].end) + "), not within the 1 rows of data");
    const auto approximated = damaged([](auto& t) {
        t.data = arr<double>({0, 2}, std::vector<double>{});
        // With a huge tolerance the leaves are approximated and need no rows, so the load keeps
        // every node.
        t.atol = 1e300;
    });
    CHECK(loaded<double>(saved(approximated)).nodes.size() == count);
    // A NaN tolerance approximates nothing: every leaf is exact.
    CHECK_ERROR(refuse(damaged([](auto& t) {
                    t.data = arr<double>({0, 2}, std::vector<double>{});
                    t.atol = std::nan("");
                })),
                s + "exact leaf " + at + " covers [" + std::to_string(good.nodes[leaf].start) + ", " +
                    std::to_string(good.nodes[leaf].end) + "), not within the 0 rows of data");
}

// Random damage to saved trees: every read ends in a tree that passed the
// checks (and gives densities without a fault) or a ValueError.
template <class T>
void mutations(const AggTree<T>& t, uint64_t seed) {
    // Each trial edits a fresh copy of these bytes.
    const Bytes base = saved(t);
    std::mt19937_64 rng(seed);
    int other = 0, read = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        Bytes b = base;
        // One to three edits per trial, stopping early once the bytes are empty.
        for (int e = 1 + static_cast<int>(rng() % 3); e > 0 && !b.empty(); --e) {
            const std::size_t at = rng() % b.size();
            // A quarter of the edits cut the input at a random point; the rest overwrite a byte, a
            // quarter of them with a random byte and the others by flipping one bit.
            if (rng() % 4 == 0) b.resize(at);
            else b[at] = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : b[at] ^ (1u << (rng() % 8)));
        }
        try {
            const AggTree<T> back = loaded<T>(b);
            ++read;
            // Damage can give a very large dim; those trees are skipped so the query arrays stay
            // small.
            if (back.dim > 8) continue;
            back.kernel_density(random_points<T>(3, back.dim, 5), true);
            // The data rows themselves are queried only when there are fewer than 5000 of them,
            // which bounds the work.
            if (back.data.dims()[0] < 5000) back.kernel_density(back.data, false);
        } catch (const qm::Error& err) {
            // Errors of another kind are counted; an exception that is not a qm::Error escapes and
            // fails the test.
            if (err.kind() != qm::ErrorKind::ValueError) ++other;
        }
    }
    // read > 0 makes sure some damaged inputs were accepted, so the density walks actually ran.
    CHECK(other == 0 && read > 0);
}

TEST_CASE(damaged_states) {
    // An exact double tree, then an approximated float tree and a three-dimensional approximated
    // tree, with different metrics and kernels.
    mutations(AggTree<double>::build(random_points<double>(30, 2, 1), 3, DistanceMetric::Euclidean,
                                     KernelType::Gaussian, 0.5, 0.0),
              1);
    mutations(AggTree<float>::build(random_points<float>(60, 2, 2), 3, DistanceMetric::Manhattan,
                                    KernelType::Epanechnikov, 0.5, 0.5),
              2);
    mutations(AggTree<double>::build(random_points<double>(60, 3, 3), 4, DistanceMetric::Cosine,
                                     KernelType::Triangular, 0.3, 0.2),
              3);
}

}  // namespace

TEST_MAIN()
