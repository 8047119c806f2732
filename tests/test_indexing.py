"""Indexing and item assignment: a[key], a[key] = value, get and take."""
import random

import numpy as np
import pytest

from quillmarsh import FaultException, _core
from quillmarsh._core import Array
from helpers import error

DTYPES = ["float64", "float32", "int64"]


def grid(shape=(3, 4), dtype="float64"):
    """An Array holding 0, 1, 2, ... in row-major order, and its NumPy twin."""
    n = int(np.prod(shape))
    return Array(list(shape), list(range(n)), dtype), np.arange(n, dtype=dtype).reshape(shape)


def is_view(r):
    # Only Owned storage exports a writable buffer.
    return memoryview(r).readonly


def same(r, want):
    assert isinstance(r, Array)
    assert r.shape == list(want.shape)
    assert r.tolist() == want.tolist()


@pytest.fixture(params=["owned", "view", "numpy"])
def source(request):
    """A (3, 4) float64 array 0..11 over each kind of storage."""
    if request.param == "owned":
        return grid()[0]
    if request.param == "view":
        big = Array([5, 6], [100.0] * 30)
        for i in range(3):
            for j in range(4):
                big[i + 1, j + 2] = 4 * i + j
        return big[1:4, 2:6]
    return Array.asarray(np.arange(12.0).reshape(3, 4))


# ------------------------------------------------------------------ reads


@pytest.mark.parametrize(
    "key, kind",
    [
        (1, "copy"),
        ((1, 2), "scalar"),
        ((-1, -1), "scalar"),
        (slice(1, 3), "view"),
        ((slice(None), slice(1, 3)), "view"),
        ((slice(None, None, 2), slice(3, 0, -1)), "copy"),
        (slice(None, None, -1), "copy"),
        ((0, slice(None, None, 2)), "copy"),
        ((slice(None), -1), "copy"),
        ((slice(1, 1),), "view"),
        (slice(5, 10), "view"),
        ((0, slice(1, 1)), "copy"),
        ((slice(None), slice(None, None, -5)), "copy"),
        ((2, slice(-100, 100, 3)), "copy"),
        (np.int64(2), "copy"),
        ((np.int32(1), -2), "scalar"),
        ((slice(np.int64(1), None),), "view"),
    ],
)
def test_read_matches_numpy(source, key, kind):
    want = np.arange(12.0).reshape(3, 4)[key]
    r = source[key]
    if kind == "scalar":
        assert type(r) is float and r == want
        return
    same(r, want)
    assert r.dtype == "float64" and r.alive
    assert is_view(r) == (kind == "view")


def test_bools_outside_masks_are_positions():
    a, want = grid()
    same(a[True], want[1])
    assert a[2, True] == 9.0
    # A tuple of bools alone is a mask, not a position per axis.
    same(a[False, True, True], want[1:])
    same(a[(slice(None), True)], want[:, 1])


@pytest.mark.parametrize("dtype, value, kind", [("float64", 0.1, float), ("float32", 0.1, float), ("int64", 7, int)])
def test_scalar_reads_give_python_numbers(dtype, value, kind):
    a = Array([2], [value, 2.0], dtype)
    r = a[0]
    assert type(r) is kind and type(a.get([0])) is kind
    # float32 elements are widened exactly, not rounded back to the decimal.
    assert r == float(np.array(value, dtype=dtype)) == a.get([0])
    assert a[1:][0] == 2.0


@pytest.mark.parametrize("dtype", DTYPES)
def test_results_keep_the_dtype(dtype):
    a, want = grid((3, 4), dtype)
    for key, np_key in [
        (1, 1),
        (slice(1, 3), slice(1, 3)),
        (slice(None, None, -1), slice(None, None, -1)),
        ([True, False, True], [True, False, True]),
        (Array([1], [2], "int"), [2]),
    ]:
        r = a[key]
        assert r.dtype == dtype
        same(r, want[np_key])
    assert a.take([1]).dtype == dtype


