"""Saving, loading and pickling of AggTree: round trips that give the same
densities, the saved record as the msgpack package reads it, the forms and
errors of reading it back, and saved states whose fields disagree, which are
refused with ValueError and never reach the density walk."""

import msgpack
import numpy as np
import pytest

from quillmarsh._core import spatial
from helpers import error
from test_spatial_persist import copies, damaged_survivors, mutation_survivors, points

KERNELS = ["gaussian", "epanechnikov", "uniform", "triangular"]
METRICS = ["euclidean", "manhattan", "chebyshev", "cosine"]
QUERIES = np.random.default_rng(4).random((9, 3))


def record(index):
    return msgpack.unpackb(index.__getstate__()[1:])


def state_of(rec, tag=0):
    return bytes([tag]) + msgpack.packb(rec)


def densities(index):
    """Densities at fixed queries and at the kept points, normalised or not, as bytes."""
    return [index.kernel_density(QUERIES).to_numpy().tobytes(),
            index.kernel_density(QUERIES[0], normalize=False),
            index.kernel_density().to_numpy().tobytes()]


# ---------------------------------------------------------------- round trips


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("kernel", KERNELS)
def test_round_trips_give_the_same_densities(kernel, metric, dtype, tmp_path):
    # A wide bandwidth and tolerance approximate some leaves: their points are
    # dropped, so the kept data has fewer rows than the tree has points.
    for atol in (0.0, 0.5):
        index = spatial.AggTree(points(dtype, n=300), 4, metric, kernel, bandwidth=3.0, atol=atol)
        rows = record(index)[2][0][0][0]
        assert (rows == 300) == (atol == 0.0)
        state, expected = index.__getstate__(), densities(index)
        for how, other in copies(index, tmp_path):
            assert type(other) is spatial.AggTree and other.dtype == dtype, how
            assert other.__getstate__() == state, how
            assert densities(other) == expected, how


def test_trees_over_few_points_round_trip():
    for x in (np.empty((0, 2)), [[1.0, 2.0]], np.ones((5, 2), np.float32)):
        index = spatial.AggTree(x, atol=0.0)
        other = spatial._reconstruct(spatial.AggTree)
        other.__setstate__(index.__getstate__())
        assert other.__getstate__() == index.__getstate__()
        queries = [[0.0, 0.0], [1.0, 2.0]]
        assert other.kernel_density(queries).tolist() == index.kernel_density(queries).tolist()


def test_setstate_switches_between_trees_and_element_types():
    index = spatial.AggTree(points("float64"), bandwidth=0.4)
    small = spatial.AggTree(points("float32", n=20, seed=8), 2, kernel="uniform", bandwidth=0.7)
    index.__setstate__(small.__getstate__())
    assert index.dtype == "float32" and densities(index) == densities(small)


# ------------------------------------------------------------------- the bytes


@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_the_state_is_a_tag_and_the_tree_record(dtype):
    x = points(dtype, n=100)
    index = spatial.AggTree(x, 6, "euclidean", "gaussian", 1.0, 0.01)
    state = index.__getstate__()
    assert state[0] == (dtype == "float32")
    # The tree's parameters close the record, the same bytes in both element types.
    assert state[-37:] == bytes.fromhex("a9 45 75 63 6c 69 64 65 61 6e a8 47 61 75 73 73 69 61 6e cb 3f f0 00 00 00 00 "
                                        "00 00 cb 3f 84 7a e1 47 ae 14 7b")
    rec = msgpack.unpackb(state[1:])  # one value and nothing after it
    nodes, indices, (shape, strides, storage), n_points, dim, leaf_size, metric, kernel, bandwidth, atol = rec
    assert (n_points, dim, leaf_size, metric, kernel, bandwidth, atol) == (100, 3, 6, "Euclidean", "Gaussian", 1.0, 0.01)
    assert sorted(indices) == list(range(100)) and strides == [3, 1] and shape[0][1] == 3
    assert len(storage) == shape[0][0] * 3
    root = nodes[0]
    assert len(root) == 10 and len(root[0]) == 3 and root[6:8] == [0, 100] and root[8] == 1 < root[9]
    assert np.allclose(root[0], x.mean(axis=0), atol=1e-6)
    assert all(n[8:] == [None, None] for n in nodes if n[8] is None)
    if dtype == "float64":
        assert msgpack.packb(rec) == state[1:]


