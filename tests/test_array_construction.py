"""Array's static constructors and its shape and type methods."""
import math

import numpy as np
import pytest

from quillmarsh import FaultException
from quillmarsh._core import Array
from helpers import error

I64_MAX, I64_MIN = 2**63 - 1, -(2**63)


def grid(shape, dtype="float64"):
    n = math.prod(shape)
    return Array(list(shape), list(range(n)), dtype)


def view_and_copy():
    """A (2, 2) slice view of a (3, 4) array, and the same elements owned."""
    big = grid((3, 4))
    return big[1:, ::2], Array([2, 2], [4.0, 6.0, 8.0, 10.0])


def same(a, want, dtype="float64"):
    assert isinstance(a, Array) and a.dtype == dtype
    want = np.asarray(want)
    assert a.shape == list(want.shape)
    assert np.array_equal(a.to_numpy(), want, equal_nan=True)


# ------------------------------------------------------------ constructors


@pytest.mark.parametrize("make, want, dtype", [
    (lambda: Array.zeros([]), np.zeros(()), "float64"),
    (lambda: Array.zeros([0, 3]), np.zeros((0, 3)), "float64"),
    (lambda: Array.zeros((2,)), [0.0, 0.0], "float64"),
    (lambda: Array.zeros([2], "f32"), [0.0, 0.0], "float32"),
    (lambda: Array.ones([2], dtype="int"), [1, 1], "int64"),
    (lambda: Array.ones([2, 1], dtype=None), [[1.0], [1.0]], "float64"),
    (lambda: Array.full([3], 2.7, dtype="int"), [2, 2, 2], "int64"),
    (lambda: Array.full([3], -2.7, dtype="int"), [-2, -2, -2], "int64"),
    (lambda: Array.full([2], float("nan"), dtype="i64"), [0, 0], "int64"),
    (lambda: Array.full([2], 1e300, dtype="int"), [I64_MAX, I64_MAX], "int64"),
    (lambda: Array.full([2], -1e300, dtype="int"), [I64_MIN, I64_MIN], "int64"),
    (lambda: Array.full([3], 1e300, dtype="float32"), [np.inf] * 3, "float32"),
    (lambda: Array.full([1], 0.1, dtype="float32"), np.float32([0.1]), "float32"),
    (lambda: Array.full([2], 2**53 + 1, dtype="int"), [2**53, 2**53], "int64"),
    (lambda: Array.eye(3, k=3), np.zeros((3, 3)), "float64"),
    (lambda: Array.eye(2, 3, k=-1), np.eye(2, 3, k=-1), "float64"),
    (lambda: Array.eye(2, 3, k=1), np.eye(2, 3, k=1), "float64"),
    (lambda: Array.eye(2, None, None, "int"), np.eye(2, dtype=int), "int64"),
    (lambda: Array.eye(2, k=-(2**63)), np.zeros((2, 2)), "float64"),
    (lambda: Array.diag([1.0, 2.0], k=-1), np.diag([1.0, 2.0], k=-1), "float64"),
    (lambda: Array.diag(np.float32([1, 2]), 1), np.diag([1.0, 2.0], 1), "float32"),
    (lambda: Array.diag(np.zeros(0)), np.zeros((0, 0)), "float64"),
    (lambda: Array.asarray([1, 2, 3]), [1.0, 2.0, 3.0], "float64"),
    (lambda: Array.asarray(7), [7], "int64"),
    (lambda: Array.asarray(2.5), np.float64(2.5), "float64"),
    (lambda: Array.asarray(Array.zeros([2], dtype="f32")), [0.0, 0.0], "float32"),
    (lambda: Array.asarray(Array([2], [1, 2], "int")), [1, 2], "int64"),
    (lambda: Array.asarray([[1, 2], [3, 4]], shape=[4]), [1.0, 2.0, 3.0, 4.0], "float64"),
    (lambda: Array.asarray(np.arange(6.0).reshape(2, 3), [3, 2]), np.arange(6.0).reshape(3, 2), "float64"),
    (lambda: Array.asarray([1.5, -2.5], dtype="int"), [1, -2], "int64"),
    (lambda: Array.asarray(np.arange(3, dtype=np.int64), dtype="int"), [0, 1, 2], "int64"),
    (lambda: Array.asarray(5, shape=[]), np.int64(5), "int64"),
])
def test_constructors(make, want, dtype):
    same(make(), want, dtype)


