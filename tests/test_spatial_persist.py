"""Saving, loading, pickling and copying of the spatial indexes from Python:
the saved bytes (a tag byte, then one MessagePack value that the msgpack
package reads and writes back identically), the round trips, file handling,
and damaged or hostile states, which must fail with ValueError and never crash."""
import copy
import os
import pathlib
import pickle
import random
import subprocess
import sys

import msgpack
import numpy as np
import pytest

from quillmarsh._core import spatial
from helpers import error

METRICS = ["euclidean", "manhattan", "chebyshev", "cosine"]
BUILDERS = {
    "kd": lambda x, m: spatial.KDTree(x, 4, m),
    "ball": lambda x, m: spatial.BallTree(x, 4, m),
    "vp-variance": lambda x, m: spatial.VPTree(x, 4, m),
    "vp-first": lambda x, m: spatial.VPTree(x, 4, m, "first"),
    "rp-gaussian": lambda x, m: spatial.RPTree(x, 4, m, seed=7),
    "rp-sparse": lambda x, m: spatial.RPTree(x, 4, m, "sparse", seed=7),
    "brute": lambda x, m: spatial.BruteForce(x, m),
}
FIELD_COUNT = {spatial.KDTree: 8, spatial.BallTree: 8, spatial.BruteForce: 8, spatial.VPTree: 9, spatial.RPTree: 10}


def points(dtype="float64", n=60, dim=3, seed=1):
    return np.random.default_rng(seed).random((n, dim)).astype(dtype)


QUERIES = np.random.default_rng(2).random((7, 3))


def answers(index):
    """Everything the queries say about an index, as plain lists."""
    out = []
    results = [index.query_knn(QUERIES, 5), index.query_knn(QUERIES[0], 3), index.query_radius(QUERIES, 0.4)]
    if hasattr(index, "query_ann"):
        results += [index.query_ann(QUERIES, 4), index.query_ann(QUERIES, 4, n_probes=3)]
    for result in results:
        counts = result.counts
        out.append((result.indices.tolist(), result.distances.tolist(), None if counts is None else counts.tolist()))
    return out


def copies(index, tmp_path):
    """The index saved and loaded, pickled, copied, and set from its state."""
    path = str(tmp_path / "index.qm")
    index.save(path)
    yield "load", type(index).load(path)
    for protocol in (2, pickle.HIGHEST_PROTOCOL):
        yield f"pickle{protocol}", pickle.loads(pickle.dumps(index, protocol))
    yield "copy", copy.copy(index)
    yield "deepcopy", copy.deepcopy(index)
    blank = spatial._reconstruct(type(index))
    assert blank.__setstate__(index.__getstate__()) is None
    yield "setstate", blank


# ---------------------------------------------------------------- round trips


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("kind", BUILDERS)
def test_round_trips_answer_like_the_original(kind, metric, dtype, tmp_path):
    index = BUILDERS[kind](points(dtype), metric)
    state, expected = index.__getstate__(), answers(index)
    for how, other in copies(index, tmp_path):
        assert type(other) is type(index) and other is not index, how
        assert other.dtype == dtype, how
        assert other.__getstate__() == state, how
        assert answers(other) == expected, how


SHARING = [
    lambda x: spatial.KDTree(x, 4, copy=False),
    lambda x: spatial.BallTree(x, 4, copy=False),
    lambda x: spatial.VPTree(x, 4, copy=False),
    lambda x: spatial.RPTree(x, 4, copy=False),
    lambda x: spatial.BruteForce(x),
]


@pytest.mark.parametrize("build", SHARING)
def test_a_copy_of_an_index_over_numpy_memory_keeps_its_own_points(build, tmp_path):
    x = points()
    index = build(x)
    before = answers(index)
    others = list(copies(index, tmp_path))
    x[:] = 0.5
    assert answers(index) != before  # the original reads the caller's memory
    for how, other in others:
        assert answers(other) == before, how