# One leaf over two points: centre (0.5, 1), radius 0.5, moments 0.25, 0.125,
# 0.0625, error bound 0.01, range [0, 2), no children.
LEAF = {
    0: "9a 92 cb 3f e0 00 00 00 00 00 00 cb 3f f0 00 00 00 00 00 00 cb 3f e0 00 00 00 00 00 00 cb 3f d0 00 00 00 00 00 "
       "00 cb 3f c0 00 00 00 00 00 00 cb 3f b0 00 00 00 00 00 00 cb 3f 84 7a e1 47 ae 14 7b 00 02 c0 c0",
    1: "9a 92 ca 3f 00 00 00 ca 3f 80 00 00 ca 3f 00 00 00 cb 3f d0 00 00 00 00 00 00 cb 3f c0 00 00 00 00 00 00 cb 3f "
       "b0 00 00 00 00 00 00 cb 3f 84 7a e1 47 ae 14 7b 00 02 c0 c0",
}


@pytest.mark.parametrize("tag", [0, 1])
def test_a_leaf_node_in_its_documented_bytes(tag):
    node = bytes.fromhex(LEAF[tag])
    assert len(node) == (69, 57)[tag]
    data = msgpack.packb([[[2, 2]], [2, 1], [0.0, 1.0, 1.0, 1.0]], use_single_float=tag == 1)
    rest = msgpack.packb([2, 2, 20, "Euclidean", "Gaussian", 1.0, 0.0])
    state = bytes([tag]) + b"\x9a\x91" + node + msgpack.packb([0, 1]) + data + rest[1:]
    index = spatial._reconstruct(spatial.AggTree)
    index.__setstate__(state)
    assert index.__getstate__() == state
    # atol 0: an exact leaf over both points.
    assert index.kernel_density([0.0, 1.0], normalize=False) == pytest.approx(1 + np.exp(-0.5))


# ------------------------------------------------------------- reading back


@pytest.fixture(scope="module")
def base():
    index = spatial.AggTree(points(n=40), 4, kernel="epanechnikov", bandwidth=0.5, atol=0.0)
    return index, record(index)


NAMES = ["nodes", "indices", "data", "n_points", "dim", "leaf_size", "metric", "kernel", "bandwidth", "atol"]
NODE_NAMES = ["center", "radius", "variance", "moment3", "moment4", "max_abs_error", "start", "end", "left", "right"]


def as_map(rec):
    return dict(zip(NAMES, rec))


def nodes_as_maps(rec, drop_leaf_children):
    out = list(rec)
    out[0] = [{k: v for k, v in zip(NODE_NAMES, n) if not (drop_leaf_children and v is None)} for n in rec[0]]
    return out


@pytest.mark.parametrize("kernel", ["Epanechnikov", 1, {"Epanechnikov": None}, {1: None}])
def test_kernel_forms(base, kernel):
    index, rec = base
    other = spatial._reconstruct(spatial.AggTree)
    other.__setstate__(state_of(rec[:7] + [kernel] + rec[8:]))
    assert other.__getstate__() == index.__getstate__()


@pytest.mark.parametrize("bandwidth", [-1.0, 0.0, float("nan"), float("inf")])
def test_a_saved_bandwidth_is_read_as_it_stands(base, bandwidth):
    # Construction refuses such a bandwidth; a state that holds one still loads,
    # writes back the same bytes and evaluates with it.
    _, rec = base
    state = state_of(rec[:8] + [bandwidth] + rec[9:])
    other = spatial._reconstruct(spatial.AggTree)
    other.__setstate__(state)
    assert other.__getstate__() == state
    assert len(other.kernel_density(QUERIES, normalize=False).tolist()) == len(QUERIES)


def test_map_forms_read_as_the_same_tree(base):
    index, rec = base
    for form in (as_map(rec), as_map(nodes_as_maps(rec, True)), nodes_as_maps(rec, False),
                 dict(reversed(list(enumerate(rec))))):
        other = spatial._reconstruct(spatial.AggTree)
        other.__setstate__(state_of(form))
        assert other.__getstate__() == index.__getstate__()
        assert densities(other) == densities(index)


def without(mapping, key):
    return {k: v for k, v in mapping.items() if k != key}


READ_ERRORS = [
    (lambda r: 5, "invalid type: integer `5`, expected struct AggTree"),
    (lambda r: r + [None], "array had incorrect length, expected 10"),
    (lambda r: r[:9], "invalid length 9, expected struct AggTree with 10 elements"),
    (lambda r: without(as_map(r), "kernel"), "missing field `kernel`"),
    (lambda r: without(as_map(r), "atol"), "missing field `atol`"),
    (lambda r: r[:7] + ["gaussian"] + r[8:],
     "unknown variant `gaussian`, expected one of `Gaussian`, `Epanechnikov`, `Uniform`, `Triangular`"),
    (lambda r: r[:7] + [4] + r[8:], "invalid value: integer `4`, expected variant index 0 <= i < 4"),
    (lambda r: r[:7] + [{"Uniform": 0}] + r[8:], "wrong msgpack marker FixPos(0)"),
    (lambda r: [[r[0][0][:8]]] + r[1:], "invalid length 8, expected struct AggNode with 10 elements"),
    (lambda r: [[without(dict(zip(NODE_NAMES, r[0][0])), "radius")]] + r[1:], "missing field `radius`"),
    (lambda r: [b"\x05"] + r[1:], "invalid type: integer `5`, expected struct AggNode"),
]


