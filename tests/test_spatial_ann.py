"""Approximate k-nearest queries (query_ann) of KDTree, BallTree and RPTree:
best-first and multi-probe, against the exact search and brute force."""

import numpy as np
import pytest

from quillmarsh import FaultException
from quillmarsh._core import spatial

from fresh_python import outputs_by_thread_count
from helpers import build, error, seeded

ANN = ["KDTree", "BallTree", "RPTree"]
METRICS = ["euclidean", "manhattan", "chebyshev", "cosine"]


def pairs(res):
    return res.indices.to_numpy().tolist(), res.distances.to_numpy().tobytes()


def recall(found, exact):
    return np.mean([len(set(a) & set(b)) / len(b) for a, b in zip(found, exact)])


# --------------------------------------------------------------- oracles


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("leaf_size", [0, 1, 7])
@pytest.mark.parametrize("name", ANN)
def test_best_first_and_a_pool_of_every_point_are_exact(name, leaf_size, metric, dtype):
    # Every bound of the three trees is a true lower bound, so the best-first
    # search is exact for any pool; the multi-probe search is exact once its
    # pool can hold every point (it never fills, so its first probe goes on).
    points, queries = seeded(150, 3, 1, dtype), seeded(40, 3, 2, dtype)
    index = build(name, points, metric, leaf_size)
    exact = pairs(index.query_knn(queries, 6))
    assert exact[0] == pairs(spatial.BruteForce(points, metric).query_knn(queries, 6))[0]
    for n_candidates in (None, 0, 6, 1000):
        assert pairs(index.query_ann(queries, 6, n_candidates)) == exact
    assert pairs(index.query_ann(queries, 6, 150, 3)) == exact
    assert pairs(index.query_ann(queries[5], 6, 150, 3)) == pairs(index.query_knn(queries[5], 6))


@pytest.mark.parametrize("metric", ["manhattan", "chebyshev"])
def test_random_projection_far_bound_is_a_lower_bound_across_wide_gaps(metric):
    # Gaps of tens of units: a squared gap would stop the search before the true neighbours.
    points, queries = seeded(300, 4, 3, scale=50), seeded(30, 4, 4, scale=50)
    for projection in ("gaussian", "sparse"):
        index = spatial.RPTree(points, leaf_size=4, metric=metric, projection=projection)
        assert pairs(index.query_ann(queries, 5, 5)) == pairs(index.query_knn(queries, 5))


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("name", ANN)
def test_multi_probe_recall(name, metric, dtype):
    points, queries = seeded(3000, 4, 5, dtype), seeded(200, 4, 6, dtype)
    index = build(name, points, metric, 8)
    exact = index.query_knn(queries, 10).indices.to_numpy()
    one, many = index.query_ann(queries, 10, n_probes=1), index.query_ann(queries, 10, n_probes=8)
    # Later probes only ever replace a pool entry by a nearer point.
    assert (many.distances.to_numpy() <= one.distances.to_numpy()).all()
    assert recall(many.indices.to_numpy(), exact) >= 0.85
    # Each row is sorted, with the distances the exact search reports for those points.
    d = many.distances.to_numpy()
    assert (np.diff(d, axis=1) >= 0).all()
    brute = spatial.BruteForce(points, metric).query_knn(queries, 3000)
    for row in (0, 77, 199):
        by_point = dict(zip(brute.indices.to_numpy()[row], brute.distances.to_numpy()[row]))
        assert [by_point[i] for i in many.indices.to_numpy()[row]] == d[row].tolist()
    # With a pool of k in eight dimensions the first probe misses some; more probes find more.
    points, queries = seeded(3000, 8, 5, dtype), seeded(200, 8, 6, dtype)
    index = build(name, points, metric, 8)
    exact = index.query_knn(queries, 10).indices.to_numpy()
    found = [recall(index.query_ann(queries, 10, 10, n).indices.to_numpy(), exact) for n in (1, 4, 16)]
    assert found[0] < found[1] < found[2]


