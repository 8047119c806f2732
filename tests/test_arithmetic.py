"""Array + - * / with reflected forms and unary minus: dtype tables, broadcasting,
pairing by position, wrap-around and IEEE special values."""
import math

import numpy as np
import pytest

from quillmarsh import FaultException
from quillmarsh._core import Array

F64, F32, I64 = "float64", "float32", "int64"


def arr(dtype, data=(1, 2, 3), shape=None):
    return Array([len(data)] if shape is None else shape, list(data), dtype)


OPS = {
    "+": lambda a, b: a + b,
    "-": lambda a, b: a - b,
    "*": lambda a, b: a * b,
    "/": lambda a, b: a / b,
}


# (receiver dtype, operand maker, {op: result dtype})
FORWARD_TABLE = [
    (F64, lambda: 2.0, dict.fromkeys("+-*/", F64)),
    (F64, lambda: 2, dict.fromkeys("+-*/", F64)),
    (F64, lambda: arr(F32), dict.fromkeys("+-*/", F64)),
    (F64, lambda: [1.0, 2.0, 3.0], dict.fromkeys("+-*/", F64)),
    (F64, lambda: np.ones(3, np.float32), dict.fromkeys("+-*/", F64)),
    (F32, lambda: arr(F32), dict.fromkeys("+-*/", F32)),
    (F32, lambda: np.ones(3, np.float32), dict.fromkeys("+-*/", F32)),
    (F32, lambda: 2.0, dict.fromkeys("+-*/", F64)),
    (F32, lambda: 2, dict.fromkeys("+-*/", F64)),
    (F32, lambda: arr(F64), dict.fromkeys("+-*/", F64)),
    (F32, lambda: [1.0, 2.0, 3.0], dict.fromkeys("+-*/", F64)),
    (I64, lambda: 2, {"+": I64, "-": I64, "*": I64, "/": F64}),
    (I64, lambda: True, {"+": I64, "-": I64, "*": I64, "/": F64}),
    (I64, lambda: 2.0, dict.fromkeys("+-*/", F64)),
    (I64, lambda: arr(F64), dict.fromkeys("+-*/", F64)),
    (I64, lambda: arr(F32), dict.fromkeys("+-*/", F64)),
    (I64, lambda: [1.0, 2.0, 3.0], dict.fromkeys("+-*/", F64)),
    (I64, lambda: np.ones(3), dict.fromkeys("+-*/", F64)),
]


@pytest.mark.parametrize("recv, operand, dtypes", FORWARD_TABLE)
@pytest.mark.parametrize("op", "+-*/")
def test_forward_result_dtype_and_values(recv, operand, dtypes, op):
    a = arr(recv)
    b = operand()
    got = OPS[op](a, b)
    assert got.dtype == dtypes[op]
    ref_b = np.asarray(b.to_numpy() if isinstance(b, Array) else b, dtype=np.float64)
    want = OPS[op](np.array([1.0, 2.0, 3.0]), ref_b)
    np.testing.assert_allclose(got.to_numpy().astype(np.float64), want, rtol=1e-6)


@pytest.mark.parametrize(
    "recv, number, dtypes",
    [
        (F64, 2.0, dict.fromkeys("+-*/", F64)),
        (F64, 2, dict.fromkeys("+-*/", F64)),
        (F32, 2.0, dict.fromkeys("+-*/", F32)),
        (F32, 2, dict.fromkeys("+-*/", F32)),
        (I64, 2, {"+": I64, "-": I64, "*": I64, "/": F64}),
        (I64, 2.0, dict.fromkeys("+-*/", F64)),
        (I64, 2**70, dict.fromkeys("+-*/", F64)),
    ],
)
@pytest.mark.parametrize("op", "+-*/")
def test_reflected_result_dtype_and_values(recv, number, dtypes, op):
    got = OPS[op](number, arr(recv))
    assert got.dtype == dtypes[op]
    want = OPS[op](float(number), np.array([1.0, 2.0, 3.0]))
    np.testing.assert_allclose(got.to_numpy().astype(np.float64), want, rtol=1e-6)


