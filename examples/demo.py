"""A short tour of quillmarsh on generated data: arrays, linear algebra and
statistics, the seeded generator, spatial indexes, forests, and saved indexes."""
import os
import pickle
import tempfile

import numpy as np

import quillmarsh as qm
from quillmarsh import Array, Ensemble, EnsembleConfig
from quillmarsh import linalg, random, spatial, stats


def arrays():
    print("== arrays")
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



def numerics():
    print("\n== linear algebra and statistics")
    rng = np.random.default_rng(3)
    x = rng.normal(size=(200, 4))
    truth = np.array([1.5, -2.0, 0.25, 3.0])
    y = x @ truth + rng.normal(scale=0.01, size=200)
    coef = linalg.lstsq(x, y)[0].to_numpy()
    print("least squares recovers the coefficients:", np.round(coef, 2).tolist())
    spd = x.T @ x
    chol = linalg.cholesky(spd).to_numpy()
    print("Cholesky factor reproduces the matrix:", np.allclose(chol @ chol.T, spd))
    print("eigenvalues, largest first:", np.round(linalg.eigvals(spd).to_numpy(), 1).tolist())
    column = Array.asarray(y)
    print(f"mean {stats.mean(column):.4f} (NumPy {y.mean():.4f}), median {stats.median(column):.4f} "
          f"(NumPy {np.median(y):.4f}), 90% quantile {stats.quantile(column, 0.9):.4f}")
    print("Pearson correlation of y with x0:", round(stats.pearson(Array.asarray(x[:, 0]), column), 4))


def generator():
    print("\n== seeded generator")
    g = random.seed(42)
    first = g.standard_normal([5]).tolist()
    again = random.seed(42).standard_normal([5]).tolist()
    print("the same seed gives the same draws:", first == again)
    draws = random.seed(1).uniform(0.0, 1.0, [100000]).to_numpy()
    print(f"100,000 uniform draws: mean {draws.mean():.4f}, min {draws.min():.5f}, max {draws.max():.5f}")


def neighbours():
    print("\n== spatial indexes")
    rng = np.random.default_rng(11)
    points = rng.uniform(size=(20000, 3))
    queries = rng.uniform(size=(1000, 3))
    kd = spatial.KDTree(points, leaf_size=16)
    found = kd.query_knn(queries, 5)
    brute = spatial.BruteForce(points).query_knn(queries, 5)
    print("k-d tree's 5 nearest equal the brute-force ones:",
          np.array_equal(found.indices.to_numpy(), brute.indices.to_numpy()))
    direct = np.sqrt(((points[found.indices.to_numpy()[0]] - queries[0]) ** 2).sum(axis=1))
    print("distances of row 0 match a direct computation:", np.allclose(direct, found.distances.to_numpy()[0]))
    ball = spatial.BallTree(points)
    near = ball.query_radius(queries[:3], 0.05)
    assert near.counts is not None  # a radius query over several rows counts each row's points
    print("points within 0.05 of the first three queries:", near.counts.tolist())
    # kernel_density gives a float for one query row and an Array for several.
    density = np.asarray(spatial.AggTree(points, bandwidth=0.1).kernel_density(queries[:3]))
    exact = np.asarray(kd.kernel_density(queries[:3], bandwidth=0.1, normalize=True))
    print("aggregation tree density within 1% of the exact one:", np.allclose(density, exact, rtol=1e-2))

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "kd.qm")
        kd.save(path)
        loaded = spatial.KDTree.load(path)
        print(f"saved k-d tree: {os.path.getsize(path):,} bytes; loaded copy answers alike:",
              loaded.query_knn(queries, 5).indices.tolist() == found.indices.tolist())
    clone = pickle.loads(pickle.dumps(ball))
    print("pickled ball tree answers alike:",
          clone.query_radius(queries[:3], 0.05).indices.tolist() == near.indices.tolist())


def forests():
    print("\n== forests")
    rng = np.random.default_rng(5)
    x = rng.normal(size=(4000, 6))
    labels = ((x[:, 0] + x[:, 1] ** 2 - x[:, 2]) > 0.5).astype(float)
    train, test = slice(0, 3000), slice(3000, None)
    model = Ensemble.fit(EnsembleConfig.random_forest_classifier(50, 2), x[train], labels[train], 3000, 6)
    predicted = np.asarray(model.predict(x[test], 1000))
    print(f"random forest accuracy on held-out rows: {(predicted == labels[test]).mean():.3f}")
    outliers = np.vstack([rng.normal(size=(990, 2)), rng.uniform(6, 8, size=(10, 2))])
    iso = Ensemble.fit(EnsembleConfig.isolation_forest(100, 256), outliers, [0.0] * 1000, 1000, 2)
    scores = np.asarray(iso.predict(outliers, 1000))
    print("isolation forest ranks the 10 planted outliers highest:",
          set(np.argsort(scores)[-10:].tolist()) == set(range(990, 1000)))


def main():
    arrays()
    numerics()
    generator()
    neighbours()
    forests()


if __name__ == "__main__":
    main()
