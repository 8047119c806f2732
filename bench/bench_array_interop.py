"""Call overhead and conversions of Array against the same work in NumPy."""
import numpy as np

from common import best_time, report
from quillmarsh import Array


def main():
    small = Array([10], [float(i) for i in range(10)])
    small_np = np.arange(10, dtype=np.float64)
    data10 = [float(i) for i in range(10)]
    rows = [
        ("construct 10 elements", best_time(lambda: Array([10], data10)), best_time(lambda: np.array(data10)), "np.array"),
        ("len", best_time(lambda: len(small)), best_time(lambda: len(small_np)), "len(ndarray)"),
        ("repr", best_time(lambda: repr(small)), best_time(lambda: repr(small_np)), "repr(ndarray)"),
        ("to_numpy", best_time(lambda: small.to_numpy()), best_time(lambda: small_np.copy()), "ndarray.copy"),
    ]
    deep = Array([1] * 30000, [1.0])
    deep_np = np.ones((1,) * 32)
    rows.append(("a[0], 30000 axes", best_time(lambda: deep[0], repeat=3), best_time(lambda: deep_np[0]),
                 "a[0], 32 axes (NumPy's most)"))
    report("Call overhead, 10 elements", rows)

    n = 1_000_000
    data = np.random.default_rng(0).normal(size=n)
    as_list = data.tolist()
    big = Array([n], as_list)
    rows = [
        ("construct from list", best_time(lambda: Array([n], as_list), repeat=3),
         best_time(lambda: np.array(as_list), repeat=3), "np.array(list)"),
        ("tolist", best_time(lambda: big.tolist(), repeat=3), best_time(lambda: data.tolist(), repeat=3), "ndarray.tolist"),
        ("to_numpy", best_time(lambda: big.to_numpy(), repeat=5), best_time(lambda: data.copy(), repeat=5), "ndarray.copy"),
        ("np.asarray(memoryview)", best_time(lambda: np.asarray(memoryview(big))),
         best_time(lambda: np.asarray(memoryview(data))), "same on ndarray"),
        ("iterate", best_time(lambda: sum(big), repeat=3), best_time(lambda: sum(data), repeat=3), "iterate ndarray"),
    ]
    report("Conversions, 1e6 float64 elements", rows)


if __name__ == "__main__":
    main()
