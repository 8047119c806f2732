"""Saved records against an independent MessagePack implementation (the
msgpack package), through the test extension qm_persist_probe (tests/ext/):
our bytes read by msgpack, msgpack's forms read by us, and damaged or hostile
input, which must end in a ValueError and never in a crash."""
import importlib
import os
import random
import sys

import msgpack
import pytest

PROBE_DIR = os.environ.get("QUILLMARSH_TEST_EXT")
pytestmark = pytest.mark.skipif(
    not PROBE_DIR, reason="the test extensions are built and found by scripts/test.sh (QUILLMARSH_TEST_EXT)")

M64 = (1 << 64) - 1


@pytest.fixture(scope="module")
def probe():
    sys.path.insert(0, PROBE_DIR)
    try:
        return importlib.import_module("qm_persist_probe")
    finally:
        sys.path.remove(PROBE_DIR)


def pack(value, dtype="float64"):
    """msgpack's bytes of `value`, floats in the width of `dtype`."""
    return msgpack.packb(value, use_single_float=dtype == "float32")


def splitmix_state(seed):
    words = []
    for k in range(1, 5):
        z = (seed + k * 0x9E3779B97F4A7C15) & M64
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
        words.append(z ^ (z >> 31))
    return words


# ----------------------------------------------------------- arrays, generators

ARRAYS = [
    ([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [2, 3]),
    ([], [0, 3]),
    ([0.1, -2.5e30, float("inf")], [3]),
    ([7.0], []),
    ([float(i) for i in range(40)], [2, 20]),
]


def strides(dims):
    out, w = [], 1
    for d in reversed(dims):
        out.append(w)
        w *= d
    return out[::-1]


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("values, dims", ARRAYS)
def test_array_bytes_are_what_msgpack_writes(probe, values, dims, dtype):
    ours = probe.array_bytes(values, dims, dtype)
    assert ours == pack([[dims], strides(dims), values], dtype)
    record = msgpack.unpackb(ours)
    assert record[0] == [dims] and record[1] == strides(dims)
    assert probe.resave(f"NdArray<{'f64' if dtype == 'float64' else 'f32'}>", ours) == ours


def test_generator_bytes_are_the_splitmix_state(probe):
    for seed in (0, 1, 2**63 + 5):
        assert probe.generator_bytes(seed, 0) == pack([splitmix_state(seed)])
    assert msgpack.unpackb(probe.generator_bytes(3, 10))[0] != splitmix_state(3)


CANONICAL_23 = pack([[[2, 3]], [3, 1], [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]])


@pytest.mark.parametrize(
    "written",
    [
        {"shape": {"dims": [2, 3]}, "strides": [3, 1], "storage": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]},
        {"storage": [1, 2, 3, 4, 5, 6], "strides": [3, 1], "shape": [[2, 3]]},
        {2: b"\x01\x02\x03\x04\x05\x06", 1: [3, 1], 0: {0: [2, 3]}, "unknown": {"deep": [[[None]]]}},
        {b"shape": {b"dims": b"\x02\x03"}, b"strides": b"\x03\x01", b"storage": [1.0, 2, 3.0, 4, 5.0, 6]},
        [[[2, 3]], [3, 1], [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]],
    ],
    ids=["names", "reversed", "indices-bins", "bin-keys", "array"],
)
def test_msgpack_forms_of_an_array_read_as_the_array(probe, written):
    assert probe.resave("NdArray<f64>", pack(written)) == CANONICAL_23


def test_float32_arrays_round_float64_input(probe):
    data = pack([[[1]], [1], [0.1]])
    assert msgpack.unpackb(probe.resave("NdArray<f32>", data))[2] == [pytest.approx(0.1, rel=1e-7)]
    assert probe.resave("NdArray<f32>", data)[-5:] == b"\xca\x3d\xcc\xcc\xcd"