def test_asarray_shares_numpy_memory_only_without_a_shape():
    n = np.zeros(3)
    shared, copied = Array.asarray(n), Array.asarray(n, shape=[3])
    n[0] = 5.0
    assert shared.tolist()[0] == 5.0 and copied.tolist()[0] == 0.0


@pytest.mark.parametrize("call, exc, msg", [
    (lambda: Array.ones([2], dtype="Float"), ValueError,
     "unsupported dtype 'Float'; expected 'float', 'float32', or 'int'"),
    (lambda: Array.eye(2, dtype="f16"), ValueError, "unsupported dtype 'f16'; expected 'float', 'float32', or 'int'"),
    # The dtype is resolved before the data is converted.
    (lambda: Array.asarray("x", dtype="bad"), ValueError, "Expected Array, NumPy array, list, or scalar"),
    (lambda: Array.asarray([1.0], dtype="bad"), ValueError,
     "unsupported dtype 'bad'; expected 'float', 'float32', or 'int'"),
    (lambda: Array.asarray([1, 2, 3], shape=[2, 2]), ValueError, "Data length 3 doesn't match shape [2, 2] (expected 4)"),
    (lambda: Array.asarray(np.arange(3)), TypeError, "expected float32 or float64 numpy array"),
    (lambda: Array.diag(Array([2], [1, 2], "int")), TypeError, "expected float array; got integer array"),
    (lambda: Array.diag([[1.0]]), FaultException, "Input must be 1D"),
    (lambda: Array.diag(None), ValueError, "Expected Array, NumPy array, list, or scalar"),
    (lambda: Array.zeros([2**40, 2**40]), ValueError, "array is too big"),
    (lambda: Array.eye(2**40), ValueError, "array is too big"),
    (lambda: Array.diag([1.0], k=2**62), ValueError, "array is too big"),
    (lambda: Array.eye(-1), OverflowError, None),
    (lambda: Array.zeros([-1]), OverflowError, None),
    (lambda: Array.full([2], "x"), TypeError, None),
])
def test_constructor_errors(call, exc, msg):
    got_type, got_msg = error(call)
    assert got_type is exc
    if msg is not None:
        assert got_msg == msg


def test_argument_errors_name_the_callee_and_parameter():
    assert error(lambda: Array.zeros(5))[1].startswith("argument 'shape': ")
    assert error(lambda: Array.zeros("2"))[1].startswith("argument 'shape': ")
    assert error(lambda: Array.full([2]))[1] == "Array.full() missing 1 required positional argument: 'fill_value'"
    assert error(lambda: Array.eye(2, bad=1))[1] == "Array.eye() got an unexpected keyword argument 'bad'"
    assert error(lambda: Array.zeros([1], 1))[1].startswith("argument 'dtype': ")


# ------------------------------------------------------- shape and type methods


def test_reshape_ravel_transpose():
    a = grid((2, 3))
    same(a.reshape([3, 2]), np.arange(6.0).reshape(3, 2))
    same(a.reshape(shape=(6,)), np.arange(6.0))
    same(Array([1], [4.0]).reshape([]), np.float64(4.0))
    same(a.ravel(), np.arange(6.0))
    same(a.transpose(), np.arange(6.0).reshape(2, 3).T)
    same(a.t(), np.arange(6.0).reshape(2, 3).T)
    same(Array.zeros([4, 0]).t(), np.zeros((0, 4)))
    same(grid((2, 2), "int").t(), [[0, 2], [1, 3]], "int64")
    same(grid((2, 2), "float32").ravel(), [0, 1, 2, 3], "float32")


@pytest.mark.parametrize("k, want", [(None, [0, 5, 10]), (1, [1, 6, 11]), (3, [3]), (4, []), (-2, [8]), (-3, []),
                                     (2**63 - 1, []), (-(2**63), [])])
def test_diagonal(k, want):
    same(grid((3, 4)).diagonal(k), np.array(want, dtype=float))
    same(grid((3, 4), "float32").diagonal(k=k), np.array(want), "float32")


@pytest.mark.parametrize("src, dtype, want, want_dtype", [
    ([2.9, -2.9, float("nan"), float("inf"), float("-inf")], "int", [2, -2, 0, I64_MAX, I64_MIN], "int64"),
    ([1e300, 0.1], "float32", np.float32([np.inf, 0.1]), "float32"),
    ([1.0, 2.0], "float64", [1.0, 2.0], "float64"),
])
def test_astype(src, dtype, want, want_dtype):
    same(Array([len(src)], src).astype(dtype), want, want_dtype)


def test_astype_int_to_float_rounds_to_nearest():
    big = Array.asarray(np.array([2**53 + 1], dtype=np.int64), dtype="int")
    assert big.astype("float64").tolist() == [2.0**53]


