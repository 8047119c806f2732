"""Exact k-nearest and radius queries of the point indexes, against NumPy brute force."""

import numpy as np
import pytest

from quillmarsh import FaultException
from quillmarsh._core import spatial

from fresh_python import outputs_by_thread_count
from helpers import build, reported, seeded

TREES = ["KDTree", "BallTree", "VPTree", "RPTree"]
INDEXES = TREES + ["BruteForce"]
METRICS = ["euclidean", "manhattan", "chebyshev", "cosine"]


CASES = [(name, leaf) for name in TREES for leaf in (0, 1, 7)] + [("BruteForce", None)]


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("name, leaf_size", CASES)
def test_queries_match_brute_force(name, leaf_size, metric, dtype):
    points, queries = seeded(150, 3, 1, dtype), seeded(40, 3, 2, dtype)
    index = build(name, points, metric, leaf_size)
    assert index.dtype == dtype
    want = reported(points, queries, metric, name == "VPTree")
    rtol, atol = (1e-12, 1e-12) if dtype == "float64" else (2e-6, 1e-6)
    order = np.argsort(want, axis=1, kind="stable")[:, :6]

    knn = index.query_knn(queries, 6)
    assert knn.indices.to_numpy().tolist() == order.tolist()
    np.testing.assert_allclose(knn.distances.to_numpy(), np.take_along_axis(want, order, 1), rtol=rtol, atol=atol)

    radius = float(np.median(want)) / 3
    res = index.query_radius(queries, radius)
    counts = res.counts.to_numpy()
    assert counts.tolist() == (want <= radius).sum(1).tolist()
    got_idx, got_dist = res.indices.to_numpy(), res.distances.to_numpy()
    for row, (start, n) in enumerate(zip(np.cumsum(counts) - counts, counts)):
        ids = got_idx[start:start + n]
        assert sorted(ids) == np.flatnonzero(want[row] <= radius).tolist()
        np.testing.assert_allclose(got_dist[start:start + n], want[row, ids], rtol=rtol, atol=atol)

    # A one-dimensional query gives the first batch row's answer.
    single = index.query_knn(queries[0], 6)
    assert single.indices.tolist() == order[0].tolist()

    if name == "RPTree":
        # Exact: the same points and distances as the brute-force index.
        brute = spatial.BruteForce(points, metric).query_knn(queries, 6)
        assert knn.indices.to_numpy().tolist() == brute.indices.to_numpy().tolist()
        assert knn.distances.to_numpy().tobytes() == brute.distances.to_numpy().tobytes()


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("dim", [5, 17, 64, 70])
@pytest.mark.parametrize("name", ["BruteForce", "KDTree", "VPTree"])
def test_wide_rows_measured_in_blocks(name, dim, dtype):
    # Rows of a vector block or more are measured a block of rows at a time.
    points, queries = seeded(120, dim, 16, dtype), seeded(41, dim, 17, dtype)
    for metric in ("euclidean", "cosine"):
        index = build(name, points, metric, 7)
        want = reported(points, queries, metric, name == "VPTree")
        order = np.argsort(want, axis=1, kind="stable")[:, :5]
        res = index.query_knn(queries, 5)
        assert res.indices.to_numpy().tolist() == order.tolist()
        rtol = 1e-12 if dtype == "float64" else 1e-5
        np.testing.assert_allclose(res.distances.to_numpy(), np.take_along_axis(want, order, 1), rtol=rtol)
        assert index.query_knn(queries[3], 5).distances.tolist() == res.distances.to_numpy()[3].tolist()


@pytest.mark.parametrize("dtype, dim", [("float32", 3), ("float32", 64), ("float32", 70), ("float32", 128),
                                        ("float64", 32), ("float64", 37)])
