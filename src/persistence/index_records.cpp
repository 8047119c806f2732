#include "persistence/index_records.h"

#include <concepts>

#include "persistence/array_records.h"
#include "persistence/checks.h"
#include "persistence/fields.h"
#include "persistence/projection_records.h"

namespace qm::persist {

using spatial::DistanceMetric;
using spatial::KernelType;
using spatial::kNoChild;
using spatial::PointIndex;
using spatial::VantagePointSelection;

namespace {

// ---------------------------------------------------------------- shared

constexpr std::string_view kMetricNames[] = {"Euclidean", "Manhattan", "Chebyshev", "Cosine"};
// Four variants without data: the metrics, the kernels.
constexpr Content kUnitContents4[] = {Content::Unit, Content::Unit, Content::Unit, Content::Unit};
constexpr EnumDesc kMetric{"enum DistanceMetric", kMetricNames, kUnitContents4};

constexpr std::string_view kKernelNames[] = {"Gaussian", "Epanechnikov", "Uniform", "Triangular"};
constexpr EnumDesc kKernel{"enum KernelType", kKernelNames, kUnitContents4};

constexpr std::string_view kSelectionNames[] = {"First", "Random", "Variance"};
constexpr Content kSelectionContents[] = {Content::Unit, Content::Unit, Content::Fields};
constexpr EnumDesc kSelection{"enum VantagePointSelection", kSelectionNames, kSelectionContents};
constexpr std::string_view kVarianceFields[] = {"sample_size"};
constexpr RecordDesc kVariance{"struct variant VantagePointSelection::Variance", kVarianceFields};

// The place, start, end and children of a node as read.
struct NodeBase {
    uint64_t start = 0;
    uint64_t end = 0;
    std::optional<uint64_t> left;
    std::optional<uint64_t> right;

    bool is_inner() const { return left.has_value(); }
    uint64_t left_or_none() const { return left.value_or(kNoChild); }
    uint64_t right_or_none() const { return right.value_or(kNoChild); }
};

// The same of an index's node, to be written.
template <class N>
NodeBase base_of(const N& n) {
    auto child = [](uint64_t c) { return c == kNoChild ? std::nullopt : std::optional<uint64_t>(c); };
    return {n.start, n.end, child(n.left), child(n.right)};
}

template <class Node>
constexpr auto start_field = field("start", &Node::start, SizeEnc{});
template <class Node>
constexpr auto end_field = field("end", &Node::end, SizeEnc{});
template <class Node>
constexpr auto left_field = field("left", &Node::left, ChildEnc{});
template <class Node>
constexpr auto right_field = field("right", &Node::right, ChildEnc{});

// A node's lists, its coordinates and a random-projection node's direction,
// are slices of lists shared by all the nodes: when written the index's own
// flat coordinates and directions, when read the vectors they are read into
// (one growing block instead of a vector per list).
struct Slice {
    std::size_t at = 0;
    std::size_t len = 0;
};

template <class T>
struct ListsView {
    std::span<const T> coords;
    std::span<const ProjectionDirection> directions;
};

template <class T>
struct Lists {
    std::vector<T> coords;
    std::vector<ProjectionDirection> directions;
};

// A list of coordinates of the element type.
struct CoordsEnc {
    template <class T>
    static void write(Writer& w, const Slice& p, const ListsView<T>& l) {
        w.floats(l.coords.subspan(p.at, p.len));
    }
    template <class T>
    static void read(Src s, Slice& p, Lists<T>& l) {
        const std::size_t at = l.coords.size();
        append_floats(s, l.coords);
        p = {at, l.coords.size() - at};
    }
};

struct DirectionEnc {
    template <class T>
    static void write(Writer& w, const Slice& p, const ListsView<T>& l) {
        Codec<ProjectionDirection>::write(w, l.directions[p.at]);
    }
    template <class T>
    static void read(Src s, Slice& p, Lists<T>& l) {
        ProjectionDirection d = Codec<ProjectionDirection>::read(s);
        p = {l.directions.size(), 1};
        l.directions.push_back(std::move(d));
    }
};

// Calls f(name, slice) for every field of the node table `Tbl` encoded as
// Enc (the coordinate lists, the directions), in table order.
template <class Enc, const auto& Tbl, class Node, class F>
void each_list(const Node& n, F&& f) {
    std::apply(
        [&](const auto&... field) {
            auto one = [&](const auto& fl) {
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(fl.enc)>, Enc>) f(fl.name, n.*fl.at);
            };
            (one(field), ...);
        },
        Tbl.fields);
}

// Node records as read, in blocks of a fixed count: the list grows as its
// records arrive without moving those already read (a node list is the
// longest list of records in a state), and a block is never more than the
// room a list may take before its elements arrive.
template <class Node>
class NodeBlocks {
public:
    using value_type = Node;
    static constexpr std::size_t kBlock = 4096;
    static_assert(kBlock * sizeof(Node) <= (std::size_t{1} << 20));