# ------------------------------------------------------- worked cases


def test_equal_distances_come_in_pool_order():
    # The exact search reports these ties in its heap sort's order ([1, 0], [1, 2, 0]);
    # the approximate one in the order its pool holds them.
    points = [[1.0, 0.0], [-1.0, 0.0], [0.0, 1.0]]
    for name in ANN:
        index = build(name, points, leaf_size=5)
        for n_probes in (None, 3):
            got = [index.query_ann([0.0, 0.0], k, n_probes=n_probes).indices.tolist() for k in (1, 2, 3)]
            assert got == [[0], [0, 1], [0, 1, 2]]


def test_nodes_of_equal_bound_come_out_of_the_queue_in_heap_order():
    # Leaves {0}, {1} and {3} under the root's right child [1, 3]: from query 2
    # the leaves {1} and {3} both have bound 1. The queue (holding {0} at 4)
    # gives up {1}, its first child, before {3}, so point 1 enters the pool first
    # and keeps the single place; with room for point 0 as well, the pool's
    # moves leave 2 before 1 in its array.
    index = build("KDTree", [[0.0], [1.0], [3.0]], leaf_size=1)
    got = [index.query_ann([2.0], k).indices.tolist() for k in (1, 2, 3)]
    assert got == [[1], [1, 2], [2, 1, 0]]


@pytest.mark.parametrize("name", ANN)
def test_counts_and_small_pools(name):
    points = seeded(40, 2, 7)
    index = build(name, points, leaf_size=3)
    exact = index.query_knn([0.1, 0.2], 40)
    full = index.query_ann([0.1, 0.2], 2**60, 2**60)  # reserves nothing
    assert pairs(full) == pairs(exact)
    assert pairs(index.query_ann([0.1, 0.2], 2**64 - 1, n_probes=2**64 - 1)) == pairs(exact)
    for n_probes in (None, 0, 1, 5):
        # n_candidates below k is a pool of k.
        assert pairs(index.query_ann([0.1, 0.2], 4, 0, n_probes)) == pairs(index.query_ann([0.1, 0.2], 4, 4, n_probes))
        assert index.query_ann([0.1, 0.2], 0, n_probes=n_probes).indices.tolist() == []
        empty = build(name, np.empty((0, 2)), leaf_size=3)
        assert empty.query_ann([0.1, 0.2], 3, n_probes=n_probes).indices.tolist() == []
    # 0 and 1 probes both run the first probe alone.
    q = seeded(30, 2, 8)
    assert pairs(index.query_ann(q, 4, n_probes=0)) == pairs(index.query_ann(q, 4, n_probes=1))


@pytest.mark.parametrize("name", ANN)
def test_a_root_leaf_is_scanned_exactly(name):
    points, queries = seeded(30, 3, 9), seeded(10, 3, 10)
    index = build(name, points, leaf_size=30)
    exact = pairs(index.query_knn(queries, 4))
    # No branch is recorded, so more probes change nothing.
    for n_candidates, n_probes in ((None, None), (None, 1), (4, 50)):
        assert pairs(index.query_ann(queries, 4, n_candidates, n_probes)) == exact


@pytest.mark.parametrize("n_probes", [None, 1, 6])
@pytest.mark.parametrize("name", ANN)
def test_nan_query_returns_k_pairs(name, n_probes):
    # NaN distances and NaN bounds come last in every ordering instead of failing
    # it, and a NaN far bound is followed while the pool has room, so k pairs come back.
    index = build(name, seeded(200, 2, 11), leaf_size=2)
    for k in (1, 5):
        res = index.query_ann([np.nan, 0.3], k, n_probes=n_probes)
        assert len(res.indices.tolist()) == k and np.isnan(res.distances.to_numpy()).all()
    # A stored NaN off the split axis: its point comes last.
    mixed = spatial.KDTree([[0.0, np.nan], [5.0, 1.0], [9.0, 4.0], [1.0, 1.0]], leaf_size=1)
    res = mixed.query_ann([5.0, 1.0], 4, n_probes=n_probes)
    assert res.indices.tolist() == [1, 3, 2, 0] and res.distances.tolist()[:3] == [0.0, 4.0, 5.0]
    assert np.isnan(res.distances.tolist()[3])


