"""Hashes of the library's observable outputs, case by case: query answers,
kernel densities, saved states, projections, tree and forest predictions and
every text signature. A change that must keep results identical shows that it
did by reproducing `expected.json` bit for bit; one that changes results on
purpose shows exactly which cases moved.

    python tests/corpus/generate.py            # print the corpus as JSON
    python tests/corpus/generate.py --write    # rewrite expected.json

Thread-dependent parts run in fresh interpreters at 1 and 8 threads; both must
agree, and the corpus keeps one hash for them.
"""
import hashlib
import json
import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
EXPECTED = os.path.join(HERE, "expected.json")

METRICS = ["euclidean", "manhattan", "chebyshev", "cosine"]
DTYPES = ["float64", "float32"]
KERNELS = ["gaussian", "epanechnikov", "uniform", "triangular"]


def digest(*arrays):
    h = hashlib.sha256()
    for a in arrays:
        if a is None:
            h.update(b"none")
            continue
        if hasattr(a, "to_numpy"):
            a = a.to_numpy()
        if isinstance(a, (bytes, bytearray)):
            h.update(bytes(a))
            continue
        a = np.ascontiguousarray(a)
        h.update(str((a.dtype.str, a.shape)).encode())
        h.update(a.tobytes())
    return h.hexdigest()[:32]


def datasets():
    """Point sets and queries that stress the searches' edges: random, an integer
    grid full of ties, points along one axis and along one oblique direction
    (tight gaps between nodes), data far from the origin with a tiny spread,
    duplicates and zero rows."""
    rng = np.random.default_rng(20261214)
    yield "uniform", rng.uniform(-1, 1, (257, 3)), rng.uniform(-1, 1, (61, 3))
    grid = np.stack(np.meshgrid(*[np.arange(-3.0, 4.0)] * 3, indexing="ij"), -1).reshape(-1, 3)
    yield "grid", grid, grid[::7] + np.array([0.0, 0.5, 0.0])
    line = np.zeros((120, 2))
    line[:, 0] = np.sort(rng.uniform(0, 1, 120))
    yield "line", line, line[::9] + 1e-9
    oblique = np.outer(np.arange(90.0) / 7.0, [1.0, 2.0, -3.0, 0.5])
    yield "oblique", oblique, oblique[3::9] + 0.25
    far = 1e6 + rng.uniform(0, 1e-3, (150, 4))
    yield "far", far, far[::5] + rng.uniform(-1e-4, 1e-4, (30, 4))
    dup = np.repeat(rng.uniform(-1, 1, (20, 5)), 6, axis=0)
    dup[:5] = 0.0
    yield "dup", dup, np.vstack([dup[::11], np.zeros((2, 5))])
    yield "wide", rng.normal(size=(300, 16)), rng.normal(size=(40, 16))


def point_indexes(spatial, points, metric):
    for leaf in (1, 20):
        yield f"KDTree/{leaf}", spatial.KDTree(points, leaf_size=leaf, metric=metric)
        yield f"BallTree/{leaf}", spatial.BallTree(points, leaf_size=leaf, metric=metric)
        yield f"VPTree/{leaf}", spatial.VPTree(points, leaf_size=leaf, metric=metric, selection="first")
        for proj in ("gaussian", "sparse"):
            yield f"RPTree-{proj}/{leaf}", spatial.RPTree(points, leaf_size=leaf, metric=metric, projection=proj,
                                                          seed=3)
    yield "BruteForce", spatial.BruteForce(points, metric=metric)


def result_digest(r):
    return digest(r.indices, r.distances, r.counts)


