#include "persistence/index_records.h"

#include <array>

#include "persistence/array_records.h"
#include "persistence/checks.h"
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

// Fields 0 to 6 are the same in every index record; 7 on differ.
constexpr std::string_view kIndexFields[] = {"nodes", "indices", "data", "n_points", "dim", "leaf_size", "metric",
                                             "data_is_reordered"};
constexpr std::string_view kVPTreeFields[] = {"nodes",     "indices", "data",     "n_points",
                                              "dim",       "leaf_size", "metric", "selection_method",
                                              "data_is_reordered"};
constexpr std::string_view kRPTreeFields[] = {"nodes",  "indices",         "data", "n_points",
                                              "dim",    "leaf_size",       "metric", "projection_type",
                                              "rng",    "data_is_reordered"};
constexpr std::string_view kAggTreeFields[] = {"nodes", "indices",   "data",   "n_points",  "dim",
                                               "leaf_size", "metric", "kernel", "bandwidth", "atol"};
constexpr RecordDesc kKDTree{"struct KDTree", kIndexFields};
constexpr RecordDesc kBallTree{"struct BallTree", kIndexFields};
constexpr RecordDesc kBruteForce{"struct BruteForce", kIndexFields};
constexpr RecordDesc kVPTree{"struct VPTree", kVPTreeFields};
constexpr RecordDesc kRPTree{"struct RPTree", kRPTreeFields};
constexpr RecordDesc kAggTree{"struct AggTree", kAggTreeFields};

constexpr uint32_t bit(int i) { return uint32_t{1} << i; }

constexpr std::string_view kKDNodeFields[] = {"start", "end", "left", "right", "axis", "split", "bbox_min", "bbox_max"};
constexpr RecordDesc kKDNode{"struct KDNode", kKDNodeFields, bit(2) | bit(3)};
constexpr std::string_view kBallNodeFields[] = {"center", "radius", "start", "end", "left", "right"};
constexpr RecordDesc kBallNode{"struct BallNode", kBallNodeFields, bit(4) | bit(5)};
constexpr std::string_view kBFNodeFields[] = {"start", "end"};
constexpr RecordDesc kBFNode{"struct BFNode", kBFNodeFields};
constexpr std::string_view kVPNodeFields[] = {"start", "end", "left", "right", "radius", "center", "bounding_radius"};
constexpr RecordDesc kVPNode{"struct VPNode", kVPNodeFields, bit(2) | bit(3)};
constexpr std::string_view kRPNodeFields[] = {"start", "end", "left", "right", "direction", "split"};
constexpr RecordDesc kRPNode{"struct RPNode", kRPNodeFields, bit(2) | bit(3)};
constexpr std::string_view kAggNodeFields[] = {"center",        "radius", "variance", "moment3", "moment4",
                                               "max_abs_error", "start",  "end",      "left",    "right"};
constexpr RecordDesc kAggNode{"struct AggNode", kAggNodeFields, bit(8) | bit(9)};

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

void write_child(Writer& w, uint64_t child) {
    if (child == kNoChild) w.nil();
    else w.uint(child);
}

template <class T>
std::span<const T> slice(const std::vector<T>& flat, std::size_t at, uint64_t len) {
    return std::span<const T>(flat).subspan(at, static_cast<std::size_t>(len));
}

// A node's coordinate list, read into one vector shared by all the nodes (one
// growing block instead of a vector per list).
struct Slice {
    std::size_t at = 0;
    std::size_t len = 0;
};

template <class T>
Slice read_slice(Src s, std::vector<T>& coords) {
    const std::size_t at = coords.size();
    append_floats(s, coords);
    return {at, coords.size() - at};
}