@pytest.mark.parametrize(
    "record, written, message",
    [
        ("NdArray<f64>", [[2, 3], [3, 1], []], "invalid type: integer `2`, expected a sequence"),
        ("NdArray<f64>", [[[2]], [1]], "invalid length 2, expected struct NdArray with 3 elements"),
        ("NdArray<f64>", [[[2]], [1], [], []], "array had incorrect length, expected 3"),
        ("NdArray<f64>", {"shape": [[]], "strides": []}, "missing field `storage`"),
        ("NdArray<f64>", 7, "invalid type: integer `7`, expected struct NdArray"),
        ("NdArray<f64>", [[[]], [], ["1"]], "wrong msgpack marker FixStr(1)"),
        ("NdArray<f64>", [[[-1]], [], []], "invalid value: integer `-1`, expected usize"),
        ("Generator", [[1, 2, 3]], "invalid length 3, expected an array of length 4"),
        ("Generator", [[1, 2, 3, 4, 5]], "array had incorrect length, expected 4"),
        ("Generator", {"State": [1, 2, 3, 4]}, "missing field `state`"),
        ("Generator", [[1, 2, 3, 4.0]], "invalid type: floating point `4.0`, expected u64"),
        ("Generator", "state", 'invalid type: string "state", expected struct Generator'),
    ],
)
def test_reader_messages(probe, record, written, message):
    with pytest.raises(ValueError) as e:
        probe.resave(record, pack(written))
    assert str(e.value) == message


# ------------------------------------------------------------------ reducers


@pytest.mark.parametrize("input_dim, output_dim", [(2, 1), (4, 2), (20, 3), (3, 0)])
def test_reducer_bytes_are_what_msgpack_writes(probe, input_dim, output_dim):
    ours = probe.reducer_bytes(input_dim, output_dim, 5)
    [[i, o, kind, [[dims], st, values]]] = msgpack.unpackb(ours)
    assert (i, o, kind, dims, st) == (input_dim, output_dim, "Gaussian", [input_dim, output_dim], [output_dim, 1])
    assert len(values) == input_dim * output_dim
    assert ours == pack([[i, o, kind, [[dims], st, values]]])


def test_msgpack_forms_of_a_reducer_read_as_the_reducer(probe):
    ours = probe.reducer_bytes(3, 2, 11)
    [[i, o, kind, [[dims], st, values]]] = msgpack.unpackb(ours)
    matrix = {"storage": values, "shape": {"dims": dims}, "strides": st}
    for written in (
        {"projection": {"matrix": matrix, "projection_type": {"Gaussian": None}, "output_dim": o, "input_dim": i}},
        {0: [i, o, 0, matrix], 1: "skipped"},
        [{b"input_dim": i, b"output_dim": o, b"projection_type": b"Gaussian", b"matrix": [[dims], st, values]}],
    ):
        assert probe.resave("ProjectionReducer", pack(written)) == ours
    # The sparse projection type and direction data round trip through a projection.
    sparse = [i, o, {"Sparse": 0.25}, [[dims], st, values]]
    assert msgpack.unpackb(probe.resave("RandomProjection", pack(sparse)))[2] == {"Sparse": 0.25}


@pytest.mark.parametrize(
    "written, message",
    [
        (0, "invalid type: integer `0`, expected struct ProjectionReducer"),
        ([[2, 1, "Gaussian", [[[2, 1]], [1, 1], [1.0, 2.0]]], 0], "array had incorrect length, expected 1"),
        ([[2, 1, "gaussian", [[[2, 1]], [1, 1], [1.0, 2.0]]]], "unknown variant `gaussian`, expected `Gaussian` or `Sparse`"),
        ([[2, 1, "Sparse", [[[2, 1]], [1, 1], [1.0, 2.0]]]], "invalid type: unit variant, expected newtype variant"),
        ([[3, 1, "Gaussian", [[[2, 1]], [1, 1], [1.0, 2.0]]]],
         "inconsistent saved state: the projection matrix has shape [2, 1], expected [3, 1]"),
        ([[2, 1, "Gaussian", [[[2, 1]], [1, 1], [1.0]]]],
         "inconsistent saved state: the projection matrix holds 1 elements for shape [2, 1]"),
    ],
)
def test_reducer_messages(probe, written, message):
    with pytest.raises(ValueError) as e:
        probe.resave("ProjectionReducer", pack(written))
    assert str(e.value) == message


# ------------------------------------------------------------------- indexes

# The field names of every record, shared with the corpus's persistence cases.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus"))
from persistence_cases import NODE_FIELDS, RECORD_FIELDS as INDEX_FIELDS  # noqa: E402

# The probe builds the point indexes (the aggregation tree is tested in test_agg_persist.py).
INDEXES = [(kind, dtype) for kind in INDEX_FIELDS if kind != "AggTree" for dtype in ("float64", "float32")]


def rows(n, dim, seed):
    rng = random.Random(seed)
    return [[rng.gauss(0, 1) for _ in range(dim)] for _ in range(n)]


