"""The reader's side of the corpus: every index kind and the reducer loaded
from the other forms the reader accepts (maps keyed by name, index or bytes,
optional fields left out, integers and floats in other widths, lists and
records as bins, enumerations by index or as maps), hashed as the reloaded
state and its answers; and damaged states (cut, wrong types, wrong field and
node counts, bad variants, ranges and shapes that disagree), hashed as the
exception type and message each one raises. The other forms are built with
the msgpack package and a small encoder here that can write any integer or
float width and raw bytes."""
import struct

import msgpack
import numpy as np

INDEX_FIELDS = ["nodes", "indices", "data", "n_points", "dim", "leaf_size", "metric"]
RECORD_FIELDS = {
    "KDTree": INDEX_FIELDS + ["data_is_reordered"],
    "BallTree": INDEX_FIELDS + ["data_is_reordered"],
    "BruteForce": INDEX_FIELDS + ["data_is_reordered"],
    "VPTree": INDEX_FIELDS + ["selection_method", "data_is_reordered"],
    "RPTree": INDEX_FIELDS + ["projection_type", "rng", "data_is_reordered"],
    "AggTree": INDEX_FIELDS + ["kernel", "bandwidth", "atol"],
}
NODE_FIELDS = {
    "KDTree": ["start", "end", "left", "right", "axis", "split", "bbox_min", "bbox_max"],
    "BallTree": ["center", "radius", "start", "end", "left", "right"],
    "BruteForce": ["start", "end"],
    "VPTree": ["start", "end", "left", "right", "radius", "center", "bounding_radius"],
    "RPTree": ["start", "end", "left", "right", "direction", "split"],
    "AggTree": ["center", "radius", "variance", "moment3", "moment4", "max_abs_error", "start", "end", "left",
                "right"],
}
ARRAY_FIELDS = ["shape", "strides", "storage"]
PROJECTION_FIELDS = ["input_dim", "output_dim", "projection_type", "matrix"]


class Raw:
    """Bytes written as they are, in place of a value."""

    def __init__(self, data):
        self.data = data


class Wide(int):
    """An integer in a chosen form: 'u8', 'u16', 'u32', 'u64', 'i8' ... 'i64'."""

    def __new__(cls, value, form):
        obj = super().__new__(cls, value)
        obj.form = form
        return obj


INT_FORMS = {"u8": (0xcc, ">B"), "u16": (0xcd, ">H"), "u32": (0xce, ">I"), "u64": (0xcf, ">Q"),
             "i8": (0xd0, ">b"), "i16": (0xd1, ">h"), "i32": (0xd2, ">i"), "i64": (0xd3, ">q")}


def encode(value, ints=None, floats="f64"):
    """MessagePack bytes of `value`; every plain integer in the form `ints`
    (None: the shortest), every float as float 64 or float 32."""
    if isinstance(value, Raw):
        return value.data
    if isinstance(value, Wide):
        marker, fmt = INT_FORMS[value.form]
        return bytes([marker]) + struct.pack(fmt, int(value))
    if isinstance(value, bool) or value is None:
        return msgpack.packb(value)
    if isinstance(value, int):
        return encode(Wide(value, ints)) if ints else msgpack.packb(value)
    if isinstance(value, float):
        return b"\xca" + struct.pack(">f", value) if floats == "f32" else b"\xcb" + struct.pack(">d", value)
    if isinstance(value, (str, bytes)):
        return msgpack.packb(value)
    if isinstance(value, list):
        return _header(len(value), 0x90, 0xdc) + b"".join(encode(v, ints, floats) for v in value)
    if isinstance(value, dict):
        return _header(len(value), 0x80, 0xde) + b"".join(
            encode(k, ints, floats) + encode(v, ints, floats) for k, v in value.items())
    raise TypeError(type(value))


def _header(n, fix, wide16):
    if n < 16:
        return bytes([fix | n])
    return bytes([wide16]) + struct.pack(">H", n) if n < 1 << 16 else bytes([wide16 + 1]) + struct.pack(">I", n)


def deep_map(value, fn):
    """`value` with fn applied to every integer and float inside it."""
    if isinstance(value, list):
        return [deep_map(v, fn) for v in value]
    if isinstance(value, dict):
        return {k: deep_map(v, fn) for k, v in value.items()}
    return fn(value)


def keyed(fields, values, key=lambda i, name: name, drop_nil=False):
    return {key(i, name): v for i, (name, v) in enumerate(zip(fields, values)) if not (drop_nil and v is None)}


