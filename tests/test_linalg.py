"""The linalg submodule."""
import inspect
import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from quillmarsh import FaultException, _core
from quillmarsh._core import Array
from helpers import error

linalg = sys.modules["quillmarsh._core.linalg"]

FUNCTIONS = [
    ("matmul", "(a, b)"), ("dot", "(a, b)"), ("transpose", "(a)"), ("cholesky", "(a)"), ("qr", "(a)"),
    ("eig", "(a)"), ("eig_with_params", "(a, max_iter=1000, tol=1e-10)"), ("eigvals", "(a)"),
    ("diagonal", "(a, k=None)"), ("outer", "(a, b)"), ("lstsq", "(a, b)"), ("weighted_lstsq", "(a, b, weights)"),
]


def np_of(a):
    return np.asarray(a.to_numpy())


def test_registration_order_and_signatures():
    assert linalg.__all__ == [name for name, _ in FUNCTIONS]
    for name, sig in FUNCTIONS:
        fn = getattr(linalg, name)
        assert fn.__text_signature__ == sig and not fn.__doc__
    assert str(inspect.signature(linalg.diagonal)) == "(a, k=None)"


# ------------------------------------------------------------- products


@pytest.mark.parametrize("name", ["matmul", "dot"])
def test_vector_product(name):
    r = getattr(linalg, name)([1, 2, 3], [4, 5, 6])
    assert r.dtype == "float64" and r.shape == [1] and r.tolist() == [32.0]


@pytest.mark.parametrize("a, b, dtype", [
    (np.float32([[1, 2]]), np.float32([[3], [4]]), "float32"),
    (Array([1, 2], [1, 2], "float32"), [[3.0], [4.0]], "float64"),
    (np.float64([[1, 2]]), Array([2, 1], [3, 4], "float32"), "float64"),
])
def test_products_keep_float32_only_when_both_are(a, b, dtype):
    for f in (linalg.matmul, linalg.dot):
        r = f(a, b)
        assert r.dtype == dtype and r.tolist() == [[11.0]]


def test_outer_keeps_float32_only_when_both_are():
    assert linalg.outer(np.float32([1, 2]), np.float32([3])).dtype == "float32"
    assert linalg.outer(np.float32([1, 2]), [3.0]).tolist() == [[3.0], [6.0]]


def test_products_against_numpy():
    rng = np.random.default_rng(2)
    a, b, v = rng.normal(size=(30, 20)), rng.normal(size=(20, 10)), rng.normal(size=20)
    assert np.allclose(np_of(linalg.matmul(a, b)), a @ b)
    assert np.allclose(np_of(linalg.matmul(a, v)), a @ v)
    assert np.allclose(np_of(linalg.matmul(v, b)), v @ b)
    assert np.allclose(np_of(linalg.outer(v, v[:3])), np.outer(v, v[:3]))
    assert np.array_equal(np_of(linalg.transpose(a)), a.T)


def test_transpose_and_diagonal_keep_the_element_type():
    assert linalg.transpose(np.float32([[1, 2]])).dtype == "float32"
    m = np.arange(12.0).reshape(3, 4)
    for k in (None, 0):
        assert linalg.diagonal(m, k).tolist() == [0.0, 5.0, 10.0]
    assert linalg.diagonal(m).tolist() == linalg.diagonal(m, None).tolist() == linalg.diagonal(m, 0).tolist()
    assert linalg.diagonal(m, k=-1).tolist() == [4.0, 9.0]
    assert linalg.diagonal(m.astype(np.float32), 1).dtype == "float32"


# -------------------------------------------------------- decompositions


def test_qr():
    q, r = linalg.qr([[1, 2], [3, 4], [5, 6]])
    assert (q.shape, r.shape) == ([3, 3], [3, 2])
    assert np_of(r)[1, 0] == 0.0 and np_of(r)[2, 0] == 0.0 and np_of(r)[2, 1] == 0.0
    assert linalg.qr([[5.0]])[0].tolist() == [[-1.0]] and linalg.qr([[5.0]])[1].tolist() == [[-5.0]]
    assert linalg.qr([[-5.0]])[1].tolist() == [[5.0]]


