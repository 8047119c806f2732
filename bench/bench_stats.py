"""Whole-array reductions and order statistics of Array against NumPy, on 1e6
elements (throughput) and 10 elements (call overhead)."""
import numpy as np

from common import best_time, report
from quillmarsh import Array


def cases(n):
    rng = np.random.default_rng(1)
    data = rng.normal(size=n)
    a = Array.asarray(data.tolist())
    zeros, ones = Array.zeros([n]), Array.ones([n])
    # np.full writes its memory (np.zeros would map the zero page, which reads from cache).
    nz, no = np.full(n, 0.0), np.ones(n)
    return [
        ("sum", lambda: a.sum(), lambda: data.sum()),
        ("mean", lambda: a.mean(), lambda: data.mean()),
        ("var", lambda: a.var(), lambda: data.var()),
        ("max", lambda: a.max(), lambda: data.max()),
        ("min", lambda: a.min(), lambda: data.min()),
        ("any (all zero)", lambda: zeros.any(), lambda: nz.any()),
        ("all (no zero)", lambda: ones.all(), lambda: no.all()),
        ("median", lambda: a.median(), lambda: np.median(data)),
        ("quantile 0.3", lambda: a.quantile(0.3), lambda: np.quantile(data, 0.3)),
        ("quantile [0.1, 0.5, 0.9]", lambda: a.quantile([0.1, 0.5, 0.9]), lambda: np.quantile(data, [0.1, 0.5, 0.9])),
    ]


def add_latency():
    """Seconds per addition of one dependent chain, from sums of an array that
    stays in the first-level cache (4096 elements) less the call of a
    16-element one: what a sum costs per element when memory costs nothing."""
    big = Array.asarray(np.random.default_rng(2).normal(size=4096).tolist())
    small = Array.asarray(np.random.default_rng(2).normal(size=16).tolist())
    return (best_time(lambda: big.sum(), repeat=9) - best_time(lambda: small.sum(), repeat=9)) / (4096 - 16)


def main():
    for n, title in [(1_000_000, "Reductions, 1e6 float64 elements"), (10, "Reductions, 10 float64 elements")]:
        repeat = 7 if n > 1000 else 9
        rows = [(name, best_time(ours, repeat=repeat), best_time(ref, repeat=repeat), "NumPy")
                for name, ours, ref in cases(n)]
        report(title, rows)
        if n > 1000:
            # sum and mean are one chain of additions, var two passes of one.
            latency = add_latency()
            per = {name: t / n for name, t, _, _ in rows}
            print(f"  one dependent addition: {latency * 1e9:.3f} ns; per element and pass: "
                  f"sum {per['sum'] / latency:.2f}x, mean {per['mean'] / latency:.2f}x, "
                  f"var {per['var'] / (2 * latency):.2f}x of it")


if __name__ == "__main__":
    main()
