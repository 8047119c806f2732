"""Hashes of the library's observable outputs, case by case: query answers,
kernel densities, saved states, states read back from every accepted form
and the errors of damaged ones (persistence_cases.py), projections, tree and
forest predictions, every text signature and doc string, and the exception
every entry point raises for a table of bad arguments. A change that must keep
results identical shows that it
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
                out[f"doc/{prefix}.{name}"] = str(member.__doc__)
            if isinstance(member, type) or type(member).__name__ == "module":
                visit(f"{prefix}.{name}", member, depth + 1)
        if isinstance(obj, type):
            out[f"sig/{prefix}"] = str(getattr(obj, "__text_signature__", None))

    visit("_core", _core, 0)


# Bad values for any parameter: wrong types, None, integers out of range.
BAD_VALUES = {"None": None, "str": "x", "float": 1.5, "list": [], "neg": -1, "2**63": 2**63, "2**64": 2**64,
              "nan": float("nan"), "bool": True}
# Names that none of the name parsers know, and a known one in capitals.
BAD_NAMES = {"metric": ["nope", "EUCLIDEAN", ""], "kernel": ["nope", "Gaussian"], "projection": ["nope", "SPARSE"],
             "projection_type": ["nope", "Sparse"], "selection": ["nope", "FIRST"]}
# Values that are valid but make a call run for hours (2^63 probes).
TOO_SLOW = {("n_probes", "2**63")}


def outcome(call):
    """The exception a call raises, or "ok" and a digest of what it made; "ok"
    alone for what is drawn afresh each time (a reducer without a seed, a
    vantage point tree that samples)."""
    try:
        made = call()
    except BaseException as e:  # the fault exception is a BaseException
        return f"{type(e).__name__}: {e}"
    first, second = made_digest(made), made_digest(call())
    return f"ok {first}" if first == second else "ok"


def made_digest(made):
    if type(made).__name__ == "SpatialResult":
        return result_digest(made)
    if type(made).__name__ == "Array":
        return digest(made.to_numpy())
    if hasattr(made, "__getstate__") and hasattr(made, "dtype"):
        return digest(made.__getstate__())
    if isinstance(made, (float, np.ndarray)):
        return digest(np.asarray(made))
    return None


def message_cases(out):
    """What every entry point raises for calls it cannot match (nothing, too many
    positionals, an unknown keyword) and, for the spatial submodule, for each
    parameter given a bad value or an unknown name, the others valid."""
    import inspect
    from quillmarsh import _core
    from quillmarsh._core import spatial
    rng = np.random.default_rng(11)
    points, queries = rng.random((40, 3)), rng.random((6, 3))
    valid = {"array": points, "query": queries, "queries": queries, "k": 3, "radius": 0.4, "indices": [0, 2],
             "bandwidth": 0.5, "normalize": True, "n_candidates": 8, "n_probes": 2, "leaf_size": 4,
             "metric": "manhattan", "copy": False, "preserve_array": False, "selection": "first",
             "projection": "sparse", "seed": 3, "kernel": "uniform", "atol": 0.1, "data": points,
             "input_dim": 3, "output_dim": 2, "projection_type": "gaussian", "density": 0.5, "cls": spatial.KDTree}
    instances = {name: getattr(spatial, name)(points) for name in ("KDTree", "BallTree", "RPTree", "BruteForce",
                                                                   "AggTree")}
    instances["VPTree"] = spatial.VPTree(points, selection="first")
    instances["ProjectionReducer"] = spatial.ProjectionReducer(3, 2, seed=1)

    def fresh(name, value):
        # from_array takes an Array (and may consume it): a new one per call.
        return _core.Array.asarray(value) if name == "array" and isinstance(value, np.ndarray) else value

    def entries():
        for name in sorted(dir(_core)):
            obj = getattr(_core, name)
            if type(obj).__name__ == "module":
                for fname in sorted(dir(obj)):
                    member = getattr(obj, fname)
                    if getattr(member, "__text_signature__", None) and not isinstance(member, type):
                        yield f"{name}.{fname}", member, None
            if isinstance(obj, type):
                for owner in {obj, getattr(spatial, name, obj)}:
                    yield from class_entries(owner)
        for name in sorted(dir(spatial)):
            obj = getattr(spatial, name)
            if isinstance(obj, type) and not hasattr(_core, name):
                yield from class_entries(obj)

    def class_entries(cls):
        if cls.__text_signature__:
            yield cls.__name__, cls, None
        for mname in sorted(vars(cls)):
            sig = getattr(getattr(cls, mname), "__text_signature__", None)
            if sig and not mname.startswith("__") or mname == "__setstate__":
                yield f"{cls.__name__}.{mname}", getattr(cls, mname), "$self" in sig and cls.__name__

    seen = set()
    for key, fn, owner in entries():
        if key in seen:
            continue
        seen.add(key)
        params = [p for p in inspect.signature(fn).parameters.values() if p.name != "self"]
        if owner in instances:
            call_fn = getattr(instances[owner], fn.__name__)
        elif owner:
            call_fn = lambda *a, _fn=fn, **k: _fn(_core.Array([1], [0.0]), *a, **k)  # noqa: E731
        else:
            call_fn = fn
        out[f"msg/{key}/none"] = outcome(lambda: call_fn())
        out[f"msg/{key}/extra"] = outcome(lambda: call_fn(*([None] * (len(params) + 1))))
        out[f"msg/{key}/keyword"] = outcome(lambda: call_fn(bogus=1))
        in_spatial = owner in instances or key.split(".")[0] in instances or ".spatial." in key
        if not in_spatial or not all(p.name in valid for p in params):
            continue
        for p in params:
            cases = dict(BAD_VALUES)
            cases.update({f"name-{v}": v for v in BAD_NAMES.get(p.name, [])})
            for label, bad in cases.items():
                if (p.name, label) in TOO_SLOW:
                    continue

                def call(p=p, bad=bad):
                    kwargs = {q.name: fresh(q.name, valid[q.name]) for q in params}
                    kwargs[p.name] = bad
                    return call_fn(**kwargs)
                out[f"msg/{key}/{p.name}/{label}"] = outcome(call)
            if p.default is not inspect.Parameter.empty:
                out[f"msg/{key}/{p.name}/absent"] = outcome(
                    lambda p=p: call_fn(**{q.name: fresh(q.name, valid[q.name]) for q in params if q is not p}))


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
    growth_cases(out)


def growth_data():
    """A second training set for the growth cases: 4 classes (a fifth never
    seen), integer-valued columns full of ties, a column whose neighbouring
    values lie 4e-13 apart, a constant column and a column that is 30% NaN."""
    rng = np.random.default_rng(7)
    n = 600
    X = np.empty((n, 6))
    X[:, 0] = rng.normal(size=n)
    X[:, 1] = rng.integers(-3, 4, size=n)
    X[:, 2] = 1.0 + rng.integers(0, 6, size=n) * 4e-13
    X[:, 3] = 2.5
    X[:, 4] = rng.uniform(-1, 1, size=n)
    X[rng.random(n) < 0.3, 4] = np.nan
    X[:, 5] = rng.integers(0, 3, size=n) * 0.5
    y_class = (X[:, 1] > 0) + (np.nan_to_num(X[:, 4]) > 0.2) * 2.0
    flip = rng.random(n) < 0.1
    y_class[flip] = rng.integers(0, 4, size=flip.sum())
    y_value = X[:, 0] * 2 + X[:, 1] + rng.normal(scale=0.3, size=n)
    return X, y_class, y_value


# Growth limits a tree is fitted under: (name, max_depth, min_samples_split,
# min_samples_leaf, max_features).
GROWTH_LIMITS = [
    ("default", None, 2, 1, None),
    ("leaf7-f2", None, 2, 7, 2),
    ("split20-f1-d4", 4, 20, 1, 1),
    ("d6-f100-leaf3", 6, 9, 3, 100),
    ("d0", 0, 2, 1, None),
]


def growth_cases(out):
    """Single trees for every task, criterion, geometry and projection kind under
    several growth limits, and forests with and without bootstrap, on data with
    NaN, ties and values closer than 1e-12."""
    from quillmarsh._core import Ensemble, EnsembleConfig, SplitCriterion, SplitGeometry, TaskType, Tree, TreeConfig
    X, y_class, y_value = growth_data()
    n, f = X.shape
    tasks = [("cls", TaskType.classification, y_class), ("reg", TaskType.regression, y_value),
             ("anom", TaskType.anomaly_detection, np.empty(0))]
    criteria = [("gini", SplitCriterion.gini), ("entropy", SplitCriterion.entropy), ("mse", SplitCriterion.mse),
                ("random", SplitCriterion.random)]
    geometries = [("axis", SplitGeometry.axis, None, None), ("gauss", SplitGeometry.random_projection, None, None),
                  ("sparse", SplitGeometry.random_projection, "sparse", 0.5)]
    for task_name, task, labels in tasks:
        for geometry_name, geometry, kind, density in geometries:
            for criterion_name, criterion in criteria:
                for limits_name, max_depth, split, leaf, features in GROWTH_LIMITS:
                    config = TreeConfig(task(), 5, max_depth, split, leaf, features, criterion(), 11, geometry(),
                                        kind, density)
                    tree = Tree.fit(config, X, labels, n, f)
                    parts = [tree.predict(X, n), np.array([tree.n_nodes, tree.max_depth_reached])]
                    if task_name == "anom":
                        parts += [tree.predict_path_lengths(X, n), tree.predict_anomaly_scores(X, n)]
                    out[f"tree/growth/{task_name}/{geometry_name}/{criterion_name}/{limits_name}"] = digest(*parts)
            for bootstrap in (True, False):
                tree = TreeConfig(task(), 5, 8, 4, 2, 3, None, 5, geometry(), kind, density)
                model = Ensemble.fit(EnsembleConfig(8, tree, bootstrap, 300, 3), X, labels, n, f)
                out[f"forest/growth/{task_name}/{geometry_name}/bootstrap={bootstrap}"] = digest(model.predict(X, n))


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


def large_state_cases(out):
    """States large enough that their lists are written and read in blocks on
    the worker pool: each kind's state, the state of its reloaded copy and the
    copy's answers."""
    from quillmarsh._core import spatial
    rng = np.random.default_rng(17)
    for dtype in DTYPES:
        points, queries = rng.random((40000, 3)).astype(dtype), rng.random((50, 3)).astype(dtype)
        for leaf in (1, 30):
            made = [("KDTree", spatial.KDTree(points, leaf)), ("BallTree", spatial.BallTree(points, leaf)),
                    ("VPTree", spatial.VPTree(points, leaf, selection="first")), ("RPTree", spatial.RPTree(points, leaf, seed=2)),
                    ("AggTree", spatial.AggTree(points, leaf, bandwidth=0.1))]
            if leaf == 1:
                made.append(("BruteForce", spatial.BruteForce(points)))
            for name, index in made:
                state = index.__getstate__()
                copy = spatial._reconstruct(type(index))
                copy.__setstate__(state)
                answers = (copy.kernel_density(queries),) if name == "AggTree" else (
                    result_digest(copy.query_knn(queries, 4)).encode(),)
                out[f"large/{dtype}/{name}/{leaf}"] = digest(state, copy.__getstate__(), *answers)


def one_process():
    sys.path.insert(0, HERE)
    import persistence_cases
    out = {}
    spatial_cases(out)
    reducer_cases(out)
    persistence_cases.cases(out, digest)
    signature_cases(out)
    message_cases(out)
    tree_cases(out)
    parallel_cases(out)
    large_state_cases(out)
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
