"""Handing an Array's elements to Python: tolist, len, iteration, membership,
NumPy conversion and the buffer protocol."""
import ctypes
import math
import subprocess
import sys

import numpy as np
import pytest

from quillmarsh._core import Array, PyArrayIter, PyIntArrayIter


@pytest.mark.parametrize(
    "shape, data, dtype, want",
    [
        ([2, 2], [1, 2, 3, 4], None, [[1.0, 2.0], [3.0, 4.0]]),
        ([2, 1, 2], [1, 2, 3, 4], "int", [[[1, 2]], [[3, 4]]]),
        ([], [2.5], None, 2.5),
        ([], [7], "int", 7),
        ([0, 3], [], None, []),
        ([2, 0], [], None, [[], []]),
        ([2], [0.1, 0.5], "float32", [np.float32(0.1).item(), 0.5]),
    ],
)
def test_tolist(shape, data, dtype, want):
    got = Array(shape, data, dtype).tolist()
    assert got == want
    leaf = got
    while isinstance(leaf, list) and leaf:
        leaf = leaf[0]
    if not isinstance(leaf, list):
        assert type(leaf) is (int if dtype == "int" else float)


def test_len_counts_elements():
    assert len(Array([2, 3], list(range(6)))) == 6
    assert len(Array([], [1.0])) == 1
    assert len(Array([4, 0], [])) == 0


@pytest.mark.parametrize(
    "dtype, iter_type, item_type", [(None, PyArrayIter, float), ("float32", PyArrayIter, float), ("int", PyIntArrayIter, int)]
)
def test_iteration_yields_every_element(dtype, iter_type, item_type):
    a = Array([2, 2], [1, 2, 3, 4], dtype)
    it = iter(a)
    assert type(it) is iter_type
    assert iter(it) is it
    items = list(it)
    assert items == [1, 2, 3, 4] and all(type(x) is item_type for x in items)
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):
        next(it)


def test_float32_iteration_widens_exactly():
    assert list(Array([1], [0.1], "float32")) == [float(np.float32(0.1))]


@pytest.mark.parametrize(
    "dtype, value, found",
    [
        (None, 2, True), (None, 2.5, False), (None, -0.0, False), ("float32", 0.1, True), ("int", 2, True),
        ("int", True, True), ("int", 3, False), (None, np.float64(1.0), True),
    ],
)
def test_membership(dtype, value, found):
    assert (value in Array([2], [1.0, 2.0] if dtype != "float32" else [0.1, 3.0], dtype)) is found


def test_membership_compares_numerically():
    assert 0.0 in Array([1], [-0.0])
    assert math.nan not in Array([1], [math.nan])
    with pytest.raises(TypeError):
        2.5 in Array([1], [2], "int")
    with pytest.raises(TypeError):
        "a" in Array([1], [2])
    with pytest.raises(OverflowError):
        2**64 in Array([1], [2], "int")


@pytest.mark.parametrize("dtype, np_dtype", [(None, np.float64), ("float32", np.float32), ("int", np.int64)])
def test_to_numpy_copies_with_dtype_and_shape(dtype, np_dtype):
    a = Array([2, 3], list(range(6)), dtype)
    n = a.to_numpy()
    assert n.dtype == np_dtype and n.shape == (2, 3)
    assert n.tolist() == a.tolist()
    n[0, 0] = 99
    assert a.tolist()[0][0] == 0
    assert not np.shares_memory(a.to_numpy(), a.to_numpy())
    assert np.array_equal(np.asarray(a), np.arange(6).reshape(2, 3))


def test_to_numpy_of_zero_dim_and_empty():
    assert Array([], [3.0]).to_numpy().shape == ()
    assert Array([0, 4], []).to_numpy().shape == (0, 4)


def test_array_protocol():
    a = Array([2], [1.5, 2.5], "float32")
    assert a.__array__().dtype == np.float32
    b = a.__array__("float64")
    assert b.dtype == np.float64 and b.tolist() == [1.5, 2.5]
    assert np.asarray(a).dtype == np.float32
    with pytest.raises(TypeError):
        a.__array__("not a dtype")