    std::size_t size() const { return size_; }
    const Node& operator[](std::size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
    // Room comes block by block, as the records arrive.
    void reserve(std::size_t) {}
    void push_back(const Node& n) {
        if (size_ % kBlock == 0) blocks_.emplace_back().reserve(kBlock);
        blocks_.back().push_back(n);
        ++size_;
    }

    struct Iterator {
        const NodeBlocks* of;
        std::size_t i;
        const Node& operator*() const { return (*of)[i]; }
        Iterator& operator++() {
            ++i;
            return *this;
        }
        bool operator!=(const Iterator& o) const { return i != o.i; }
    };
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, size_}; }

private:
    std::vector<std::vector<Node>> blocks_;
    std::size_t size_ = 0;
};

// Whether the lists of one encoding come one after another in node order, as
// written, seen node by node.
struct SliceOrder {
    std::size_t next = 0;
    bool in_order = true;
    void see(const Slice& p) {
        in_order = in_order && p.at == next;
        next += p.len;
    }
};

// The nodes' lists of one encoding as one flat vector in node order: the
// shared vector itself when the lists came in that order, else gathered.
template <class Enc, const auto& Tbl, class T, class Node>
std::vector<T> flatten(std::vector<T>& shared, const NodeBlocks<Node>& nodes, const SliceOrder& order) {
    if (order.in_order && order.next == shared.size()) return std::move(shared);
    std::vector<T> flat;
    flat.reserve(order.next);
    for (const Node& n : nodes)
        each_list<Enc, Tbl>(n, [&](std::string_view, const Slice& p) {
            const auto from = shared.begin() + static_cast<std::ptrdiff_t>(p.at);
            flat.insert(flat.end(), from, from + static_cast<std::ptrdiff_t>(p.len));
        });
    return flat;
}

// The node records of an index as read, and their lists.
template <class Saved>
struct Arena {
    NodeBlocks<typename Saved::Node> nodes;
    Lists<typename Saved::Index::value_type> lists;
};

// Where an index keeps the lists of its nodes: the flat coordinates, the
// directions, or neither.
template <class Saved>
ListsView<typename Saved::Index::value_type> lists_of(const typename Saved::Index& t) {
    ListsView<typename Saved::Index::value_type> l;
    if constexpr (requires { Saved::coords; }) l.coords = t.*Saved::coords;
    if constexpr (requires { Saved::directions; }) l.directions = t.*Saved::directions;
    return l;
}

// The node list of an index: every node as its kind's table says. This is
// the one reader of the six node lists.
template <class Saved>
struct NodeListEnc {
    using Index = typename Saved::Index;
    using Node = typename Saved::Node;

