"""Array element-wise math and whole-array reductions."""
import ctypes
import math
import random
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from quillmarsh import FaultException
from quillmarsh._core import Array
from helpers import error

NAN, INF = float("nan"), float("inf")
libm = ctypes.CDLL("libm.so.6")
for _name in ("logf", "asinf", "acosf", "atanf"):
    getattr(libm, _name).restype = ctypes.c_float
    getattr(libm, _name).argtypes = [ctypes.c_float]

MAPS = ["sin", "cos", "tan", "arcsin", "arccos", "arctan", "exp", "log", "sqrt", "abs", "sign"]
REDUCTIONS = ["sum", "mean", "var", "std", "median", "max", "min", "any", "all"]


def bits(x):
    return struct.pack("<d", x)


def f32(x):
    """x rounded to the nearest float32 (beyond its range: an infinity)."""
    with np.errstate(over="ignore"):
        return float(np.float32(x))


def sign(x):
    return 1.0 if x > 0 else -1.0 if x < 0 else 0.0


# The element functions a float64 array uses (the C library's double
# functions), and those of a float32 array: the double function rounded to
# float32, or the C library's float function.
F64 = {"sin": math.sin, "cos": math.cos, "tan": math.tan, "arcsin": math.asin, "arccos": math.acos,
       "arctan": math.atan, "exp": math.exp, "log": math.log, "sqrt": math.sqrt, "abs": abs, "sign": sign}
F32_NATIVE = {"log": libm.logf, "arcsin": libm.asinf, "arccos": libm.acosf, "arctan": libm.atanf}


def c_double(name, x):
    """The C function's value where Python's math raises a domain error."""
    try:
        return F64[name](x)
    except ValueError:
        return -INF if name == "log" and x == 0 else NAN


def expected(name, dtype, x):
    if dtype == "float64":
        return c_double(name, x)
    if name in F32_NATIVE:
        return F32_NATIVE[name](x)
    return f32(c_double(name, x))


@pytest.mark.parametrize("name", MAPS)
@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_maps_use_the_element_function_of_their_precision(name, dtype):
    a = Array([2, 5], [0.5, -0.25, 0.0, -0.0, 3.0, 0.1, -0.9, 1e-3, 7.5, 100.0], dtype)
    got = getattr(a, name)()
    assert got.dtype == dtype and got.shape == [2, 5]
    for x, y in zip(a.ravel().tolist(), got.ravel().tolist()):
        want = expected(name, dtype, x)
        assert bits(y) == bits(want) or (math.isnan(y) and math.isnan(want)), (x, y, want)


def test_special_values():
    a = Array([3], [-1.0, 0.0, 4.0])
    assert [str(v) for v in a.sqrt().tolist()] == ["nan", "0.0", "2.0"]
    assert [str(v) for v in a.log().tolist()] == ["nan", "-inf", "1.3862943611198906"]
    assert [bits(v) for v in Array([4], [-0.0, NAN, -3.0, 2.0]).sign().tolist()] == [bits(v) for v in [0.0, 0.0, -1.0, 1.0]]
    assert bits(Array([1], [-0.0], "float32").abs().tolist()[0]) == bits(0.0)
    assert bits(Array([1], [-0.0], "float32").sign().tolist()[0]) == bits(0.0)
    zero_d = Array([], [4.0])
    assert zero_d.sqrt().shape == [] and zero_d.sqrt().item() == 2.0


@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_clip(dtype):
    a = Array([4], [-1.0, 0.5, 2.0, NAN], dtype)
    got = a.clip(0, 1)
    assert got.dtype == dtype and got.tolist()[:3] == [0.0, 0.5, 1.0] and math.isnan(got.tolist()[3])
    assert a.clip(min=0.0, max=1.0).tolist()[:3] == [0.0, 0.5, 1.0]
    assert Array([0], [], dtype).clip(5, 1).shape == [0]


def test_clip_bounds():
    assert Array([3], [0.0, 3.0, 7.0]).clip(5, 1).tolist() == [5.0, 5.0, 1.0]
    assert error(lambda: Array([3], [0.0, 3.0, 7.0], "float32").clip(5, 1)) == (
        FaultException, "min > max, or either was NaN. min = 5.0, max = 1.0")
    assert error(lambda: Array([1], [0.0], "float32").clip(NAN, 1)) == (
        FaultException, "min > max, or either was NaN. min = NaN, max = 1.0")
    assert error(lambda: Array([1], [0.0]).clip("a", 1))[0] is TypeError
    assert error(lambda: Array([1], [0.0]).clip(0, 10**400))[0] is OverflowError