# ------------------------------------------------------------ the subjects


def subjects(spatial):
    """(name, kind, index) over float64 and float32 points with whole and
    fractional coordinates: every index kind and projection (the other selections
    are forms of the first one's record, see index_forms)."""
    rng = np.random.default_rng(11)
    x = rng.uniform(-1, 1, (40, 3))
    x[::5] = np.round(x[::5] * 3)
    for dtype in ("float64", "float32"):
        p = x.astype(dtype)
        yield f"{dtype}/KDTree", "KDTree", spatial.KDTree(p, 4, "manhattan")
        yield f"{dtype}/BallTree", "BallTree", spatial.BallTree(p, 4, "chebyshev")
        yield f"{dtype}/BruteForce", "BruteForce", spatial.BruteForce(p, "cosine")
        yield f"{dtype}/VPTree-first", "VPTree", spatial.VPTree(p, 4, selection="first")
        yield f"{dtype}/RPTree-gaussian", "RPTree", spatial.RPTree(p, 4, seed=5)
        yield f"{dtype}/RPTree-sparse", "RPTree", spatial.RPTree(p, 4, projection="sparse", seed=5)
        yield f"{dtype}/AggTree", "AggTree", spatial.AggTree(p, leaf_size=4, kernel="epanechnikov", bandwidth=0.5,
                                                            atol=0.01)
        yield f"{dtype}/AggTree-exact", "AggTree", spatial.AggTree(p, leaf_size=4, bandwidth=0.3, atol=0.0)


QUERIES = np.random.default_rng(12).uniform(-1, 1, (9, 3))


def answers(index):
    if not hasattr(index, "query_knn"):
        return [index.kernel_density(QUERIES)]
    r = [index.query_knn(QUERIES, 4), index.query_radius(QUERIES, 0.6)]
    return [a for res in r for a in (res.indices, res.distances, res.counts)]


# ------------------------------------------------------ accepted forms


def index_forms(kind, rec, tag):
    """(name, bytes after the tag) of other forms of an index record."""
    fields, node_fields = RECORD_FIELDS[kind], NODE_FIELDS[kind]
    width = "f32" if tag == 1 else "f64"

    def with_nodes(r, node_form):
        return [[node_form(n) for n in r[0]]] + r[1:]

    yield "repacked", encode(rec, floats=width)
    yield "map-names", encode(keyed(fields, rec), floats=width)
    yield "map-names-nodes", encode(keyed(fields, with_nodes(rec, lambda n: keyed(node_fields, n))), floats=width)
    yield "map-indices-reversed", encode(dict(reversed(list(keyed(
        fields, with_nodes(rec, lambda n: keyed(node_fields, n, lambda i, _: i)), lambda i, _: i).items()))),
        floats=width)
    yield "map-bin-keys", encode(keyed(fields, rec, lambda i, name: name.encode()), floats=width)
    yield "map-unknown-keys", encode({"zzz": [1, {"a": None}], **keyed(fields, rec), 99: Raw(b"\xd4\x01\x02"),
                                      "metric2": "Nowhere"}, floats=width)
    if "left" in node_fields:
        yield "leaves-without-children", encode(with_nodes(rec, lambda n: keyed(node_fields, n, drop_nil=True)),
                                                floats=width)
    # Every integer that fits in the form (the generator's words may not).
    for form, limit in (("u64", 2**64), ("u32", 2**32), ("i64", 2**63), ("i8", 2**7)):
        yield f"ints-{form}", encode(deep_map(rec, lambda v: Wide(v, form) if type(v) is int and v < limit else v),
                                     floats=width)
    yield "floats-other-width", encode(rec, floats="f64" if tag == 1 else "f32")
    yield "whole-floats-as-ints", encode(deep_map(rec, lambda v: int(v) if type(v) is float and v.is_integer()
                                                  else v), floats=width)
    r = list(rec)
    r[1] = bytes(r[1])  # the indices as a bin: every one is below 256
    r[2] = [{"dims": bytes(r[2][0][0])}, bytes(r[2][1]), r[2][2]]
    yield "lists-as-bins", encode(r, floats=width)
    r = list(rec)
    r[2] = keyed(ARRAY_FIELDS, [keyed(["dims"], r[2][0]), r[2][1], r[2][2]])
    yield "array-as-map", encode(r, floats=width)
    if kind == "BruteForce":
        yield "nodes-as-bins", encode(with_nodes(rec, bytes), floats=width)
    metric = fields.index("metric")
    names = ["Euclidean", "Manhattan", "Chebyshev", "Cosine"]
    at = names.index(rec[metric])
    for label, form in (("index", at), ("map", {rec[metric]: None}), ("map-index", {at: None}),
                        ("bin", rec[metric].encode())):
        yield f"metric-{label}", encode(rec[:metric] + [form] + rec[metric + 1:], floats=width)
    if kind == "VPTree":
        # Trees built with the random and variance selections are not
        # repeatable; their records are read like the first selection's.
        for label, form in (("index", 0), ("random", "Random"), ("random-index", {1: None}),
                            ("variance", {"Variance": [5]}), ("variance-index", {2: [5]}),
                            ("variance-fields-map", {"Variance": {"sample_size": 5}}),
                            ("variance-fields-bin", {"Variance": b"\x05"})):
            yield f"selection-{label}", encode(rec[:7] + [form] + rec[8:], floats=width)
    if kind == "RPTree":
        ptype = rec[7]
        yield "projection-type-index", encode(rec[:7] + [{1: ptype["Sparse"]} if isinstance(ptype, dict) else 0]
                                              + rec[8:], floats=width)
        yield "rng-as-map", encode(rec[:8] + [{"state": rec[8][0]}] + rec[9:], floats=width)

        def direction_by_index(n):
            d = n[4]
            if isinstance(d, dict):
                ((name, value),) = d.items()
                if name == "Sparse":
                    value = keyed(["indices", "values", "dim"], value)
                d = {["Dense", "Sparse"].index(name): value}
            else:
                d = 2
            return n[:4] + [d] + n[5:]

        yield "directions-by-index", encode(with_nodes(rec, direction_by_index), ints=None, floats=width)
    if kind == "AggTree":
        yield "kernel-index", encode(rec[:7] + [["Gaussian", "Epanechnikov", "Uniform", "Triangular"].index(rec[7])]
                                     + rec[8:], floats=width)