def test_saving_is_repeatable_and_loading_keeps_the_element_type(tmp_path):
    for dtype, tag in (("float64", 0), ("float32", 1)):
        index = spatial.KDTree(points(dtype))
        state = index.__getstate__()
        assert state[0] == tag
        path = tmp_path / f"{dtype}.qm"
        index.save(str(path))
        assert path.read_bytes() == state
        again = spatial.KDTree.load(str(path))
        assert again.dtype == dtype and again.__getstate__() == state


# ------------------------------------------------------------------- the bytes


def test_brute_force_over_two_points_is_the_documented_record():
    tail = bytes.fromhex("02 02 02 a9 45 75 63 6c 69 64 65 61 6e c3")
    head = bytes.fromhex("98 91 92 00 02 92 00 01 93 91 92 02 02 92 02 01 94")
    f64 = b"".join(b"\xcb" + np.float64(v).byteswap().tobytes() for v in (1, 2, 3, 4))
    f32 = b"".join(b"\xca" + np.float32(v).byteswap().tobytes() for v in (1, 2, 3, 4))
    pts = [[1.0, 2.0], [3.0, 4.0]]
    assert spatial.BruteForce(pts).__getstate__() == b"\x00" + head + f64 + tail
    assert spatial.BruteForce(np.array(pts, np.float32)).__getstate__() == b"\x01" + head + f32 + tail
    assert len(head + f64 + tail) == 67 and len(head + f32 + tail) == 51


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("kind", BUILDERS)
def test_the_state_is_a_tag_and_one_msgpack_value(kind, dtype):
    x = points(dtype)
    index = BUILDERS[kind](x, "manhattan")
    state = index.__getstate__()
    assert state[0] == (dtype == "float32")
    record = msgpack.unpackb(state[1:])  # one value and nothing after it (ExtraData otherwise)
    assert len(record) == FIELD_COUNT[type(index)]
    nodes, indices, (shape, strides, storage), n_points, dim, leaf_size, metric = record[:7]
    assert (n_points, dim, metric, shape, strides) == (60, 3, "Manhattan", [[60, 3]], [3, 1])
    assert leaf_size == (60 if kind == "brute" else 4) and record[-1] is True
    assert sorted(indices) == list(range(60))
    assert np.array_equal(np.array(storage, dtype).reshape(60, 3), x[indices])
    # Every value is in the form msgpack itself writes (floats of an RPTree's
    # nodes stay float64 in a float32 tree, which one packb call cannot mimic).
    if dtype == "float64" or not kind.startswith("rp"):
        assert msgpack.packb(record, use_single_float=dtype == "float32") == state[1:]


@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_large_states_are_what_msgpack_writes(dtype, tmp_path):
    # 70000 points: indices in every unsigned form up to uint 32, long runs of floats.
    index = spatial.KDTree(points(dtype, n=70000, dim=2), 10)
    state = index.__getstate__()
    assert msgpack.packb(msgpack.unpackb(state[1:]), use_single_float=dtype == "float32") == state[1:]
    index.save(str(tmp_path / "big"))
    assert spatial.KDTree.load(str(tmp_path / "big")).__getstate__() == state


def test_values_in_other_forms_read_as_the_same_index():
    # Whole coordinates written as integers amid the floats, as another writer might.
    index = spatial.BallTree(np.random.default_rng(3).integers(0, 4, (50, 3)).astype(float), 4)
    state = index.__getstate__()

    rng = random.Random(5)

    def ints(value):
        if isinstance(value, list):
            return [ints(v) for v in value]
        return int(value) if isinstance(value, float) and value.is_integer() and rng.random() < 0.5 else value

    other = spatial._reconstruct(spatial.BallTree)
    other.__setstate__(b"\x00" + msgpack.packb(ints(msgpack.unpackb(state[1:]))))
    assert other.__getstate__() == state