    static void write(Writer& w, const Index& t, const NoCtx&) {
        const auto lists = lists_of<Saved>(t);
        w.array(t.nodes.size());
        w.blocks(t.nodes.size(), [&](Writer& b, std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) Record<Saved::node>::write(b, Saved::saved(t, i), lists);
        });
    }
    static void read(Src s, Index&, Arena<Saved>& a) {
        a.nodes = read_list<NodeBlocks<Node>>(s, [&](Src e) {
            Node n;
            Record<Saved::node>::read(e, n, a.lists);
            return n;
        });
    }
};

// Fields 0 to 6, the same in every index record: nodes, indices, data,
// n_points, dim, leaf_size, metric.
template <class Saved>
constexpr auto point_fields() {
    using Index = typename Saved::Index;
    return std::tuple{field("nodes", Whole{}, NodeListEnc<Saved>{}),   field("indices", &Index::indices, SizesEnc{}),
                      field("data", &Index::data, CodedEnc{}),         field("n_points", &Index::n_points, SizeEnc{}),
                      field("dim", &Index::dim, SizeEnc{}),            field("leaf_size", &Index::leaf_size, SizeEnc{}),
                      field("metric", &Index::metric, UnitEnumEnc{&kMetric})};
}

// The last field of a point index record.
template <class Index>
constexpr auto reordered = std::tuple{field("data_is_reordered", &Index::data_is_reordered, FlagEnc{})};

// A point index holds all its points: the row-major (n_points, dim) array.
template <class T>
void check_points(const PointIndex<T>& p) {
    check_row_major(p.data, {p.n_points, p.dim}, "data");
    check_permutation(p.indices, p.n_points);
}

// An aggregation tree holds the points of its exact leaves only: a row-major
// (rows, dim) array of at most n_points rows.
template <class T>
void check_points(const spatial::AggTree<T>& t) {
    const Dims& dims = t.data.dims();
    if (dims.size() != 2 || dims[1] != t.dim || dims[0] > t.n_points)
        inconsistent(format("data has shape {:?}, expected [rows, {}] with at most {} rows", dims, t.dim, t.n_points));
    check_row_major(t.data, dims, "data");
    check_permutation(t.indices, t.n_points);
}

// ---------------------------------------------------------- node tables

// The k-d, ball, brute-force, vantage-point, random-projection and
// aggregation node records, each as read and as written: the place, start,
// end and children of the node, then its own fields. Each kind's `Saved`
// gives the two tables (the node record, the index record), where the index
// keeps its nodes' lists, node i as saved and as built from its record, and
// any check of its own (check(i, node, index, lists) per node,
// check_built(index) once the index is built).

template <class T>
struct KDNodeRecord : NodeBase {
    uint64_t axis = 0;
    T split{};
    Slice lo, hi;
};

template <class T>
struct KDSaved {
    using Index = spatial::KDTree<T>;
    using Node = KDNodeRecord<T>;
    static constexpr auto node = record(
        "struct KDNode",
        std::tuple{start_field<Node>, end_field<Node>, left_field<Node>, right_field<Node>,
                   field("axis", &Node::axis, SizeEnc{}), field("split", &Node::split, RealEnc{}),
                   field("bbox_min", &Node::lo, CoordsEnc{}), field("bbox_max", &Node::hi, CoordsEnc{})});
    static constexpr auto index = record("struct KDTree", std::tuple_cat(point_fields<KDSaved>(), reordered<Index>));
    static constexpr auto coords = &Index::boxes;

    static Node saved(const Index& t, std::size_t i) {
        const spatial::KDNode<T>& n = t.nodes[i];
        return {base_of(n), n.axis, n.split, {i * 2 * t.dim, t.dim}, {(i * 2 + 1) * t.dim, t.dim}};
    }
    static spatial::KDNode<T> built(const Node& n) {
        return {n.start, n.end, n.left_or_none(), n.right_or_none(), n.axis, n.split};
    }
    static void check(std::size_t i, const Node& n, const Index& t, const Lists<T>&) {
        if (n.is_inner() && n.axis >= t.dim)
            inconsistent(format("node {} splits on axis {} of dimension {}", i, n.axis, t.dim));
    }
};