@pytest.mark.parametrize("name", MAPS + REDUCTIONS + ["clip", "quantile"])
def test_int64_arrays_are_refused_by_name(name):
    a = Array([2], [1, 2], "int")
    args = {"clip": (0, 1), "quantile": (0.5,)}.get(name, ())
    assert error(lambda: getattr(a, name)(*args)) == (TypeError, f"{name} not supported for integer arrays")


def test_mode():
    assert Array([4], [2.0, 1.0, 1.0, 2.0]).mode() == 2.0
    got = Array([4], [5, 7, 7, 5], "int").mode()
    assert got == 5 and type(got) is int
    assert Array([3], [0.5, 0.25, 0.25], "float32").mode() == 0.25
    assert bits(Array([3], [-0.0, 0.0, 1.0]).mode()) == bits(-0.0)
    assert error(lambda: Array([0], []).mode()) == (FaultException, "mode() called on empty array")


@pytest.mark.parametrize("values, dtype, name, want", [
    ([], "float64", "sum", -0.0),
    ([-0.0], "float64", "sum", -0.0),
    ([1e16, 1.0, -1e16], "float64", "sum", 0.0),  # one chain in order: the 1 is lost
    ([1.0, 2.0, 3.5], "float64", "sum", 6.5),
    ([], "float64", "mean", NAN),
    ([], "float32", "mean", NAN),
    ([1.0, 2.0], "float32", "mean", 1.5),
    ([0.1, 0.1, 0.1], "float32", "mean", 0.10000000149011612),
    ([], "float64", "max", NAN),
    ([], "float64", "min", NAN),
    ([], "float32", "max", -INF),
    ([], "float32", "min", INF),
    ([NAN, 1.0, NAN], "float64", "max", 1.0),
    ([NAN, NAN], "float64", "max", -INF),
    ([NAN, NAN], "float64", "min", INF),
    ([NAN, 1.0, -2.0, NAN], "float32", "min", -2.0),
    ([1.0, 3.0], "float64", "std", 1.0),
    ([1.0, 2.0, 3.0, 4.0], "float64", "var", 1.25),
    ([], "float64", "var", NAN),
    ([5.0, 1.0, 3.0, 2.0], "float64", "median", 2.5),
    ([7.0], "float32", "median", 7.0),
    ([], "float64", "median", NAN),
    ([0.0, -0.0], "float64", "any", False),
    ([0.0, NAN], "float64", "any", True),
    ([], "float64", "any", False),
    ([1.0, -0.0], "float32", "all", False),
    ([NAN], "float64", "all", True),
    ([], "float64", "all", True),
])
def test_reductions(values, dtype, name, want):
    got = getattr(Array([len(values)], values, dtype), name)()
    assert type(got) is type(want)
    assert bits(got) == bits(want) or (math.isnan(got) and math.isnan(want))


def test_zero_dimensional_reductions():
    a = Array([], [2.5])
    assert a.sum() == 2.5 and a.mean() == 2.5 and a.median() == 2.5 and a.max() == 2.5


def test_quantile_levels():
    a = Array([5], [3.0, 1.0, 5.0, 2.0, 4.0])
    assert a.quantile(0.5) == 3.0 and type(a.quantile(1)) is float
    many = a.quantile([0.0, 0.5, 1.0])
    assert many.dtype == "float64" and many.tolist() == [1.0, 3.0, 5.0]
    assert a.quantile([[0.25], [0.75]]).shape == [2]
    assert a.quantile(np.array([0.25])).tolist() == [2.0]
    b = Array([3], [1.0, 2.0, 4.0], "float32")
    assert type(b.quantile(0.5)) is float and b.quantile([0.5]).dtype == "float64"
    assert all(math.isnan(v) for v in Array([0], []).quantile([0.5, 0.5]).tolist())


@pytest.mark.parametrize("q", [1.5, -0.1, NAN, [0.5, -0.1], [0.5, 2.0]])
def test_quantile_levels_outside_the_unit_interval_fault(q):
    assert error(lambda: Array([0], []).quantile(q)) == (FaultException, "Quantile must be between 0 and 1")