def test_msgpack_written_states_load():
    index = spatial.VPTree(points(), 4, selection="first")
    record = msgpack.unpackb(index.__getstate__()[1:])
    names = ["nodes", "indices", "data", "n_points", "dim", "leaf_size", "metric", "selection_method",
             "data_is_reordered"]
    as_map = dict(reversed(list(zip(names, record))))
    other = spatial._reconstruct(spatial.VPTree)
    other.__setstate__(b"\x00" + msgpack.packb(as_map))
    assert other.__getstate__() == index.__getstate__()
    assert answers(other) == answers(index)


# ------------------------------------------------------------------ framing


@pytest.fixture(scope="module")
def kd_state():
    return spatial.KDTree(points(), 4).__getstate__()


@pytest.mark.parametrize("state, message", [
    (b"", "Empty state"),
    (b"\x00", "IO error while reading marker: failed to fill whole buffer"),
    (b"\x01", "IO error while reading marker: failed to fill whole buffer"),
    (b"\x02", "Unknown dtype tag: 2"),
    (b"\xff\x98", "Unknown dtype tag: 255"),
    (b"\x00\x05", "invalid type: integer `5`, expected struct KDTree"),
    (b"\x91", "Unknown dtype tag: 145"),
])
def test_framing_errors(state, message, tmp_path):
    index = spatial.KDTree(points(), 4)
    before = index.__getstate__()
    assert error(lambda: index.__setstate__(state)) == (ValueError, message)
    assert index.__getstate__() == before
    path = tmp_path / "state"
    path.write_bytes(state)
    assert error(lambda: spatial.KDTree.load(str(path))) == (ValueError, "Empty file" if not state else message)


def test_bytes_after_the_state_are_ignored(kd_state, tmp_path):
    path = tmp_path / "padded"
    path.write_bytes(kd_state + b"\xc1 trailing")
    assert spatial.KDTree.load(str(path)).__getstate__() == kd_state
    index = spatial._reconstruct(spatial.KDTree)
    index.__setstate__(kd_state + b"\x00")
    assert index.__getstate__() == kd_state


@pytest.mark.parametrize("value, text", [
    (1e23, "100000000000000000000000.0"),
    (2.0**70, "1180591620717411300000.0"),
    (1.7976931348623157e308, "17976931348623157" + "0" * 292 + ".0"),
    (123456.75, "123456.75"),
    (3.0, "3.0"),
    (0.1, "0.1"),
    (1e-7, "0.0000001"),
    (2.2250738585072014e-308, "0." + "0" * 307 + "22250738585072014"),
    (5e-324, "0." + "0" * 323 + "5"),
    (-2.5e-320, "-0." + "0" * 319 + "25"),
    (-1e22, "-10000000000000000000000.0"),
    (-0.0, "-0.0"),
    (0.0, "0.0"),
    (np.float32(0.1), "0.10000000149011612"),
    (float("inf"), "inf"),
    (float("-inf"), "-inf"),
    (float("nan"), "NaN"),
])
def test_a_float_in_a_message_has_the_fewest_digits_that_read_back(kd_state, value, text):
    # A float where the record holds a size: the message shows it widened to
    # float64, in the shortest digits that read back, without an exponent.
    if text[-1].isdigit():
        assert float(text) == float(value)
    record = msgpack.unpackb(kd_state[1:])
    record[3] = float(value)
    packed = msgpack.packb(record, use_single_float=isinstance(value, np.float32))
    index = spatial._reconstruct(spatial.KDTree)
    assert error(lambda: index.__setstate__(kd_state[:1] + packed)) == (
        ValueError, f"invalid type: floating point `{text}`, expected usize")


def test_another_class_state_fails_in_the_reader(kd_state):
    ball = spatial.BallTree(points(), 4)
    before = answers(ball)
    assert error(lambda: ball.__setstate__(kd_state)) == (
        ValueError, "invalid type: integer `0`, expected a sequence")
    assert answers(ball) == before
    vp = spatial._reconstruct(spatial.VPTree)
    kind, message = error(lambda: vp.__setstate__(kd_state))
    assert kind is ValueError and message.startswith("invalid type: floating point `")
    assert message.endswith("`, expected a sequence")
    assert vp.dtype == "uninitialized"