def spatial_cases(out):
    from quillmarsh._core import spatial
    for data_name, points64, queries64 in datasets():
        for dtype in DTYPES:
            points, queries = points64.astype(dtype), queries64.astype(dtype)
            for metric in METRICS:
                for name, index in point_indexes(spatial, points, metric):
                    key = f"{data_name}/{dtype}/{metric}/{name}"
                    out[f"state/{key}"] = digest(index.__getstate__())
                    for k in (1, 5, 16):
                        out[f"knn/{key}/k{k}"] = result_digest(index.query_knn(queries, k))
                    out[f"knn1/{key}"] = result_digest(index.query_knn(queries[0], 7))
                    knn = index.query_knn(queries, 11).distances.to_numpy()
                    # Radii that put points exactly on the boundary, and plain ones.
                    for label, radius in (("k11", float(np.median(knn[:, -1]))), ("r0", 0.0), ("r05", 0.5)):
                        out[f"radius/{key}/{label}"] = result_digest(index.query_radius(queries, radius))
                    out[f"radius1/{key}"] = result_digest(index.query_radius(queries[0], float(knn[0, -1])))
                    if hasattr(index, "query_ann"):
                        for nc, npb in ((None, None), (8, None), (32, None), (None, 3), (16, 5)):
                            r = index.query_ann(queries, 6, n_candidates=nc, n_probes=npb)
                            out[f"ann/{key}/{nc}/{npb}"] = result_digest(r)
                    if hasattr(index, "kernel_density"):
                        for kernel in KERNELS:
                            out[f"kde/{key}/{kernel}"] = digest(
                                index.kernel_density(queries, bandwidth=0.7, kernel=kernel),
                                index.kernel_density(bandwidth=0.3, kernel=kernel, normalize=True))
                for leaf in (1, 20):
                    for kernel in KERNELS:
                        agg = spatial.AggTree(points, leaf_size=leaf, metric=metric, kernel=kernel, bandwidth=0.6,
                                              atol=0.01)
                        key = f"{data_name}/{dtype}/{metric}/AggTree/{leaf}/{kernel}"
                        out[f"state/{key}"] = digest(agg.__getstate__())
                        out[f"kde/{key}"] = digest(agg.kernel_density(queries), agg.kernel_density(normalize=False))


def reducer_cases(out):
    from quillmarsh._core import spatial
    x = np.random.default_rng(5).normal(size=(50, 12))
    for seed in (0, 7):
        red = spatial.ProjectionReducer(12, 4, seed=seed)
        out[f"reducer/{seed}"] = digest(red.__getstate__(), red.transform(x))
        red, y = spatial.ProjectionReducer.fit_transform(x, 3, seed=seed)
        out[f"reducer/fit/{seed}"] = digest(red.__getstate__(), y)


def signature_cases(out):
    from quillmarsh import _core
    seen = set()

    def visit(prefix, obj, depth):
        if id(obj) in seen or depth > 3:
            return
        seen.add(id(obj))
        for name in sorted(dir(obj)):
            if name.startswith("__") and name not in ("__new__", "__init__", "__getstate__", "__setstate__",
                                                       "__reduce__", "__array__"):
                continue
            try:
                member = getattr(obj, name)
            except Exception as e:  # a getter of the class object itself
                member = e
            sig = getattr(member, "__text_signature__", None)
            if sig is not None:
                out[f"sig/{prefix}.{name}"] = sig
            if isinstance(member, type) or type(member).__name__ == "module":
                visit(f"{prefix}.{name}", member, depth + 1)
        if isinstance(obj, type):
            out[f"sig/{prefix}"] = str(getattr(obj, "__text_signature__", None))

    visit("_core", _core, 0)