def test_quantile_argument_errors():
    assert error(lambda: Array([1], [1.0]).quantile("x")) == (ValueError, "Expected Array, NumPy array, list, or scalar")
    assert error(lambda: Array([1], [1.0]).quantile(Array([1], [0], "int"))) == (
        TypeError, "expected float array; got integer array")


def ordered(values):
    """The stable ascending sort by `<` (Python's sorted): equal values, +0.0
    and -0.0 included, keep their order."""
    return sorted(values)


@pytest.mark.parametrize("seed", range(6))
def test_median_and_quantile_pick_the_stable_sorts_elements(seed):
    rng = random.Random(seed)
    n = rng.choice([3, 4, 21, 40, 101])
    values = [rng.choice([0.0, -0.0, -1.0, 2.0, 2.0, 3.5]) for _ in range(n)]
    s = ordered(values)
    a = Array([n], values)
    want_median = s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) * 0.5
    assert bits(a.median()) == bits(want_median)
    for q in [0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0]:
        h = q * (n - 1)
        lo, hi = math.floor(h), math.ceil(h)
        f = h - lo
        want = s[lo] if lo == hi else f * s[hi] + (1 - f) * s[lo]
        assert bits(a.quantile(q)) == bits(want)


def test_signed_zeros_keep_storage_order():
    assert bits(Array([3], [0.0, -0.0, 1.0]).median()) == bits(-0.0)
    assert bits(Array([3], [-0.0, 0.0, 1.0]).median()) == bits(0.0)
    assert bits(Array([3], [0.0, -0.0, -1.0]).quantile(1.0)) == bits(-0.0)


def run_isolated(code):
    """Runs code in a fresh interpreter: a crash fails the test, not the run."""
    proc = subprocess.run([sys.executable, "-P", "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_nan_in_order_statistics_never_crashes():
    out = run_isolated("""
        import math, random
        from quillmarsh._core import Array
        rng = random.Random(5)
        for n in (21, 50, 333):
            vals = [float("nan") if rng.random() < 0.3 else rng.uniform(-5, 5) for _ in range(n)]
            a = Array([n], vals)
            a.median(); a.quantile(0.3); a.quantile([0.0, 0.5, 1.0]); a.mode()
            Array([n], vals, "float32").median()
        print("ok")
    """)
    assert out.strip() == "ok"


def slices():
    """(view, contiguous copy) pairs for both float dtypes: a column slice
    with NaN and signed zeros, and a reversed strided slice."""
    rng = np.random.default_rng(4)
    base = rng.normal(size=(6, 5))
    base[1, 1], base[2, 3], base[4, 1] = 0.0, -0.0, 0.25
    for dtype in ("float64", "float32"):
        big = Array.asarray(base.ravel().tolist(), shape=[6, 5], dtype=dtype)
        for key, np_key in [((slice(1, 5), 1), (slice(1, 5), 1)), ((slice(None, None, -2), slice(1, 4)),
                                                                    (slice(None, None, -2), slice(1, 4)))]:
            view = big[key]
            copy = Array.asarray(base[np_key].ravel().tolist(), shape=list(base[np_key].shape), dtype=dtype)
            yield view, copy


@pytest.mark.parametrize("call", [
    *[(lambda n: lambda a: getattr(a, n)())(n) for n in MAPS + REDUCTIONS + ["mode"]],
    lambda a: a.clip(-0.5, 0.5), lambda a: a.quantile(0.3), lambda a: a.quantile([0.1, 0.9]),
])
def test_views_give_their_copies_results(call):
    for view, copy in slices():
        got, want = call(view), call(copy)
        if isinstance(want, Array):
            assert (got.shape, got.dtype) == (want.shape, want.dtype)
            assert [bits(v) for v in got.ravel().tolist()] == [bits(v) for v in want.ravel().tolist()]
        else:
            assert bits(got) == bits(want)


@pytest.mark.parametrize("call", [
    *[(lambda n: lambda a: getattr(a, n)())(n) for n in MAPS + REDUCTIONS + ["mode"]],
    lambda a: a.clip(0, 1), lambda a: a.quantile(0.5),
])
def test_consumed_array_refuses_math(consumed, call):
    assert error(lambda: call(consumed)) == (RuntimeError, "Array consumed by tree, use tree.data to access the data")


def test_consumed_array_converts_arguments_first(consumed):
    assert error(lambda: consumed.clip("a", 1))[0] is TypeError
