"""The spatial submodule's Python surface: construction, from_array, argument
rules, result packing, SpatialResult and its statistics, _reconstruct."""
import math

import numpy as np
import pytest

from quillmarsh import FaultException
from quillmarsh._core import Array, ndutils, spatial
from helpers import error

TREES = ["KDTree", "BallTree", "VPTree", "RPTree"]
INDEXES = TREES + ["BruteForce"]
POINTS = [[0.0, 0.0], [1.0, 0.0], [0.0, 2.0], [3.0, 3.0], [-1.0, 0.5]]


def knn_rows(index, query, k):
    return index.query_knn(query, k).indices.to_numpy().tolist()


# ------------------------------------------------------------ construction


@pytest.mark.parametrize("name", TREES)
def test_defaults_and_none(name):
    cls = getattr(spatial, name)
    a, b = cls(POINTS), cls(POINTS, None, None)
    assert knn_rows(a, POINTS, 5) == knn_rows(b, POINTS, 5)
    assert cls(POINTS, copy=np.True_).dtype == "float64"
    for bad in (None, 1):
        t, msg = error(lambda: cls(POINTS, copy=bad))
        assert t is TypeError and msg.startswith("argument 'copy': ")
    assert error(lambda: cls(POINTS, leaf_size=-1))[0] is OverflowError
    assert error(lambda: cls(POINTS, metric=3))[1].startswith("argument 'metric': ")


@pytest.mark.parametrize("name", INDEXES)
@pytest.mark.parametrize("data, dtype", [
    (POINTS, "float64"),
    (np.array(POINTS, dtype=np.float32), "float32"),
    (np.array(POINTS), "float64"),
    (Array([5, 2], sum(POINTS, []), "float32"), "float32"),
    (memoryview(np.array(POINTS)), "float64"),
])
def test_element_type_follows_the_input(name, data, dtype):
    index = getattr(spatial, name)(data)
    assert index.dtype == dtype
    assert knn_rows(index, [0.9, 0.1], 2) == [1, 0]


def test_float32_index_reports_float32_distances():
    index = spatial.KDTree(np.array(POINTS, dtype=np.float32))
    d = index.query_knn([0.1, 0.1], 2).distances.to_numpy()
    assert d.dtype == np.float64 and d.tolist() == np.float32(d).astype(np.float64).tolist()
    x = np.float32(0.1)
    assert d[0] == np.sqrt(np.array([x * x + x * x], dtype=np.float32))[0]
    # The radius is rounded to float32 too: a point at float32(0.1) lies within 0.1.
    far = spatial.KDTree(np.array([[0.1, 0.0]], dtype=np.float32))
    assert far.query_radius([0.0, 0.0], 0.1).indices.tolist() == [0]


@pytest.mark.parametrize("name", TREES)
def test_copy_false_shares_numpy_memory(name):
    cls = getattr(spatial, name)
    data = np.array(POINTS)
    shared, copied, cosine = cls(data, copy=False), cls(data), cls(data, metric="cosine", copy=False)
    before = cosine.query_knn([1.0, 0.0], 5).indices.tolist()
    data[3] = [0.5, 0.0]
    assert knn_rows(shared, [0.5, 0.0], 1) == [3]
    assert knn_rows(copied, [0.5, 0.0], 1) != [3]
    assert cosine.query_knn([1.0, 0.0], 5).indices.tolist() == before


def test_brute_force_shares_memory_and_never_copies():
    data = np.array(POINTS)
    index = spatial.BruteForce(data)
    data[4] = [10.0, 10.0]
    assert knn_rows(index, [10.0, 10.0], 1) == [4]
    assert error(lambda: spatial.BruteForce(POINTS, 1))[1].startswith("argument 'metric': ")


