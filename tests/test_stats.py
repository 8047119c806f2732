"""The stats submodule."""
import math
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from quillmarsh import FaultException
from quillmarsh._core import Array
from helpers import error

stats = sys.modules["quillmarsh._core.stats"]

NAMES = ["sum", "mean", "var", "std", "median", "max", "min", "quantile", "any", "all", "pearson", "spearman"]
NAN, INF = float("nan"), float("inf")


def bits(x):
    return struct.pack("<d", x)


def test_registration_order_and_signatures():
    assert stats.__all__ == NAMES
    for name in NAMES:
        sig = {"quantile": "(a, q)", "pearson": "(a, b)", "spearman": "(a, b)"}.get(name, "(a)")
        assert getattr(stats, name).__text_signature__ == sig


@pytest.mark.parametrize("name, data, want", [
    ("sum", [1.0, 2.0, 3.5], 6.5),
    ("sum", Array.zeros([0]), -0.0),
    ("sum", 2.5, 2.5),
    ("sum", 3, 3.0),
    ("sum", [[1.0, 2.0], [3.0, 4.0]], 10.0),
    ("sum", Array([2], [0.1, 0.2], "float32"), float(np.float32(0.1)) + float(np.float32(0.2))),
    ("sum", np.array([1e16, 1.0, -1e16]), 0.0),
    ("mean", [1.0, 2.0], 1.5),
    ("mean", Array.zeros([0]), NAN),
    ("var", [1.0, 2.0, 3.0, 4.0], 1.25),
    ("std", [1.0, 3.0], 1.0),
    ("std", Array.zeros([0]), NAN),
    ("median", [5.0, 1.0, 3.0, 2.0], 2.5),
    ("median", Array.zeros([0]), NAN),
    ("max", [NAN, 1.0, NAN], 1.0),
    ("max", [NAN, NAN], -INF),
    ("min", [NAN, NAN], INF),
    ("max", Array.zeros([0]), NAN),
    ("min", Array.zeros([0, 4]), NAN),
    ("any", [0.0, -0.0], False),
    ("any", [0.0, NAN], True),
    ("all", [1.0, -0.0], False),
    ("all", [NAN], True),
    ("any", Array.zeros([0]), False),
    ("all", Array.zeros([0]), True),
])
def test_statistics(name, data, want):
    got = getattr(stats, name)(data)
    assert type(got) is type(want)
    assert bits(got) == bits(want) or (math.isnan(got) and math.isnan(want))


def test_statistics_against_numpy():
    x = np.random.default_rng(1).normal(size=(40, 7))
    for name, ref in [("mean", np.mean), ("var", np.var), ("std", np.std), ("median", np.median),
                      ("max", np.max), ("min", np.min)]:
        assert math.isclose(getattr(stats, name)(x), ref(x), rel_tol=1e-12)


@pytest.mark.parametrize("call, exc, msg", [
    (lambda: stats.sum(Array([1], [1], "int")), TypeError, "expected float array; got integer array"),
    (lambda: stats.sum("x"), ValueError, "Expected Array, NumPy array, list, or scalar"),
    (lambda: stats.sum([]), ValueError, "Cannot create array from empty nested list"),
    (lambda: stats.mean(np.arange(3)), TypeError, "expected float32 or float64 numpy array"),
    (lambda: stats.sum(), TypeError, "sum() missing 1 required positional argument: 'a'"),
    (lambda: stats.quantile([1.0], 0.5), TypeError, "argument 'a': 'list' object cannot be cast as 'Array'"),
    (lambda: stats.quantile(Array([1], [1.0], "float32"), 0.5), TypeError, "operation not supported for non-float64 arrays"),
    (lambda: stats.quantile(Array([1], [1], "int"), 0.5), TypeError, "operation not supported for non-float64 arrays"),
    (lambda: stats.quantile(Array([1], [1.0]), 2), FaultException, "Quantile must be between 0 and 1"),
    (lambda: stats.quantile(Array([0], []), [0.5, NAN]), FaultException, "Quantile must be between 0 and 1"),
    (lambda: stats.quantile(Array([1], [1.0]), "q"), ValueError, "Expected Array, NumPy array, list, or scalar"),
    (lambda: stats.pearson([1.0, 2.0, 3.0], [1.0, 2.0, 3.0, 4.0]), FaultException, "Arrays must have same length"),
    (lambda: stats.pearson([[1.0, 2.0]], [1.0, 2.0]), FaultException, "Array must be 1d"),
    (lambda: stats.spearman([1.0, 2.0], [[1.0, 2.0]]), FaultException, "Array must be 1d"),
    (lambda: stats.spearman([1.0, 2.0, 3.0], [1.0, 2.0]), FaultException, "Arrays must have same length"),
])
def test_errors(call, exc, msg):
    assert error(call) == (exc, msg)


