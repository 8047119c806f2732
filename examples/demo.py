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

    # Arithmetic broadcasts like NumPy; comparisons give 1/0 arrays of the receiver's dtype.
    offsets = Array([3], [10.0, 20.0, 30.0])
    shifted = a + offsets
    print("a + [10, 20, 30] broadcasts to", shifted.shape, "and matches NumPy:",
          np.array_equal(shifted.to_numpy(), a.to_numpy() + [10.0, 20.0, 30.0]))
    print("int64 arithmetic wraps around:", (Array([1], [0], "int") + (2**63 - 1) + 1).tolist())
    print("positive entries:", (a > 0).tolist())

    # Slices are views (copy-on-write: later writes to the source do not show);
    # masks and index arrays copy.
    column = a[:, 1]
    rows = a[1:3]
    a[1, 1] = -100.0
    print("column 1 (a copy):", [round(x, 3) for x in column.tolist()])
    print("rows 1..2 (a view, unchanged by the write):", round(rows.tolist()[0][1], 3))
    first_positive = a[(a[:, 0] > 0).to_numpy().astype(bool)]
    print("rows whose first entry is positive:", first_positive.shape)
    print("rows 3 and 0 by an index array:", a[Array([2], [3, 0], "int")].shape)
    print("submodules:", ", ".join(m for m in qm.__all__ if m.islower()))


if __name__ == "__main__":
    main()
