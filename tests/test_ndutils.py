"""The ndutils submodule: NumPy exchange, column stacking, evenly spaced values."""
import gc

import numpy as np
import pytest

from quillmarsh import FaultException, _core

nd = getattr(_core, "quillmarsh._core.ndutils")
Array = _core.Array


def arr(values, dtype=None):
    a = np.asarray(values, dtype=np.float64)
    return Array(list(a.shape), a.ravel().tolist(), dtype)


# ------------------------------------------------------------------- outer


def test_outer():
    out = nd.outer([1.0, 2.0], [3.0, 4.0, 5.0])
    assert out.shape == [2, 3] and out.dtype == "float64"
    assert out.tolist() == [[3.0, 4.0, 5.0], [6.0, 8.0, 10.0]]
    f32 = nd.outer(Array([2], [0.1, 3.0], "float32"), b=np.float32([0.3]))
    assert f32.dtype == "float64"
    assert f32.tolist() == [[float(np.float32(0.1)) * float(np.float32(0.3))], [3.0 * float(np.float32(0.3))]]
    assert nd.outer(a=[1.0, 2.0], b=Array([0], [])).shape == [2, 0]


@pytest.mark.parametrize(
    "a, b, error, message",
    [
        ([[1.0]], [1.0], FaultException, "^First input must be 1D$"),
        ([1.0], 2.0, FaultException, "^Second input must be 1D$"),
        # a is converted (and refused) before b.
        (Array([1], [1.0], "int"), np.zeros(1, dtype=np.int32), TypeError, "^expected float array; got integer array$"),
        ([1.0], np.zeros(1, dtype=np.int32), TypeError, "^expected float32 or float64 numpy array$"),
        (None, [1.0], ValueError, "^Expected Array, NumPy array, list, or scalar$"),
    ],
)
def test_outer_refusals(a, b, error, message):
    with pytest.raises(error, match=message):
        nd.outer(a, b)


# ---------------------------------------------------------------- to_numpy


@pytest.mark.parametrize("dtype, np_dtype", [(None, np.float64), ("float32", np.float32), ("int", np.int64)])
def test_to_numpy_copies_with_dtype_and_shape(dtype, np_dtype):
    a = Array([2, 3], [1, 2, 3, 4, 5, 6], dtype)
    out = nd.to_numpy(a)
    assert out.dtype == np_dtype and out.shape == (2, 3)
    assert out.tolist() == [[1, 2, 3], [4, 5, 6]]
    out[0, 0] = 99
    assert a.tolist()[0][0] == 1
    assert nd.to_numpy(arr=a[:, ::2]).tolist() == [[1, 3], [4, 6]]


@pytest.mark.parametrize("value", [[1.0], np.zeros(2), None])
def test_to_numpy_takes_only_arrays(value):
    with pytest.raises(TypeError, match=r"^argument 'arr': '\w+' object cannot be cast as 'Array'$"):
        nd.to_numpy(value)


# -------------------------------------------------------------- from_numpy


def misaligned(values):
    raw = np.zeros(8 * len(values) + 1, dtype=np.uint8)
    out = np.frombuffer(raw.data, dtype=np.float64, count=len(values), offset=1)
    assert not out.flags.aligned and out.flags.c_contiguous
    raw[1:] = np.asarray(values, dtype=np.float64).view(np.uint8)
    return out, raw


@pytest.mark.parametrize(
    "make, dtype, shared",
    [
        (lambda: np.arange(6.0).reshape(2, 3), "float64", True),
        (lambda: np.arange(6, dtype=np.float32).reshape(2, 3), "float32", True),
        (lambda: np.arange(6, dtype=np.int64).reshape(2, 3), "int64", True),
        (lambda: np.arange(6.0).reshape(3, 2).T, "float64", False),
        (lambda: np.arange(12.0).reshape(2, 6)[:, ::2], "float64", False),
        (lambda: np.asfortranarray(np.arange(6, dtype=np.int64).reshape(2, 3)), "int64", False),
    ],
)
def test_from_numpy_shares_c_contiguous_memory_and_copies_other_layouts(make, dtype, shared):
    src = make()
    a = nd.from_numpy(src)
    assert a.dtype == dtype and a.shape == list(src.shape)
    assert a.tolist() == src.tolist()
    before = src.tolist()
    src[0, 0] = 42
    assert a.tolist()[0][0] == (42 if shared else before[0][0])


def test_from_numpy_copies_a_misaligned_array():
    src, raw = misaligned([1.5, -2.0, 3.25])
    a = nd.from_numpy(src)
    assert a.tolist() == [1.5, -2.0, 3.25]
    raw[:] = 0
    assert a.tolist() == [1.5, -2.0, 3.25]