def test_item():
    assert Array.zeros([]).item() == 0.0
    assert type(Array([1, 1], [7], "int").item()) is int
    assert Array([1], [0.1], "float32").item() == 0.10000000149011612


@pytest.mark.parametrize("call, exc, msg", [
    (lambda: grid((2, 3)).reshape([4]), ValueError, "Cannot reshape array of size 6 into shape [4]"),
    (lambda: grid((2, 3)).reshape([2**62, 2**62]), ValueError, "array is too big"),
    (lambda: grid((2, 2), "int").diagonal(), TypeError, "diagonal not supported for integer arrays"),
    (lambda: grid((3,)).diagonal(), ValueError, "diagonal requires a 2D array"),
    (lambda: grid((3,)).transpose(), FaultException, "transpose requires 2D array"),
    (lambda: grid((3,)).t(), FaultException, "transpose requires 2D array"),
    (lambda: grid((2,)).item(), ValueError, "item() can only be called on arrays with exactly one element, got 2 elements"),
    (lambda: grid((2,)).astype("Int"), ValueError, "unsupported dtype 'Int'; expected 'float', 'float32', or 'int'"),
    (lambda: grid((2,)).astype(None), TypeError, None),
    (lambda: grid((2,)).reshape([-1]), OverflowError, None),
    (lambda: grid((3, 4)).diagonal(1.5), TypeError, None),
])
def test_method_errors(call, exc, msg):
    got_type, got_msg = error(call)
    assert got_type is exc
    if msg is not None:
        assert got_msg == msg


@pytest.mark.parametrize("method", [
    lambda a: a.reshape([4]), lambda a: a.reshape([1, 4]), lambda a: a.ravel(), lambda a: a.transpose(),
    lambda a: a.t(), lambda a: a.diagonal(), lambda a: a.diagonal(-1), lambda a: a.astype("int"),
    lambda a: a.astype("float32"), lambda a: a[1:2, 1:2].item(),
])
def test_views_give_their_copies_results(method):
    view, copy = view_and_copy()
    got, want = method(view), method(copy)
    if isinstance(want, Array):
        assert got.shape == want.shape and got.dtype == want.dtype and got.tolist() == want.tolist()
    else:
        assert got == want


@pytest.mark.parametrize("method", [
    lambda a: a.reshape([4]), lambda a: a.ravel(), lambda a: a.transpose(), lambda a: a.t(),
    lambda a: a.diagonal(), lambda a: a.astype("int"), lambda a: a.item(),
])
def test_consumed_array_refuses_shape_methods(consumed, method):
    assert error(lambda: method(consumed)) == (RuntimeError, "Array consumed by tree, use tree.data to access the data")


def test_consumed_array_as_data_reads_empty(consumed):
    assert Array.asarray(consumed).shape == [0, 0]
    assert error(lambda: consumed.reshape("x"))[0] is TypeError  # arguments are converted first


def test_method_table_order_kinds_and_signatures():
    methods = [k for k in Array.__dict__ if not k.startswith("__") or k == "__array__"]
    methods = methods[:methods.index("__array__") + 1]
    assert methods == [
        "zeros", "ones", "full", "asarray", "eye", "diag", "diagonal", "get", "tolist", "sin", "cos", "exp", "sqrt",
        "clip", "tan", "arcsin", "arccos", "arctan", "log", "abs", "sign", "sum", "mean", "mode", "var", "std",
        "median", "max", "min", "quantile", "any", "all", "matmul", "dot", "transpose", "t", "ravel", "take",
        "reshape", "item", "to_numpy", "astype", "__array__"]
    statics = {"zeros": "(shape, dtype=None)", "ones": "(shape, dtype=None)", "full": "(shape, fill_value, dtype=None)",
               "asarray": "(data, shape=None, dtype=None)", "eye": "(n, m=None, k=None, dtype=None)",
               "diag": "(v, k=None)"}
    for name, sig in statics.items():
        assert isinstance(Array.__dict__[name], staticmethod) and getattr(Array, name).__text_signature__ == sig
    for name, sig in {"diagonal": "($self, k=None)", "clip": "($self, min, max)", "quantile": "($self, q)",
                      "matmul": "($self, other)", "reshape": "($self, shape)", "astype": "($self, dtype)",
                      "sum": "($self)", "t": "($self)"}.items():
        assert Array.__dict__[name].__text_signature__ == sig
    assert error(lambda: Array([1], [1.0]).sum(1))[0] is TypeError
