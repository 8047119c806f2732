"""The power operator and the matrix product of Array."""
import math
import struct

import numpy as np
import pytest

from quillmarsh import FaultException
from quillmarsh._core import Array
from helpers import error


def bits(x):
    return struct.pack("<d", x)


def f32(x):
    return float(np.float32(x))


def values(a):
    return a.ravel().tolist()


# ------------------------------------------------------------------- power


@pytest.mark.parametrize("make, dtype, want", [
    (lambda a: a ** 2, "float64", [1.0, 4.0, 9.0]),
    (lambda a: 2 ** a, "float64", [2.0, 4.0, 8.0]),
    (lambda a: 2.0 ** a, "float64", [2.0, 4.0, 8.0]),
    (lambda a: a ** Array([3], [2, 0, 1], "int"), "float64", [1.0, 1.0, 3.0]),
    (lambda a: a ** -1, "float64", [1.0, 0.5, 1 / 3]),
    (lambda a: a ** [0.5, 1.0, 2.0], "float64", [1.0, 2.0, 9.0]),
    (lambda a: pow(a, 2, 5), "float64", [1.0, 4.0, 9.0]),
])
def test_int64_powers_give_float64(make, dtype, want):
    got = make(Array([3], [1, 2, 3], "int"))
    assert got.dtype == dtype and values(got) == want


def test_float32_powers_stay_in_single_precision():
    a = Array([3], [0.5, 2.0, 3.0], "float32")
    for got in (a ** 2, a ** 0.5, a ** a, 2.0 ** a, a ** [1.0, 2.0, 3.0], a ** np.float32([1, 1, 1])):
        assert got.dtype == "float32"
    # The exponent is the float32 nearest 0.1, and powf is the float function.
    x = values(a)
    assert values(a ** 0.1) == [float(np.float32(v) ** np.float32(0.1)) for v in x]
    assert values(3 ** a) == [float(np.float32(3) ** np.float32(v)) for v in x]


def test_power_pairs_by_position_without_broadcasting():
    a = Array([2, 2], [1.0, 2.0, 3.0, 4.0])
    got = a ** [1, 2, 3, 4]
    assert got.shape == [2, 2] and values(got) == [1.0, 4.0, 27.0, 256.0]
    b = Array([2, 3], [1.0] * 6)
    assert (b ** Array([3, 2], [2.0] * 6)).shape == [2, 3]
    assert values(Array([2], [2.0, 3.0]) ** Array([5], [1.0, 2.0, 9.0, 9.0, 9.0])) == [2.0, 9.0]
    assert error(lambda: Array([3], [1.0, 2.0, 3.0]) ** Array([1], [2.0])) == (
        FaultException, "Storage length 1 doesn't match shape size 3")


def test_power_special_values():
    assert math.isnan(values(Array([1], [-8], "int") ** (1 / 3))[0])
    assert values(Array([1], [0.0]) ** -1) == [math.inf]
    assert values(Array([1], [2], "int") ** -1) == [0.5]


@pytest.mark.parametrize("call, exc, msg", [
    (lambda: Array([1], [1.0], "float32") ** Array([1], [1], "int"), TypeError, "expected float array; got integer array"),
    (lambda: Array([1], [1], "int") ** np.array([1]), TypeError, "expected float32 or float64 numpy array"),
    (lambda: pow(Array([1], [1.0]), 2, 5.5), TypeError, None),
    (lambda: Array([1], [1.0]) ** "x", TypeError, None),
    (lambda: "x" ** Array([1], [1.0]), TypeError, None),
])
def test_power_errors(call, exc, msg):
    got_type, got_msg = error(call)
    assert got_type is exc
    if msg is not None:
        assert got_msg == msg


def test_float64_power_reads_an_int64_array_operand():
    assert values(Array([2], [2.0, 3.0]) ** Array([2], [3, 2], "int")) == [8.0, 9.0]


# ---------------------------------------------------------------- matmul


def plain(a, b):
    """The product with every sum from -0.0 and k ascending, in Python floats."""
    return [[sum_from_minus_zero(a[i][k] * b[k][j] for k in range(len(b))) for j in range(len(b[0]))]
            for i in range(len(a))]


def sum_from_minus_zero(terms):
    s = -0.0
    for t in terms:
        s = s + t
    return s


@pytest.mark.parametrize("m, p, q", [(7, 9, 5), (1, 30, 33), (17, 1, 3), (40, 70, 20)])
def test_matmul_equals_plain_loop_bit_for_bit(m, p, q):
    rng = np.random.default_rng(m * p * q)
    a = (rng.normal(size=(m, p)) * 2.0 ** rng.integers(-20, 20, size=(m, p))).tolist()
    b = (rng.normal(size=(p, q)) * 2.0 ** rng.integers(-20, 20, size=(p, q))).tolist()
    got = Array.asarray(a) @ Array.asarray(b)
    assert got.shape == [m, q]
    assert [bits(v) for v in values(got)] == [bits(v) for row in plain(a, b) for v in row]


