"""Element-wise operators, comparisons, slices and masks against NumPy, on 1e7
and 1e6 elements (throughput) and on 10 elements (call overhead)."""
import numpy as np

from common import best_time, report
from quillmarsh import Array


def cases(n):
    rng = np.random.default_rng(1)
    na, nb = rng.normal(size=n), rng.normal(size=n)
    a, b = Array([n], na.tolist()), Array([n], nb.tolist())
    mask_np = na > 0
    mask = mask_np.tolist()
    rows = [
        ("a + b", lambda: a + b, lambda: na + nb),
        ("a * 2.0", lambda: a * 2.0, lambda: na * 2.0),
        ("2.0 - a", lambda: 2.0 - a, lambda: 2.0 - na),
        ("a / b", lambda: a / b, lambda: na / nb),
        ("a < b", lambda: a < b, lambda: na < nb),
        ("a == 0.5", lambda: a == 0.5, lambda: na == 0.5),
        ("-a", lambda: -a, lambda: -na),
        ("a + ndarray", lambda: a + nb, lambda: na + nb),
    ]
    if n <= 1000:
        items = nb.tolist()
        rows.append(("a + list", lambda: a + items, lambda: na + items))
    if hasattr(a, "__getitem__"):
        half = n // 2
        va, vb = a[1:half + 1], b[2:half + 2]
        nva, nvb = na[1:half + 1], nb[2:half + 2]
        sa, nsa = a[::2], na[::2]
        rows += [
            ("view + view (n/2)", lambda: va + vb, lambda: nva + nvb),
            ("strided view * 2.0", lambda: sa * 2.0, lambda: nsa * 2.0),
            ("slice a[1:half]", lambda: a[1:half], lambda: na[1:half]),
            ("slice copy a[::-1]", lambda: a[::-1], lambda: na[::-1].copy()),
            ("mask (NumPy bool)", lambda: a[mask_np], lambda: na[mask_np]),
        ]
        if n <= 1000:
            rows.append(("mask (list of bools)", lambda: a[mask], lambda: na[mask]))
    if hasattr(a, "abs"):
        rows.append(("abs", lambda: a.abs(), lambda: np.abs(na)))
    return rows


def large_cases(n):
    rng = np.random.default_rng(2)
    na, nb = rng.normal(size=n), rng.normal(size=n)
    a, b = Array([n], na.tolist()), Array([n], nb.tolist())
    return [
        ("a + b", lambda: a + b, lambda: na + nb),
        ("a * 2.5", lambda: a * 2.5, lambda: na * 2.5),
        ("-a", lambda: -a, lambda: -na),
    ]


def main():
    report("Element-wise, 1e7 float64 elements",
           [(name, best_time(ours, repeat=5), best_time(ref, repeat=5), "NumPy")
            for name, ours, ref in large_cases(10_000_000)])
    for n, title in [(1_000_000, "Element-wise, 1e6 float64 elements"), (10, "Element-wise, 10 float64 elements")]:
        repeat = 7 if n > 1000 else 9
        report(title, [(name, best_time(ours, repeat=repeat), best_time(ref, repeat=repeat), "NumPy")
                       for name, ours, ref in cases(n)])


if __name__ == "__main__":
    main()