@pytest.mark.parametrize("dtype, fmt, itemsize", [(None, "d", 8), ("float32", "f", 4), ("int", "q", 8)])
def test_buffer_export_of_owned_array(dtype, fmt, itemsize):
    a = Array([2, 3], list(range(6)), dtype)
    m = memoryview(a)
    assert (m.format, m.itemsize, m.shape, m.strides, m.readonly) == (fmt, itemsize, (2, 3), (3 * itemsize, itemsize), False)
    assert m.tolist() == a.tolist()
    m[1, 2] = 42
    assert a.tolist()[1][2] == 42
    n = np.frombuffer(a, dtype=m.format) if a.ndim == 1 else np.asarray(m)
    assert n.shape == (2, 3)


def test_buffer_export_keeps_the_array_alive():
    m = memoryview(Array([3], [1.0, 2.0, 3.0]))
    assert m.tolist() == [1.0, 2.0, 3.0]


def test_zero_dim_buffer():
    m = memoryview(Array([], [4.0]))
    assert m.shape == () and m.ndim == 0 and m.tobytes() == np.float64(4.0).tobytes()


INDEXES = ["KDTree", "BallTree", "VPTree", "RPTree", "BruteForce"]
POINTS = [[0.0, 0.0], [1.0, 0.0], [0.0, 2.0], [3.0, 3.0], [-1.0, 0.5]]


def nearest(index, query):
    result = index.query_knn(query, 2)
    return result.indices.tolist(), result.distances.tolist()


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("name", INDEXES)
def test_index_over_an_exported_array_keeps_its_data(name, dtype):
    # A writable export lets its consumer rewrite the block at any time, so an
    # index built from the Array while one is live must not search that block.
    from quillmarsh._core import spatial
    cls = getattr(spatial, name)
    def fresh():
        return Array([5, 2], sum(POINTS, []), dtype)
    want = nearest(cls.from_array(fresh()), [3.0, 3.0])
    a = fresh()
    m = memoryview(a)
    assert not m.readonly
    index = cls.from_array(a)
    np.asarray(m)[:] = 100.0
    assert nearest(index, [3.0, 3.0]) == want
    assert a.tolist() == [[100.0, 100.0]] * 5
    # Without an export the block is shared, and an assignment to the Array
    # gets its own copy: the index still sees the data it was built from.
    b = fresh()
    index = cls.from_array(b)
    b[3, 0] = 100.0
    assert nearest(index, [3.0, 3.0]) == want


@pytest.mark.parametrize("exported", [False, True])
@pytest.mark.parametrize("name", INDEXES)
def test_index_over_numpy_memory_shares_it_even_while_exported(name, exported):
    # NumPy-backed data is read-only through an export, so it stays shared.
    from quillmarsh._core import ndutils, spatial
    data = np.array(POINTS)
    a = ndutils.from_numpy(data)
    m = memoryview(a) if exported else None
    assert m is None or m.readonly
    index = getattr(spatial, name).from_array(a)
    data[3] = [0.5, 0.0]
    assert nearest(index, [0.5, 0.0])[0][0] == 3


@pytest.mark.parametrize(
    "key",
    [
        (slice(None), slice(0, 2)),
        slice(None, None, 2**60 + 1),
        (slice(1, None), slice(None, None, 2**59 + 3)),
        (slice(None, None, 2**63 - 1), slice(1, 2)),
    ],
)
def test_buffer_export_of_a_view(key):
    a = Array([3, 4], list(range(12)))
    v = a[key]
    m = memoryview(v)
    want = np.arange(12.0).reshape(3, 4)[key]
    assert m.readonly and m.shape == want.shape
    # Strides of axes with a single position too stay within the source.
    assert all(abs(s) <= 12 * 8 for s in m.strides)
    assert np.array_equal(np.asarray(m), want)


@pytest.mark.parametrize(
    "make, strides",
    [
        (lambda: Array([0, 2**62], []), (8, 8)),
        (lambda: Array([3, 0, 2**62], [], "float32"), (0, 4, 4)),
        (lambda: Array([0, 2**61], [])[:, ::2], (8, 16)),
    ],
)
def test_empty_buffer_strides_that_overflow_in_bytes_are_the_item_size(make, strides):
    assert memoryview(make()).strides == strides