@pytest.mark.parametrize("name", INDEXES)
def test_data_not_two_dimensional_is_a_fault(name):
    for data in ([1.0, 2.0], 3.0, np.zeros((2, 2, 2))):
        assert error(lambda: getattr(spatial, name)(data)) == (FaultException, "Expected 2D array (n_points, dim)")
    assert error(lambda: getattr(spatial, name)("abc")) == (ValueError, "Expected Array, NumPy array, list, or scalar")


# --------------------------------------------------------------- from_array


def array(dtype="float64", rows=POINTS):
    return Array([len(rows), len(rows[0])], sum(rows, []), dtype)


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("name", TREES)
def test_from_array_consumes_only_when_asked(name, dtype):
    cls = getattr(spatial, name)
    kept = array(dtype)
    assert cls.from_array(kept).dtype == dtype and kept.alive and kept.tolist() == POINTS
    taken = array(dtype)
    index = cls.from_array(taken, 1, "manhattan", preserve_array=np.False_)
    assert index.dtype == dtype and knn_rows(index, [0.9, 0.1], 2) == [1, 0]
    assert not taken.alive
    assert error(lambda: cls.from_array(taken)) == (
        RuntimeError, "Array consumed by tree, use tree.data to access the data")


@pytest.mark.parametrize("name", TREES)
def test_from_array_failures(name):
    cls = getattr(spatial, name)
    a = array()
    assert error(lambda: cls.from_array(a, metric="nope", preserve_array=False))[0] is ValueError
    assert a.alive
    assert error(lambda: cls.from_array(a, preserve_array=None))[1].startswith("argument 'preserve_array': ")
    assert error(lambda: cls.from_array(POINTS))[1].startswith("argument 'array': ")
    assert error(lambda: cls.from_array(array("int64"))) == (TypeError, "operation not supported for non-float64 arrays")
    flat = Array([4], [1.0, 2.0, 3.0, 4.0])
    assert error(lambda: cls.from_array(flat, preserve_array=False)) == (
        FaultException, "Expected 2D array (n_points, dim)")
    assert not flat.alive


@pytest.mark.parametrize("name", TREES)
def test_from_array_over_numpy_memory_shares_it(name):
    data = np.array(POINTS)
    index = getattr(spatial, name).from_array(ndutils.from_numpy(data))
    data[3] = [0.5, 0.0]
    assert knn_rows(index, [0.5, 0.0], 1) == [3]


def test_brute_force_from_array_never_consumes():
    a = array()
    spatial.BruteForce.from_array(a, "cosine")
    assert a.alive


def test_random_projection_arguments():
    assert spatial.RPTree(POINTS, seed=2**64 - 1, projection="Sparse").dtype == "float64"
    assert error(lambda: spatial.RPTree(POINTS, seed=None))[1].startswith("argument 'seed': ")
    assert error(lambda: spatial.RPTree(POINTS, seed=-1))[0] is OverflowError
    assert spatial.RPTree(POINTS, projection=None).dtype == "float64"
    assert error(lambda: spatial.RPTree(POINTS, projection="dense")) == (
        ValueError, "Unknown projection type 'dense'. Valid options: 'gaussian'")
    # The constructor parses the projection after converting the data, before building.
    assert error(lambda: spatial.RPTree([1.0, 2.0], projection="dense"))[0] is ValueError
    assert error(lambda: spatial.RPTree([1.0, 2.0], projection="sparse"))[0] is FaultException
    for dtype in ("float64", "float32"):
        a = array(dtype)
        assert error(lambda: spatial.RPTree.from_array(a, projection="dense", preserve_array=False))[0] is ValueError
        assert a.alive


def test_vantage_point_selection_names():
    for name in ("VARIANCE", "First", "random", None):
        assert knn_rows(spatial.VPTree(POINTS, 1, selection=name), [0.9, 0.1], 2) == [1, 0]
        assert spatial.VPTree.from_array(array(), 1, selection=name).dtype == "float64"
    assert error(lambda: spatial.VPTree(POINTS, selection="median")) == (
        ValueError, "Unknown vantage point selection method 'median'. Valid options: 'first', 'random'")
    assert error(lambda: spatial.VPTree(POINTS, selection=1))[1].startswith("argument 'selection': ")