def test_setstate_replaces_the_element_type():
    index = spatial.BallTree(points("float64"))
    small = spatial.BallTree(points("float32", n=10, seed=5), 2)
    index.__setstate__(small.__getstate__())
    assert index.dtype == "float32" and answers(index) == answers(small)


@pytest.mark.parametrize("cls", [spatial.RPTree, spatial.AggTree])
def test_an_uninitialized_index_cannot_be_saved_or_pickled(cls, tmp_path):
    blank = spatial._reconstruct(cls)
    path = tmp_path / "kept"
    path.write_bytes(b"old")
    for call in (blank.__getstate__, blank.__reduce__, lambda: blank.save(str(path)), lambda: pickle.dumps(blank),
                 lambda: blank.save(str(tmp_path / "new"))):
        assert error(call) == (ValueError, "Tree is uninitialized")
    assert path.read_bytes() == b"old" and not (tmp_path / "new").exists()
    assert blank.dtype == "uninitialized"


def test_reduce_fetches_reconstruct_from_the_module(monkeypatch, kd_state):
    index = spatial.KDTree(points(), 4)
    fn, args, state = index.__reduce__()
    assert fn is spatial._reconstruct and args == (spatial.KDTree,) and state == kd_state
    monkeypatch.setattr(spatial, "_reconstruct", len)
    assert index.__reduce__()[0] is len
    monkeypatch.delattr(spatial, "_reconstruct")
    assert error(index.__reduce__)[0] is AttributeError


def test_argument_types(kd_state, tmp_path):
    index = spatial.KDTree(points(), 4)

    class Text(str):
        pass

    class Blob(bytes):
        pass

    index.save(Text(tmp_path / "sub.qm"))
    assert spatial.KDTree.load(path=Text(tmp_path / "sub.qm")).__getstate__() == kd_state
    index.__setstate__(state=Blob(kd_state))
    for bad in (pathlib.Path(tmp_path / "p"), b"path", None):
        for call in (lambda: index.save(bad), lambda: spatial.KDTree.load(bad)):
            kind, message = error(call)
            assert kind is TypeError and message.startswith("argument 'path': ")
    for bad in (bytearray(kd_state), memoryview(kd_state), kd_state.decode("latin-1"), None):
        kind, message = error(lambda: index.__setstate__(bad))
        assert kind is TypeError and message.startswith("argument 'state': ")
    assert error(lambda: index.save("\udc80"))[0] is UnicodeEncodeError
    assert error(lambda: index.save())[0] is TypeError
    assert not (tmp_path / "p").exists()


def test_signatures():
    for cls in (spatial.KDTree, spatial.BallTree, spatial.VPTree, spatial.RPTree, spatial.BruteForce, spatial.AggTree):
        assert cls.save.__text_signature__ == "($self, path)"
        assert cls.load.__text_signature__ == "(path)"
        assert cls.__getstate__.__text_signature__ == "($self)"
        assert cls.__setstate__.__text_signature__ == "($self, state)"
        assert cls.__reduce__.__text_signature__ == "($self)"


# ------------------------------------------------------------------- files


def test_files_are_created_with_the_umask_and_truncated_in_place(kd_state, tmp_path):
    index = spatial.KDTree(points(), 4)
    old = os.umask(0o027)
    try:
        index.save(str(tmp_path / "new"))
    finally:
        os.umask(old)
    assert (tmp_path / "new").stat().st_mode & 0o777 == 0o640
    existing = tmp_path / "existing"
    existing.write_bytes(b"x" * (len(kd_state) * 2))
    existing.chmod(0o600)
    index.save(str(existing))
    assert existing.read_bytes() == kd_state and existing.stat().st_mode & 0o777 == 0o600