// The nodes' lists as one flat vector in node order, parts(node) giving each
// node's slices: the shared vector itself when the lists came in that order
// (as written), else gathered.
template <class T, class Node, class Parts>
std::vector<T> flatten(std::vector<T>& coords, const std::vector<Node>& nodes, Parts&& parts) {
    std::size_t next = 0;
    bool in_order = true;
    for (const Node& n : nodes)
        for (const Slice& p : parts(n)) {
            in_order = in_order && p.at == next;
            next += p.len;
        }
    if (in_order && next == coords.size()) return std::move(coords);
    std::vector<T> flat;
    flat.reserve(next);
    for (const Node& n : nodes)
        for (const Slice& p : parts(n)) {
            const auto from = coords.begin() + static_cast<std::ptrdiff_t>(p.at);
            flat.insert(flat.end(), from, from + static_cast<std::ptrdiff_t>(p.len));
        }
    return flat;
}

// Fields 1 to 6: indices, data, n_points, dim, leaf_size, metric (the same in
// the point indexes and the aggregation tree).
template <class Index>
void write_point_fields(Writer& w, const Index& p) {
    w.uints(p.indices);
    Codec<NdArray<typename Index::value_type>>::write(w, p.data);
    w.uint(p.n_points);
    w.uint(p.dim);
    w.uint(p.leaf_size);
    w.str(kMetricNames[static_cast<std::size_t>(p.metric)]);
}

template <class Index>
void read_point_field(Index& p, std::size_t i, Src f) {
    switch (i) {
        case 1: p.indices = read_sizes(f); break;
        case 2: p.data = Codec<NdArray<typename Index::value_type>>::read(f); break;
        case 3: p.n_points = read_size(f); break;
        case 4: p.dim = read_size(f); break;
        case 5: p.leaf_size = read_size(f); break;
        default: p.metric = static_cast<DistanceMetric>(read_unit_enum(f, kMetric));
    }
}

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

// Reads an index record: field 0 (the nodes) by `nodes`, fields 1 to 6 into
// the point fields, the rest by `rest`; then checks the point fields.
template <class Index, class Nodes, class Rest>
void read_index(Src s, const RecordDesc& d, Index& p, Nodes&& nodes, Rest&& rest) {
    read_record(s, d, [&](std::size_t i, Src f) {
        if (i == 0) nodes(f);
        else if (i <= 6) read_point_field(p, i, f);
        else rest(i, f);
    });
    check_points(p);
}

// Reads fields start, end, left and right of a node record, at their places.
struct BaseFields {
    std::size_t start, end, left, right;
};
inline bool read_base(NodeBase& n, const BaseFields& at, std::size_t i, Src f) {
    if (i == at.start) n.start = read_size(f);
    else if (i == at.end) n.end = read_size(f);
    else if (i == at.left) n.left = read_opt_size(f);
    else if (i == at.right) n.right = read_opt_size(f);
    else return false;
    return true;
}

// The arena checks of every node, then per_node(i, node) for what the
// index's own fields need. The checks are returned for those that only a
// point index needs (see NodeChecks::leaves_partition_points).
template <class Node, class F>
NodeChecks check_nodes(const std::vector<Node>& nodes, uint64_t n_points, F&& per_node) {
    NodeChecks checks(nodes.size(), n_points);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const Node& n = nodes[i];
        checks.node(i, n.start, n.end, n.left, n.right);
        per_node(i, n);
    }
    return checks;
}

// ------------------------------------------------------------------ k-d tree

template <class T>
struct KDNodeRecord : NodeBase {
    uint64_t axis = 0;
    T split{};
    Slice lo, hi;
};

template <class T>
KDNodeRecord<T> read_kd_node(Src s, std::vector<T>& coords) {
    KDNodeRecord<T> n;
    read_record(s, kKDNode, [&](std::size_t i, Src f) {
        if (read_base(n, {0, 1, 2, 3}, i, f)) return;
        if (i == 4) n.axis = read_size(f);
        else if (i == 5) n.split = read_float<T>(f);
        else if (i == 6) n.lo = read_slice(f, coords);
        else n.hi = read_slice(f, coords);
    });
    return n;
}