def test_random_keys_match_numpy():
    rng = random.Random(7)

    def item(n):
        r = rng.random()
        if r < 0.3:
            return rng.randrange(-n, n) if n else slice(None)
        bounds = [None, *range(-n - 2, n + 3)]
        return slice(rng.choice(bounds), rng.choice(bounds), rng.choice([None, 1, 2, 3, -1, -2, -4]))

    for _ in range(400):
        shape = tuple(rng.randrange(0, 5) for _ in range(rng.randrange(1, 4)))
        dtype = rng.choice(DTYPES)
        a, want = grid(shape, dtype)
        # Half of the receivers are views themselves, read through their own strides.
        if rng.random() < 0.5:
            pre = tuple(slice(None, None, rng.choice([1, 2])) for _ in shape)
            a, want = a[pre], want[pre]
        key = tuple(item(n) for n in want.shape[: rng.randrange(1, want.ndim + 1)])
        if rng.random() < 0.3 and len(key) == 1:
            key = key[0]
        got = a[key]
        if isinstance(got, Array):
            same(got, want[key])
            # Slices with positive steps alone give a view.
            keys = key if isinstance(key, tuple) else (key,)
            assert is_view(got) == all(isinstance(k, slice) and (k.step or 1) > 0 for k in keys), key
        else:
            assert got == want[key]


def test_view_holds_the_elements_at_slicing_time():
    a, _ = grid()
    v = a[1:3]
    a[1, 0] = 99.0
    assert v.tolist() == [[4.0, 5.0, 6.0, 7.0], [8.0, 9.0, 10.0, 11.0]]
    assert a[1:3][0, 0] == 99.0


def test_view_of_a_view_reads_through_both_selections():
    a, want = grid((4, 5))
    v = a[1:, ::2][::-1, 1:]
    w = want[1:, ::2][::-1, 1:]
    same(v, w)
    assert v[0, 1] == w[0, 1]
    same(v[0], w[0])
    same(v[Array([2], [2, 0], "int")], w[[2, 0]])
    same(v[[True, False, True]], w[[True, False, True]])
    assert v.take([0, 5]).tolist() == w.ravel()[[0, 5]].tolist()
    assert v.get([2, 1]) == w[2, 1]


def test_tuple_subclass_is_a_tuple_key():
    class Key(tuple):
        pass

    a, want = grid()
    assert a[Key((1, 2))] == want[1, 2]


def test_zero_dim_receiver():
    a = Array([], [5.0])
    assert a.get([]) == 5.0
    assert a.take([0]).tolist() == [5.0]
    for key in [0, slice(None), (0,), Array([1], [0], "int")]:
        assert error(lambda: a[key]) == (
            ValueError, "too many indices for array: array is 0-dimensional, but 1 were indexed")
    # The empty tuple is a mask of length 0.
    assert error(lambda: a[()]) == (ValueError, "Cannot apply boolean mask to scalar")


# ----------------------------------------------------------------- masks


@pytest.mark.parametrize(
    "mask",
    [
        [True, False, True],
        (True, False, True),
        [np.True_, False, np.bool_(True)],
        np.array([True, False, True]),
        np.array([True, True, False, False, True, False])[::2],  # one-dimensional, any stride
        np.array([True, False, True])[::-1][::-1],
        np.array([True, False, True], dtype=object),
    ],
)
def test_mask_selects_rows(mask):
    a, want = grid()
    r = a[mask]
    same(r, want[[0, 2]])
    assert not is_view(r)


def test_mask_on_one_dimensional_and_empty_rows():
    a, want = grid((3,), "int64")
    same(a[[False, True, True]], want[1:])
    same(grid()[0][[False, False, False]], np.zeros((0, 4)))
    # Rows without elements: no rows are counted as kept.
    assert grid((3, 0))[0][[True, False, True]].shape == [0, 0]


@pytest.mark.parametrize(
    "mask",
    [
        np.array([[True, False], [False, True], [True, True]]),  # 6 elements, memory order
        np.asfortranarray(np.array([[True, False, True], [False, True, True]])),
    ],
)
def test_numpy_bool_array_is_read_in_memory_order(mask):
    a, want = grid((6,))
    flat = np.frombuffer(mask.tobytes(order="A"), dtype=bool)
    same(a[mask], want[flat])


def test_zero_dim_numpy_bool_is_a_one_element_mask():
    a, want = grid((1, 3))
    same(a[np.array(True)], want)
    assert a[np.array(False)].shape == [0, 3]


def test_non_contiguous_bool_array_is_refused():
    a, _ = grid((6,))
    mask = np.ones((3, 4), dtype=bool)[:, ::2]
    assert error(lambda: a[mask]) == (TypeError, "The given array is not contiguous")