def test_deep_arrays_stop_at_the_recursion_limit():
    a = Array([1] * 100_000, [1.0])
    with pytest.raises(RecursionError):
        a.tolist()
    assert Array([1] * 32, [2.0]).to_numpy().item() == 2.0  # NumPy 1.x allows 32 dims


class _PyBuffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.py_object), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
                ("strides", ctypes.POINTER(ctypes.c_ssize_t)), ("suboffsets", ctypes.c_void_p),
                ("internal", ctypes.c_void_p)]


def request_buffer(obj, flags):
    """The strides of a buffer export made with raw request flags (released at once)."""
    get, release = ctypes.pythonapi.PyObject_GetBuffer, ctypes.pythonapi.PyBuffer_Release
    get.argtypes = [ctypes.py_object, ctypes.POINTER(_PyBuffer), ctypes.c_int]
    release.argtypes = [ctypes.POINTER(_PyBuffer)]
    view = _PyBuffer()
    get(obj, ctypes.byref(view), flags)
    strides = tuple(view.strides[i] for i in range(view.ndim))
    release(ctypes.byref(view))
    return strides


C_CONTIGUOUS, F_CONTIGUOUS, ANY_CONTIGUOUS, STRIDES = 0x38, 0x58, 0x98, 0x18


@pytest.mark.parametrize(
    "key, flags, message",
    [
        ((), C_CONTIGUOUS, None),
        ((), ANY_CONTIGUOUS, None),
        ((), F_CONTIGUOUS, "Array is not Fortran-contiguous"),
        ((slice(1, 2),), C_CONTIGUOUS, None),
        ((slice(None), slice(0, 2)), STRIDES, None),
        ((slice(None), slice(0, 2)), C_CONTIGUOUS, "Array is not C-contiguous"),
        ((slice(None), slice(0, 2)), F_CONTIGUOUS, "Array is not Fortran-contiguous"),
        ((slice(None), slice(0, 2)), ANY_CONTIGUOUS, "Array is not contiguous"),
    ],
)
def test_buffer_export_honours_contiguity_requests(key, flags, message):
    a = Array([2, 3], list(range(6)))
    source = a[key] if key else a
    if message is None:
        assert request_buffer(source, flags) == memoryview(source).strides
    else:
        with pytest.raises(BufferError, match=message):
            request_buffer(source, flags)
    assert a.tolist() == [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]


def test_export_released_during_an_assignment(monkeypatch):
    # The value's conversion drops the last memoryview while the array is
    # borrowed for writing: the release still counts the export down.
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    a = Array([3], [1.0, 2.0, 3.0])
    views = [memoryview(a)]

    class Dropping:
        def __float__(self):
            views.clear()
            return 5.0

    a[0] = Dropping()
    assert unraisable == [] and a.tolist() == [5.0, 2.0, 3.0]


WITHOUT_NUMPY = """
import sys, types
sys.modules["numpy"] = None
from quillmarsh import Array
a = Array([2, 2], [1.0, 2.0, 3.0, 4.0])
assert (a + 1).tolist() == [[2.0, 3.0], [4.0, 5.0]]
assert (2.0 * a).tolist() == [[2.0, 4.0], [6.0, 8.0]]
assert (a == 1).tolist() == [[1.0, 0.0], [0.0, 0.0]]
assert a[0, 1] == 2.0 and a[1:].tolist() == [[3.0, 4.0]] and a[[True, False]].tolist() == [[1.0, 2.0]]
assert list(a) == [1.0, 2.0, 3.0, 4.0] and memoryview(a).shape == (2, 2)
try:
    a.to_numpy()
except ImportError:
    pass
else:
    raise AssertionError("to_numpy without NumPy")
# A module that is not NumPy (no C API to load) is an error, not an absent NumPy.
sys.modules["numpy"] = types.ModuleType("numpy")
try:
    a[0, 1]
except AttributeError:
    pass
else:
    raise AssertionError("a NumPy without its C API went unnoticed")
"""


def test_operations_that_need_no_numpy_work_while_it_is_blocked():
    subprocess.run([sys.executable, "-P", "-c", WITHOUT_NUMPY], check=True)