@pytest.mark.parametrize("m, n", [(6, 6), (9, 4), (4, 9), (50, 20)])
def test_qr_reconstructs_against_numpy(m, n):
    a = np.random.default_rng(m + n).normal(size=(m, n))
    q, r = (np_of(x) for x in linalg.qr(a))
    assert np.allclose(q @ r, a) and np.allclose(q.T @ q, np.eye(m))
    assert np.allclose(np.abs(np.diag(r)), np.abs(np.diag(np.linalg.qr(a, mode="complete")[1])))


def test_eig():
    vals, vecs = linalg.eig([[1, 0, 0], [0, -3, 0], [0, 0, 2]])
    assert vals.tolist() == [-3.0, 2.0, 1.0]
    assert np_of(vecs).tolist() == [[0, 0, -1], [-1, 0, 0], [0, -1, 0]]
    assert linalg.eigvals([[2, 0], [0, -2]]).tolist() == [2.0, -2.0]
    a = [[2.0, 1.0], [1.0, 3.0]]
    assert [x.tolist() for x in linalg.eig_with_params(a)] == [x.tolist() for x in linalg.eig(a)]
    vals, vecs = linalg.eig_with_params([[1, 5], [5, -4]], max_iter=0)
    assert vals.tolist() == [-4.0, 1.0] and vecs.tolist() == [[0.0, 1.0], [1.0, 0.0]]


def test_eig_of_a_symmetric_matrix_against_numpy():
    b = np.random.default_rng(3).normal(size=(8, 8))
    a = b + b.T
    vals, vecs = (np_of(x) for x in linalg.eig_with_params(a, 5000, 1e-12))
    want = np.linalg.eigvalsh(a)
    assert np.allclose(vals, want[np.argsort(-np.abs(want), kind="stable")])
    assert np.allclose(a @ vecs, vecs * vals)


def test_cholesky():
    assert np.allclose(np_of(linalg.cholesky([[4, 2], [2, 3]])), [[2, 0], [1, math.sqrt(2)]])
    assert linalg.cholesky([[4, 99], [2, 3]]).tolist() == linalg.cholesky([[4, 2], [2, 3]]).tolist()
    b = np.random.default_rng(4).normal(size=(60, 60))
    a = b @ b.T + 60 * np.eye(60)
    assert np.allclose(np_of(linalg.cholesky(a)), np.linalg.cholesky(a))


@pytest.mark.parametrize("call, msg", [
    (lambda: linalg.eig([[1, 2], [3, 4], [5, 6]]), "Eigendecomposition requires a square matrix"),
    (lambda: linalg.eigvals([1.0, 2.0]), "Eigendecomposition requires a 2D matrix"),
    (lambda: linalg.cholesky([[1, 2], [2, 1]]), "Matrix is not positive definite"),
    (lambda: linalg.cholesky([[1, 2, 3]]), "Cholesky decomposition requires a square matrix"),
    (lambda: linalg.qr([1.0, 2.0]), "QR decomposition requires a 2D matrix"),
    (lambda: linalg.diagonal([1.0, 2.0]), "diagonal requires a 2D array"),
    (lambda: linalg.lstsq([[1, 1], [1, 1]], [1, 2]), "Matrix is rank deficient"),
    (lambda: linalg.lstsq([1.0, 2.0], [1, 2]), "Matrix must be 2D for least squares"),
    (lambda: linalg.lstsq([[1.0], [2.0]], np.zeros((2, 1, 1))), "b must be 1D or 2D"),
    (lambda: linalg.lstsq([[1.0], [2.0]], [1, 2, 3]), "Dimension mismatch: A and b must have same number of rows"),
    (lambda: linalg.weighted_lstsq([[1.0], [2.0]], [1, 2], [1, -0.5]), "Weights must be non-negative"),
    (lambda: linalg.weighted_lstsq([[1.0], [2.0]], [1, 2], [[1, 1]]), "Weights must be 1D"),
])
def test_core_errors_are_value_errors(call, msg):
    assert error(call) == (ValueError, msg)