template <class T>
struct BallNodeRecord : NodeBase {
    Slice center;
    T radius{};
};

template <class T>
struct BallSaved {
    using Index = spatial::BallTree<T>;
    using Node = BallNodeRecord<T>;
    static constexpr auto node =
        record("struct BallNode", std::tuple{field("center", &Node::center, CoordsEnc{}),
                                             field("radius", &Node::radius, RealEnc{}), start_field<Node>,
                                             end_field<Node>, left_field<Node>, right_field<Node>});
    static constexpr auto index =
        record("struct BallTree", std::tuple_cat(point_fields<BallSaved>(), reordered<Index>));
    static constexpr auto coords = &Index::centers;

    static Node saved(const Index& t, std::size_t i) {
        const spatial::BallNode<T>& n = t.nodes[i];
        return {base_of(n), {i * t.dim, t.dim}, n.radius};
    }
    static spatial::BallNode<T> built(const Node& n) {
        return {n.radius, n.start, n.end, n.left_or_none(), n.right_or_none()};
    }
};

// A brute-force node is a leaf over a block of points, without children.
template <class T>
struct BFSaved {
    using Index = spatial::BruteForce<T>;
    using Node = NodeBase;
    static constexpr auto node = record("struct BFNode", std::tuple{start_field<Node>, end_field<Node>});
    static constexpr auto index =
        record("struct BruteForce", std::tuple_cat(point_fields<BFSaved>(), reordered<Index>));

    static Node saved(const Index& t, std::size_t i) { return {t.nodes[i].start, t.nodes[i].end, {}, {}}; }
    static spatial::BFNode built(const Node& n) { return {n.start, n.end}; }
};

template <class T>
struct VPNodeRecord : NodeBase {
    T radius{};
    Slice center;
    T bounding_radius{};
};

// "First", "Random" or {"Variance": [sample_size]}.
struct SelectionEnc {
    static void write(Writer& w, const VantagePointSelection& s, const auto&) {
        if (s.kind == VantagePointSelection::Variance) {
            w.variant("Variance");
            w.array(1);
            w.uint(s.sample_size);
        } else {
            w.str(kSelectionNames[s.kind]);
        }
    }
    static void read(Src s, VantagePointSelection& out, auto&) {
        uint64_t sample_size = 0;
        const std::size_t v = read_enum(s, kSelection, [&](std::size_t, Src c) {
            read_record(c, kVariance, [&](std::size_t, Src f) { sample_size = read_size(f); });
        });
        if (v == 0) out = VantagePointSelection::first();
        else if (v == 1) out = VantagePointSelection::random();
        else out = VantagePointSelection::variance(sample_size);
    }
};

template <class T>
struct VPSaved {
    using Index = spatial::VPTree<T>;
    using Node = VPNodeRecord<T>;
    static constexpr auto node =
        record("struct VPNode", std::tuple{start_field<Node>, end_field<Node>, left_field<Node>, right_field<Node>,
                                           field("radius", &Node::radius, RealEnc{}),
                                           field("center", &Node::center, CoordsEnc{}),
                                           field("bounding_radius", &Node::bounding_radius, RealEnc{})});
    static constexpr auto index = record(
        "struct VPTree", std::tuple_cat(point_fields<VPSaved>(),
                                        std::tuple{field("selection_method", &Index::selection_method, SelectionEnc{})},
                                        reordered<Index>));
    static constexpr auto coords = &Index::centers;

    static Node saved(const Index& t, std::size_t i) {
        const spatial::VPNode<T>& n = t.nodes[i];
        return {base_of(n), n.radius, {i * t.dim, t.dim}, n.bounding_radius};
    }
    static spatial::VPNode<T> built(const Node& n) {
        return {n.start, n.end, n.left_or_none(), n.right_or_none(), n.radius, n.bounding_radius};
    }
};

// The split and direction of a random-projection node are float64 whatever
// the element type.
struct RPNodeRecord : NodeBase {
    Slice direction;
    double split = 0.0;
};

