"""Random draws against NumPy's default_rng, one thread, 1e6 elements."""
import numpy as np

from common import best_time, report
from quillmarsh import random

N = 1_000_000


def main():
    ours, ref = random.seed(1), np.random.default_rng(1)
    rows = [
        ("uniform(0, 1)", lambda: ours.uniform(0.0, 1.0, [N]), lambda: ref.uniform(0.0, 1.0, N)),
        ("standard_normal", lambda: ours.standard_normal([N]), lambda: ref.standard_normal(N)),
        ("normal(1, 2)", lambda: ours.normal(1.0, 2.0, [N]), lambda: ref.normal(1.0, 2.0, N)),
        ("randint(0, 10) / integers", lambda: ours.randint(0, 10, [N]), lambda: ref.integers(0, 10, N)),
        ("randint(0, 2**40) / integers", lambda: ours.randint(0, 1 << 40, [N]), lambda: ref.integers(0, 1 << 40, N)),
        ("gamma(2.5, 1)", lambda: ours.gamma(2.5, 1.0, [N]), lambda: ref.gamma(2.5, 1.0, N)),
        ("gamma(0.5, 1)", lambda: ours.gamma(0.5, 1.0, [N]), lambda: ref.gamma(0.5, 1.0, N)),
        ("beta(2, 3)", lambda: ours.beta(2.0, 3.0, [N]), lambda: ref.beta(2.0, 3.0, N)),
    ]
    report("Random draws, 1e6 float64 elements (NumPy default_rng)",
           [(name, best_time(a, repeat=7), best_time(b, repeat=7), "NumPy") for name, a, b in rows])


if __name__ == "__main__":
    main()