def test_brute_force_equals_a_one_leaf_walk(dtype, dim):
    # The brute-force index keeps a small k in ordered arrays (several query rows
    # at a time for long rows) and leaves tied or NaN distances to the heap; a
    # k-d tree whose root is its only leaf walks the same points through the heap.
    rng = np.random.default_rng(18)
    grid = rng.integers(0, 3, (300, dim)).astype(dtype)  # many equal distances
    odd = seeded(300, dim, 19, dtype)
    odd[2] = np.nan
    odd[[0, 7]] = 1e30 if dtype == "float32" else 1e300  # infinite distances
    for points in (seeded(300, dim, 20, dtype), grid, odd):
        queries = np.concatenate([points[:7], seeded(13, dim, 21, dtype)])
        brute, leaf = spatial.BruteForce(points), spatial.KDTree(points, leaf_size=300)
        for k in (1, 2, 10, 64, 65, 299):
            got, want = brute.query_knn(queries, k), leaf.query_knn(queries, k)
            assert got.indices.to_numpy().tolist() == want.indices.to_numpy().tolist()
            assert got.distances.to_numpy().tobytes() == want.distances.to_numpy().tobytes()
            assert brute.query_knn(queries[4], k).indices.tolist() == want.indices.to_numpy()[4].tolist()
    # Points at 3, 2, 2 and 1 from the origin, k = 2: the heap ends holding the later of the tied pair.
    line = np.zeros((4, dim), dtype)
    line[:, 0] = [3, 2, -2, 1]
    assert spatial.BruteForce(line).query_knn(np.zeros((3, dim), dtype), 2).indices.to_numpy().tolist() == [[3, 2]] * 3


def test_equal_distances_keep_the_first_point_reached():
    index = spatial.BruteForce([[1.0, 0.0], [-1.0, 0.0], [0.0, 1.0]])
    assert [index.query_knn([0.0, 0.0], k).indices.tolist() for k in (1, 2, 3)] == [[0], [1, 0], [1, 2, 0]]


@pytest.mark.parametrize("name", INDEXES)
def test_cosine_query_scale_changes_distances_not_neighbours(name):
    points = seeded(60, 4, 3)
    index = build(name, points, "cosine", 5)
    q = seeded(1, 4, 4)[0]
    q /= np.linalg.norm(q)
    unit, scaled = index.query_knn(q, 8), index.query_knn(3 * q, 8)
    assert unit.indices.tolist() == scaled.indices.tolist()
    cos = points @ q / np.linalg.norm(points, axis=1)
    want = 1 - cos[unit.indices.to_numpy()]
    if name == "VPTree":
        want = np.sqrt(2 * want)  # the chord
    np.testing.assert_allclose(unit.distances.to_numpy(), want, atol=1e-12)
    assert scaled.distances.tolist() != unit.distances.tolist()


@pytest.mark.parametrize("name", INDEXES)
def test_chebyshev_ignores_nan_differences(name):
    points = [[0.0, 0.0], [5.0, 1.0], [1.0, 9.0], [2.0, 2.5]]
    index = build(name, points, "chebyshev", 1)
    res = index.query_knn([np.nan, 2.0], 4)
    assert res.indices.tolist() == [3, 1, 0, 2]
    assert res.distances.tolist() == [0.5, 1.0, 2.0, 7.0]


@pytest.mark.parametrize("metric, radius, inside", [
    ("euclidean", 5.0, [0, 1, 3]),   # (3, 4) at exactly 5
    ("manhattan", 7.0, [0, 1, 3, 4]),   # 3 + 4
    ("chebyshev", 4.0, [0, 1, 3]),
    ("euclidean", 0.0, [0]),          # only the point equal to the query
    ("euclidean", -5.0, []),          # a negative radius finds nothing, though its square is 25
    ("manhattan", -7.0, []),
    ("chebyshev", -4.0, []),
    ("cosine", -0.5, []),
])
@pytest.mark.parametrize("name", INDEXES)
def test_radius_boundaries_are_inclusive(name, metric, radius, inside):
    points = [[1.0, 1.0], [4.0, 5.0], [9.0, 9.0], [1.0, 5.0], [7.0, 1.0]]
    index = build(name, points, metric, 1)
    res = index.query_radius([1.0, 1.0], radius)
    assert sorted(res.indices.tolist()) == inside
    if metric == "euclidean" and radius == 0:
        assert res.distances.tolist() == [0.0]


# Radii at and below zero: the sign is that of the float64 given, so -1e-300
# (-0.0 once rounded to float32, 0.0 once squared) still finds nothing, while
# -0.0 is a radius of zero. Rows 0 and 2 equal the first query, row 1 the second.
RADIUS_POINTS = [[1.0, 0.0], [0.0, 1.0], [1.0, 0.0], [3.0, 4.0], [-1.0, 0.0]]


