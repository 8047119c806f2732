"""The six rich comparisons: 1/0 arrays in the receiver's dtype, pairing by
position, IEEE semantics and the interpreter's fallbacks."""
import math
import operator

import numpy as np
import pytest

from quillmarsh import FaultException
from quillmarsh._core import Array

CMP = [operator.lt, operator.le, operator.eq, operator.ne, operator.gt, operator.ge]


@pytest.mark.parametrize("dtype", ["float64", "float32", "int64"])
@pytest.mark.parametrize("op", CMP)
def test_scalar_comparisons_keep_dtype(dtype, op):
    a = Array([3], [1, 2, 3], dtype)
    got = op(a, 2)
    assert got.dtype == dtype and got.shape == [3]
    assert got.tolist() == [int(op(x, 2)) for x in (1, 2, 3)]


def test_nan_comparisons():
    a = Array([3], [1.0, math.nan, 3.0])
    assert (a == math.nan).tolist() == [0, 0, 0]
    assert (a != math.nan).tolist() == [1, 1, 1]
    assert (a <= a).tolist() == [1, 0, 1]


def test_comparison_values_are_doubles():
    assert (Array([1], [0.1], "float32") == 0.1).tolist() == [0.0]
    big = Array([1], [0], "int64") + 2**53
    assert (big == big + 1).tolist() == [1]
    one = Array([1], [1], "int64")
    assert (one == [1.5]).tolist() == [1]
    assert (one == Array([1], [1.5])).tolist() == [0]


@pytest.mark.parametrize("operand_shape", [[3, 2], [6], [8]])
def test_pairing_by_position(operand_shape):
    n = int(np.prod(operand_shape))
    a = Array([2, 3], list(range(6)))
    b = Array(operand_shape, list(range(n)))
    got = a == b
    assert got.shape == [2, 3] and got.tolist() == [[1, 1, 1], [1, 1, 1]]


def test_pairing_with_fewer_elements_faults():
    with pytest.raises(FaultException, match="^Storage length 4 doesn't match shape size 6$"):
        Array([2, 3], [0] * 6) < Array([4], [0] * 4)


@pytest.mark.parametrize(
    "recv, operand",
    [
        ("float64", [1, 2, 3]),
        ("float64", np.array([1.0, 2.0, 3.0])),
        ("float64", Array([3], [1, 2, 3], "int64")),
        ("float32", Array([3], [1, 2, 3])),
        ("float32", np.array([1, 2, 3], np.float32)),
        ("int64", Array([3], [1, 2, 3], "float32")),
        ("int64", np.array([1, 2, 3], np.int64)),
        ("int64", [[1.9, 2.2, 3.0]]),
    ],
)
def test_accepted_array_operands(recv, operand):
    got = Array([3], [1, 2, 3], recv) == operand
    assert got.tolist() == [1, 1, 1] and got.dtype == recv


@pytest.mark.parametrize(
    "recv, operand, message",
    [
        ("float32", Array([1], [1], "int64"), "expected float array; got integer array"),
        ("float64", np.array([1], np.int64), "expected float32 or float64 numpy array"),
        ("int64", np.array([1], np.float32), "expected int64 or float64 numpy array"),
    ],
)
def test_refused_operands(recv, operand, message):
    with pytest.raises(TypeError, match=message):
        Array([1], [1], recv) < operand


def test_reflected_and_fallbacks():
    a = Array([3], [0, 1, 2])
    assert (1.0 < a).tolist() == (a > 1.0).tolist()
    assert (a == "text") is False
    assert (a != None) is True  # noqa: E711
    with pytest.raises(TypeError):
        a < None


def test_empty_and_zero_dim():
    assert (Array([0, 2], []) < 1).shape == [0, 2]
    assert (Array([0], []) == Array([3], [1, 2, 3])).shape == [0]
    assert (Array([], [1.0]) == 1).shape == []


def test_self_comparison():
    a = Array([2], [1.0, 2.0])
    assert (a == a).tolist() == [1.0, 1.0]
