"""Vector products, matrix products and decompositions against NumPy (LAPACK
and BLAS held to one thread, as ours runs on the calling thread)."""
import sys

import numpy as np
from threadpoolctl import threadpool_limits

from common import best_time, report
from quillmarsh import Array

linalg = sys.modules["quillmarsh._core.linalg"]


def operand(rng, shape, dtype=np.float64):
    """The same data as an Array (built once, owning its copy) and as NumPy."""
    data = rng.normal(size=shape).astype(dtype)
    return Array.asarray(data.ravel().tolist(), shape=list(shape), dtype=np.dtype(dtype).name), data


def vectors(rng):
    rows = []
    for dtype in (np.float64, np.float32):
        name = np.dtype(dtype).name
        for n in (10, 1_000, 20_000, 1_000_000):
            x, nx = operand(rng, (n,), dtype)
            rows.append((f"dot {name} n={n:g}", best_time(lambda: x.dot(x)), best_time(lambda: np.dot(nx, nx)), "np.dot"))
            rows.append((f"norm {name} n={n:g}", best_time(lambda: x.dot(x).sqrt()),
                         best_time(lambda: np.linalg.norm(nx)), "np.linalg.norm"))
    report("Vector products (norm = sqrt(x.dot(x)))", rows)


def matrices(rng):
    rows = []
    for dtype in (np.float64, np.float32):
        name = np.dtype(dtype).name
        for n in (64, 256, 1024):
            a, na = operand(rng, (n, n), dtype)
            b, nb = operand(rng, (n, n), dtype)
            repeat = 3 if n == 1024 else 7
            rows.append((f"matmul {name} n={n}", best_time(lambda: a @ b, repeat=repeat),
                         best_time(lambda: na @ nb, repeat=repeat), "ndarray @"))
    report("Matrix products", rows)


def spd(rng, n):
    b = rng.normal(size=(n, n))
    m = b @ b.T + n * np.eye(n)
    return Array.asarray(m.ravel().tolist(), shape=[n, n]), m


def decompositions(rng):
    rows = []
    for n in (16, 64, 100, 200, 500):
        a, na = spd(rng, n)
        rows.append((f"cholesky n={n}", best_time(lambda: linalg.cholesky(a)), best_time(lambda: np.linalg.cholesky(na)),
                     "np.linalg.cholesky"))
    for m, n in ((16, 16), (64, 64), (100, 100), (500, 500), (2000, 50)):
        a, na = operand(rng, (m, n))
        b, nb = operand(rng, (m,))
        repeat = 3 if m * m * n > 1e7 else 7
        rows.append((f"qr {m}x{n}", best_time(lambda: linalg.qr(a), repeat=repeat),
                     best_time(lambda: np.linalg.qr(na, mode="complete"), repeat=repeat), "np.linalg.qr complete"))
        if m == n:
            rows.append((f"lstsq {m}x{n}", best_time(lambda: linalg.lstsq(a, b), repeat=repeat),
                         best_time(lambda: np.linalg.solve(na, nb), repeat=repeat), "np.linalg.solve"))
        else:
            rows.append((f"lstsq {m}x{n}", best_time(lambda: linalg.lstsq(a, b), repeat=repeat),
                         best_time(lambda: np.linalg.lstsq(na, nb, rcond=None), repeat=repeat), "np.linalg.lstsq"))
    for n in (8, 32):
        a, na = spd(rng, n)
        rows.append((f"eig n={n} (informational)", best_time(lambda: linalg.eig(a), repeat=3),
                     best_time(lambda: np.linalg.eigh(na), repeat=3), "np.linalg.eigh"))
    report("Decompositions and least squares", rows)


def main():
    rng = np.random.default_rng(0)
    with threadpool_limits(limits=1):
        vectors(rng)
        matrices(rng)
        decompositions(rng)


if __name__ == "__main__":
    main()