// -------------------------------------------------------------- ball tree

template <class T>
struct BallNodeRecord : NodeBase {
    Slice center;
    T radius{};
};

template <class T>
BallNodeRecord<T> read_ball_node(Src s, std::vector<T>& coords) {
    BallNodeRecord<T> n;
    read_record(s, kBallNode, [&](std::size_t i, Src f) {
        if (read_base(n, {2, 3, 4, 5}, i, f)) return;
        if (i == 0) n.center = read_slice(f, coords);
        else n.radius = read_float<T>(f);
    });
    return n;
}

// ------------------------------------------------------- vantage-point tree

template <class T>
struct VPNodeRecord : NodeBase {
    T radius{};
    Slice center;
    T bounding_radius{};
};

template <class T>
VPNodeRecord<T> read_vp_node(Src s, std::vector<T>& coords) {
    VPNodeRecord<T> n;
    read_record(s, kVPNode, [&](std::size_t i, Src f) {
        if (read_base(n, {0, 1, 2, 3}, i, f)) return;
        if (i == 4) n.radius = read_float<T>(f);
        else if (i == 5) n.center = read_slice(f, coords);
        else n.bounding_radius = read_float<T>(f);
    });
    return n;
}

void write_selection(Writer& w, const VantagePointSelection& s) {
    if (s.kind == VantagePointSelection::Variance) {
        w.variant("Variance");
        w.array(1);
        w.uint(s.sample_size);
    } else {
        w.str(kSelectionNames[s.kind]);
    }
}

VantagePointSelection read_selection(Src s) {
    uint64_t sample_size = 0;
    const std::size_t v = read_enum(s, kSelection, [&](std::size_t, Src c) {
        read_record(c, kVariance, [&](std::size_t, Src f) { sample_size = read_size(f); });
    });
    if (v == 0) return VantagePointSelection::first();
    if (v == 1) return VantagePointSelection::random();
    return VantagePointSelection::variance(sample_size);
}

// ------------------------------------------------------ random projection

struct RPNodeRecord : NodeBase {
    ProjectionDirection direction;
    double split = 0.0;
};

RPNodeRecord read_rp_node(Src s) {
    RPNodeRecord n;
    read_record(s, kRPNode, [&](std::size_t i, Src f) {
        if (read_base(n, {0, 1, 2, 3}, i, f)) return;
        if (i == 4) n.direction = Codec<ProjectionDirection>::read(f);
        else n.split = read_f64(f);
    });
    return n;
}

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

// ------------------------------------------------------- aggregation tree

template <class T>
struct AggNodeRecord : NodeBase {
    Slice center;
    T radius{};
    double variance = 0.0, moment3 = 0.0, moment4 = 0.0, max_abs_error = 0.0;
};

template <class T>
AggNodeRecord<T> read_agg_node(Src s, std::vector<T>& coords) {
    AggNodeRecord<T> n;
    read_record(s, kAggNode, [&](std::size_t i, Src f) {
        if (read_base(n, {6, 7, 8, 9}, i, f)) return;
        switch (i) {
            case 0: n.center = read_slice(f, coords); break;
            case 1: n.radius = read_float<T>(f); break;
            case 2: n.variance = read_f64(f); break;
            case 3: n.moment3 = read_f64(f); break;
            case 4: n.moment4 = read_f64(f); break;
            default: n.max_abs_error = read_f64(f);
        }
    });
    return n;
}

}  // namespace

// ------------------------------------------------------------------ k-d tree