def reducer_forms(rec):
    (proj,) = rec
    yield "repacked", encode(rec)
    yield "map-names", encode({"projection": keyed(PROJECTION_FIELDS, proj)})
    yield "map-indices", encode({0: dict(reversed(list(keyed(PROJECTION_FIELDS, proj, lambda i, _: i).items())))})
    yield "ints-u64", encode(rec, ints="u64")
    yield "floats-f32", encode(rec, floats="f32")
    t = proj[2]
    yield "type-index", encode([proj[:2] + [{1: t["Sparse"]} if isinstance(t, dict) else 0] + proj[3:]])
    yield "type-map", encode([proj[:2] + [t if isinstance(t, dict) else {"Gaussian": None}] + proj[3:]])


# --------------------------------------------------------- damaged forms


def index_damages(kind, rec):
    """(name, the damaged record) of an index record."""
    fields, node_fields = RECORD_FIELDS[kind], NODE_FIELDS[kind]
    n_points, dim = rec[3], rec[4]

    def field(name, value):
        r = list(rec)
        r[fields.index(name)] = value
        return r

    def node(i, name, value):
        r = list(rec)
        r[0] = [list(n) for n in rec[0]]
        r[0][i][node_fields.index(name)] = value
        return r

    inner = next((i for i, n in enumerate(rec[0]) if "left" in node_fields and n[node_fields.index("left")]
                  is not None), None)
    yield "not-a-record", 5
    yield "a-string", "KDTree"
    yield "too-few-fields", rec[:-1]
    yield "too-many-fields", rec + [None]
    yield "empty-array", []
    yield "missing-field", {k: v for k, v in keyed(fields, rec).items() if k != "metric"}
    yield "duplicate-field", {**keyed(fields, rec), fields.index("dim"): dim}
    yield "nodes-not-a-list", field("nodes", 5)
    yield "nodes-a-map", field("nodes", {"a": 1})
    yield "nodes-empty", field("nodes", [])
    yield "node-not-a-record", field("nodes", [5])
    yield "node-a-bin", field("nodes", [b"\x00\x01\x02"])
    yield "nodes-a-bin", field("nodes", b"\x05")
    yield "node-too-short", field("nodes", [rec[0][0][:-1]] + rec[0][1:])
    yield "node-too-long", field("nodes", [rec[0][0] + [None]] + rec[0][1:])
    yield "node-missing-field", field("nodes", [{k: v for k, v in keyed(node_fields, rec[0][0]).items()
                                                 if k != "end"}] + rec[0][1:])
    yield "node-end-past-points", node(0, "end", n_points + 1)
    last = rec[0][-1]
    yield "node-start-after-end", node(len(rec[0]) - 1, "start", last[node_fields.index("end")] + 1)
    yield "node-start-negative", node(0, "start", -1)
    yield "node-end-float", node(0, "end", 2.0)
    yield "node-end-string", node(0, "end", "2")
    yield "only-first-node", field("nodes", rec[0][:1])
    if inner is not None:
        yield "child-back", node(inner, "left", inner)
        yield "child-past-end", node(inner, "right", len(rec[0]))
        yield "one-child", node(inner, "right", None)
        yield "child-twice", node(inner, "right", rec[0][inner][node_fields.index("left")])
        yield "child-a-flag", node(inner, "left", True)
        yield "inner-covers-nothing", node(inner, "end", rec[0][inner][node_fields.index("start")])
    if "left" in node_fields:
        leaf = next(i for i, n in enumerate(rec[0]) if n[node_fields.index("left")] is None)
        yield "leaf-with-child-back", node(leaf, "left", 0)
    for name in ("bbox_min", "bbox_max", "center"):
        if name in node_fields:
            yield f"{name}-short", node(0, name, rec[0][0][node_fields.index(name)][:-1])
            yield f"{name}-not-floats", node(0, name, ["x"] * dim)
            yield f"{name}-a-map", node(0, name, {"a": 1})
    for name in ("radius", "split", "bounding_radius", "variance"):
        if name in node_fields:
            yield f"{name}-nil", node(0, name, None)
            yield f"{name}-flag", node(0, name, False)
    if kind == "KDTree" and inner is not None:
        yield "axis-past-dim", node(inner, "axis", dim)
    yield "indices-short", field("indices", rec[1][:-1])
    yield "indices-repeat", field("indices", [rec[1][1]] + rec[1][1:])
    yield "indices-out-of-range", field("indices", rec[1][:-1] + [n_points])
    yield "indices-floats", field("indices", [0.5] * len(rec[1]))
    yield "data-shape", field("data", [[[n_points + 1, dim]]] + rec[2][1:])
    yield "data-strides", field("data", [rec[2][0], [1, n_points], rec[2][2]])
    yield "data-storage-short", field("data", rec[2][:2] + [rec[2][2][:-1]])
    yield "data-not-a-record", field("data", 3)
    yield "data-shape-a-bin", field("data", [b"\x01"] + rec[2][1:])
    yield "n_points-more", field("n_points", n_points + 1)
    yield "n_points-huge", field("n_points", 2**64 - 1)
    yield "n_points-nil", field("n_points", None)
    yield "n_points-reserved", field("n_points", Raw(b"\xc1"))
    yield "dim-more", field("dim", dim + 1)
    yield "leaf_size-string", field("leaf_size", "four")
    yield "metric-misspelt", field("metric", "Euclidian")
    yield "metric-bad-bytes", field("metric", b"\xff\xfeEu")
    yield "metric-bad-utf8", field("metric", Raw(b"\xa2\xc3\x28"))
    yield "metric-index-past-end", field("metric", 4)
    yield "metric-with-data", field("metric", {"Euclidean": 1})
    yield "metric-two-entries", field("metric", {"Euclidean": None, "Cosine": None})
    yield "metric-nil", field("metric", None)
    if "data_is_reordered" in fields:
        yield "flag-an-integer", field("data_is_reordered", 1)
        yield "flag-a-list", field("data_is_reordered", [])
    if kind == "VPTree":
        yield "selection-variance-unit", field("selection_method", "Variance")
        yield "selection-first-with-data", field("selection_method", {"First": [1]})
        yield "selection-variance-short", field("selection_method", {"Variance": []})
        yield "selection-unknown", field("selection_method", "Best")
    if kind == "RPTree":
        yield "projection-sparse-unit", field("projection_type", "Sparse")
        yield "projection-gaussian-value", field("projection_type", {"Gaussian": 0.5})
        yield "rng-three-words", field("rng", [[1, 2, 3]])
        yield "rng-five-words", field("rng", [[1, 2, 3, 4, 5]])
        yield "rng-short-bin", field("rng", [b"\x01\x02"])
        yield "rng-a-map-of-words", field("rng", [{"a": 1}])
        if inner is not None:
            yield "direction-empty-in-inner", node(inner, "direction", "Empty")
            yield "direction-dense-short", node(inner, "direction", {"Dense": [1.0] * (dim - 1)})
            yield "direction-sparse-mismatch", node(inner, "direction", {"Sparse": [[0, 1], [1.0], dim]})
            yield "direction-sparse-past-dim", node(inner, "direction", {"Sparse": [[0, dim], [1.0, 1.0], dim]})
            yield "direction-unknown", node(inner, "direction", {"Diagonal": [1.0]})
    if kind == "AggTree":
        yield "kernel-lowercase", field("kernel", "gaussian")
        yield "kernel-with-data", field("kernel", {"Uniform": 0})
        yield "bandwidth-string", field("bandwidth", "wide")
        rows = rec[2][0][0][0]
        yield "data-fewer-rows", field("data", [[[1, dim]], rec[2][1], rec[2][2][:dim]])
        yield "data-more-rows", field("data", [[[rows + 1, dim]], rec[2][1], rec[2][2] + [0.0] * dim])
    yield "key-a-float", {1.5: 1, **keyed(fields, rec)}
    yield "deep-nesting", {**keyed(fields, rec), "zzz": Raw(b"\x91" * 1100 + b"\xc0")}
    # A list that claims 2^32 - 1 elements just before the input ends.
    yield "huge-list-count", rec[:1] + [Raw(b"\xdd\xff\xff\xff\xff")]


