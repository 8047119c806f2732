"""Kernel density of the point indexes and of the aggregation tree, and the
stored points read back with data(), against NumPy and scikit-learn."""
import math

import numpy as np
import pytest

from quillmarsh import FaultException
from quillmarsh._core import Array, ndutils, spatial
from fresh_python import outputs_by_thread_count
import helpers
from helpers import error, reported, seeded

DENSITY_INDEXES = ["KDTree", "BallTree", "VPTree", "BruteForce"]
INDEXES = DENSITY_INDEXES + ["RPTree"]
METRICS = ["euclidean", "manhattan", "chebyshev", "cosine"]
KERNELS = ["gaussian", "epanechnikov", "uniform", "triangular"]
PROFILES = {
    "gaussian": lambda t: np.exp(-0.5 * t * t),
    "epanechnikov": lambda t: np.where(t < 1, 0.75 * (1 - t * t), 0.0),
    "uniform": lambda t: np.where(t < 1, 0.5, 0.0),
    "triangular": lambda t: np.where(t < 1, 1 - t, 0.0),
}
SCALAR_PROFILES = {
    "gaussian": lambda t: math.exp(-0.5 * t * t),
    "epanechnikov": lambda t: 0.75 * (1 - t * t) if t < 1 else 0.0,
    "uniform": lambda t: 0.5 if t < 1 else 0.0,
    "triangular": lambda t: 1 - t if t < 1 else 0.0,
}
# Bandwidths that put a fair share of the points of seeded() inside the kernel.
BANDWIDTH = {"euclidean": 0.6, "manhattan": 1.0, "chebyshev": 0.45, "cosine": 0.6}


def build(name, data, metric="euclidean", leaf_size=None, copy=True):
    """An index; vantage points picked first, so that two builds are the same tree."""
    extra = {"selection": "first"} if name == "VPTree" else {}
    return helpers.build(name, data, metric, leaf_size, copy=copy, **extra)


def kernel_sums(points, queries, metric, kernel, h, chord=False):
    """The unnormalised sums: every stored point's kernel at its reported distance."""
    return PROFILES[kernel](reported(points, queries, metric, chord) / h).sum(1)


def tolerance(dtype):
    # Each skipped subtree adds less than 1e-10; float32 distances carry ~1e-7.
    return dict(rtol=1e-12, atol=1e-8) if dtype == "float64" else dict(rtol=2e-5, atol=1e-5)


# ------------------------------------------------------- point-index sums


@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("name", DENSITY_INDEXES)
def test_sums_match_the_kernel_at_every_point(name, metric, dtype, kernel):
    points, queries = seeded(200, 3, 21, dtype), seeded(40, 3, 22, dtype)
    h = BANDWIDTH[metric]
    index = build(name, points, metric, 4)
    got = index.kernel_density(queries, bandwidth=h, kernel=kernel)
    assert got.dtype == "float64" and got.shape == [40]
    # The vantage-point tree's kernel sees the chord under Cosine.
    want = kernel_sums(points, queries, metric, kernel, h, chord=name == "VPTree")
    np.testing.assert_allclose(got.to_numpy(), want, **tolerance(dtype))
    assert (want > 0).mean() > 0.9  # nearly every row has points inside the kernel


@pytest.mark.parametrize("metric", METRICS)
def test_brute_force_sums_every_point_in_input_order(metric):
    # In two dimensions every distance is a short sequential sum, so a plain
    # loop in input order reproduces the sums bit for bit.
    points, queries = seeded(60, 2, 23), seeded(5, 2, 24)
    h = BANDWIDTH[metric]
    stored = points.tolist()
    if metric == "cosine":
        stored = [[x / math.sqrt(p[0] * p[0] + p[1] * p[1]) for x in p] for p in stored]
    for kernel in KERNELS:
        profile = SCALAR_PROFILES[kernel]
        want = []
        for q in queries.tolist():
            acc = 0.0
            for p in stored:
                a, b = q[0] - p[0], q[1] - p[1]
                d = {"euclidean": math.sqrt(a * a + b * b), "cosine": (a * a + b * b) * 0.5,
                     "manhattan": abs(a) + abs(b), "chebyshev": max(abs(a), abs(b))}[metric]
                acc += profile(d / h)
            want.append(acc)
        got = spatial.BruteForce(points, metric).kernel_density(queries, bandwidth=h, kernel=kernel)
        assert got.tolist() == want