def test_cosine_query_is_used_as_given():
    points = seeded(80, 3, 12)
    index = spatial.BallTree(points, leaf_size=4, metric="cosine")
    q = seeded(1, 3, 13)[0]
    unit = q / np.linalg.norm(q)
    a, b = index.query_ann(unit, 5), index.query_ann(3 * unit, 5)
    assert a.indices.tolist() == b.indices.tolist()
    cos = points @ unit / np.linalg.norm(points, axis=1)
    np.testing.assert_allclose(a.distances.to_numpy(), 1 - cos[a.indices.to_numpy()], atol=1e-12)
    assert a.distances.tolist() != b.distances.tolist()


# ------------------------------------------------------ reproducibility


@pytest.mark.parametrize("name", ANN)
def test_multi_probe_is_reproducible(name):
    points, queries = seeded(2000, 3, 14), seeded(100, 3, 15)
    index = build(name, points, leaf_size=6, seed=3) if name == "RPTree" else build(name, points, leaf_size=6)
    first = pairs(index.query_ann(queries, 8, n_probes=6))
    assert pairs(index.query_ann(queries, 8, n_probes=6)) == first
    # The same row gives the same answer anywhere in a batch and alone.
    repeated = index.query_ann(np.repeat(queries[:1], 3, axis=0), 8, n_probes=6).indices.to_numpy().tolist()
    assert repeated == [first[0][0]] * 3
    assert index.query_ann(queries[40], 8, n_probes=6).indices.tolist() == first[0][40]
    if name == "RPTree":
        again = build(name, points, leaf_size=6, seed=3)
        assert pairs(again.query_ann(queries, 8, n_probes=6)) == first


@pytest.mark.parametrize("n_probes", [None, 4])
@pytest.mark.parametrize("name", ANN)
def test_parallel_batches_equal_sequential_rows(name, n_probes):
    points, queries = seeded(3000, 3, 16), seeded(512, 3, 17)
    index = build(name, points, leaf_size=5)
    full = index.query_ann(queries, 6, n_probes=n_probes)
    head = index.query_ann(queries[:511], 6, n_probes=n_probes)
    last = index.query_ann(queries[511], 6, n_probes=n_probes)
    assert full.indices.to_numpy()[:511].tolist() == head.indices.to_numpy().tolist()
    assert full.distances.to_numpy()[:511].tobytes() == head.distances.to_numpy().tobytes()
    assert full.indices.to_numpy()[511].tolist() == last.indices.tolist()


THREAD_SCRIPT = """
import hashlib, numpy as np
from quillmarsh._core import spatial
rng = np.random.default_rng(21)
points, queries = rng.random((5000, 4)), rng.random((3000, 4))
h = hashlib.sha256()
for cls in (spatial.KDTree, spatial.BallTree, spatial.RPTree):
    for dtype in ("float64", "float32"):
        index = cls(points.astype(dtype), leaf_size=6)
        for n_probes in (None, 5):
            r = index.query_ann(queries.astype(dtype), 7, n_probes=n_probes)
            h.update(r.indices.to_numpy().tobytes())
            h.update(r.distances.to_numpy().tobytes())
print(h.hexdigest())
"""


def test_results_do_not_depend_on_the_thread_count():
    outputs = outputs_by_thread_count(THREAD_SCRIPT)
    assert len(set(outputs.values())) == 1


# --------------------------------------------------------- Python rules