# ------------------------------------------------------------ query checks


def test_check_order():
    blank = spatial._reconstruct(spatial.KDTree)
    assert blank.dtype == "uninitialized"
    assert error(lambda: blank.query_knn([1.0, 2.0, 3.0], 2)) == (ValueError, "Tree is uninitialized")
    assert error(lambda: blank.query_knn([1.0], "2"))[1].startswith("argument 'k': ")
    assert error(lambda: blank.query_knn("x", 2)) == (ValueError, "Expected Array, NumPy array, list, or scalar")
    assert error(lambda: blank.query_radius([1.0], None))[1].startswith("argument 'radius': ")
    index = spatial.KDTree(POINTS)
    assert error(lambda: index.query_knn([1.0, 2.0, 3.0], 2)) == (
        ValueError, "Query dimension 3 doesn't match expected dimension 2")
    assert error(lambda: index.query_radius(np.zeros((2, 3)), 1.0)) == (
        ValueError, "Query dimension 3 doesn't match expected dimension 2")
    for q in (1.0, np.zeros((1, 1, 2))):
        assert error(lambda: index.query_knn(q, 1)) == (ValueError, "queries must be 1D or 2D array")
    assert error(lambda: index.query_knn(np.zeros((1, 2), dtype=np.int64), 1))[0] is TypeError
    assert error(lambda: index.query_knn([0.0, 0.0], -1))[0] is OverflowError
    t, msg = error(lambda: index.query_knn([0.0, 0.0], 2.0))
    assert t is TypeError and msg.startswith("argument 'k': ")
    assert sorted(index.query_radius([0.0, 0.0], 1).indices.tolist()) == [0, 1]


@pytest.mark.parametrize("query, k, shape, n_queries", [
    ([0.0, 0.0], 2, [2], 1),
    ([[0.0, 0.0]], 2, [2], 1),
    ([[0.0, 0.0], [1.0, 1.0], [2.0, 2.0]], 2, [3, 2], 3),
    (np.zeros((0, 2)), 2, [0, 2], 0),
    ([0.0, 0.0], 0, [0], 1),
    ([[0.0, 0.0], [1.0, 1.0]], 0, [2, 0], 2),
    ([0.0, 0.0], 9, [5], 1),
    ([[0.0, 0.0]], 9, [5], 1),
    (np.zeros((0, 2)), 9, [0, 9], 0),
])
@pytest.mark.parametrize("name", INDEXES)
def test_knn_packing(name, query, k, shape, n_queries):
    res = getattr(spatial, name)(POINTS).query_knn(query, k)
    assert res.indices.shape == shape and res.distances.shape == shape
    assert res.counts is None
    assert len(res.split()) == n_queries


def test_knn_batch_wider_than_the_points_is_a_fault():
    assert error(lambda: spatial.KDTree(POINTS).query_knn(np.zeros((2, 2)), 6)) == (
        FaultException, "Storage length 10 doesn't match shape size 12")


@pytest.mark.parametrize("name", INDEXES)
def test_radius_packing(name):
    index = getattr(spatial, name)(POINTS)
    res = index.query_radius([[0.0, 0.0], [10.0, 10.0], [3.0, 3.0]], 1.0)
    assert res.counts.tolist() == [2, 0, 1]
    assert sorted(res.indices.tolist()[:2]) == [0, 1] and res.indices.tolist()[2] == 3
    one = index.query_radius([[3.0, 3.0]], 1.0)
    assert one.counts is None and one.indices.tolist() == [3]
    none = index.query_radius(np.zeros((0, 2)), 1.0)
    assert none.counts.shape == [0] and none.indices.shape == [0]


# ------------------------------------------------------------ SpatialResult