def test_matmul_is_never_fused_outside_the_dot_kernels():
    e = 2.0**-30
    a, b = Array([1, 2], [-1.0, 1 + e]), Array([2, 1], [1 + 2 * e, 1 + e])
    assert values(a @ b) == [0.0]  # fused, it would keep 2^-60
    # Vectors go through the dot kernel (fused) or the fallback (not): either is right.
    x, y = [-1.0, 0, 0, 0, 1 + e, 0, 0, 0], [1 + 2 * e, 0, 0, 0, 1 + e, 0, 0, 0]
    assert values(Array([8], x).dot(Array([8], y)))[0] in (0.0, 2.0**-60)


def test_matmul_shapes_and_start_values():
    assert values(Array([3], [1, 2, 3]) @ Array([3], [4, 5, 6])) == [32.0]
    assert (Array([3], [1, 2, 3]) @ Array([3], [4, 5, 6])).shape == [1]
    empty = Array.zeros([2, 0]) @ Array.zeros([0, 3])
    assert empty.shape == [2, 3] and {bits(v) for v in values(empty)} == {bits(-0.0)}
    assert {bits(v) for v in values(Array.zeros([0]) @ Array.zeros([0, 3]))} == {bits(-0.0)}
    assert values(Array.zeros([0]) @ Array.zeros([0]))[0] == 0.0  # +0.0 kernel, -0.0 fallback


@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_matmul_dot_and_operator_agree(dtype):
    rng = np.random.default_rng(1)
    na, nb = rng.normal(size=(2, 3)).astype(dtype), rng.normal(size=(3, 2)).astype(dtype)
    a, b = Array.asarray(na), Array.asarray(nb)
    r = a @ b
    assert r.dtype == dtype and r.shape == [2, 2]
    assert values(r) == values(a.matmul(b)) == values(a.dot(b))
    assert np.allclose(r.to_numpy(), na @ nb, rtol=1e-5)
    assert values(a @ a.t()) == values(a.matmul(a.t()))  # one array on both sides


@pytest.mark.parametrize("call, exc, msg", [
    (lambda: Array([1], [1.0], "float32") @ Array([1], [1.0]), TypeError, "operation not supported for non-float64 arrays"),
    (lambda: Array([1], [1], "int") @ Array([1], [1], "int"), TypeError, "operation not supported for non-float64 arrays"),
    (lambda: Array([2, 3], [1.0] * 6) @ Array([2, 3], [1.0] * 6), FaultException, "Inner dimensions must match: 3 vs 2"),
    (lambda: Array([3], [1.0] * 3) @ Array([2], [1.0] * 2), FaultException, "Vectors must have same length"),
    (lambda: Array([1, 1, 1], [1.0]) @ Array([1], [1.0]), FaultException, "matmul requires 1D or 2D arrays"),
    (lambda: Array([1], [1.0]) @ [1.0], TypeError, None),
    (lambda: [1.0] @ Array([1], [1.0]), TypeError, None),
    (lambda: Array([1], [1.0]) @ 2, TypeError, None),
    (lambda: Array([1, 1], [1.0]).matmul([[1.0]]), TypeError, "argument 'other': 'list' object cannot be cast as 'Array'"),
    (lambda: Array([1, 1], [1.0]).dot(), TypeError, "Array.dot() missing 1 required positional argument: 'other'"),
])
def test_matmul_errors(call, exc, msg):
    got_type, got_msg = error(call)
    assert got_type is exc
    if msg is not None:
        assert got_msg == msg


def test_views_take_part_with_their_own_elements():
    big = Array([3, 4], [float(i) for i in range(12)])
    view, copy = big[:, 1:3], Array([3, 2], [1.0, 2.0, 5.0, 6.0, 9.0, 10.0])
    assert values(view ** 2) == values(copy ** 2)
    assert values(copy ** view) == values(copy ** copy)
    assert values(view.t() @ view) == values(copy.t() @ copy)
    assert values(view @ Array([2], [1.0, -1.0])) == values(copy @ Array([2], [1.0, -1.0]))


@pytest.mark.parametrize("call", [
    lambda a: a ** 2, lambda a: 2 ** a, lambda a: a @ Array([2], [1.0, 1.0]), lambda a: a.matmul(a), lambda a: a.dot(a),
])
def test_consumed_receiver_is_refused(consumed, call):
    assert error(lambda: call(consumed)) == (RuntimeError, "Array consumed by tree, use tree.data to access the data")


def test_consumed_operand_is_an_empty_matrix(consumed):
    assert error(lambda: Array.zeros([2, 3]) @ consumed) == (FaultException, "Inner dimensions must match: 3 vs 0")