def test_worked_kernel_values():
    # A point at the query and one exactly a bandwidth away.
    index = spatial.BruteForce([[0.0, 0.0], [2.0, 0.0]])
    values = [index.kernel_density([0.0, 0.0], bandwidth=2.0, kernel=k) for k in KERNELS]
    assert values == [1 + math.exp(-0.5), 0.75, 0.5, 1.0]


@pytest.mark.parametrize("name", ["KDTree", "BallTree", "VPTree"])
def test_subtrees_below_the_threshold_are_skipped(name):
    # One point at the query, ten one-point leaves far away. At 7.5 bandwidths
    # a leaf's Gaussian bound is 6e-13 < 1e-10: all skipped, the sum is exactly
    # 1. At 6.5 it is 7e-10: all visited, as by the brute-force index.
    for far, skipped in ((7.5, True), (6.5, False)):
        points = np.array([[0.0]] + [[far + 0.01 * i] for i in range(10)])
        got = build(name, points, leaf_size=1).kernel_density([0.0])
        brute = spatial.BruteForce(points).kernel_density([0.0])
        assert brute > 1.0
        if skipped:
            assert got == 1.0
        else:
            assert got == pytest.approx(brute, rel=1e-15, abs=0)


@pytest.mark.parametrize("kernel, factor", [("gaussian", 1.0), ("epanechnikov", 0.75), ("tophat", 0.5), ("linear", 1.0)])
def test_normalised_density_against_scikit_learn(kernel, factor):
    # scikit-learn's kernels integrate to 1 and its density is the mean over the
    # points; ours are sums of the profiles 0.75 (1 - t²), 0.5 and 1 - t.
    KernelDensity = pytest.importorskip("sklearn.neighbors").KernelDensity

    points, queries = seeded(300, 3, 25), seeded(50, 3, 26)
    ours_name = {"tophat": "uniform", "linear": "triangular"}.get(kernel, kernel)
    sk = KernelDensity(kernel=kernel, bandwidth=0.5, atol=0, rtol=0).fit(points)
    want = np.exp(sk.score_samples(queries)) * len(points) * factor
    for name in DENSITY_INDEXES:
        got = build(name, points, leaf_size=5).kernel_density(queries, bandwidth=0.5, kernel=ours_name, normalize=True)
        np.testing.assert_allclose(got.to_numpy(), want, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("dim", [1, 2])
def test_one_point_density_integrates_to_the_profile_mass(dim):
    # Gaussian and triangular integrate to 1, Epanechnikov to 0.75, uniform to 0.5.
    step, h = (0.004 if dim == 1 else 0.02), 0.7
    axis = np.arange(-6, 6, step) + step / 2
    grid = np.stack(np.meshgrid(*[axis] * dim, indexing="ij"), -1).reshape(-1, dim)
    index = spatial.BruteForce(np.zeros((1, dim)))
    for kernel, mass in zip(KERNELS, [1.0, 0.75, 0.5, 1.0]):
        density = index.kernel_density(grid, bandwidth=h, kernel=kernel, normalize=True).to_numpy()
        assert density.sum() * step**dim == pytest.approx(mass, rel=2e-3)


# ----------------------------------------------------------- data()


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("name", INDEXES)
def test_data_in_input_order(name, dtype):
    points = seeded(50, 3, 27, dtype)
    cls = getattr(spatial, name)
    made = [build(name, points, leaf_size=4)]
    if name != "BruteForce":
        # Over the caller's memory, read through the permutation.
        made.append(cls.from_array(ndutils.from_numpy(points), leaf_size=4))
        made.append(cls(points, leaf_size=4, copy=False))
    for index in made:
        got = index.data()
        assert got.dtype == "float64" and got.shape == [50, 3]
        assert got.to_numpy().tolist() == points.astype(np.float64).tolist()
    rows = made[-1].data([3, 0, 3]).to_numpy()
    assert rows.tolist() == points[[3, 0, 3]].astype(np.float64).tolist()
    assert made[0].data(2).shape == [1, 3]
    assert made[0].data(np.array([[1, 2], [3, 4]])).to_numpy().tolist() == points[[1, 2, 3, 4]].tolist()


def test_data_of_a_cosine_index_holds_unit_rows():
    points = seeded(20, 3, 28)
    got = spatial.KDTree(points, metric="cosine").data().to_numpy()
    np.testing.assert_allclose(got, points / np.linalg.norm(points, axis=1, keepdims=True), rtol=1e-15)


def test_data_errors_and_copies():
    index = spatial.KDTree(seeded(10, 2, 29))
    for bad in (10, -1):
        assert error(lambda: index.data([0, bad])) == (ValueError, f"Index {bad} out of bounds for tree with 10 points")
    assert error(lambda: index.data(object())) == (ValueError, "Expected Array, NumPy array, list, or scalar")
    # A new Array every time: writing into it leaves the index alone.
    first = index.data()
    first[0, 0] = 99.0
    assert index.data().to_numpy()[0, 0] != 99.0
    blank = spatial._reconstruct(spatial.KDTree)
    assert error(lambda: blank.data()) == (ValueError, "Tree is uninitialized")
    assert error(lambda: blank.data(object())) == (ValueError, "Expected Array, NumPy array, list, or scalar")


# --------------------------------------------- the kernel_density surface


def test_defaults_none_and_names():
    points = seeded(30, 2, 30)
    index = spatial.BallTree(points)
    base = index.kernel_density(points).tolist()
    for same in (index.kernel_density(points, None, None, None), index.kernel_density(points, 1.0, "GAUSSIAN", False),
                 index.kernel_density(points, normalize=None), index.kernel_density(points, bandwidth=1)):
        assert same.tolist() == base
    normalised = index.kernel_density(points, normalize=True).to_numpy()
    np.testing.assert_allclose(normalised * 2 * math.pi, base, rtol=1e-15)


@pytest.mark.parametrize("copy", [True, False])
@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("name", DENSITY_INDEXES)
def test_without_queries_the_stored_points_by_input_row(name, metric, dtype, copy):
    # 600 rows: the walk over the stored rows runs on the worker pool. A tree
    # that copies walks its rows in its own order, one that shares the
    # caller's memory (copy=False, float64, not cosine) in input order; either
    # way element i is the density at input row i, the same bits as asking
    # at data() itself.
    points = seeded(600, 3, 31, dtype)
    index = build(name, points, metric, leaf_size=3, copy=copy)
    h = BANDWIDTH[metric]
    for kernel, normalize in (("gaussian", False), ("epanechnikov", True)):
        stored = index.kernel_density(bandwidth=h, kernel=kernel, normalize=normalize).to_numpy()
        at_data = index.kernel_density(index.data(), bandwidth=h, kernel=kernel, normalize=normalize).to_numpy()
        assert stored.tobytes() == at_data.tobytes()
        if metric != "cosine":  # data() holds the cosine index's unit rows, not the input
            at_points = index.kernel_density(points, bandwidth=h, kernel=kernel, normalize=normalize).to_numpy()
            assert stored.tobytes() == at_points.tobytes()
    # The last kernel's values themselves: Epanechnikov in 3-d is normalised by h³ · 2V/5, V = 4π/3.
    stored_rows = index.data().to_numpy()
    want = kernel_sums(stored_rows, stored_rows, metric, "epanechnikov", h, name == "VPTree")
    np.testing.assert_allclose(stored, want / (h**3 * 2 * (4 * math.pi / 3) / 5), **tolerance(dtype))


def test_result_packing():
    points = seeded(10, 3, 32)
    index = spatial.KDTree(points)
    assert isinstance(index.kernel_density(points[0]), float)
    assert isinstance(index.kernel_density(points[:1]), float)
    assert index.kernel_density(points[0]) == index.kernel_density(points[:2]).to_numpy()[0]
    empty = index.kernel_density(np.empty((0, 3)), normalize=True)
    assert isinstance(empty, Array) and empty.shape == [0] and empty.dtype == "float64"
    assert isinstance(spatial.BruteForce([[1.0, 2.0]]).kernel_density(), float)
    single = spatial.KDTree(points.astype(np.float32)).kernel_density(points.astype(np.float32))
    assert single.dtype == "float64"
    assert not hasattr(spatial.RPTree, "kernel_density")


def test_argument_errors_and_their_order():
    index = spatial.VPTree(seeded(10, 2, 33))
    assert error(lambda: index.kernel_density(kernel="Cosine")) == (
        ValueError, "Unknown kernel type 'Cosine'. Valid options: 'gaussian', 'epanechnikov', 'uniform', 'triangular'")
    for kwargs, name in (({"bandwidth": "1"}, "bandwidth"), ({"kernel": 1}, "kernel"), ({"normalize": 1}, "normalize")):
        kind, message = error(lambda: index.kernel_density(**kwargs))
        assert kind is TypeError and message.startswith(f"argument '{name}'")
    assert error(lambda: index.kernel_density(object())) == (ValueError, "Expected Array, NumPy array, list, or scalar")
    assert error(lambda: index.kernel_density([[1.0, 2.0, 3.0]])) == (
        ValueError, "Query dimension 3 doesn't match expected dimension 2")
    assert error(lambda: index.kernel_density(np.zeros((1, 1, 2)))) == (ValueError, "queries must be 1D or 2D array")
    # Arguments, then the kernel name, then the state.
    blank = spatial._reconstruct(spatial.BruteForce)
    assert error(lambda: blank.kernel_density(kernel="box"))[1].startswith("Unknown kernel type 'box'")
    assert error(lambda: blank.kernel_density(normalize=1))[0] is TypeError
    assert error(lambda: blank.kernel_density()) == (ValueError, "Tree is uninitialized")
    assert spatial.KDTree.kernel_density.__text_signature__ == (
        "($self, queries=None, bandwidth=None, kernel=None, normalize=None)")
    assert spatial.RPTree.data.__text_signature__ == "($self, indices=None)"


@pytest.mark.parametrize("bandwidth, shown", [
    (0.0, "0.0"), (-0.0, "-0.0"), (-1.0, "-1.0"), (-0.1, "-0.1"), (float("nan"), "NaN"), (float("inf"), "inf"),
    (float("-inf"), "-inf"),
])
def test_bandwidths_that_are_not_positive_finite_numbers_are_refused(bandwidth, shown):
    refused = (ValueError, f"bandwidth must be a positive finite number, got {shown}")
    points = seeded(30, 2, 42)
    for name in DENSITY_INDEXES:
        index = build(name, points, leaf_size=4)
        before = index.kernel_density(bandwidth=0.5).to_numpy().tobytes()
        assert error(lambda: index.kernel_density(points[:3], bandwidth=bandwidth)) == refused
        assert error(lambda: index.kernel_density(bandwidth=bandwidth, kernel="uniform", normalize=True)) == refused
        assert index.kernel_density(bandwidth=0.5).to_numpy().tobytes() == before
    # After the kernel name, before the state.
    blank = spatial._reconstruct(spatial.KDTree)
    assert error(lambda: blank.kernel_density(bandwidth=bandwidth)) == refused
    assert error(lambda: blank.kernel_density(bandwidth=bandwidth, kernel="box"))[1].startswith("Unknown kernel")
    # The aggregation tree: after the names, before anything is built or taken.
    assert error(lambda: spatial.AggTree(points, bandwidth=bandwidth)) == refused
    assert error(lambda: spatial.AggTree(points, metric="l2", bandwidth=bandwidth))[1].startswith("Unknown distance")
    array = Array.asarray(points)
    assert error(lambda: spatial.AggTree.from_array(array, bandwidth=bandwidth, preserve_array=False)) == refused
    assert array.alive and array.to_numpy().tobytes() == points.tobytes()


def test_a_tiny_bandwidth_is_accepted():
    points = seeded(30, 2, 43)
    sums = spatial.KDTree(points).kernel_density(points[:3], bandwidth=1e-300).to_numpy()
    assert sums.tolist() == [1.0, 1.0, 1.0]  # each row meets only itself
    # Normalised, h² underflows to 0: the densities overflow to infinity.
    assert np.isinf(spatial.BruteForce(points).kernel_density(points[:3], bandwidth=1e-300, normalize=True)
                    .to_numpy()).all()
    tiny = spatial.AggTree(points, bandwidth=1e-300)
    assert tiny.kernel_density(points[:3], normalize=False).tolist() == [1.0, 1.0, 1.0]


# ------------------------------------------------------ aggregation tree


def moment_expansion(points, queries, kernel, h):
    """n × the moment expansion of the kernel around the points' centroid."""
    c = points.mean(0)
    r = np.linalg.norm(points - c, axis=1)
    var, m3, m4 = (r**2).mean(), (r**3).mean(), (r**4).mean()
    w = np.linalg.norm(queries - c, axis=1) / h
    zero = np.zeros_like(w)
    if kernel == "gaussian":
        e = np.exp(-0.5 * w * w)
        f, second = e, e * (w * w - 1) / h**2
        third, fourth = e * (3 * w - w**3) / h**3 / 6, e * (w**4 - 6 * w**2 + 3) / h**4 / 24
    elif kernel == "epanechnikov":
        f, second, third, fourth = np.where(w < 1, 0.75 * (1 - w * w), 0), np.where(w < 1, -1.5 / h**2, 0), zero, zero
    else:
        f, second, third, fourth = PROFILES[kernel](w), zero, zero, zero
    return len(points) * (f + 0.5 * second * var + third * m3 + fourth * m4)


@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("metric", METRICS)
def test_agg_tree_without_approximation_sums_every_point(metric, dtype, kernel):
    points, queries = seeded(300, 3, 34, dtype), seeded(40, 3, 35, dtype)
    h = BANDWIDTH[metric]
    for leaf_size in (0, 7):
        tree = spatial.AggTree(points, leaf_size=leaf_size, metric=metric, kernel=kernel, bandwidth=h, atol=0.0)
        assert tree.dtype == dtype
        got = tree.kernel_density(queries, normalize=False)
        np.testing.assert_allclose(got.to_numpy(), kernel_sums(points, queries, metric, kernel, h), **tolerance(dtype))
        assert len(tree.kernel_density().to_numpy()) == 300


def test_agg_tree_cosine_prunes_by_the_chord():
    # Unit rows over half a circle and a query next to one of them: the whole
    # tree's centre lies near the origin, half a squared chord of about 0.5 from
    # everything, so "distance − radius" (about 0.1 here) would rule out the
    # near row, whose own distance is 1 − cos(0.05) ≈ 0.00125.
    angles = np.linspace(0, np.pi, 41)
    points = np.stack([np.cos(angles), np.sin(angles)], 1)
    q = [[math.cos(0.05), math.sin(0.05)]]
    for leaf_size in (1, 50):
        tree = spatial.AggTree(points, leaf_size=leaf_size, metric="cosine", bandwidth=0.01, atol=0.0)
        want = kernel_sums(points, q, "cosine", "gaussian", 0.01)[0]
        assert want > 0.9
        assert tree.kernel_density(q, normalize=False) == pytest.approx(want, rel=1e-12)


@pytest.mark.parametrize("kernel", KERNELS)
def test_agg_tree_approximated_root_uses_the_moments(kernel):
    # A tolerance above any error bound approximates the root: no points kept,
    # and every density is the moment expansion around the centroid.
    points, queries = seeded(30, 2, 36) * 0.2, seeded(12, 2, 37) * 1.5
    tree = spatial.AggTree(points, kernel=kernel, bandwidth=0.8, atol=1e9)
    empty = tree.kernel_density()
    assert isinstance(empty, Array) and empty.shape == [0]
    got = tree.kernel_density(queries, normalize=False).to_numpy()
    np.testing.assert_allclose(got, moment_expansion(points, queries, kernel, 0.8), rtol=1e-11, atol=1e-13)


def test_agg_tree_single_point_is_the_kernel_at_its_distance():
    tree = spatial.AggTree([[1.0, 2.0]], bandwidth=0.5)
    t = 1.25  # the distance 0.625 over the bandwidth, both exact
    assert tree.kernel_density([[1.0, 2.0], [1.375, 2.5]], normalize=False).tolist() == [1.0, math.exp(-0.5 * t * t)]
    assert isinstance(tree.kernel_density([1.0, 2.0]), float)


def test_agg_tree_approximation_stays_near_the_sums():
    # The moment expansion is an approximation whose error can exceed atol; the
    # densities stay within a few percent of the exact sums.
    rng = np.random.default_rng(38)
    points, queries = rng.random((3000, 2)), rng.random((200, 2))
    exact = spatial.BruteForce(points).kernel_density(queries, bandwidth=0.1)
    for atol in (0.01, 0.001):
        tree = spatial.AggTree(points, bandwidth=0.1, atol=atol)
        kept = len(tree.kernel_density().to_numpy())
        assert 0 < kept < 3000
        np.testing.assert_allclose(tree.kernel_density(queries, normalize=False).to_numpy(), exact.to_numpy(),
                                   rtol=0.05)


def test_agg_tree_surface():
    points = seeded(60, 2, 39)
    base = spatial.AggTree(points)
    same = spatial.AggTree(points, None, None, None, None, None)
    assert same.kernel_density().tolist() == base.kernel_density().tolist()
    plain, normalised = base.kernel_density(normalize=None).to_numpy(), base.kernel_density().to_numpy()
    np.testing.assert_allclose(normalised * 2 * math.pi, plain, rtol=1e-15)
    assert base.kernel_density(points, False).tolist() == base.kernel_density(points, normalize=False).tolist()
    assert error(lambda: spatial.AggTree(points, copy=None))[0] is TypeError
    assert error(lambda: spatial.AggTree(points, kernel="Box"))[1].startswith("Unknown kernel type 'Box'")
    assert error(lambda: spatial.AggTree(points, metric="l2"))[1].startswith("Unknown distance metric 'l2'")
    assert error(lambda: spatial.AggTree(points, bandwidth="1"))[1].startswith("argument 'bandwidth'")
    assert spatial.AggTree(points, kernel="Uniform", bandwidth=2, atol=0).kernel_density(points[0]) == \
        spatial.BruteForce(points).kernel_density(points[0], bandwidth=2, kernel="uniform", normalize=True)
    assert error(lambda: base.kernel_density([[1.0, 2.0, 3.0]])) == (
        ValueError, "Query dimension 3 doesn't match expected dimension 2")
    assert error(lambda: base.kernel_density(normalize=1))[0] is TypeError
    for missing in ("data", "query_knn", "query_radius", "query_ann"):
        assert not hasattr(base, missing)
    # float32 trees, and from_array's consumption.
    assert spatial.AggTree(points.astype(np.float32)).dtype == "float32"
    array = ndutils.from_numpy(points.astype(np.float32))
    kept = spatial.AggTree.from_array(array, atol=0.0)
    assert kept.dtype == "float32" and array.alive
    taken = spatial.AggTree.from_array(array, preserve_array=False)
    assert not array.alive
    assert taken.kernel_density(points[:3]).tolist() == spatial.AggTree(points.astype(np.float32)).kernel_density(
        points[:3]).tolist()
    assert error(lambda: spatial.AggTree.from_array(array)) == (
        RuntimeError, "Array consumed by tree, use tree.data to access the data")
    assert error(lambda: spatial.AggTree.from_array(Array([2], [1, 2], dtype="int64"))) == (
        TypeError, "operation not supported for non-float64 arrays")
    blank = spatial._reconstruct(spatial.AggTree)
    assert type(blank) is spatial.AggTree and blank.dtype == "uninitialized"
    assert error(lambda: blank.kernel_density()) == (ValueError, "Tree is uninitialized")
    assert spatial.AggTree.__text_signature__ == (
        '(array, leaf_size=20, metric="euclidean", kernel="gaussian", bandwidth=1.0, atol=0.01, copy=True)')
    assert spatial.AggTree.from_array.__text_signature__ == (
        '(array, leaf_size=20, metric="euclidean", kernel="gaussian", bandwidth=1.0, atol=0.01, preserve_array=True)')
    assert spatial.AggTree.kernel_density.__text_signature__ == "($self, queries=None, normalize=True)"


def test_agg_tree_edge_inputs():
    # No points: densities 0. Leaf size 0 without approximation ends in one-point leaves.
    assert spatial.AggTree(np.empty((0, 2))).kernel_density([[0.0, 0.0], [1.0, 1.0]]).tolist() == [0.0, 0.0]
    same = spatial.AggTree(np.ones((9, 2)), leaf_size=0, atol=0.0)
    assert same.kernel_density([1.0, 1.0], normalize=False) == 9.0
    with pytest.raises(FaultException, match="NaN"):
        spatial.AggTree([[0.0, 1.0], [np.nan, 2.0], [1.0, 3.0]])
    with pytest.raises(FaultException, match="Expected 2D array"):
        spatial.AggTree([1.0, 2.0])


# ------------------------------------------------------- batches and threads


def all_density_indexes(points):
    yield from (build(name, points, leaf_size=4) for name in DENSITY_INDEXES)
    yield spatial.AggTree(points, bandwidth=0.3)
    yield spatial.AggTree(points, bandwidth=0.3, atol=0.0)


def test_parallel_batches_equal_sequential_rows():
    points, queries = seeded(400, 3, 40), seeded(512, 3, 41)
    for index in all_density_indexes(points):
        full = index.kernel_density(queries).to_numpy()
        head = index.kernel_density(queries[:511]).to_numpy()
        assert full[:511].tobytes() == head.tobytes()
        assert full[511] == index.kernel_density(queries[511])


THREAD_SCRIPT = """
import hashlib, numpy as np
from quillmarsh._core import spatial
from test_spatial_density import all_density_indexes
rng = np.random.default_rng(12)
points, queries = rng.random((2000, 4)), rng.random((1500, 4))
h = hashlib.sha256()
for dtype in ("float64", "float32"):
    for index in all_density_indexes(points.astype(dtype)):
        for kernel in ("gaussian", "epanechnikov"):
            args = {} if isinstance(index, spatial.AggTree) else {"kernel": kernel, "bandwidth": 0.3}
            h.update(index.kernel_density(queries.astype(dtype), **args).to_numpy().tobytes())
            h.update(index.kernel_density(**args).to_numpy().tobytes())
print(h.hexdigest())
"""


def test_results_do_not_depend_on_the_thread_count():
    outputs = outputs_by_thread_count(THREAD_SCRIPT)
    assert len(set(outputs.values())) == 1