@pytest.mark.parametrize("radius, first, second", [
    (-1.0, [], []),
    (-1e-300, [], []),
    (-0.0, [0, 2], [1]),
    (0.0, [0, 2], [1]),
    (float("nan"), [], []),
])
@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("name", INDEXES)
def test_radii_at_and_below_zero(name, metric, dtype, radius, first, second):
    index = build(name, np.array(RADIUS_POINTS, dtype=dtype), metric, 2)
    one = index.query_radius(np.array([1.0, 0.0], dtype=dtype), radius)
    assert sorted(one.indices.tolist()) == first and one.distances.tolist() == [0.0] * len(first)
    batch = index.query_radius(np.array([[1.0, 0.0], [0.0, 1.0]], dtype=dtype), radius)
    assert batch.counts.tolist() == [len(first), len(second)]
    assert sorted(batch.indices.tolist()[:len(first)]) == first and batch.indices.tolist()[len(first):] == second


def test_brute_force_radius_comes_in_point_order():
    points = seeded(50, 2, 5)
    res = spatial.BruteForce(points).query_radius([0.0, 0.0], 10.0)
    assert res.indices.tolist() == list(range(50))


@pytest.mark.parametrize("name", INDEXES)
def test_nan_query_keeps_k_pairs_and_finds_nothing_within_a_radius(name):
    index = build(name, seeded(20, 2, 6), "euclidean", 3)
    assert len(index.query_knn([np.nan, 0.0], 5).indices.tolist()) == 5
    assert index.query_radius([np.nan, 0.0], 100.0).indices.tolist() == []
    assert index.query_radius([0.0, 0.0], float("nan")).indices.tolist() == []


@pytest.mark.parametrize("name", INDEXES)
def test_parallel_batches_equal_sequential_rows(name):
    points, queries = seeded(300, 3, 7), seeded(512, 3, 8)
    index = build(name, points, "euclidean", 4)
    full = index.query_knn(queries, 5)
    head = index.query_knn(queries[:511], 5)
    last = index.query_knn(queries[511], 5)
    assert full.indices.to_numpy()[:511].tolist() == head.indices.to_numpy().tolist()
    assert full.indices.to_numpy()[511].tolist() == last.indices.tolist()
    assert full.distances.to_numpy()[:511].tobytes() == head.distances.to_numpy().tobytes()
    rad_full, rad_head = index.query_radius(queries, 0.4), index.query_radius(queries[:511], 0.4)
    n = int(rad_head.counts.to_numpy().sum())
    assert rad_full.counts.to_numpy()[:511].tolist() == rad_head.counts.to_numpy().tolist()
    assert rad_full.indices.to_numpy()[:n].tolist() == rad_head.indices.to_numpy().tolist()


THREAD_SCRIPT = """
import hashlib, numpy as np
from quillmarsh._core import spatial
rng = np.random.default_rng(11)
points, queries = rng.random((3000, 5)), rng.random((4000, 5))
h = hashlib.sha256()
makers = (spatial.KDTree, spatial.BallTree, spatial.BruteForce, spatial.RPTree,
          lambda x: spatial.VPTree(x, selection="first"))
for make in makers:
    for dtype in ("float64", "float32"):
        index = make(points.astype(dtype))
        for r in (index.query_knn(queries.astype(dtype), 7), index.query_radius(queries.astype(dtype), 0.3)):
            for arr in (r.indices, r.distances, r.counts):
                if arr is not None:
                    h.update(arr.to_numpy().tobytes())
print(h.hexdigest())
"""


def test_results_do_not_depend_on_the_thread_count():
    outputs = outputs_by_thread_count(THREAD_SCRIPT)
    assert len(set(outputs.values())) == 1


@pytest.mark.parametrize("name", TREES)
def test_leaf_size_zero_and_identical_points(name):
    points = np.ones((9, 2))
    index = build(name, points, "euclidean", 0)
    res = index.query_knn([1.0, 1.0], 9)
    assert sorted(res.indices.tolist()) == list(range(9)) and res.distances.tolist() == [0.0] * 9