def radius_result():
    """Three queries with (2, 0, 1) results."""
    return spatial.BruteForce(POINTS).query_radius([[0.0, 0.0], [10.0, 10.0], [3.0, 3.0]], 1.0)


def test_statistics_of_a_radius_batch():
    res = radius_result()
    assert res.count().tolist() == [2.0, 0.0, 1.0]
    assert res.min().tolist()[0] == 0.0 and math.isnan(res.min().tolist()[1])
    assert res.max().tolist()[::2] == [1.0, 0.0] and res.radius().tolist()[::2] == [1.0, 0.0]
    assert res.mean().tolist()[::2] == [0.5, 0.0]
    assert res.var().tolist()[::2] == [0.25, 0.0] and res.std().tolist()[::2] == [0.5, 0.0]
    assert res.median().tolist()[::2] == [0.5, 0.0]
    assert res.quantile(0.25).tolist()[::2] == [0.25, 0.0]
    assert not res.is_empty()
    parts = res.split()
    assert [p.indices.tolist() for p in parts] == [[0, 1], [], [3]]
    assert parts[1].is_empty() and parts[1].count() == 0.0


def test_statistics_of_a_single_empty_query():
    res = spatial.KDTree(POINTS).query_radius([10.0, 10.0], 1.0)
    assert res.count() == 0.0 and res.is_empty()
    for stat in (res.min, res.max, res.radius, res.mean, res.median, res.var, res.std, lambda: res.quantile(0.5)):
        v = stat()
        assert isinstance(v, float) and math.isnan(v)
    assert len(res.split()) == 1
    assert all(math.isnan(x) for x in res.centroid(array()).tolist())


def test_statistics_of_no_queries():
    res = spatial.KDTree(POINTS).query_knn(np.zeros((0, 2)), 2)
    assert res.is_empty() and res.split() == []
    for v in (res.count(), res.min(), res.mean(), res.quantile(1.0)):
        assert v.shape == [0] and v.dtype == "float64"
    assert res.centroid(array()).shape == [0, 2]


def test_one_row_matrix_gives_floats():
    res = spatial.KDTree(POINTS).query_knn([[0.0, 0.0]], 3)
    assert isinstance(res.mean(), float) and isinstance(res.count(), float)


def test_nan_distances_in_statistics():
    res = spatial.BruteForce([[0.0, 0.0], [1.0, 1.0]]).query_knn([np.nan, 0.0], 2)
    assert math.isnan(res.mean()) and res.min() == math.inf and res.max() == -math.inf
    assert math.isnan(res.median()) and math.isnan(res.quantile(1.0))
    res = spatial.BruteForce([[0.0], [1.0], [3.0], [7.0]], "chebyshev").query_knn([0.0], 4)
    assert (res.median(), res.quantile(0.0), res.quantile(1.0), res.quantile(0.5)) == (2.0, 0.0, 7.0, 2.0)


@pytest.mark.parametrize("q", [-0.1, 1.5, float("nan")])
def test_quantile_outside_the_unit_interval(q):
    assert error(lambda: radius_result().quantile(q)) == (ValueError, "quantile must be between 0 and 1")


def test_centroid():
    res = radius_result()
    c = res.centroid(array()).to_numpy()
    assert c.shape == (3, 2) and c[0].tolist() == [0.5, 0.0] and c[2].tolist() == [3.0, 3.0]
    assert np.isnan(c[1]).all()
    assert error(lambda: res.centroid(array("float32"))) == (TypeError, "operation not supported for non-float64 arrays")
    for bad in (np.array(POINTS), POINTS):
        assert error(lambda: res.centroid(bad))[1].startswith("argument 'data': ")
    # Data below two dimensions, or too few rows for the indices: a ValueError, never a stray read.
    assert error(lambda: res.centroid(Array([10], [0.0] * 10)))[0] is ValueError
    assert error(lambda: res.centroid(array(rows=[[0.0, 0.0], [1.0, 1.0]])))[0] is ValueError
    consumed = array()
    spatial.KDTree.from_array(consumed, preserve_array=False)
    assert error(lambda: res.centroid(consumed))[0] is ValueError
    empty = spatial.KDTree(POINTS).query_radius([10.0, 10.0], 1.0)
    assert empty.centroid(consumed).shape == [0]