@pytest.mark.parametrize(
    "key",
    [(), [], np.array([], dtype=np.int64), np.zeros((0, 3)), Array([0], []), Array([0, 2], [], "int"), b"", range(0)],
)
def test_key_without_elements_is_an_empty_mask(key):
    a, _ = grid()
    assert error(lambda: a[key]) == (ValueError, "Boolean mask length 0 doesn't match first dimension 3")
    r = grid((0, 4))[0][key]
    assert r.shape == [0, 4] and not is_view(r)


@pytest.mark.parametrize("mask, n", [([True], 1), ([True] * 4, 4), (np.ones((2, 2), dtype=bool), 4)])
def test_mask_length_must_match(mask, n):
    a, _ = grid()
    assert error(lambda: a[mask]) == (ValueError, f"Boolean mask length {n} doesn't match first dimension 3")


# --------------------------------------------------------- index arrays


def test_int_array_selects_rows_in_key_order():
    a, want = grid()
    r = a[Array([4], [2, 0, -1, 2], "int")]
    same(r, want[[2, 0, -1, 2]])
    assert not is_view(r)
    # The key's shape is ignored; its elements are read in row-major order,
    # through its own strides when it is a view.
    same(a[Array([2, 2], [0, 1, 2, 0], "int")], want[[0, 1, 2, 0]])
    same(a[Array([2, 2], [0, 1, 2, 0], "int")[:, 0]], want[[0, 2]])
    one, w1 = grid((4,), "float32")
    same(one[Array([2], [-1, 0], "int")], w1[[3, 0]])


@pytest.mark.parametrize("values, bad", [([0, 3], 3), ([1, -4, 9], -4), ([-3, 2**40], 2**40)])
def test_int_array_position_out_of_range(values, bad):
    a, _ = grid()
    # Built from float64 data, so the values stay small enough to be exact.
    key = Array([len(values)], values, "int")
    assert error(lambda: a[key]) == (ValueError, f"index {bad} is out of bounds for axis 0 with size 3")


@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_float_array_is_not_an_index(dtype):
    a, _ = grid()
    assert error(lambda: a[Array([2], [0, 2], dtype)]) == (ValueError, "index arrays must be integer type")


# ------------------------------------------------------------ key errors


@pytest.mark.parametrize(
    "key, message",
    [
        (5, "index 5 is out of bounds for axis 0 with size 3"),
        (-4, "index -4 is out of bounds for axis 0 with size 3"),
        ((0, 4), "index 4 is out of bounds for axis 1 with size 4"),
        ((2, -5), "index -5 is out of bounds for axis 1 with size 4"),
        ((1, 2, 3), "too many indices for array: array is 2-dimensional, but 3 were indexed"),
        ((0, slice(None), 0), "too many indices for array: array is 2-dimensional, but 3 were indexed"),
        ([0, 2], "unsupported index type for axis 0"),
        ([True, 1], "unsupported index type for axis 0"),
        ("ab", "unsupported index type for axis 0"),
        ("", "unsupported index type for axis 0"),
        (None, "unsupported index type for axis 0"),
        (1.0, "unsupported index type for axis 0"),
        (2**70, "unsupported index type for axis 0"),
        (np.array([0, 2]), "unsupported index type for axis 0"),
        ({}, "unsupported index type for axis 0"),
        (Ellipsis, "unsupported index type for axis 0"),
        ((0, 1.5), "unsupported index type for axis 1"),
        ((0, None), "unsupported index type for axis 1"),
    ],
)
def test_bad_keys(key, message):
    a, _ = grid()
    assert error(lambda: a[key]) == (ValueError, message)


def test_slice_resolution_errors_are_the_interpreters():
    a, _ = grid()
    assert error(lambda: a[::0]) == (ValueError, "slice step cannot be zero")
    with pytest.raises(TypeError):
        a[1.5:]
    with pytest.raises(TypeError):
        a[0, "a":]


def test_first_bad_item_is_reported():
    a, _ = grid()
    assert error(lambda: a[9, "x"])[1] == "index 9 is out of bounds for axis 0 with size 3"
    assert error(lambda: a["x", 9])[1] == "unsupported index type for axis 0"