def test_file_errors_carry_the_system_message(tmp_path):
    index = spatial.KDTree(points(), 4)
    missing = str(tmp_path / "no" / "such.qm")
    for call in (lambda: index.save(missing), lambda: spatial.KDTree.load(missing)):
        assert error(call) == (ValueError, "No such file or directory (os error 2)")
    assert not (tmp_path / "no").exists()
    assert error(lambda: spatial.KDTree.load(str(tmp_path))) == (ValueError, "Is a directory (os error 21)")
    assert error(lambda: index.save(str(tmp_path))) == (ValueError, "Is a directory (os error 21)")
    for call in (lambda: index.save("a\0b"), lambda: spatial.KDTree.load("a\0b")):
        assert error(call) == (ValueError, "file name contained an unexpected NUL byte")
    if os.path.exists("/dev/full"):
        assert error(lambda: index.save("/dev/full")) == (ValueError, "No space left on device (os error 28)")


@pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not bind root")
def test_unreadable_and_unwritable_files(kd_state, tmp_path):
    locked = tmp_path / "locked"
    locked.write_bytes(kd_state)
    locked.chmod(0)
    index = spatial.KDTree(points(), 4)
    for call in (lambda: index.save(str(locked)), lambda: spatial.KDTree.load(str(locked))):
        assert error(call) == (ValueError, "Permission denied (os error 13)")