@pytest.mark.parametrize("rows", [2, 4, 16])
@pytest.mark.parametrize("width", [2 ** 61, 2 ** 62, 2 ** 63 - 1])
def test_centroid_wider_than_any_array(rows, width):
    # Data without rows may declare any width; queries that find nothing then
    # ask for rows × width NaN values, which no array can hold.
    res = spatial.KDTree(POINTS).query_radius(np.full((rows, 2), 100.0), 1.0)
    assert res.is_empty()
    assert error(lambda: res.centroid(Array([0, width], []))) == (ValueError, "array is too big")


def test_getters_copy():
    res = radius_result()
    a = res.indices
    a[0] = 99
    assert res.indices.tolist()[0] != 99 and res.indices is not res.indices
    assert spatial.KDTree(POINTS).query_knn([0.0, 0.0], 1).counts is None


# ------------------------------------------------------ names and classes


@pytest.mark.parametrize("name", ["Cosine", "COSINE", "cosine"])
def test_metric_names_ignore_case(name):
    assert spatial.KDTree(POINTS, metric=name).query_knn([1.0, 0.0], 1).distances.tolist() == [0.0]


@pytest.mark.parametrize("name", ["cosine ", "EUCLIDEAN!", "ẞ"])
def test_unknown_metric_names_are_quoted_as_written(name):
    assert error(lambda: spatial.KDTree(POINTS, metric=name)) == (
        ValueError, f"Unknown distance metric '{name}'. Valid options: 'euclidean', 'manhattan', 'chebyshev'")


def test_reconstruct():
    for cls in (spatial.KDTree, spatial.BallTree, spatial.VPTree, spatial.RPTree, spatial.BruteForce):
        made = spatial._reconstruct(cls)
        assert type(made) is cls and made.dtype == "uninitialized"
        assert error(lambda: made.query_radius([0.0], 1.0)) == (ValueError, "Tree is uninitialized")
    for bad in (int, spatial.SpatialResult, "KDTree"):
        assert error(lambda: spatial._reconstruct(bad)) == (ValueError, "Unknown spatial type for reconstruction")

    class Loud:
        def __eq__(self, other):
            raise KeyError("compared")

    assert error(lambda: spatial._reconstruct(Loud()))[0] is KeyError


def test_signatures():
    assert spatial.KDTree.from_array.__text_signature__ == (
        '(array, leaf_size=20, metric="euclidean", preserve_array=True)')
    assert spatial.BruteForce.from_array.__text_signature__ == '(array, metric="euclidean")'
    assert spatial.VPTree.from_array.__text_signature__ == (
        '(array, leaf_size=20, metric="euclidean", selection="variance", preserve_array=True)')
    assert spatial.RPTree.from_array.__text_signature__ == (
        '(array, leaf_size=20, metric="euclidean", projection="gaussian", seed=0, preserve_array=True)')
    assert spatial.VPTree.__text_signature__ == (
        '(array, leaf_size=20, metric="euclidean", selection="variance", copy=True)')
    assert spatial.BallTree.query_knn.__text_signature__ == "($self, query, k)"
    assert spatial.KDTree.query_radius.__text_signature__ == "($self, query, radius)"
    assert spatial.SpatialResult.quantile.__text_signature__ == "($self, q)"
    assert spatial._reconstruct.__text_signature__ == "(cls)"
    assert spatial.SpatialResult.__doc__ is None
    with pytest.raises(TypeError):
        type("Sub", (spatial.BruteForce,), {})
    with pytest.raises(AttributeError):
        spatial.KDTree(POINTS).anything = 1