template <class T>
void Codec<spatial::KDTree<T>>::write(Writer& w, const spatial::KDTree<T>& t) {
    w.array(8);
    w.array(t.nodes.size());
    for (std::size_t i = 0; i < t.nodes.size(); ++i) {
        const spatial::KDNode<T>& n = t.nodes[i];
        w.array(8);
        w.uint(n.start);
        w.uint(n.end);
        write_child(w, n.left);
        write_child(w, n.right);
        w.uint(n.axis);
        w.float_of(n.split);
        w.floats(slice(t.boxes, i * 2 * t.dim, t.dim));
        w.floats(slice(t.boxes, (i * 2 + 1) * t.dim, t.dim));
    }
    write_point_fields(w, t);
    w.flag(t.data_is_reordered);
}

template <class T>
spatial::KDTree<T> Codec<spatial::KDTree<T>>::read(Src s) {
    spatial::KDTree<T> t;
    std::vector<KDNodeRecord<T>> nodes;
    std::vector<T> coords;
    read_index(
        s, kKDTree, t,
        [&](Src f) {
            nodes = read_list<std::vector<KDNodeRecord<T>>>(f, [&](Src e) { return read_kd_node(e, coords); });
        },
        [&](std::size_t, Src f) { t.data_is_reordered = read_flag(f); });
    check_nodes(nodes, t.n_points, [&](std::size_t i, const KDNodeRecord<T>& n) {
        NodeChecks::length(i, "bbox_min", n.lo.len, t.dim);
        NodeChecks::length(i, "bbox_max", n.hi.len, t.dim);
        if (n.is_inner() && n.axis >= t.dim)
            inconsistent(format("node {} splits on axis {} of dimension {}", i, n.axis, t.dim));
    }).leaves_partition_points();
    t.nodes.reserve(nodes.size());
    for (const KDNodeRecord<T>& n : nodes)
        t.nodes.push_back({n.start, n.end, n.left_or_none(), n.right_or_none(), n.axis, n.split});
    t.boxes = flatten(coords, nodes, [](const KDNodeRecord<T>& n) { return std::array{n.lo, n.hi}; });
    return t;
}

// -------------------------------------------------------------- ball tree

template <class T>
void Codec<spatial::BallTree<T>>::write(Writer& w, const spatial::BallTree<T>& t) {
    w.array(8);
    w.array(t.nodes.size());
    for (std::size_t i = 0; i < t.nodes.size(); ++i) {
        const spatial::BallNode<T>& n = t.nodes[i];
        w.array(6);
        w.floats(slice(t.centers, i * t.dim, t.dim));
        w.float_of(n.radius);
        w.uint(n.start);
        w.uint(n.end);
        write_child(w, n.left);
        write_child(w, n.right);
    }
    write_point_fields(w, t);
    w.flag(t.data_is_reordered);
}

template <class T>
spatial::BallTree<T> Codec<spatial::BallTree<T>>::read(Src s) {
    spatial::BallTree<T> t;
    std::vector<BallNodeRecord<T>> nodes;
    std::vector<T> coords;
    read_index(
        s, kBallTree, t,
        [&](Src f) {
            nodes = read_list<std::vector<BallNodeRecord<T>>>(f, [&](Src e) { return read_ball_node(e, coords); });
        },
        [&](std::size_t, Src f) { t.data_is_reordered = read_flag(f); });
    check_nodes(nodes, t.n_points, [&](std::size_t i, const BallNodeRecord<T>& n) {
        NodeChecks::length(i, "center", n.center.len, t.dim);
    }).leaves_partition_points();
    t.nodes.reserve(nodes.size());
    for (const BallNodeRecord<T>& n : nodes)
        t.nodes.push_back({n.radius, n.start, n.end, n.left_or_none(), n.right_or_none()});
    t.centers = flatten(coords, nodes, [](const BallNodeRecord<T>& n) { return std::array{n.center}; });
    return t;
}

// ------------------------------------------------------------- brute force

template <class T>
void Codec<spatial::BruteForce<T>>::write(Writer& w, const spatial::BruteForce<T>& t) {
    w.array(8);
    w.array(t.nodes.size());
    for (const spatial::BFNode& n : t.nodes) {
        w.array(2);
        w.uint(n.start);
        w.uint(n.end);
    }
    write_point_fields(w, t);
    w.flag(t.data_is_reordered);
}