def test_key_conversion_runs_under_the_shared_borrow():
    a, _ = grid()

    class Index:
        def __index__(self):
            a[0, 0] = 5.0
            return 1

    # The write is refused while the read holds its borrow, so the item does
    # not convert.
    with pytest.raises(ValueError, match="^unsupported index type for axis 0$"):
        a[Index()]
    assert a[0, 0] == 0.0

    class Reader:
        def __index__(self):
            return int(a[0, 1])

    assert a[Reader(), 0] == 4.0


# ------------------------------------------------------------ assignment


def test_single_index_assignment():
    a = Array([3], [1, 2, 3], "float32")
    a[1] = 7
    a[-1] = 0.1
    assert a.tolist() == [1.0, 7.0, float(np.float32(0.1))]
    a[True] = 1e39
    assert a[1] == float("inf")
    i = Array([3], [1, 2, 3], "int")
    i[0] = True
    i[np.int64(1)] = np.int64(-5)
    i[2] = 2**53 + 1
    assert i.tolist() == [1, -5, 2**53 + 1]


def test_tuple_assignment():
    a, want = grid()
    a[1, 2] = -1.5
    a[-1, -4] = 2
    a[np.int64(0), True] = 3
    want[1, 2], want[-1, -4], want[0, 1] = -1.5, 2, 3
    assert a.tolist() == want.tolist()
    z = Array([], [5.0])
    z[()] = 6.0
    assert z.get([]) == 6.0


@pytest.mark.parametrize(
    "shape, key, message",
    [
        ([3, 4], (1,), "cannot set item: expected 2 indices, got 1"),
        ([3, 4], (1, 2, 3), "cannot set item: expected 2 indices, got 3"),
        ([3], (), "cannot set item: expected 1 indices, got 0"),
        ([3, 4], (3, 0), "index 3 is out of bounds for axis 0 with size 3"),
        ([3, 4], (0, -5), "index -5 is out of bounds for axis 1 with size 4"),
        ([3, 4], 1, "single index assignment only supported for 1D arrays; use tuple indexing for nD arrays"),
        ([], 0, "single index assignment only supported for 1D arrays; use tuple indexing for nD arrays"),
        ([3], 3, "index 3 is out of bounds for axis 0 with size 3"),
        ([3], -4, "index -4 is out of bounds for axis 0 with size 3"),
        ([3], slice(0, 2), "indices must be integers or tuples of integers for assignment"),
        ([3], [0], "indices must be integers or tuples of integers for assignment"),
        ([3], [True, False, True], "indices must be integers or tuples of integers for assignment"),
        ([3], 1.0, "indices must be integers or tuples of integers for assignment"),
        ([3], "0", "indices must be integers or tuples of integers for assignment"),
        ([3], 2**64, "indices must be integers or tuples of integers for assignment"),
    ],
)
def test_assignment_errors_write_nothing(shape, key, message):
    n = int(np.prod(shape))
    a = Array(shape, list(range(n)))
    assert error(lambda: a.__setitem__(key, 9.0)) == (ValueError, message)
    assert a.tolist() == np.arange(n, dtype=float).reshape(shape).tolist()


@pytest.mark.parametrize(
    "dtype, key, value, exc",
    [
        ("int64", 1, 7.5, TypeError),
        ("int64", (1,), "7", TypeError),
        ("int64", 1, 2**63, OverflowError),
        ("float64", 1, "7", TypeError),
        ("float64", 1, None, TypeError),
        ("float32", (0,), [1.0], TypeError),
        ("float64", (1.5,), 1.0, TypeError),  # tuple items convert like plain ints
        ("float64", (2**64,), 1.0, OverflowError),
    ],
)
def test_conversion_errors_are_raised_unchanged(dtype, key, value, exc):
    a = Array([3], [1, 2, 3], dtype)
    with pytest.raises(exc) as info:
        a[key] = value
    assert type(info.value) is exc
    assert a.tolist() == [1, 2, 3]


def test_assignment_into_views():
    v = Array([4], [1, 2, 3, 4])[1:]
    with pytest.raises(FaultException, match="^setitem requires owned array$"):
        v[0] = 1.0
    # The index checks and the value conversion come before the storage check.
    assert error(lambda: v.__setitem__(5, 1.0)) == (ValueError, "index 5 is out of bounds for axis 0 with size 3")
    with pytest.raises(TypeError):
        v[0] = "x"
    a, _ = grid()
    w = a[1:3]
    assert error(lambda: w.__setitem__((0, 0), 1.0)) == (ValueError, "index out of bounds")
    assert v.tolist() == [2.0, 3.0, 4.0]
    assert w.tolist() == a[1:3].tolist()