def reducer_damages(rec):
    (proj,) = rec
    i, o, t, m = proj
    yield "not-a-record", 5
    yield "too-many-fields", [proj, None]
    yield "projection-too-short", [proj[:3]]
    yield "projection-missing-field", [{k: v for k, v in keyed(PROJECTION_FIELDS, proj).items() if k != "matrix"}]
    yield "matrix-shape", [[i + 1, o, t, m]]
    yield "matrix-storage-short", [[i, o, t, m[:2] + [m[2][:-1]]]]
    yield "matrix-strides", [[i, o, t, [m[0], [1, i], m[2]]]]
    yield "type-unknown", [[i, o, "Dense", m]]
    yield "type-sparse-unit", [[i, o, "Sparse", m]]
    yield "type-index-past-end", [[i, o, 2, m]]
    yield "input_dim-negative", [[-3, o, t, m]]
    yield "huge-list-count", [[i, o, t, [m[0], m[1], Raw(b"\xdd\xff\xff\xff\xff")]]]


# ------------------------------------------------------------------ driving


def outcome(cls, state, digest, answer):
    """The reloaded state and answer(object), or the exception type and message."""
    from quillmarsh._core import spatial
    target = spatial._reconstruct(cls)
    try:
        target.__setstate__(state)
    except Exception as e:  # every failure is hashed with its type
        return digest(f"{type(e).__name__}: {e}".encode())
    return digest(target.__getstate__(), *answer(target))