def test_quantile():
    a = Array([5], [3.0, 1.0, 5.0, 2.0, 4.0])
    assert stats.quantile(a, 0.5) == 3.0 and type(stats.quantile(a, 0)) is float
    r = stats.quantile(a, [0.0, 1.0])
    assert r.dtype == "float64" and r.shape == [2] and r.tolist() == [1.0, 5.0]
    assert stats.quantile(a, np.array([[0.25], [0.75]])).tolist() == [2.0, 4.0]
    assert math.isnan(stats.quantile(Array([0], []), 0.5))
    # Any storage of `a`, a view included.
    big = Array([2, 5], [3.0, 1.0, 5.0, 2.0, 4.0, 9.0, 9.0, 9.0, 9.0, 9.0])
    assert stats.quantile(big[0], 0.25) == stats.quantile(a, 0.25)
    q = np.linspace(0, 1, 11)
    x = np.random.default_rng(2).normal(size=101)
    assert np.allclose(stats.quantile(Array.asarray(x), q).to_numpy(), np.quantile(x, q))


def average_ranks(v):
    """1-based ranks, ties given the mean of their positions."""
    values, inverse, counts = np.unique(v, return_inverse=True, return_counts=True)
    last = np.cumsum(counts)
    return (last - (counts - 1) / 2.0)[inverse]


def test_correlations():
    assert math.isclose(stats.pearson([1.0, 2.0, 3.0], [2.0, 4.0, 6.0]), 1.0)
    assert stats.pearson([5.0, 5.0, 5.0], [1.0, 2.0, 3.0]) == 0.0
    assert stats.pearson(Array.zeros([0]), Array.zeros([0])) == 0.0
    assert math.isclose(stats.spearman([1.0, 2.0, 3.0], [1.0, 4.0, 9.0]), 1.0)
    rng = np.random.default_rng(3)
    x, y = rng.normal(size=50), rng.normal(size=50)
    y[::5] = x[::5]
    x[::7] = 0.5  # ties
    assert math.isclose(stats.pearson(x, y), np.corrcoef(x, y)[0, 1], rel_tol=1e-12)
    assert math.isclose(stats.spearman(x, y), np.corrcoef(average_ranks(x), average_ranks(y))[0, 1], rel_tol=1e-12)


def test_nan_in_ranks_and_order_statistics_never_crashes():
    proc = subprocess.run([sys.executable, "-P", "-c", textwrap.dedent("""
        import random, sys
        import quillmarsh._core
        from quillmarsh._core import Array
        stats = sys.modules["quillmarsh._core.stats"]
        rng = random.Random(1)
        for n in (21, 64, 500):
            x = [float("nan") if rng.random() < 0.3 else rng.uniform(-1, 1) for _ in range(n)]
            y = [rng.uniform(-1, 1) for _ in range(n)]
            stats.spearman(x, y); stats.spearman(y, x)
            stats.median(x); stats.quantile(Array([n], x), [0.1, 0.5, 0.9])
        print("ok")
    """)], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stderr


def test_consumed_array_is_read_as_empty(consumed):
    assert stats.sum(consumed) == 0.0 and math.isnan(stats.mean(consumed))
    assert math.isnan(stats.quantile(consumed, 0.5))