def record_name(kind, dtype):
    return f"{kind}<{'f64' if dtype == 'float64' else 'f32'}>"


def index_bytes(probe, kind, dtype, n=40, metric="Euclidean"):
    option = "first" if kind == "VPTree" else None
    return probe.index_bytes(kind, rows(n, 3, n), dtype=dtype, metric=metric, leaf_size=4, option=option)


def as_map(names, values, key, optional=("left", "right")):
    """A record in the map form, keyed by `key(index, name)`; absent children left out."""
    return {key(i, n): v for i, (n, v) in enumerate(zip(names, values)) if not (n in optional and v is None)}


def index_as_map(kind, record, key):
    """Every record inside an index record in the map form."""
    fields = dict(zip(INDEX_FIELDS[kind], record))
    fields["nodes"] = [as_map(NODE_FIELDS[kind], node, key) for node in fields["nodes"]]
    if kind == "RPTree":
        for node in fields["nodes"]:
            direction = node[key(4, "direction")]
            if isinstance(direction, dict) and "Sparse" in direction:
                direction["Sparse"] = as_map(["indices", "values", "dim"], direction["Sparse"], key)
        fields["rng"] = as_map(["state"], fields["rng"], key)
    if kind == "VPTree" and isinstance(fields["selection_method"], dict):
        fields["selection_method"] = {"Variance": as_map(["sample_size"], fields["selection_method"]["Variance"], key)}
    shape, st, storage = fields["data"]
    fields["data"] = as_map(["shape", "strides", "storage"], [as_map(["dims"], shape, key), st, storage], key)
    return as_map(INDEX_FIELDS[kind], [fields[n] for n in INDEX_FIELDS[kind]], key)


@pytest.mark.parametrize("kind, dtype", INDEXES)
def test_index_bytes_read_by_msgpack(probe, kind, dtype):
    ours = index_bytes(probe, kind, dtype, metric="Cosine")
    record = msgpack.unpackb(ours)
    fields = dict(zip(INDEX_FIELDS[kind], record))
    assert len(record) == len(INDEX_FIELDS[kind])
    assert fields["metric"] == "Cosine" and fields["n_points"] == 40 and fields["dim"] == 3
    assert sorted(fields["indices"]) == list(range(40))
    assert fields["data"][:2] == [[[40, 3]], [3, 1]] and len(fields["data"][2]) == 120
    nodes = fields["nodes"]
    assert all(len(node) == len(NODE_FIELDS[kind]) for node in nodes)
    if kind != "BruteForce":
        names = NODE_FIELDS[kind]
        leaves = [dict(zip(names, node)) for node in nodes if node[names.index("left")] is None]
        assert leaves and all(leaf["right"] is None for leaf in leaves)
    # msgpack writes every value back in the form we wrote it.
    if dtype == "float64" or kind != "RPTree":
        assert pack(record, dtype) == ours


@pytest.mark.parametrize("kind, dtype", INDEXES)
@pytest.mark.parametrize("key", [lambda i, n: n, lambda i, n: i, lambda i, n: n.encode()], ids=["names", "indices", "bins"])
def test_map_forms_of_an_index_read_as_the_index(probe, kind, dtype, key):
    ours = index_bytes(probe, kind, dtype)
    written = pack(index_as_map(kind, msgpack.unpackb(ours), key))
    assert probe.resave(record_name(kind, dtype), written) == ours


def test_a_float32_state_reads_as_float64_widened(probe):
    ours = index_bytes(probe, "KDTree", "float32")
    wide = probe.resave("KDTree<f64>", ours)
    assert msgpack.unpackb(wide) == msgpack.unpackb(ours)
    assert probe.resave("KDTree<f32>", wide) == ours


