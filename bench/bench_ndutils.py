"""Array utilities against NumPy, on 1e6 elements (throughput) and on 10
elements (call overhead)."""
import math

import numpy as np

from common import best_time, report
from quillmarsh import Array, ndutils as nd


def cases(n):
    side = math.isqrt(n)
    half = n // 2
    x = np.random.default_rng(1).normal(size=n)
    a = nd.from_numpy(x)
    cols = [nd.from_numpy(x[:half].copy()), nd.from_numpy(x[half:2 * half].copy())]
    cols_np = [x[:half].copy(), x[half:2 * half].copy()]
    u, v = x[:side].copy(), x[side:2 * side].copy()
    ua, va = nd.from_numpy(u), nd.from_numpy(v)
    rows = [
        ("zeros", "zeros", lambda: nd.zeros([n]), lambda: np.zeros(n)),
        ("ones", "ones", lambda: nd.ones([n]), lambda: np.ones(n)),
        ("full(-0.0)", "full", lambda: nd.full([n], -0.0), lambda: np.full(n, -0.0)),
        (f"eye({side})", "eye", lambda: nd.eye(side), lambda: np.eye(side)),
        ("asarray(ndarray)", "asarray", lambda: nd.asarray(x), lambda: np.asarray(x)),
        # A new object over the same memory: a view is the NumPy counterpart.
        ("from_numpy", "from_numpy", lambda: nd.from_numpy(x), lambda: x.view()),
        ("to_numpy", "to_numpy", lambda: nd.to_numpy(a), lambda: np.array(x)),
        ("linspace(0, 1, n)", "linspace", lambda: nd.linspace(0.0, 1.0, n), lambda: np.linspace(0.0, 1.0, n)),
        ("column_stack(2 x n/2)", "column_stack", lambda: nd.column_stack(cols), lambda: np.column_stack(cols_np)),
        (f"outer({side}, {side})", "outer", lambda: nd.outer(ua, va), lambda: np.outer(u, v)),
    ]
    return [(name, ours, ref) for name, fn, ours, ref in rows if hasattr(nd, fn)]


def main():
    for n, title in [(1_000_000, "ndutils, 1e6 float64 elements"), (10, "ndutils, 10 float64 elements")]:
        repeat = 7 if n > 1000 else 9
        report(title, [(name, best_time(ours, repeat=repeat), best_time(ref, repeat=repeat), "NumPy")
                       for name, ours, ref in cases(n)])


if __name__ == "__main__":
    main()
