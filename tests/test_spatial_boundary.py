"""Points exactly at a limit: pruning must never drop a point that an unpruned
scan admits, with distances and bounds as rounded in floating point.

The oracle is an index that prunes nothing and measures exactly as the tree
does: the brute-force index for the trees that search in reduced units, and
for the vantage-point tree (which searches in true distances) a
vantage-point tree whose root is its only leaf. Radii are each row's reported
k-th nearest distance passed back as it is, which puts points on the boundary.
"""

import numpy as np
import pytest
from quillmarsh._core import spatial

from helpers import build
from test_spatial_queries import METRICS

K = 11


def fixtures():
    """(name, points, queries) where rounding decides: random points, an
    integer grid (many points at equal distances, integer radii), points along
    one axis and along one oblique direction (tight gaps between nodes), and
    points far from the origin with a tiny spread (projections and centroids
    whose rounding is large against the gaps)."""
    rng = np.random.default_rng(1400)
    yield "uniform", rng.uniform(-1, 1, (200, 3)), rng.uniform(-1, 1, (16, 3))
    grid = np.stack(np.meshgrid(*[np.arange(-3.0, 4.0)] * 3, indexing="ij"), -1).reshape(-1, 3)
    yield "grid", grid, np.vstack([grid[::23], grid[5::29] + np.array([0.5, 0.0, 0.0])])
    axis = np.zeros((90, 3))
    axis[:, 1] = np.sort(rng.uniform(0, 1, 90))
    yield "axis", axis, axis[::8] + np.array([0.0, 1e-9, 0.0])
    oblique = np.outer(np.arange(90.0) / 7.0, [1.0, 2.0, -3.0, 0.5])
    yield "oblique", oblique, oblique[3::9] + 0.25
    far = 1e6 + rng.uniform(0, 1e-3, (150, 4))
    yield "far", far, far[::10] + rng.uniform(-1e-4, 1e-4, (15, 4))


FIXTURES = {name: (points, queries) for name, points, queries in fixtures()}

# The trees and their oracles; the random-projection tree once per direction kind.
TREES = [("KDTree", {}), ("BallTree", {}), ("VPTree", {}), ("RPTree", {"projection": "gaussian", "seed": 5}),
         ("RPTree", {"projection": "sparse", "seed": 5})]
CASES = [(name, kw, leaf) for name, kw in TREES for leaf in (1, None)]


def case_id(case):
    name, kw, leaf = case
    return f"{name}{'-' + kw['projection'] if kw else ''}/{leaf or 'default'}"


def oracle(name, points, metric):
    if name == "VPTree":
        return spatial.VPTree(points, leaf_size=len(points), metric=metric)
    return spatial.BruteForce(points, metric=metric)


def all_distances(exhaustive, queries, n):
    """(n_queries, n) distances as the unpruned scan of n points reports them."""
    res = exhaustive.query_knn(queries, n)
    idx, dist = res.indices.to_numpy(), res.distances.to_numpy()
    out = np.empty((len(queries), idx.shape[1]), dist.dtype)
    np.put_along_axis(out, idx, dist, 1)
    return out


def assert_exact_knn(res, want, k):
    """The k nearest: the unpruned scan's k smallest distances, bit for bit,
    each at its point's own distance (ties may pick any of the tied points)."""
    idx, dist = res.indices.to_numpy(), res.distances.to_numpy()
    assert idx.shape == (len(want), k)
    assert dist.tobytes() == np.sort(want, axis=1)[:, :k].tobytes()
    assert np.take_along_axis(want, idx, 1).tobytes() == dist.tobytes()
    assert all(len(set(row)) == k for row in idx.tolist())


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("fixture", list(FIXTURES))
@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_pruned_answers_equal_the_unpruned_scan(case, fixture, metric, dtype):
    name, kw, leaf = case
    points, queries = (a.astype(dtype) for a in FIXTURES[fixture])
    index = build(name, points, metric, leaf, **kw)
    exhaustive = oracle(name, points, metric)
    want = all_distances(exhaustive, queries, len(points))

    knn = index.query_knn(queries, K)
    assert_exact_knn(knn, want, K)
    if hasattr(index, "query_ann"):
        # Best-first is exact wherever every bound is a lower bound.
        for n_candidates in (None, 3 * K):
            assert_exact_knn(index.query_ann(queries, K, n_candidates=n_candidates), want, K)

    # Each row's radius is its own k-th reported distance, passed back exactly:
    # the points at that distance lie on the boundary. On the grid, integer
    # radii put many points there at once.
    radii = [[r] for r in knn.distances.to_numpy()[:, -1].astype(dtype).tolist()]
    if fixture == "grid":
        radii = [r + [1.0, 2.0, 3.0, 4.0] for r in radii]
    for row, row_radii in enumerate(radii):
        for radius in row_radii:
            got = index.query_radius(queries[row], radius)
            ref = exhaustive.query_radius(queries[row], radius)
            assert sorted(got.indices.tolist()) == sorted(ref.indices.tolist()), (row, radius)
            assert dict(zip(got.indices.tolist(), got.distances.tolist())) == \
                dict(zip(ref.indices.tolist(), ref.distances.tolist()))


@pytest.mark.parametrize("name", ["KDTree", "BallTree", "VPTree", "RPTree", "BruteForce"])
def test_cosine_point_at_the_radius(name):
    # Row 0 lies at search distance 2 from the query, the search radius: a
    # ball bound of (√2 − 0)² rounds to 2.0000000000000004 and once pruned it.
    # The vantage-point tree measures the chord, √2.
    X = np.array([[0.0, 1.0], [1.0, 0.0]])
    index = build(name, X, "cosine", None if name == "BruteForce" else 1)
    radius = float(np.sqrt(2.0)) if name == "VPTree" else 1.0
    assert sorted(index.query_radius([1.0, 0.0], radius).indices.tolist()) == [0, 1]


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("projection", ["gaussian", "sparse"])
@pytest.mark.parametrize("k", [1, 4, 16])
def test_random_projection_knn_equals_brute_force(metric, projection, k):
    # The exact search skips far children beyond the worst distance of a full
    # heap, and still finds the brute-force index's points and distances.
    rng = np.random.default_rng(1401)
    points, queries = rng.normal(size=(2000, 5)), rng.normal(size=(60, 5))
    for leaf in (1, 8):
        tree = spatial.RPTree(points, leaf_size=leaf, metric=metric, projection=projection, seed=2)
        got = tree.query_knn(queries, k)
        want = spatial.BruteForce(points, metric=metric).query_knn(queries, k)
        assert got.indices.to_numpy().tolist() == want.indices.to_numpy().tolist()
        assert got.distances.to_numpy().tobytes() == want.distances.to_numpy().tobytes()