def test_delete_item():
    a, _ = grid()
    for key in [0, (0, 0), slice(None)]:
        assert error(lambda: a.__delitem__(key)) == (NotImplementedError, "can't delete item")


def test_assignment_holds_the_exclusive_borrow():
    a = Array([2], [1.0, 2.0])

    class Value:
        def __float__(self):
            return a[0] + 1.0

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        a[1] = Value()
    assert a.tolist() == [1.0, 2.0]


# --------------------------------------------------------------- get / take


def test_get():
    a, want = grid((3, 4), "int64")
    assert a.get([1, 2]) == 6 and type(a.get([1, 2])) is int
    assert a.get(indices=(2, 3)) == 11
    for bad in [[1], [3, 0], [0, 4], [1, 2, 0], []]:
        assert error(lambda: a.get(bad)) == (ValueError, "Index out of bounds")


def test_take():
    a, want = grid((2, 3))
    r = a.take([0, 5, 5, 1])
    assert r.shape == [4] and r.tolist() == [0.0, 5.0, 5.0, 1.0] and not is_view(r)
    assert a.take([]).shape == [0]
    assert grid((2, 3), "int64")[0].take(indices=[4]).tolist() == [4]
    # Positions follow the logical row-major order of a view.
    assert a[:, ::-1].take([0, 1, 3]).tolist() == [2.0, 1.0, 5.0]


@pytest.mark.parametrize(
    "shape, indices, message",
    [
        ([2, 3], [0, 6], "index out of bounds: the len is 6 but the index is 6"),
        ([2, 3], [7, 100], "index out of bounds: the len is 6 but the index is 7"),
        ([0], [0], "index out of bounds: the len is 0 but the index is 0"),
        ([], [1], "index out of bounds: the len is 1 but the index is 1"),
    ],
)
def test_take_past_the_end(shape, indices, message):
    a = Array(shape, list(range(int(np.prod(shape)))))
    assert error(lambda: a.take(indices)) == (ValueError, message)


@pytest.mark.parametrize("method", ["get", "take"])
def test_get_and_take_argument_errors(method):
    a, _ = grid()
    f = getattr(a, method)
    with pytest.raises(OverflowError):
        f([-1, 0])
    with pytest.raises(TypeError, match="^argument 'indices': "):
        f("01")
    with pytest.raises(TypeError, match="^argument 'indices': "):
        f([0.0, 1])
    with pytest.raises(TypeError, match=rf"Array\.{method}\(\)"):
        f()
    assert getattr(Array, method).__text_signature__ == "($self, indices)"


# ---------------------------------------------------------------- consumed


@pytest.mark.parametrize(
    "op",
    [
        lambda a: a[0],
        lambda a: a[0, 0],
        lambda a: a[1:],
        lambda a: a[[True, False]],
        lambda a: a[()],
        lambda a: a[Array([1], [0], "int")],
        lambda a: a.__setitem__((0, 0), 1.0),
        lambda a: a.get([0, 0]),
        lambda a: a.take([0]),
    ],
)
def test_consumed_array_refuses_indexing(consumed, op):
    assert error(lambda: op(consumed)) == (
        RuntimeError, "Array consumed by tree, use tree.data to access the data")


def test_consumed_array_as_a_key_is_an_empty_mask(consumed):
    a, _ = grid((0, 2))
    assert a[consumed].shape == [0, 2]


def test_views_never_see_writes_through_a_buffer_export():
    a = Array([4], [0.0, 1.0, 2.0, 3.0])
    m = memoryview(a)
    v = a[1:3]
    m[1] = 10.0
    assert v.tolist() == [1.0, 2.0] and a.tolist()[1] == 10.0
    w = a[0:2]
    del m
    m2 = memoryview(a)
    m2[0] = -1.0
    assert w.tolist() == [0.0, 10.0] and a.tolist()[0] == -1.0


def test_export_after_slicing_writes_only_the_source():
    a = Array([3], [0.0, 1.0, 2.0])
    v = a[:]
    memoryview(a)[2] = 7.0
    assert v.tolist() == [0.0, 1.0, 2.0] and a.tolist() == [0.0, 1.0, 7.0]
    a[0] = 5.0
    assert v.tolist() == [0.0, 1.0, 2.0] and a.tolist() == [5.0, 1.0, 7.0]
