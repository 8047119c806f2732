"""The Array object: construction, dtype names, repr and getters."""
import math

import pytest

from quillmarsh._core import Array


def test_constructor_and_getters():
    a = Array([2, 2], [1, 2, 3, 4])
    assert (a.shape, a.ndim, a.dtype, a.alive) == ([2, 2], 2, "float64", True)
    assert repr(a) == "Array(dtype=float64, shape=[2, 2], data=[1.0, 2.0, 3.0, 4.0])"
    assert a.shape is not a.shape  # a new list each time
    assert Array(shape=[1], data=[1.0]).tolist() == [1.0]


@pytest.mark.parametrize(
    "shape, data, dtype, want",
    [
        ([], [5], None, "Array(dtype=float64, shape=[], data=[5.0])"),
        ([0, 3], [], None, "Array(dtype=float64, shape=[0, 3], data=[])"),
        ([3], [1.7, -1.7, 1e300], "int", "Array(dtype=int64, shape=[3], data=[1, -1, 9223372036854775807])"),
        ([3], [-1e300, math.nan, 2**63], "i64", "Array(dtype=int64, shape=[3], data=[-9223372036854775808, 0, 9223372036854775807])"),
        ([2], [0.1, 1e39], "float32", "Array(dtype=float32, shape=[2], data=[0.1, inf])"),
        ([1], [16777217.0], "f32", "Array(dtype=float32, shape=[1], data=[16777216.0])"),
        ([2, 1], [1, 2], "float", "Array(dtype=float64, shape=[2, 1], data=[1.0, 2.0])"),
    ],
)
def test_constructor_dtypes(shape, data, dtype, want):
    assert repr(Array(shape, data, dtype=dtype)) == want


@pytest.mark.parametrize(
    "name, dtype",
    [("float", "float64"), ("float64", "float64"), ("f64", "float64"), ("float32", "float32"),
     ("f32", "float32"), ("int", "int64"), ("int64", "int64"), ("i64", "int64"), (None, "float64")],
)
def test_dtype_names(name, dtype):
    assert Array([1], [1.0], name).dtype == dtype


@pytest.mark.parametrize("name", ["Float", "float16", "", "int32"])
def test_unsupported_dtype(name):
    with pytest.raises(ValueError) as info:
        Array([1], [1.0], dtype=name)
    assert str(info.value) == f"unsupported dtype '{name}'; expected 'float', 'float32', or 'int'"


def test_data_length_is_checked_before_dtype():
    with pytest.raises(ValueError, match=r"^Data length 3 doesn't match shape \[2\] \(expected 2\)$"):
        Array([2], [1, 2, 3], dtype="nope")
    with pytest.raises(ValueError, match=r"^Data length 0 doesn't match shape \[\] \(expected 1\)$"):
        Array([], [])


@pytest.mark.parametrize("shape", [[2**62, 4], [2**32, 2**32], [2**63], [2**63, 0], [0, 2**64 - 1]])
def test_oversized_shape_is_refused(shape):
    with pytest.raises(ValueError, match="array is too big"):
        Array(shape, [])


@pytest.mark.parametrize(
    "value, text",
    [
        (1.0, "1.0"), (0.25, "0.25"), (-0.0, "-0.0"), (0.0, "0.0"), (1e16, "1e16"), (1.5e-5, "1.5e-5"),
        (1e-4, "0.0001"), (9999999999999998.0, "9999999999999998.0"), (1.2345678901234568e17, "1.2345678901234568e17"),
        (math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf"), (5e-324, "5e-324"), (0.1 + 0.2, "0.30000000000000004"),
        (1e100, "1e100"), (-2.5e-7, "-2.5e-7"),
    ],
)
def test_float_repr(value, text):
    assert repr(Array([1], [value])) == f"Array(dtype=float64, shape=[1], data=[{text}])"


@pytest.mark.parametrize("value, text", [(0.1, "0.1"), (1e-5, "1e-5"), (3.4e38, "3.4e38"), (1 / 3, "0.33333334")])
def test_float32_repr_uses_float32_digits(value, text):
    assert repr(Array([1], [value], "float32")) == f"Array(dtype=float32, shape=[1], data=[{text}])"


def test_repr_writes_every_element():
    a = Array([2000], list(range(2000)), dtype="int")
    assert repr(a).count(",") == 2001  # before shape= and data=, and 1999 between elements