def test_from_numpy_keeps_the_source_alive():
    src = np.arange(4.0)
    a = nd.from_numpy(src)
    del src
    gc.collect()
    assert a.tolist() == [0.0, 1.0, 2.0, 3.0]


class FakeArray:
    dtype = np.dtype(np.float64)


@pytest.mark.parametrize(
    "value, error, message",
    [
        (np.zeros(2, dtype=np.int32), TypeError, "expected int64 numpy array"),
        (np.zeros(2, dtype=np.uint64), TypeError, "expected int64 numpy array"),
        (np.zeros(2, dtype=np.uint8), TypeError, "expected int64 numpy array"),
        (np.zeros(2, dtype=">i8"), TypeError, "expected int64 numpy array"),
        (np.zeros(2, dtype=">f8"), TypeError, "expected float64 numpy array"),
        (np.zeros(2, dtype=">f4"), TypeError, "expected float32 numpy array"),
        (np.zeros(2, dtype=np.float16), TypeError, "expected float64 numpy array"),
        (np.zeros(2, dtype=np.longdouble), TypeError, "expected float64 numpy array"),
        (FakeArray(), TypeError, "expected float64 numpy array"),
        (np.zeros(2, dtype=bool), TypeError, "unsupported numpy dtype kind: 'b'"),
        (np.zeros(2, dtype=np.complex128), TypeError, "unsupported numpy dtype kind: 'c'"),
        ([1.0, 2.0], AttributeError, "'list' object has no attribute 'dtype'"),
    ],
)
def test_from_numpy_refusals(value, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        nd.from_numpy(value)


# ------------------------------------------------------------ column_stack


def test_column_stack_places_blocks_side_by_side():
    a = arr([1.0, 2.0, 3.0])
    b = arr([[4.0, 5.0], [6.0, 7.0], [8.0, 9.0]])
    view = arr([10.0, 0.0, 11.0, 0.0, 12.0])[::2]
    out = nd.column_stack([a, b, view])
    assert out.shape == [3, 4] and out.dtype == "float64"
    assert out.tolist() == [[1, 4, 5, 10], [2, 6, 7, 11], [3, 8, 9, 12]]
    assert nd.column_stack(arrays=(a,)).tolist() == [[1.0], [2.0], [3.0]]
    empty = nd.column_stack([Array([0], []), Array([0, 5], [])])
    assert empty.shape == [0, 6]


@pytest.mark.parametrize(
    "arrays, error, message",
    [
        ([], ValueError, "^Need at least one array$"),
        ("ab", TypeError, "^argument 'arrays': "),
        ([Array([1], [1.0]), [1.0]], TypeError, "^argument 'arrays': 'list' object cannot be cast as 'Array'$"),
        # Every dtype is checked before any block is formed.
        ([Array([1, 1, 1], [1.0]), Array([1], [1.0], "int")], TypeError,
         "^operation not supported for non-float64 arrays$"),
        ([Array([1], [1.0], "float32")], TypeError, "^operation not supported for non-float64 arrays$"),
        # Every block is formed before the rows are compared.
        ([arr([1.0, 2.0]), arr([1.0]), Array([], [1.0])], FaultException,
         "^column_stack only supports 1D and 2D arrays$"),
        ([arr([1.0, 2.0, 3.0]), arr([[1.0]] * 4)], FaultException, "^All arrays must have the same number of rows$"),
        # Zero-row blocks may be very wide: their summed width is checked.
        ([Array([0, 1 << 62], [])] * 2, ValueError, "^array is too big$"),
        ([Array([0, 1 << 62], [])] * 4, ValueError, "^array is too big$"),
    ],
)
def test_column_stack_refusals(arrays, error, message):
    with pytest.raises(error, match=message):
        nd.column_stack(arrays)


# ---------------------------------------------------------------- linspace


def test_linspace_values():
    assert nd.linspace(0.0, 1.0, 5).tolist() == [0.0, 0.25, 0.5, 0.75, 1.0]
    assert nd.linspace(0, 1, 2).tolist() == [0.0, 1.0]
    start, stop, num = 0.1, 0.7, 7
    want = [(stop - start) * (t / (num - 1)) + start for t in range(num)]
    assert nd.linspace(start=start, stop=stop, num=num).tolist() == want
    # Float32 input is widened.
    out = nd.linspace(np.float32([0.1]), 1.0, 3)
    assert out.dtype == "float64" and out.tolist()[0] == [float(np.float32(0.1))]


def test_linspace_broadcasts_start_and_stop():
    out = nd.linspace([0.0, 10.0], [1.0, 20.0], 3)
    assert out.shape == [3, 2] and out.tolist() == [[0.0, 10.0], [0.5, 15.0], [1.0, 20.0]]
    out = nd.linspace([[0.0], [1.0]], [5.0, 6.0], 2)
    assert out.shape == [2, 2, 2]
    assert out.tolist() == [[[0.0, 0.0], [1.0, 1.0]], [[5.0, 6.0], [5.0, 6.0]]]


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((0.0, 1.0, 1), ValueError, "^num must be >= 2$"),
        ((0.0, 1.0, 0), ValueError, "^num must be >= 2$"),
        ((0.0, 1.0, -4), ValueError, "^num must be >= 2$"),
        (([0.0, 1.0], [1.0, 2.0, 3.0], 3), ValueError, "^start and stop shapes are not broadcastable$"),
        ((0.0, 1.0, 2.5), TypeError, "^argument 'num': "),
        ((0.0, 1.0, 1 << 63), OverflowError, None),
        ((0.0, 1.0, 1 << 62), ValueError, "^array is too big$"),
        (([0.0] * 1024, 1.0, 1 << 53), ValueError, "^array is too big$"),
        # An extraction failure raises as usual, before the count is checked.
        (("x", 1.0, 1), ValueError, "^Expected Array, NumPy array, list, or scalar$"),
        # A refused float64 conversion is a fault, also before the count is checked.
        ((Array([2], [0.0, 0.0], "int"), 1.0, 3), FaultException, "expected float array; got integer array"),
        ((Array([2], [0.0, 0.0], "int"), 1.0, 1), FaultException, "expected float array; got integer array"),
        ((0.0, np.zeros(2, dtype=np.int32), 1), FaultException, "expected float32 or float64 numpy array"),
    ],
)
def test_linspace_refusals_in_order(args, error, message):
    with pytest.raises(error, match=message):
        nd.linspace(*args)