def test_int64_examples():
    a = arr(I64)
    assert (a + 1).tolist() == [2, 3, 4]
    assert (a / 2).tolist() == [0.5, 1.0, 1.5]
    assert (2 - a).tolist() == [1, 0, -1]
    assert (-a).tolist() == [-1, -2, -3] and (-a).dtype == I64


def test_int64_wraps_around():
    big = Array([1], [0], I64) + (2**63 - 1)
    assert (big + 1).tolist() == [-(2**63)]
    smallest = big + 1
    assert (-smallest).tolist() == [-(2**63)]
    assert (big * 2).tolist() == [-2]
    assert (-(2**63) - Array([1], [1], I64)).tolist() == [2**63 - 1]


def test_float32_reflected_narrows_the_number():
    got = (0.1 + Array([1], [0.0], F32)).tolist()[0]
    assert got == float(np.float32(0.1))
    assert (Array([1], [0.0], F32) + 0.1).tolist()[0] == 0.1  # widened, float64 arithmetic


def test_float32_pairs_use_single_precision():
    a = Array([1], [16777216.0], F32)
    b = Array([1], [1.0], F32)
    assert (a + b).tolist() == [16777216.0]
    assert (a + 1.0).tolist() == [16777217.0]


def test_ieee_special_values():
    got = Array([3], [1.0, -1.0, 0.0]) / 0
    assert got.tolist()[:2] == [math.inf, -math.inf] and math.isnan(got.tolist()[2])
    got = Array([2], [1, 0], I64) / 0
    assert got.dtype == F64 and got.tolist()[0] == math.inf and math.isnan(got.tolist()[1])
    assert (1 / Array([1], [0.0])).tolist() == [math.inf]
    assert (-Array([2], [0.0, -0.0])).tolist() == [-0.0, 0.0]
    assert math.copysign(1, (-Array([1], [0.0])).tolist()[0]) == -1


@pytest.mark.parametrize(
    "a_shape, b_shape, out_shape",
    [([2, 3], [3], [2, 3]), ([2, 1], [1, 4], [2, 4]), ([3], [2, 1], [2, 3]), ([], [4], [4]), ([0, 3], [3], [0, 3])],
)
@pytest.mark.filterwarnings("ignore:divide by zero")
def test_broadcasting_matches_numpy(a_shape, b_shape, out_shape):
    na = np.arange(np.prod(a_shape, dtype=int), dtype=np.float64).reshape(a_shape)
    nb = np.arange(np.prod(b_shape, dtype=int), dtype=np.float64).reshape(b_shape) + 1
    a = Array(a_shape, na.ravel().tolist())
    b = Array(b_shape, nb.ravel().tolist(), I64)
    for op in "+-*/":
        got = OPS[op](Array(b_shape, nb.ravel().tolist()), a) if op == "/" else OPS[op](a, b.__array__("float64"))
        want = OPS[op](nb, na) if op == "/" else OPS[op](na, nb)
        assert got.shape == out_shape
        np.testing.assert_array_equal(got.to_numpy(), want)


@pytest.mark.parametrize("dtypes", [(F64, F64), (I64, I64), (I64, F64), (F32, F64)])
def test_incompatible_shapes_fault(dtypes):
    a = Array([2, 3], [0] * 6, dtypes[0])
    b = Array([2], [1, 2], dtypes[1])
    with pytest.raises(FaultException, match="Shapes are not broadcast-compatible"):
        a + b


def test_float32_pairing_by_position():
    a = Array([2, 3], list(range(6)), F32)
    b = Array([3, 2], list(range(6)), F32)
    got = a + b
    assert got.shape == [2, 3] and got.dtype == F32
    assert got.tolist() == [[0, 2, 4], [6, 8, 10]]
    assert (Array([3], [1, 2, 3], F32) + Array([5], [10, 20, 30, 40, 50], F32)).tolist() == [11, 22, 33]
    assert (Array([0], [], F32) + Array([2], [1, 2], F32)).shape == [0]


