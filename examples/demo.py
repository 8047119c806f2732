"""A short tour of quillmarsh on generated data."""
import numpy as np

import quillmarsh as qm
from quillmarsh import Array


def main():
    rng = np.random.default_rng(7)
    points = rng.normal(size=(4, 3))

    a = Array([4, 3], points.ravel().tolist())
    print("an Array from a shape and flat data:")
    print(" ", a)
    print("  shape", a.shape, "ndim", a.ndim, "dtype", a.dtype, "elements", len(a))

    print("as nested lists:", [[round(x, 3) for x in row] for row in a.tolist()])
    back = a.to_numpy()
    print("round trip through NumPy is exact:", np.array_equal(back, points))

    ints = Array([2, 3], [1.9, -1.9, 2.5, 1e300, float("nan"), -7], dtype="int")
    print("int64 conversion truncates and saturates:", ints.tolist())

    f32 = Array([3], [0.1, 0.2, 0.3], dtype="float32")
    print("float32 repr uses float32 digits:", repr(f32))

    view = memoryview(a)
    print(f"buffer export: format {view.format!r}, shape {view.shape}, strides {view.strides}")
    shared = np.asarray(view)
    shared[0, 0] = 42.0
    print("NumPy writes through the buffer into the Array:", a.tolist()[0][0] == 42.0)

    print("0.1 in the float32 array:", 0.1 in f32)
    print("submodules:", ", ".join(m for m in qm.__all__ if m.islower()))


if __name__ == "__main__":
    main()