POINTS = [[0.0, 0.0], [1.0, 0.0], [0.0, 2.0], [3.0, 3.0], [-1.0, 0.5]]


@pytest.mark.parametrize("query, k, shape, n_queries", [
    ([0.0, 0.0], 2, [2], 1),
    ([[0.0, 0.0]], 2, [2], 1),
    ([[0.0, 0.0], [1.0, 1.0], [2.0, 2.0]], 2, [3, 2], 3),
    (np.zeros((0, 2)), 2, [0, 2], 0),
    ([[0.0, 0.0], [1.0, 1.0]], 0, [2, 0], 2),
    ([[0.0, 0.0]], 9, [5], 1),
    (np.zeros((0, 2)), 9, [0, 9], 0),
])
@pytest.mark.parametrize("n_probes", [None, 2])
@pytest.mark.parametrize("name", ANN)
def test_packing(name, n_probes, query, k, shape, n_queries):
    res = getattr(spatial, name)(POINTS).query_ann(query, k, n_probes=n_probes)
    assert res.indices.shape == shape and res.distances.shape == shape and res.counts is None
    assert len(res.split()) == n_queries
    assert isinstance(res.mean(), float) == (n_queries == 1)


def test_batch_wider_than_the_points_is_a_fault():
    index = spatial.KDTree(POINTS)
    for n_probes in (None, 3):
        assert error(lambda: index.query_ann(np.zeros((2, 2)), 6, n_probes=n_probes)) == (
            FaultException, "Storage length 10 doesn't match shape size 12")


def test_arguments_and_check_order():
    blank = spatial._reconstruct(spatial.RPTree)
    assert error(lambda: blank.query_ann([1.0, 2.0, 3.0], 2, 4, 2)) == (ValueError, "Tree is uninitialized")
    for kw, name in (({"k": "2"}, "k"), ({"n_candidates": 1.5}, "n_candidates"), ({"n_probes": "3"}, "n_probes")):
        args = dict({"query": [1.0], "k": 2}, **kw)
        t, msg = error(lambda: blank.query_ann(**args))
        assert t is TypeError and msg.startswith(f"argument '{name}': ")
    assert error(lambda: blank.query_ann("x", 2)) == (ValueError, "Expected Array, NumPy array, list, or scalar")
    index = spatial.BallTree(POINTS)
    for kw in ({"k": -1}, {"k": 2, "n_candidates": -1}, {"k": 2, "n_probes": 2**64}):
        assert error(lambda: index.query_ann([0.0, 0.0], **kw))[0] is OverflowError
    assert error(lambda: index.query_ann(np.zeros((2, 3)), 1)) == (
        ValueError, "Query dimension 3 doesn't match expected dimension 2")
    assert error(lambda: index.query_ann(1.0, 1)) == (ValueError, "queries must be 1D or 2D array")
    # None is the default for both optional counts.
    assert pairs(index.query_ann([0.2, 0.1], 3, None, None)) == pairs(index.query_ann([0.2, 0.1], 3))
    assert pairs(index.query_ann(query=[0.2, 0.1], k=3, n_probes=2)) == pairs(index.query_ann([0.2, 0.1], 3, 6, 2))
    for cls in (spatial.VPTree, spatial.BruteForce):
        assert not hasattr(cls, "query_ann")
    for cls in (spatial.KDTree, spatial.BallTree, spatial.RPTree):
        assert cls.query_ann.__text_signature__ == "($self, query, k, n_candidates=None, n_probes=None)"


def test_float32_index_reports_float32_distances():
    index = spatial.RPTree(np.array(POINTS, dtype=np.float32), leaf_size=1)
    for n_probes in (None, 2):
        d = index.query_ann([0.1, 0.1], 3, n_probes=n_probes).distances.to_numpy()
        assert d.tolist() == d.astype(np.float32).astype(np.float64).tolist()
        assert d.tobytes() == index.query_knn([0.1, 0.1], 3).distances.to_numpy().tobytes()