def test_load_reads_what_is_not_a_regular_file(kd_state, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    source = tmp_path / "state"
    source.write_bytes(kd_state)
    writer = subprocess.Popen([sys.executable, "-c", WRITE_SLOWLY, str(source), str(fifo)])
    try:
        assert spatial.KDTree.load(str(fifo)).__getstate__() == kd_state
    finally:
        writer.wait(30)


WRITE_SLOWLY = """
import sys, time
data = open(sys.argv[1], "rb").read()
with open(sys.argv[2], "wb", buffering=0) as f:
    for at in range(0, len(data), 1000):
        f.write(data[at:at + 1000])
        time.sleep(0.001)
"""


# ---------------------------------------------------- damaged and hostile


def damaged(data, rng):
    b = bytearray(data)
    for _ in range(rng.randint(1, 3)):
        at = rng.randrange(1, len(b)) if len(b) > 1 else 0
        choice = rng.randrange(4)
        if choice == 0:
            b[at] = rng.randrange(256)
        elif choice == 1:
            b[at] ^= 1 << rng.randrange(8)
        elif choice == 2:
            del b[at:at + rng.randint(1, 9)]
        else:
            b[at:at] = bytes([rng.choice([0x00, 0x01, 0x7f, 0xc0, 0xc3, 0xcc, 0xcf, 0xdc, 0xdd, 0xff])])
    return bytes(b)


def damaged_survivors(index, seed):
    """Every cut of the index's state fails with ValueError; of 400 damaged
    copies, each one that loads gives (the reloaded object, its dim, hostile
    query rows of that width), for dims up to 8. At least one must load."""
    state = index.__getstate__()
    target = spatial._reconstruct(type(index))
    for cut in range(len(state)):
        assert error(lambda: target.__setstate__(state[:cut]))[0] is ValueError
    rng = random.Random(seed)
    loaded = 0
    for _ in range(400):
        try:
            target.__setstate__(damaged(state, rng))
        except ValueError:
            continue
        loaded += 1
        dim = msgpack.unpackb(target.__getstate__()[1:])[4]
        if dim <= 8:
            yield target, np.array([[0.5] * dim, [np.nan] * dim, [1e300] * dim, ([-1e300] + [0.1] * dim)[:dim]])
    assert loaded > 0


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("kind", BUILDERS)
def test_damaged_states_fail_cleanly_or_load_a_usable_index(kind, dtype):
    index = BUILDERS[kind](points(dtype, n=9, dim=2), "euclidean")
    # Whatever loads answers queries without reading outside its arrays.
    for target, queries in damaged_survivors(index, f"{kind}-{dtype}"):
        for row in queries:
            target.query_knn(row, 3)
            if hasattr(target, "query_ann"):
                target.query_ann(row, 3)
                target.query_ann(row, 2, n_candidates=4, n_probes=3)
        target.query_radius(queries, 0.3)


# Where the node records of each tree keep start, end, left and right.
NODE_FIELDS = {"kd": (0, 1, 2, 3), "ball": (2, 3, 4, 5), "vp-first": (0, 1, 2, 3), "rp-gaussian": (0, 1, 2, 3)}


@pytest.mark.parametrize("shape, message", [
    ("twins", "node 0 has child 1, which is already a child"),
    ("fibonacci", "node 1 has child 2, which is already a child"),
])
@pytest.mark.parametrize("kind", NODE_FIELDS)
def test_nodes_reached_along_two_paths_are_refused(kind, shape, message):
    # A chain of 60 inner nodes over all 9 points whose children are the next
    # node twice, or the next two nodes: every later node lies on exponentially
    # many paths from the root, and a walk would take each of them in full.
    index = BUILDERS[kind](points(n=9, dim=2), "euclidean")
    state = index.__getstate__()
    record = msgpack.unpackb(state[1:])
    start, end, left, right = NODE_FIELDS[kind]
    inner = next(n for n in record[0] if n[left] is not None)
    leaf = next(n for n in record[0] if n[left] is None)
    chain = []
    for i in range(60):
        node = list(inner)
        node[start], node[end] = 0, 9
        node[left], node[right] = (i + 1, i + 1) if shape == "twins" else (i + 1, i + 2)
        chain.append(node)
    leaf[start], leaf[end] = 0, 9
    record[0] = chain + [leaf] * (1 if shape == "twins" else 2)
    target = spatial._reconstruct(type(index))
    assert error(lambda: target.__setstate__(state[:1] + msgpack.packb(record))) == (
        ValueError, "inconsistent saved state: " + message)


# ------------------------------------------- leaves that hold every point


def loads(index, record):
    """The index's class set from `record` (the tag byte kept), or the ValueError message."""
    target = spatial._reconstruct(type(index))
    try:
        target.__setstate__(index.__getstate__()[:1] + msgpack.packb(record))
    except ValueError as e:
        return str(e)
    return target


def edited_reproduction(kind):
    x = np.random.default_rng(0).random((5, 2))
    index = spatial.BruteForce(x) if kind == "brute" else spatial.KDTree(x, 5)
    record = msgpack.unpackb(index.__getstate__()[1:])
    if kind == "brute":
        record[0] = [[0, 0]]
    else:
        record[0][0][1] = 4
    return index, record


@pytest.mark.parametrize("kind, message", [
    ("kd", "the root covers [0, 4), not the 5 points"),
    ("brute", "the root covers [0, 0), not the 5 points"),
])
def test_a_leaf_that_misses_points_is_refused(kind, message):
    # A k-nearest search over it ended with fewer than k entries and reported
    # the rest from memory it never wrote.
    index, record = edited_reproduction(kind)
    assert loads(index, record) == "inconsistent saved state: " + message


def children(nodes, at, i):
    return nodes[i][at[2]], nodes[i][at[3]]


def short_root(nodes, at):
    nodes[0][at[1]] -= 1
    return "the root covers [0, 8), not the 9 points"


def gap(nodes, at):
    left, right = children(nodes, at, 0)
    nodes[left][at[1]] -= 1
    return f"node 0 covers [0, 9), but its children cover [0, {nodes[left][at[1]]}) and [{nodes[right][at[0]]}, 9)"


def overlap(nodes, at):
    left, right = children(nodes, at, 0)
    nodes[right][at[0]] -= 1
    return f"node 0 covers [0, 9), but its children cover [0, {nodes[left][at[1]]}) and [{nodes[right][at[0]]}, 9)"


def outside_parent(nodes, at):
    # A child reaching past its parent's range, still within the points.
    i = next(i for i, n in enumerate(nodes) if i > 0 and n[at[2]] is not None)
    left, right = children(nodes, at, i)
    if nodes[i][at[0]] > 0:
        nodes[left][at[0]] -= 1
    else:
        nodes[right][at[1]] += 1
    return (f"node {i} covers [{nodes[i][at[0]]}, {nodes[i][at[1]]}), but its children cover "
            f"[{nodes[left][at[0]]}, {nodes[left][at[1]]}) and [{nodes[right][at[0]]}, {nodes[right][at[1]]})")


def orphan(nodes, at):
    nodes.append(list(nodes[-1]))
    return f"node {len(nodes) - 1} is no node's child"


RANGE_FIELDS = dict(NODE_FIELDS, brute=(0, 1))
RANGE_MUTATIONS = [(kind, change) for kind in RANGE_FIELDS
                   for change in (short_root, orphan) + (() if kind == "brute" else (gap, overlap, outside_parent))]


@pytest.mark.parametrize("kind, change", RANGE_MUTATIONS, ids=lambda v: getattr(v, "__name__", v))
def test_leaves_that_do_not_partition_the_points_are_refused(kind, change):
    index = BUILDERS[kind](points(n=9, dim=2), "euclidean")
    record = msgpack.unpackb(index.__getstate__()[1:])
    assert loads(index, record).__getstate__() == index.__getstate__()
    message = change(record[0], RANGE_FIELDS[kind])
    assert loads(index, record) == "inconsistent saved state: " + message


def mutated(record, rng):
    """`record` with 1 to 3 of its integers (nil included) nudged or replaced,
    or a node dropped, repeated or swapped with another."""
    record = copy.deepcopy(record)
    places = []

    def find(value, path):
        if isinstance(value, list):
            for i, v in enumerate(value):
                find(v, path + (i,))
        elif value is None or type(value) is int:
            places.append(path)

    find(record, ())
    for _ in range(rng.randint(1, 3)):
        nodes = record[0]
        if rng.random() < 0.1 and nodes:
            i, j = rng.randrange(len(nodes)), rng.randrange(len(nodes))
            change = rng.randrange(3)
            if change == 0:
                del nodes[i]
            elif change == 1:
                nodes.append(list(nodes[i]))
            else:
                nodes[i], nodes[j] = nodes[j], nodes[i]
            continue
        *parent, last = rng.choice(places)
        holder = record
        for p in parent:
            holder = holder[p] if p < len(holder) else None
            if not isinstance(holder, list):
                break
        if not isinstance(holder, list) or last >= len(holder):
            continue
        v = holder[last] if holder[last] is not None else 0
        holder[last] = rng.choice([v - 1, v + 1, 0, rng.randrange(12), None])
    return record


def mutation_survivors(index, seed, rounds):
    """Of `rounds` mutated copies of the index's record, each one that loads:
    (the loaded object, its n_points, its dim). Every other one must raise ValueError."""
    record = msgpack.unpackb(index.__getstate__()[1:])
    rng = random.Random(seed)
    loaded = 0
    for _ in range(rounds):
        target = loads(index, mutated(record, rng))
        if isinstance(target, str):
            continue
        loaded += 1
        n_points, dim = msgpack.unpackb(target.__getstate__()[1:])[3:5]
        yield target, n_points, dim
    assert loaded > 0


@pytest.mark.parametrize("kind", ["kd", "ball", "vp-first", "rp-gaussian", "brute"])
def test_mutated_states_are_refused_or_answer_every_point(kind):
    index = BUILDERS[kind](points(n=9, dim=2), "euclidean")
    for target, n, dim in mutation_survivors(index, kind, 3000):
        rows = np.array([[0.5] * dim, [0.25] * dim])
        for k in (3, n, n + 2):
            # Every point once when k reaches them all; a batch packs (rows, k)
            # only for a k within the points.
            m = min(k, n)
            found = [target.query_knn(rows[0], k).indices.tolist()]
            if k <= n:
                found += target.query_knn(rows, k).indices.tolist()
            for got in found:
                assert len(got) == m and all(0 <= i < n for i in got)
                if k >= n:
                    assert sorted(got) == list(range(n))
        assert all(0 <= i < n for i in target.query_radius(rows, 0.3).indices)
        if hasattr(target, "query_ann"):
            assert all(0 <= i < n for i in target.query_ann(rows[0], min(3, n)).indices)
        if hasattr(target, "kernel_density"):
            target.kernel_density(rows)
