"""Random projection of 1e5 x 128 float64 rows onto 16 dimensions: the matrix
product with a Gaussian matrix drawn and scaled as a projection is, against
NumPy with its BLAS pinned to one thread and with its default threads."""
import numpy as np
from threadpoolctl import threadpool_info, threadpool_limits

from common import best_time, report
from quillmarsh import Array, ndutils as nd, random

ROWS, IN, OUT = 100_000, 128, 16


def main():
    x = np.random.default_rng(1).normal(size=(ROWS, IN))
    m = random.seed(1).standard_normal([IN, OUT]).to_numpy() * (1.0 / np.sqrt(OUT))
    xa, ma = nd.from_numpy(x), nd.from_numpy(m)
    if not hasattr(Array, "__matmul__"):
        print("\nProjection: skipped (no matrix product in this build)")
        return
    ours = best_time(lambda: xa @ ma, repeat=5)
    with threadpool_limits(limits=1, user_api="blas"):
        one = best_time(lambda: x @ m, repeat=5)
    default = best_time(lambda: x @ m, repeat=5)
    threads = max((p["num_threads"] for p in threadpool_info() if p["user_api"] == "blas"), default=1)
    report(f"Projection x @ m, x {ROWS}x{IN}, m {IN}x{OUT}",
           [("BLAS pinned to 1 thread", ours, one, "NumPy"),
            (f"BLAS default ({threads} threads)", ours, default, "NumPy")])


if __name__ == "__main__":
    main()