// An inner node projects points of `dim` coordinates on its direction.
void check_direction(std::size_t i, const ProjectionDirection& d, uint64_t dim) {
    if (const DenseDirection* dense = d.dense()) {
        NodeChecks::length(i, "dense direction", dense->values.size(), dim);
    } else if (const SparseVector* sparse = d.sparse()) {
        if (sparse->indices.size() != sparse->values.size())
            inconsistent(format("node {} has a sparse direction of {} indices and {} values", i, sparse->indices.size(),
                                sparse->values.size()));
        for (std::size_t at : sparse->indices)
            if (at >= dim)
                inconsistent(format("node {} has a sparse direction index {} for dimension {}", i, at, dim));
    }
}

template <class T>
struct RPSaved {
    using Index = spatial::RPTree<T>;
    using Node = RPNodeRecord;
    static constexpr auto node =
        record("struct RPNode", std::tuple{start_field<Node>, end_field<Node>, left_field<Node>, right_field<Node>,
                                           field("direction", &Node::direction, DirectionEnc{}),
                                           field("split", &Node::split, RealEnc{})});
    static constexpr auto index = record(
        "struct RPTree", std::tuple_cat(point_fields<RPSaved>(),
                                        std::tuple{field("projection_type", &Index::projection_type, CodedEnc{}),
                                                   field("rng", &Index::rng, CodedEnc{})},
                                        reordered<Index>));
    static constexpr auto directions = &Index::directions;

    static Node saved(const Index& t, std::size_t i) { return {base_of(t.nodes[i]), {i, 1}, t.nodes[i].split}; }
    static spatial::RPNode built(const Node& n) {
        return {n.start, n.end, n.left_or_none(), n.right_or_none(), n.split};
    }
    static void check(std::size_t i, const Node& n, const Index& t, const Lists<T>& l) {
        if (n.is_inner()) check_direction(i, l.directions[n.direction.at], t.dim);
    }
};

template <class T>
struct AggNodeRecord : NodeBase {
    Slice center;
    T radius{};
    double variance = 0.0, moment3 = 0.0, moment4 = 0.0, max_abs_error = 0.0;
};

template <class T>
struct AggSaved {
    using Index = spatial::AggTree<T>;
    using Node = AggNodeRecord<T>;
    static constexpr auto node = record(
        "struct AggNode",
        std::tuple{field("center", &Node::center, CoordsEnc{}), field("radius", &Node::radius, RealEnc{}),
                   field("variance", &Node::variance, RealEnc{}), field("moment3", &Node::moment3, RealEnc{}),
                   field("moment4", &Node::moment4, RealEnc{}),
                   field("max_abs_error", &Node::max_abs_error, RealEnc{}), start_field<Node>, end_field<Node>,
                   left_field<Node>, right_field<Node>});
    static constexpr auto index =
        record("struct AggTree", std::tuple_cat(point_fields<AggSaved>(),
                                                std::tuple{field("kernel", &Index::kernel, UnitEnumEnc{&kKernel}),
                                                           field("bandwidth", &Index::bandwidth, RealEnc{}),
                                                           field("atol", &Index::atol, RealEnc{})}));
    static constexpr auto coords = &Index::centers;

    static Node saved(const Index& t, std::size_t i) {
        const spatial::AggNode<T>& n = t.nodes[i];
        return {base_of(n), {i * t.dim, t.dim}, n.radius, n.variance, n.moment3, n.moment4, n.max_abs_error};
    }
    static spatial::AggNode<T> built(const Node& n) {
        return {n.radius,  n.variance, n.moment3,         n.moment4,         n.max_abs_error,
                n.start, n.end,      n.left_or_none(), n.right_or_none()};
    }
    // Every node range lies within the n_points counted; an exact leaf's,
    // which the density walk reads as rows of data, also within those rows.
    // The walk checks nothing per query: these checks keep it inside the arrays.
    static void check_built(const Index& t) {
        const uint64_t rows = t.data.dims()[0];
        for (std::size_t i = 0; i < t.nodes.size(); ++i) {
            const spatial::AggNode<T>& n = t.nodes[i];
            if (t.is_leaf(n) && !t.is_approximated(n) && n.end > rows)
                inconsistent(format("exact leaf {} covers [{}, {}), not within the {} rows of data", i, n.start,
                                    n.end, rows));
        }
    }
};