@pytest.mark.parametrize("name, data", [
    ("KDTree", [[0.0, 1.0], [np.nan, 2.0], [5.0, 3.0]]),     # NaN on the split axis
    ("BallTree", [[0.0, 1.0], [np.nan, 2.0], [1.0, 3.0]]),   # NaN far-point distance
    ("RPTree", [[0.0, 1.0], [np.nan, 2.0], [1.0, 3.0]]),     # NaN projection
])
def test_nan_that_reaches_a_split_is_a_fault(name, data):
    with pytest.raises(FaultException, match="NaN"):
        build(name, data, "euclidean", 1)


def test_vantage_point_median_orders_nan_last():
    data = [[0.0, 1.0], [np.nan, 2.0], [1.0, 3.0], [4.0, 4.0], [2.0, 2.0]]
    index = spatial.VPTree(data, leaf_size=1, selection="first")
    assert index.query_knn([1.0, 3.0], 1).indices.tolist() == [2]


@pytest.mark.parametrize("metric", ["manhattan", "chebyshev"])
def test_random_projection_far_bound_keeps_neighbours_across_the_split(metric):
    # The squared gap (25) would prune the far leaf, whose point lies at 5 <= 6.
    index = spatial.RPTree([[0.0], [10.0]], leaf_size=1, metric=metric)
    assert sorted(index.query_radius([5.0], 6.0).indices.tolist()) == [0, 1]
    points, queries = seeded(200, 4, 12), seeded(30, 4, 13)
    for projection in ("gaussian", "sparse"):
        rp = spatial.RPTree(points, leaf_size=3, metric=metric, projection=projection)
        res = rp.query_radius(queries, 0.9)
        want = reported(points, queries, metric) <= 0.9
        assert res.counts.tolist() == want.sum(1).tolist()


def test_random_projection_is_reproducible_from_its_seed():
    points, queries = seeded(300, 3, 14), seeded(20, 3, 15)
    walk = [spatial.RPTree(points, 5, seed=s).query_radius(queries, 0.5).indices.tolist() for s in (4, 4, 5)]
    assert walk[0] == walk[1] and walk[0] != walk[2]


def test_sparse_projection_without_coordinates_is_a_fault():
    with pytest.raises(FaultException):
        spatial.RPTree(np.empty((3, 0)), leaf_size=1, projection="sparse")


def test_nan_off_the_split_axis_is_harmless():
    index = spatial.KDTree([[0.0, np.nan], [5.0, 1.0], [9.0, 2.0]], leaf_size=1)
    assert index.query_knn([5.0, 0.0], 1).indices.tolist() == [1]


@pytest.mark.parametrize("name", TREES)
def test_zero_dimensions(name):
    # More points than a leaf holds, and no coordinate to split on.
    if name == "KDTree":
        with pytest.raises(FaultException, match="index out of bounds"):
            spatial.KDTree(np.empty((3, 0)), leaf_size=1)
    assert spatial.BruteForce(np.empty((3, 0))).query_knn(np.empty(0), 2).distances.tolist() == [0.0, 0.0]
    assert build(name, np.empty((3, 0)), leaf_size=5).query_radius(np.empty(0), 0.0).indices.tolist() == [0, 1, 2]


def test_empty_index_answers_nothing():
    for name in INDEXES:
        index = build(name, np.empty((0, 2)), leaf_size=3)
        assert index.query_knn([0.0, 0.0], 3).indices.tolist() == []
        assert index.query_radius([0.0, 0.0], 1.0).indices.tolist() == []


def test_heap_room_follows_the_points_not_k():
    index = spatial.KDTree(seeded(10, 2, 9))
    assert len(index.query_knn([0.0, 0.0], 2**58).indices.tolist()) == 10
    with pytest.raises(FaultException, match="capacity overflow"):
        index.query_knn([0.0, 0.0], 2**59)
    with pytest.raises(FaultException, match="capacity overflow"):
        index.query_knn(np.zeros((3, 2)), 2**59)


def test_batch_packing_fault_carries_the_true_product():
    index = spatial.BruteForce(np.empty((0, 2)))
    with pytest.raises(FaultException, match="^Storage length 0 doesn't match shape size 18446744073709551616$"):
        index.query_knn(np.zeros((2, 2)), 2**63)
    small = spatial.KDTree(seeded(3, 2, 10))
    with pytest.raises(FaultException, match="^Storage length 6 doesn't match shape size 8$"):
        small.query_knn(np.zeros((2, 2)), 4)