# ------------------------------------------------- the Array statics by name

STATIC_CALLS = [
    ("zeros", ([2, 2],), {}),
    ("zeros", ([],), {"dtype": "int"}),
    ("ones", ((3,),), {"dtype": "f32"}),
    ("full", ([2], -0.0), {}),
    ("full", ([3], 2.7), {"dtype": "int"}),
    ("asarray", ([[1, 2], [3, 4]],), {"shape": [4]}),
    ("asarray", (7,), {}),
    ("eye", (2, 3), {"k": -1}),
    ("diag", ([1.0, 2.0],), {"k": 1}),
]


@pytest.mark.parametrize("name, args, kwargs", STATIC_CALLS)
def test_shared_functions_match_the_array_statics(name, args, kwargs):
    ours, theirs = getattr(nd, name)(*args, **kwargs), getattr(Array, name)(*args, **kwargs)
    assert repr(ours) == repr(theirs)
    assert getattr(nd, name).__text_signature__ == getattr(Array, name).__text_signature__


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: nd.zeros(), TypeError, r"^zeros\(\) missing 1 required positional argument: 'shape'$"),
        (lambda: nd.ones([1], "int", 3), TypeError, r"^ones\(\) takes from 1 to 2 positional arguments but 3"),
        (lambda: nd.full([1]), TypeError, r"^full\(\) missing 1 required positional argument: 'fill_value'$"),
        (lambda: nd.asarray(data=[1.0], dtyp="int"), TypeError, r"^asarray\(\) got an unexpected keyword"),
        (lambda: nd.eye(), TypeError, r"^eye\(\) missing 1 required positional argument: 'n'$"),
        (lambda: nd.diag(k=1), TypeError, r"^diag\(\) missing 1 required positional argument: 'v'$"),
        (lambda: nd.zeros("2"), TypeError, r"^argument 'shape': "),
        (lambda: nd.ones([2], dtype="Float"), ValueError, r"^unsupported dtype 'Float'"),
    ],
)
def test_shared_functions_name_themselves_in_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_module_surface():
    assert nd.__all__ == ["outer", "from_numpy", "to_numpy", "zeros", "ones", "full", "asarray", "eye", "diag",
                          "column_stack", "linspace"]
    for name, sig in [("outer", "(a, b)"), ("from_numpy", "(arr)"), ("to_numpy", "(arr)"),
                      ("column_stack", "(arrays)"), ("linspace", "(start, stop, num)"),
                      ("zeros", "(shape, dtype=None)"), ("eye", "(n, m=None, k=None, dtype=None)")]:
        fn = getattr(nd, name)
        assert fn.__text_signature__ == sig
    with pytest.raises(TypeError, match=r"^linspace\(\) missing 1 required positional argument: 'num'$"):
        nd.linspace(0.0, 1.0)
    with pytest.raises(TypeError, match=r"^from_numpy\(\) takes 1 positional argument but 2 were given$"):
        nd.from_numpy(np.zeros(1), 1)