template <class T>
spatial::BruteForce<T> Codec<spatial::BruteForce<T>>::read(Src s) {
    spatial::BruteForce<T> t;
    read_index(
        s, kBruteForce, t,
        [&](Src f) {
            t.nodes = read_list<std::vector<spatial::BFNode>>(f, [](Src e) {
                spatial::BFNode n{0, 0};
                read_record(e, kBFNode, [&](std::size_t i, Src g) { (i == 0 ? n.start : n.end) = read_size(g); });
                return n;
            });
        },
        [&](std::size_t, Src f) { t.data_is_reordered = read_flag(f); });
    NodeChecks checks(t.nodes.size(), t.n_points);
    for (std::size_t i = 0; i < t.nodes.size(); ++i) checks.node(i, t.nodes[i].start, t.nodes[i].end, {}, {});
    checks.leaves_partition_points();
    return t;
}

// ------------------------------------------------------- vantage-point tree

template <class T>
void Codec<spatial::VPTree<T>>::write(Writer& w, const spatial::VPTree<T>& t) {
    w.array(9);
    w.array(t.nodes.size());
    for (std::size_t i = 0; i < t.nodes.size(); ++i) {
        const spatial::VPNode<T>& n = t.nodes[i];
        w.array(7);
        w.uint(n.start);
        w.uint(n.end);
        write_child(w, n.left);
        write_child(w, n.right);
        w.float_of(n.radius);
        w.floats(slice(t.centers, i * t.dim, t.dim));
        w.float_of(n.bounding_radius);
    }
    write_point_fields(w, t);
    write_selection(w, t.selection_method);
    w.flag(t.data_is_reordered);
}

template <class T>
spatial::VPTree<T> Codec<spatial::VPTree<T>>::read(Src s) {
    spatial::VPTree<T> t;
    std::vector<VPNodeRecord<T>> nodes;
    std::vector<T> coords;
    read_index(
        s, kVPTree, t,
        [&](Src f) {
            nodes = read_list<std::vector<VPNodeRecord<T>>>(f, [&](Src e) { return read_vp_node(e, coords); });
        },
        [&](std::size_t i, Src f) {
            if (i == 7) t.selection_method = read_selection(f);
            else t.data_is_reordered = read_flag(f);
        });
    check_nodes(nodes, t.n_points, [&](std::size_t i, const VPNodeRecord<T>& n) {
        NodeChecks::length(i, "center", n.center.len, t.dim);
    }).leaves_partition_points();
    t.nodes.reserve(nodes.size());
    for (const VPNodeRecord<T>& n : nodes)
        t.nodes.push_back({n.start, n.end, n.left_or_none(), n.right_or_none(), n.radius, n.bounding_radius});
    t.centers = flatten(coords, nodes, [](const VPNodeRecord<T>& n) { return std::array{n.center}; });
    return t;
}

// ------------------------------------------------------ random projection

template <class T>
void Codec<spatial::RPTree<T>>::write(Writer& w, const spatial::RPTree<T>& t) {
    w.array(10);
    w.array(t.nodes.size());
    for (std::size_t i = 0; i < t.nodes.size(); ++i) {
        const spatial::RPNode& n = t.nodes[i];
        w.array(6);
        w.uint(n.start);
        w.uint(n.end);
        write_child(w, n.left);
        write_child(w, n.right);
        Codec<ProjectionDirection>::write(w, t.directions[i]);
        w.f64(n.split);
    }
    write_point_fields(w, t);
    Codec<ProjectionType>::write(w, t.projection_type);
    Codec<Generator>::write(w, t.rng);
    w.flag(t.data_is_reordered);
}