@pytest.mark.parametrize(
    "kind, change, message",
    [
        ("KDTree", lambda r: r[:7], "invalid length 7, expected struct KDTree with 8 elements"),
        ("BallTree", lambda r: r + [0], "array had incorrect length, expected 8"),
        ("VPTree", lambda r: r[:8], "invalid length 8, expected struct VPTree with 9 elements"),
        ("RPTree", lambda r: r[:9] + [r[9], None], "array had incorrect length, expected 10"),
        ("KDTree", lambda r: [r[0][:1]] + r[1:], "inconsistent saved state: node 0 has child 1, not a later one of the 1 nodes"),
        ("BruteForce", lambda r: [[[0, 41]]] + r[1:], "inconsistent saved state: node 0 covers [0, 41), not within the 40 points"),
        ("BallTree", lambda r: r[:1] + [r[1][:-1] + [0]] + r[2:],
         "inconsistent saved state: indices are not a permutation of the 40 points"),
        ("VPTree", lambda r: r[:4] + [41] + r[5:], "inconsistent saved state: data has shape [40, 3], expected [40, 41]"),
        ("VPTree", lambda r: r[:7] + ["Variance"] + r[8:], "invalid type: unit variant, expected struct variant"),
        ("RPTree", lambda r: r[:8] + [[[1, 2, 3]]] + r[9:], "invalid length 3, expected an array of length 4"),
        ("RPTree", lambda r: r[:6] + ["cosine"] + r[7:],
         "unknown variant `cosine`, expected one of `Euclidean`, `Manhattan`, `Chebyshev`, `Cosine`"),
        ("KDTree", lambda r: r[:7] + [1], "invalid type: integer `1`, expected a boolean"),
    ],
)
def test_index_messages(probe, kind, change, message):
    record = change(msgpack.unpackb(index_bytes(probe, kind, "float64")))
    with pytest.raises(ValueError) as e:
        probe.resave(record_name(kind, "float64"), pack(record))
    assert str(e.value) == message


@pytest.mark.parametrize("kind, dtype", INDEXES)
def test_damaged_indexes_never_crash(probe, kind, dtype):
    assert_damage_fails_cleanly(probe, record_name(kind, dtype), index_bytes(probe, kind, dtype, n=12), 1500)


# ------------------------------------------------------- damaged and hostile

HOSTILE = [
    (b"", "IO error while reading marker: failed to fill whole buffer"),
    (b"\xdd\xff\xff\xff\xff", "IO error while reading marker: failed to fill whole buffer"),
    (b"\x93\x91\xdd\xff\xff\xff\xff\x01", "IO error while reading marker: failed to fill whole buffer"),
    (b"\x93\x91\x91\x01\x91\x01\xdd\xff\xff\xff\xff\xcb", "IO error while reading data: failed to fill whole buffer"),
    (b"\xdf\xff\xff\xff\xff\xdb\xff\xff\xff\xff", "IO error while reading data: unexpected end of file"),
    (b"\x81\xa1x" + b"\x91" * 100000, "depth limit exceeded"),
    (b"\x81\xa1x" + b"\x81\x00" * 100000, "depth limit exceeded"),
    (b"\x81\xa1x" + b"\xc9\xff\xff\xff\xff\x01", "IO error while reading data: failed to fill whole buffer"),
    (b"\xc1", "wrong msgpack marker Reserved"),
]


@pytest.mark.parametrize("data, message", HOSTILE)
def test_hostile_input_fails_cleanly(probe, data, message):
    with pytest.raises(ValueError) as e:
        probe.resave("NdArray<f64>", data)
    assert str(e.value) == message


def damaged(data, rng):
    b = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        at = rng.randrange(len(b)) if b else 0
        choice = rng.randrange(3)
        if choice == 0 and b:
            b[at] = rng.randrange(256)
        elif choice == 1:
            del b[at:]
        else:
            b.insert(at, rng.choice([0x00, 0x7f, 0xc0, 0xc1, 0xcf, 0xd3, 0xdb, 0xdd, 0xdf, 0xff, rng.randrange(256)]))
    return bytes(b)


@pytest.mark.parametrize("record, data", [
    ("NdArray<f64>", pack([[[2, 3]], [3, 1], [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]])),
    ("NdArray<f32>", pack({"shape": {"dims": [2]}, "strides": [1], "storage": b"\x01\x02", "x": [{"y": None}]})),
    ("Generator", pack([[1, 2**40, 3, 4]])),
    ("ProjectionReducer", pack([[2, 2, {"Sparse": 0.5}, [[[2, 2]], [2, 1], [1.0, -1.0, 0.5, 2]]]])),
])
def test_truncated_and_mutated_states_never_crash(probe, record, data):
    assert_damage_fails_cleanly(probe, record, data, 3000)


def assert_damage_fails_cleanly(probe, record, data, rounds):
    """Every cut of a saved state raises ValueError, and `rounds` damaged copies
    either load or raise ValueError: nothing else, and no crash."""
    for cut in range(len(data)):
        with pytest.raises(ValueError):
            probe.resave(record, data[:cut])
    rng = random.Random(record)
    for _ in range(rounds):
        try:
            probe.resave(record, damaged(data, rng))
        except ValueError:
            pass