@pytest.mark.parametrize("call, exc, msg", [
    (lambda: linalg.transpose([1.0, 2.0]), FaultException, "transpose requires 2D array"),
    (lambda: linalg.matmul([[1.0, 2.0]], [[1.0, 2.0]]), FaultException, "Inner dimensions must match: 2 vs 1"),
    (lambda: linalg.outer([[1.0]], [1.0]), FaultException, "First input must be 1D"),
    (lambda: linalg.weighted_lstsq([[1.0], [2.0]], [1, 2], [1.0]), FaultException,
     "Storage length 1 doesn't match shape size 2"),
    (lambda: linalg.matmul(Array([1], [1], "int"), [1.0]), TypeError, "expected float array; got integer array"),
    (lambda: linalg.qr("x"), ValueError, "Expected Array, NumPy array, list, or scalar"),
    (lambda: linalg.eig_with_params([[1.0]], max_iter=None), TypeError, None),
    (lambda: linalg.eig_with_params([[1.0]], tol=None), TypeError, None),
    (lambda: linalg.eig_with_params([[1.0]], max_iter=-1), OverflowError, None),
    (lambda: linalg.diagonal([[1.0]], 1.5), TypeError, None),
    # Scalars are converted before arrays: a bad k wins over a bad a.
    (lambda: linalg.diagonal(Array([1, 1], [1], "int"), "k"), TypeError,
     "argument 'k': 'str' object cannot be interpreted as an integer"),
])
def test_other_failures(call, exc, msg):
    got_type, got_msg = error(call)
    assert got_type is exc
    if msg is not None:
        assert got_msg == msg


# -------------------------------------------------------- least squares


def test_lstsq_shapes_and_residuals():
    x, r = linalg.lstsq([[1, 0], [0, 1], [0, 0]], [1, 2, 3])
    assert x.tolist() == [1.0, 2.0] and r.tolist() == [0.0, 0.0, 3.0]
    rng = np.random.default_rng(5)
    a, b = rng.normal(size=(3, 2)), rng.normal(size=(3, 4))
    x, r = linalg.lstsq(a, b)
    assert (x.shape, r.shape) == ([2, 4], [3, 4])
    assert np.allclose(np_of(x), np.linalg.lstsq(a, b, rcond=None)[0])
    assert np.allclose(np_of(r), b - a @ np_of(x))


def test_weighted_lstsq():
    rng = np.random.default_rng(6)
    a, b, w = rng.normal(size=(7, 3)), rng.normal(size=7), rng.uniform(0.5, 2, size=7)
    x, r = linalg.weighted_lstsq(a, b, w)
    sw = np.sqrt(w)
    assert (x.shape, r.shape) == ([3], [7])
    assert np.allclose(np_of(x), np.linalg.lstsq(a * sw[:, None], b * sw, rcond=None)[0])
    assert np.allclose(np_of(r), (b - a @ np_of(x)) * sw)
    ones = linalg.weighted_lstsq(a, b, np.ones(7))
    plain = linalg.lstsq(a, b)
    assert [v.tolist() for v in ones] == [v.tolist() for v in plain]


def test_square_lstsq_solves_the_system():
    rng = np.random.default_rng(7)
    a, b = rng.normal(size=(16, 16)), rng.normal(size=16)
    assert np.allclose(np_of(linalg.lstsq(a, b)[0]), np.linalg.solve(a, b))


@pytest.mark.parametrize("call", [
    lambda: linalg.lstsq([[1.0, 2.0]], [1.0]),
    lambda: linalg.lstsq(np.zeros((0, 2)), np.zeros(0)),
    lambda: linalg.lstsq([[1.0, 2.0]], np.zeros((1, 0))),
    lambda: linalg.weighted_lstsq([[1.0, 2.0]], [1.0], [1.0]),
])
def test_fewer_rows_than_columns_is_refused(call):
    assert error(call) == (FaultException, "Matrix must have at least as many rows as columns for least squares")


def test_eig_with_nan_faults_without_crashing():
    proc = subprocess.run([sys.executable, "-P", "-c", textwrap.dedent("""
        import sys
        from quillmarsh import FaultException
        import quillmarsh._core
        linalg = sys.modules["quillmarsh._core.linalg"]
        for n in (2, 30):
            a = [[float("nan") if i == j == 0 else float(i == j) for j in range(n)] for i in range(n)]
            try:
                linalg.eig_with_params(a, max_iter=3)
            except FaultException:
                pass
            else:
                raise SystemExit("no fault")
        print("ok")
    """)], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stderr