def cases(out, digest):
    from quillmarsh._core import spatial
    for name, kind, index in subjects(spatial):
        state = index.__getstate__()
        tag, rec = state[:1], msgpack.unpackb(state[1:])
        width = "f32" if state[0] == 1 else "f64"
        cls = type(index)
        for form, data in index_forms(kind, rec, state[0]):
            out[f"persist/form/{name}/{form}"] = outcome(cls, tag + data, digest, answers)
        for damage, value in index_damages(kind, rec):
            out[f"persist/damage/{name}/{damage}"] = outcome(cls, tag + encode(value, floats=width), digest, answers)
        for cut in sorted({1, 2, 3, len(state) // 3, len(state) // 2, len(state) - 1}):
            out[f"persist/damage/{name}/cut-{cut}"] = outcome(cls, state[:cut], digest, answers)
    x = np.random.default_rng(13).normal(size=(6, 5))
    cls = spatial.ProjectionReducer

    def transformed(reducer):
        return [reducer.transform(x)]

    gaussian = cls(5, 3, seed=4).__getstate__()
    # Construction makes only Gaussian matrices; a loaded record keeps a sparse type.
    [[i, o, _, m]] = msgpack.unpackb(gaussian)
    for label, state in (("gaussian", gaussian), ("sparse", msgpack.packb([[i, o, {"Sparse": 0.5}, m]]))):
        rec = msgpack.unpackb(state)
        for form, data in reducer_forms(rec):
            out[f"persist/form/reducer-{label}/{form}"] = outcome(cls, data, digest, transformed)
        for damage, value in reducer_damages(rec):
            out[f"persist/damage/reducer-{label}/{damage}"] = outcome(cls, encode(value), digest, transformed)
        for cut in sorted({1, 2, len(state) // 2, len(state) - 1}):
            out[f"persist/damage/reducer-{label}/cut-{cut}"] = outcome(cls, state[:cut], digest, transformed)