@pytest.mark.parametrize("operand_len, recv_len", [(3, 6), (1, 3)])
def test_float32_pairing_with_fewer_elements_faults(operand_len, recv_len):
    a = Array([recv_len], [0] * recv_len, F32)
    b = Array([operand_len], [1] * operand_len, F32)
    with pytest.raises(FaultException, match=f"^Storage length {operand_len} doesn't match shape size {recv_len}$"):
        a + b


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: Array([1], [1.0]) + Array([1], [1], I64), "expected float array; got integer array"),
        (lambda: Array([1], [1.0], F32) + Array([1], [1], I64), "expected float array; got integer array"),
        (lambda: Array([1], [1], I64) / Array([1], [1], I64), "expected float array; got integer array"),
        (lambda: Array([1], [1], I64) + np.ones(1, np.int64), "expected float32 or float64 numpy array"),
        (lambda: Array([1], [1.0]) + np.ones(1, np.int32), "expected float32 or float64 numpy array"),
    ],
)
def test_conversion_refusals(make, message):
    with pytest.raises(TypeError, match=message):
        make()


def test_int64_receiver_with_float_array_gives_float64():
    got = Array([2], [1, 2], I64) + Array([2], [0.5, 0.5])
    assert got.dtype == F64 and got.tolist() == [1.5, 2.5]


def test_zero_dim_receivers():
    assert (Array([], [1], I64) + 1).shape == [1]
    assert (Array([], [1.0]) + 1).shape == []
    assert (Array([0], []) * 3.0).shape == [0]


@pytest.mark.parametrize("operand", ["x", None, {"a": 1}, [1.0, "x"]])
def test_unusable_operands(operand):
    a = Array([1], [1.0])
    with pytest.raises(TypeError):
        a + operand
    with pytest.raises(TypeError):
        operand + a


def test_left_string_raises_number_conversion_error():
    with pytest.raises(TypeError, match="must be real number"):
        Array.__radd__(Array([1], [1.0]), "x")
    assert (Array([1], [1.0]) + [1.0]).tolist() == [2.0]


def test_in_place_operators_rebind():
    a = Array([2], [1.0, 2.0])
    b = a
    a += 1
    assert b.tolist() == [1.0, 2.0] and a.tolist() == [2.0, 3.0]


def test_self_operands():
    a = Array([2], [1.0, 2.0])
    assert (a + a).tolist() == [2.0, 4.0]
    assert (a / a).tolist() == [1.0, 1.0]


def test_operator_methods_on_a_foreign_receiver_return_not_implemented():
    assert Array.__add__(Array([1], [1.0]), object()) is NotImplemented
    assert Array.__radd__(Array([1], [1.0]), 1.0).tolist() == [2.0]


def outcome(f):
    """What f() gives: dtype, shape and elements of an Array, or the error."""
    try:
        r = f()
    except (TypeError, FaultException) as e:
        return type(e), str(e)
    return r.dtype, r.shape, np.asarray(r.tolist()).tobytes()


@pytest.mark.parametrize("dtype", [F64, F32, I64])
@pytest.mark.parametrize("key", [(slice(1, 4), slice(0, 6, 2)), (slice(None), slice(2, 3)), (slice(0, 4, 3), slice(1, 6))])
def test_views_take_part_as_their_contiguous_copies(dtype, key):
    base = Array([4, 6], [(-1) ** i * i for i in range(24)], dtype)
    view = base[key]
    copy = Array(view.shape, [x for row in view.tolist() for x in row], dtype)
    rows, cols = view.shape
    others = [3, 2.5, [[1.5] * cols] * rows, Array([cols], list(range(1, cols + 1)), dtype),
              Array([rows, 1], list(range(1, rows + 1)), F64), base[0:rows, 6 - cols:6], view]
    for other in others:
        for op in list(OPS.values()) + [lambda a, b: a < b]:
            assert outcome(lambda: op(view, other)) == outcome(lambda: op(copy, other))
            assert outcome(lambda: op(other, view)) == outcome(lambda: op(other, copy))