template <class T>
spatial::RPTree<T> Codec<spatial::RPTree<T>>::read(Src s) {
    spatial::RPTree<T> t;
    std::vector<RPNodeRecord> nodes;
    read_index(
        s, kRPTree, t, [&](Src f) { nodes = read_list<std::vector<RPNodeRecord>>(f, read_rp_node); },
        [&](std::size_t i, Src f) {
            if (i == 7) t.projection_type = Codec<ProjectionType>::read(f);
            else if (i == 8) t.rng = Codec<Generator>::read(f);
            else t.data_is_reordered = read_flag(f);
        });
    check_nodes(nodes, t.n_points, [&](std::size_t i, const RPNodeRecord& n) {
        if (n.is_inner()) check_direction(i, n.direction, t.dim);
    }).leaves_partition_points();
    t.nodes.reserve(nodes.size());
    t.directions.reserve(nodes.size());
    for (RPNodeRecord& n : nodes) {
        t.nodes.push_back({n.start, n.end, n.left_or_none(), n.right_or_none(), n.split});
        t.directions.push_back(std::move(n.direction));
    }
    return t;
}

// ------------------------------------------------------- aggregation tree

template <class T>
void Codec<spatial::AggTree<T>>::write(Writer& w, const spatial::AggTree<T>& t) {
    w.array(10);
    w.array(t.nodes.size());
    for (std::size_t i = 0; i < t.nodes.size(); ++i) {
        const spatial::AggNode<T>& n = t.nodes[i];
        w.array(10);
        w.floats(slice(t.centers, i * t.dim, t.dim));
        w.float_of(n.radius);
        w.f64(n.variance);
        w.f64(n.moment3);
        w.f64(n.moment4);
        w.f64(n.max_abs_error);
        w.uint(n.start);
        w.uint(n.end);
        write_child(w, n.left);
        write_child(w, n.right);
    }
    write_point_fields(w, t);
    w.str(kKernelNames[static_cast<std::size_t>(t.kernel)]);
    w.f64(t.bandwidth);
    w.f64(t.atol);
}

// Every node range lies within the n_points counted; an exact leaf's, which
// the density walk reads as rows of data, also within those rows. The walk
// checks nothing per query: these checks are what keeps it inside the arrays.
template <class T>
spatial::AggTree<T> Codec<spatial::AggTree<T>>::read(Src s) {
    spatial::AggTree<T> t;
    std::vector<AggNodeRecord<T>> nodes;
    std::vector<T> coords;
    read_index(
        s, kAggTree, t,
        [&](Src f) {
            nodes = read_list<std::vector<AggNodeRecord<T>>>(f, [&](Src e) { return read_agg_node(e, coords); });
        },
        [&](std::size_t i, Src f) {
            if (i == 7) t.kernel = static_cast<KernelType>(read_unit_enum(f, kKernel));
            else if (i == 8) t.bandwidth = read_f64(f);
            else t.atol = read_f64(f);
        });
    check_nodes(nodes, t.n_points, [&](std::size_t i, const AggNodeRecord<T>& n) {
        NodeChecks::length(i, "center", n.center.len, t.dim);
    });
    t.nodes.reserve(nodes.size());
    for (const AggNodeRecord<T>& n : nodes)
        t.nodes.push_back({n.radius, n.variance, n.moment3, n.moment4, n.max_abs_error, n.start, n.end,
                           n.left_or_none(), n.right_or_none()});
    const uint64_t rows = t.data.dims()[0];
    for (std::size_t i = 0; i < t.nodes.size(); ++i) {
        const spatial::AggNode<T>& n = t.nodes[i];
        if (t.is_leaf(n) && !t.is_approximated(n) && n.end > rows)
            inconsistent(format("exact leaf {} covers [{}, {}), not within the {} rows of data", i, n.start, n.end,
                                rows));
    }
    t.centers = flatten(coords, nodes, [](const AggNodeRecord<T>& n) { return std::array{n.center}; });
    return t;
}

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