@pytest.mark.parametrize("edit, message", READ_ERRORS)
def test_reading_errors_leave_the_tree_as_it_was(base, edit, message):
    index, rec = base
    target = spatial.AggTree(points(n=10, seed=3), bandwidth=0.5)
    before = densities(target)
    assert error(lambda: target.__setstate__(state_of(edit(rec)))) == (ValueError, message)
    assert densities(target) == before


def test_a_point_index_state_is_not_a_tree():
    state = spatial.KDTree(points(n=20), 4).__getstate__()
    assert error(lambda: spatial._reconstruct(spatial.AggTree).__setstate__(state)) == (
        ValueError, "invalid type: integer `0`, expected a sequence")


# ------------------------------------------------------ inconsistent states


def edited(rec, edit):
    rec = msgpack.unpackb(msgpack.packb(rec))  # a deep copy
    edit(rec)
    return rec


def first_leaf(rec):
    return next(i for i, n in enumerate(rec[0]) if n[8] is None)


def set_node(i, field, value):
    def edit(r):
        r[0][i if i is not None else first_leaf(r)][field] = value
    return edit


def set_field(field, value):
    def edit(r):
        r[field] = value
    return edit


def shrink_data(rows):
    def edit(r):
        r[2] = [[[rows, 3]], [3, 1], r[2][2][:rows * 3]]
    return edit


INCONSISTENT = [
    (set_field(0, []), "the index has no nodes"),
    (set_node(0, 8, 0), "node 0 has child 0, not a later one of the"),
    (set_node(0, 9, 10 ** 6), "node 0 has child 1000000, not a later one of the"),
    (set_node(0, 9, None), "node 0 has only one child"),
    (set_node(0, 9, 1), "node 0 has child 1, which is already a child"),
    (set_node(0, 7, 41), "node 0 covers [0, 41), not within the 40 points"),
    (set_node(None, 0, [0.5, 0.5]), "has a center of 2 values for dimension 3"),
    (set_field(4, 2), "data has shape [40, 3], expected [rows, 2] with at most 40 rows"),
    (set_field(3, 39), "data has shape [40, 3], expected [rows, 3] with at most 39 rows"),
    (set_field(2, [[[120]], [1], [0.0] * 120]), "data has shape [120], expected [rows, 3] with at most 40 rows"),
    (lambda r: r[2][2].pop(), "data holds 119 elements for shape [40, 3]"),
    (set_field(2, [[[40, 3]], [1, 40], [0.0] * 120]), "data has strides [1, 40], expected [3, 1]"),
    (set_field(1, list(range(39))), "indices hold 39 entries for 40 points"),
    (shrink_data(1), "exact leaf 4 covers [0, 2), not within the 1 rows of data"),
]


@pytest.mark.parametrize("edit, message", INCONSISTENT)
def test_inconsistent_states_are_refused(base, edit, message):
    _, rec = base
    target = spatial.AggTree(points(n=10, seed=3), bandwidth=0.5)
    before = densities(target)
    kind, text = error(lambda: target.__setstate__(state_of(edited(rec, edit))))
    assert kind is ValueError and text.startswith("inconsistent saved state: ") and message in text
    assert densities(target) == before


def test_states_construction_can_make_are_accepted(base):
    # With every leaf approximated no point is read: data may keep no rows,
    # and the ranges only count points.
    _, rec = base
    index = spatial._reconstruct(spatial.AggTree)
    index.__setstate__(state_of(edited(rec, lambda r: (shrink_data(0)(r), r.__setitem__(9, 1e300)))))
    assert np.all(np.isfinite(index.kernel_density(QUERIES).to_numpy()))
    assert index.kernel_density().tolist() == []


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("kernel", KERNELS)
def test_damaged_states_fail_cleanly_or_load_a_usable_tree(kernel, dtype):
    index = spatial.AggTree(points(dtype, n=12, dim=2), 2, "manhattan", kernel, bandwidth=0.8, atol=0.3)
    # Whatever loads gives densities without reading outside its lists.
    for target, queries in damaged_survivors(index, f"agg-{kernel}-{dtype}"):
        target.kernel_density(queries)
        target.kernel_density(normalize=False)


def test_mutated_states_are_refused_or_give_a_density_per_row():
    # Leaves of both kinds: exact ones read rows of data, approximated ones
    # only their moments and point counts.
    index = spatial.AggTree(points(n=12, dim=2), 2, "euclidean", "epanechnikov", bandwidth=0.8, atol=0.05)
    for target, _, dim in mutation_survivors(index, "agg", 3000):
        densities = target.kernel_density(np.full((2, dim), 0.5), normalize=False).to_numpy()
        assert densities.shape == (2,)