def tree_cases(out):
    from quillmarsh._core import Ensemble, EnsembleConfig, SplitGeometry, TaskType, Tree, TreeConfig
    rng = np.random.default_rng(0)
    X = rng.normal(size=(600, 5))
    X[rng.random(X.shape) < 0.05] = np.nan
    y_class = (np.nan_to_num(X[:, 0]) + rng.normal(size=600) > 0) * 1.0 + (X[:, 1] > 1)
    y_value = np.nan_to_num(X[:, 2]) * 3 + rng.normal(size=600)
    configs = [
        ("rfc", EnsembleConfig.random_forest_classifier(12, 3), y_class),
        ("rfr", EnsembleConfig.random_forest_regressor(12), y_value),
        ("iso", EnsembleConfig.isolation_forest(12, 64), y_value),
    ]
    tasks = [("cls", TaskType.classification(), y_class), ("reg", TaskType.regression(), y_value),
             ("anom", TaskType.anomaly_detection(), y_value)]
    for task_name, task, labels in tasks:
        for kind in (None, "sparse"):
            tree = TreeConfig(task, 3, max_depth=12, split_geometry=SplitGeometry.random_projection(),
                              projection_type=kind)
            configs.append((f"proj/{task_name}/{kind}", EnsembleConfig(12, tree, max_samples=200), labels))
    for name, config, labels in configs:
        model = Ensemble.fit(config, X, labels, 600, 5)
        out[f"forest/{name}"] = digest(model.predict(X, 600))
    for task_name, config, labels in [("cls", TreeConfig.classification(3), y_class),
                                      ("reg", TreeConfig.regression(), y_value),
                                      ("iso", TreeConfig.isolation(128), y_value)]:
        tree = Tree.fit(config, X, labels, 600, 5)
        parts = [tree.predict(X, 600)]
        if task_name == "iso":
            parts += [tree.predict_path_lengths(X, 600), tree.predict_anomaly_scores(X, 600)]
        out[f"tree/{task_name}"] = digest(*parts)


def parallel_cases(out):
    """Batches of 512 rows and more, which run on the worker pool."""
    from quillmarsh._core import spatial
    rng = np.random.default_rng(9)
    points, queries = rng.random((3000, 4)), rng.random((1500, 4))
    for metric in METRICS:
        for name, index in point_indexes(spatial, points, metric):
            key = f"{metric}/{name}"
            out[f"par/knn/{key}"] = result_digest(index.query_knn(queries, 7))
            out[f"par/radius/{key}"] = result_digest(index.query_radius(queries, 0.15))
            if hasattr(index, "query_ann"):
                out[f"par/ann/{key}"] = digest(result_digest(index.query_ann(queries, 5)),
                                               result_digest(index.query_ann(queries, 5, 20, 4)))
            if hasattr(index, "kernel_density"):
                out[f"par/kde/{key}"] = digest(index.kernel_density(queries, bandwidth=0.2))
        agg = spatial.AggTree(points, metric=metric, bandwidth=0.2)
        out[f"par/agg/{metric}"] = digest(agg.kernel_density(queries))


def one_process():
    out = {}
    spatial_cases(out)
    reducer_cases(out)
    signature_cases(out)
    tree_cases(out)
    parallel_cases(out)
    return out


def corpus():
    """The corpus, from fresh interpreters at 1 and 8 threads, which must agree."""
    runs = {}
    for threads in ("1", "8"):
        env = {**os.environ, "QUILLMARSH_NUM_THREADS": threads}
        done = subprocess.run([sys.executable, "-P", os.path.abspath(__file__), "--one"], env=env,
                              capture_output=True, text=True, timeout=1800)
        if done.returncode != 0:
            raise RuntimeError(done.stderr)
        runs[threads] = json.loads(done.stdout)
    differ = sorted(k for k in runs["1"] if runs["1"][k] != runs["8"].get(k))
    if differ:
        raise RuntimeError(f"results depend on the thread count: {differ[:10]}")
    return runs["1"]


def compare(got, want):
    """Keys whose hashes differ, that are missing, or that are new."""
    return ([k for k in want if k in got and got[k] != want[k]], [k for k in want if k not in got],
            [k for k in got if k not in want])


if __name__ == "__main__":
    if "--one" in sys.argv:
        print(json.dumps(one_process()))
    elif "--write" in sys.argv:
        with open(EXPECTED, "w") as f:
            json.dump(corpus(), f, indent=0, sort_keys=True)
            f.write("\n")
    else:
        print(json.dumps(corpus(), indent=0, sort_keys=True))