// ------------------------------------------------------- the index record

// Reads an index record in any accepted form, then checks it before it is
// handed out: the points, then in one pass over the nodes as read the arena
// (see NodeChecks), the length of every coordinate list and the kind's own
// fields, building each node on the way; then what the built index needs.
template <class Saved>
typename Saved::Index read_index(Src s) {
    using Index = typename Saved::Index;
    using Node = typename Saved::Node;
    Index t;
    Arena<Saved> arena;
    Record<Saved::index>::read(s, t, arena);
    check_points(t);
    NodeChecks checks(arena.nodes.size(), t.n_points);
    SliceOrder coords, directions;
    t.nodes.reserve(arena.nodes.size());
    for (std::size_t i = 0; i < arena.nodes.size(); ++i) {
        const Node& n = arena.nodes[i];
        checks.node(i, n.start, n.end, n.left, n.right);
        each_list<CoordsEnc, Saved::node>(n, [&](std::string_view name, const Slice& p) {
            NodeChecks::length(i, name, p.len, t.dim);
            coords.see(p);
        });
        each_list<DirectionEnc, Saved::node>(n, [&](std::string_view, const Slice& p) { directions.see(p); });
        if constexpr (requires { Saved::check(i, n, t, arena.lists); }) Saved::check(i, n, t, arena.lists);
        t.nodes.push_back(Saved::built(n));
    }
    // A point index's k-nearest search needs every point in one leaf; an
    // AggTree keeps only some rows, and its other ranges merely count points.
    if constexpr (std::derived_from<Index, spatial::PointIndex<typename Index::value_type>>)
        checks.leaves_partition_points();
    if constexpr (requires { Saved::check_built(t); }) Saved::check_built(t);
    if constexpr (requires { Saved::coords; })
        t.*Saved::coords = flatten<CoordsEnc, Saved::node>(arena.lists.coords, arena.nodes, coords);
    if constexpr (requires { Saved::directions; })
        t.*Saved::directions = flatten<DirectionEnc, Saved::node>(arena.lists.directions, arena.nodes, directions);
    return t;
}

}  // namespace

#define QM_INDEX_CODEC(Index, Saved)                                               \
    template <class T>                                                             \
    void Codec<spatial::Index<T>>::write(Writer& w, const spatial::Index<T>& t) {  \
        Record<Saved<T>::index>::write(w, t, NoCtx{});                             \
    }                                                                              \
    template <class T>                                                             \
    spatial::Index<T> Codec<spatial::Index<T>>::read(Src s) {                      \
        return read_index<Saved<T>>(s);                                            \
    }
QM_INDEX_CODEC(KDTree, KDSaved)
QM_INDEX_CODEC(BallTree, BallSaved)
QM_INDEX_CODEC(BruteForce, BFSaved)
QM_INDEX_CODEC(VPTree, VPSaved)
QM_INDEX_CODEC(RPTree, RPSaved)
QM_INDEX_CODEC(AggTree, AggSaved)
#undef QM_INDEX_CODEC

#define QM_INSTANTIATE(Index)                         \
    template struct Codec<spatial::Index<double>>;    \
    template struct Codec<spatial::Index<float>>;
QM_INSTANTIATE(KDTree)
QM_INSTANTIATE(BallTree)
QM_INSTANTIATE(BruteForce)
QM_INSTANTIATE(VPTree)
QM_INSTANTIATE(RPTree)
QM_INSTANTIATE(AggTree)
#undef QM_INSTANTIATE

}  // namespace qm::persist
