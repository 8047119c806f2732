"""Tree growth and forests against a plain model of the same rules (trees_reference),
which draws from the Generator class: node counts, depths, predictions and path
lengths must agree bit for bit, so every split, threshold, tie and draw does."""
import math

import numpy as np
import pytest

import trees_reference as ref
from quillmarsh._core import (Ensemble, EnsembleConfig, Generator, SplitCriterion, SplitGeometry, TaskType, Tree,
                              TreeConfig)

TASKS = {"classification": TaskType.classification, "regression": TaskType.regression,
         "anomaly": TaskType.anomaly_detection}
CRITERIA = {"gini": SplitCriterion.gini, "entropy": SplitCriterion.entropy, "mse": SplitCriterion.mse,
            "random": SplitCriterion.random}


def engine_config(cfg):
    projection = cfg["projection"]
    return TreeConfig(
        TASKS[cfg["task"]](), cfg["n_classes"], cfg["max_depth"], cfg["min_samples_split"], cfg["min_samples_leaf"],
        cfg["max_features"], CRITERIA[cfg["criterion"]](), cfg["seed"],
        SplitGeometry.random_projection() if cfg["geometry"] == "projection" else SplitGeometry.axis(),
        "sparse" if isinstance(projection, tuple) else None,
        projection[1] if isinstance(projection, tuple) else None)


def dataset(seed, n=40, n_features=3, task="classification", nan=0.1):
    """Few distinct values (many ties), -0.0 beside 0.0, values 1e-13 apart, NaN."""
    rng = np.random.default_rng(seed)
    X = rng.integers(-2, 3, size=(n, n_features)).astype(float) * 0.5
    X[rng.random((n, n_features)) < 0.15] *= -1.0
    X[rng.random((n, n_features)) < 0.1] += 1e-13
    X[rng.random((n, n_features)) < nan] = np.nan
    if task == "classification":
        y = rng.integers(0, 3, size=n) + rng.choice([0.0, 0.25, 0.9], size=n)
    else:
        y = np.round(rng.normal(size=n), 2)
    return X, y


def probes(X, seed):
    """The rows themselves, grid points and continuous values (which tell random thresholds apart)."""
    rng = np.random.default_rng(seed)
    grid = rng.integers(-3, 4, size=(20, X.shape[1])) * 0.25
    grid[rng.random(grid.shape) < 0.2] = np.nan
    return np.vstack([X, grid, rng.uniform(-1.2, 1.2, size=(200, X.shape[1]))])


def assert_same_tree(ours, theirs, P):
    assert ours.n_nodes == len(theirs.nodes)
    assert ours.max_depth_reached == theirs.max_depth_reached
    assert ours.n_training_samples == theirs.n_training_samples
    rows = P.tolist()
    np.testing.assert_array_equal(ours.predict(P, len(P)), theirs.predict(rows))
    np.testing.assert_array_equal(ours.predict_path_lengths(P, len(P)), theirs.path_lengths(rows))


TREE_CASES = [
    ("classification", {}),
    ("classification", {"criterion": "entropy"}),
    ("classification", {"criterion": "mse", "n_classes": 5}),
    ("classification", {"min_samples_leaf": 3, "max_features": 2, "seed": 7}),
    ("classification", {"min_samples_split": 6, "max_depth": 3}),
    ("classification", {"criterion": "random", "seed": 3}),
    ("classification", {"geometry": "projection", "projection": ("sparse", 0.6), "seed": 11}),
    ("classification", {"geometry": "projection", "projection": ("sparse", 0.0), "criterion": "entropy"}),
    ("regression", {}),
    ("regression", {"criterion": "gini", "min_samples_leaf": 2, "max_features": 1, "seed": 5}),
    ("regression", {"criterion": "random", "seed": 2**64 - 1}),
    ("regression", {"geometry": "projection", "projection": ("sparse", 0.5), "min_samples_leaf": 2}),
    ("anomaly", {"max_depth": 6, "max_features": 1}),
    ("anomaly", {"seed": 9}),
    ("anomaly", {"criterion": "gini"}),
    ("anomaly", {"geometry": "projection", "projection": ("sparse", 0.3)}),
]


@pytest.mark.parametrize("task, options", TREE_CASES)
@pytest.mark.parametrize("data_seed", [0, 1])
def test_tree_matches_the_model(task, options, data_seed):
    X, y = dataset(data_seed, task=task)
    cfg = ref.tree_config(task, **{"n_classes": 3, **options})
    ours = Tree.fit(engine_config(cfg), X, y, *X.shape)
    theirs = ref.fit_tree(cfg, X.tolist(), y.tolist())
    assert_same_tree(ours, theirs, probes(X, data_seed))
    assert ours.n_nodes > 1 or task == "anomaly" and options.get("criterion") != "random"


def test_continuous_data_matches_the_model():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(60, 4))
    y = X[:, 0] * 2 + rng.normal(size=60)
    for task, labels in [("regression", y), ("classification", (y > 0).astype(float))]:
        cfg = ref.tree_config(task, max_features=2, seed=1)
        assert_same_tree(Tree.fit(engine_config(cfg), X, labels, 60, 4), ref.fit_tree(cfg, X.tolist(), labels.tolist()),
                         X)


FOREST_CASES = [
    ("classification", {}, {}),
    ("classification", {"n_classes": 4, "criterion": "entropy"}, {"bootstrap": False, "max_samples": 25}),
    ("regression", {}, {"seed": 2**64 - 1}),
    ("regression", {"max_features": 3}, {"bootstrap": False}),
    ("classification", {"geometry": "projection", "projection": ("sparse", 0.5)}, {"max_samples": 10}),
]


@pytest.mark.parametrize("task, options, forest", FOREST_CASES)
def test_forest_matches_the_model(task, options, forest):
    X, y = dataset(3, task=task)
    cfg = ref.tree_config(task, **{"n_classes": 3, **options})
    config = EnsembleConfig(6, engine_config(cfg), forest.get("bootstrap", True), forest.get("max_samples"),
                            forest.get("seed", 42))
    ours = Ensemble.fit(config, X, y, *X.shape)
    theirs = ref.fit_forest(cfg, 6, X.tolist(), y.tolist(), **forest)
    P = probes(X, 3)
    np.testing.assert_array_equal(ours.predict(P, len(P)), ref.forest_predict(theirs, P.tolist()))


@pytest.mark.parametrize("forest", [{"max_samples": 16, "bootstrap": False}, {"max_samples": 256, "bootstrap": False},
                                    {"bootstrap": True}])
def test_isolation_forest_matches_the_model(forest):
    X, _ = dataset(4, task="anomaly")
    cfg = ref.tree_config("anomaly", max_depth=4, max_features=1)
    config = EnsembleConfig(5, engine_config(cfg), forest["bootstrap"], forest.get("max_samples"))
    scores = Ensemble.fit(config, X, [0.0], *X.shape).predict(X, len(X))
    expected = [0.5 if c == 0 else np.exp2((-h / 5) / c)
                for h, c in ref.forest_predict(ref.fit_forest(cfg, 5, X.tolist(), None, **forest), X.tolist())]
    np.testing.assert_allclose(scores, expected, rtol=1e-15)


def test_forest_tree_is_the_tree_of_its_reproduced_sample():
    X, y = dataset(6, n=30, task="regression")
    config = TreeConfig.regression()
    config.max_features = 2
    forest = Ensemble.fit(EnsembleConfig(1, config, seed=12345), X, y, 30, 3)
    g = Generator.from_seed(12345)
    rows = [int(r) for r in g.randint(0, 30, [30]).tolist()]
    config.seed = 12345
    tree = Tree.fit(config, X[rows], y[rows], 30, 3)
    P = probes(X, 6)
    np.testing.assert_array_equal(forest.predict(P, len(P)), tree.predict(P, len(P)))


def test_isolation_root_threshold_follows_the_draws():
    # One feature: the root draws the feature (one output), then the uniform r,
    # and splits at min + (max - min) * r; its children are leaves at depth 1.
    tree = Tree.fit(TreeConfig.isolation(2), [0.0, 10.0, 10.0], [0.0], 3, 1)
    g = Generator.from_seed(0)
    g.randint(0, 1, [1])
    threshold = 0.0 + (10.0 - 0.0) * g.uniform(0.0, 1.0, [1]).tolist()[0]
    probe = np.array([threshold, np.nextafter(threshold, np.inf), np.nan])
    # Left: one row (path 1); right: two rows (path 1 + 1).
    np.testing.assert_array_equal(tree.predict_path_lengths(probe, 3), [1.0, 2.0, 2.0])


def test_equal_values_are_summed_in_list_order():
    # Both features split off the same three rows with the same exact gain; the
    # rounding of the left sums, taken over tied values in list order, decides.
    X = np.array([[2.0, 1.0], [1.0, 0.0], [0.0, 0.0], [0.0, 0.0], [0.0, 2.0], [1.0, 2.0]])
    y = np.array([0.3, 0.3, 0.7, 0.3, 0.3, 0.3])
    config = TreeConfig.regression()
    config.max_depth = 1
    tree = Tree.fit(config, X, y, 6, 2)
    cfg = ref.tree_config("regression", max_depth=1)
    assert ref.fit_tree(cfg, X.tolist(), y.tolist()).nodes[0][:3] == ("axis", 0, 0.5)
    np.testing.assert_array_equal(tree.predict([[0.0, 1.0], [1.0, 0.0]], 2), [0.43333333333333335, 0.3])


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("degenerate", [np.nan, np.inf, -np.inf])
def test_random_splits_draw_for_features_without_a_finite_range(seed, degenerate):
    # Feature 0 is all NaN (range inf) or all infinite (range NaN): trying it
    # still costs one uniform, and its threshold separates nothing.
    config = TreeConfig(TaskType.anomaly_detection(), max_depth=1, seed=seed)
    data = [[degenerate, 0.0], [degenerate, 10.0], [degenerate, 10.0]]
    tree = Tree.fit(config, data, [0.0], 3, 2)
    g = Generator.from_seed(seed)
    first = int(g.randint(0, 2, [1]).tolist()[0])  # the shuffle: position 0 swaps with `first`
    g.randint(0, 1, [1])
    if first == 0:
        g.uniform(0.0, 1.0, [1])  # feature 0 comes first and is tried in vain
    threshold = 10.0 * g.uniform(0.0, 1.0, [1]).tolist()[0]
    probe = [[0.0, threshold], [0.0, np.nextafter(threshold, np.inf)]]
    np.testing.assert_array_equal(tree.predict_path_lengths(probe, 2), [1.0, 2.0])


@pytest.mark.parametrize(
    "config",
    [
        TreeConfig(TaskType.classification(), max_features=3),
        TreeConfig(TaskType.regression(), split_geometry=SplitGeometry.random_projection(), projection_type="sparse"),
        TreeConfig(TaskType.anomaly_detection(), split_geometry=SplitGeometry.random_projection(),
                   projection_type="sparse"),
        TreeConfig.isolation(16),
    ],
)
def test_rows_without_features_make_one_leaf(config):
    labels = [0.0, 1.0, 0.0, 1.0]
    tree = Tree.fit(config, np.empty(0), labels, 4, 0)
    assert tree.n_nodes == 1 and tree.n_training_samples == 4
    forest = Ensemble.fit(EnsembleConfig(3, config), np.empty(0), labels, 4, 0)
    assert forest.predict(np.empty(0), 2).shape == (2,)


def projection_predictions(**kwargs):
    rng = np.random.default_rng(8)
    X, y = rng.normal(size=(80, 6)), rng.integers(0, 2, size=80).astype(float)
    geometry = kwargs.pop("geometry", SplitGeometry.random_projection())
    config = TreeConfig(TaskType.classification(), split_geometry=geometry, seed=3, **kwargs)
    if geometry is None:
        config.split_geometry = SplitGeometry.random_projection()
    tree = Tree.fit(config, X, y, 80, 6)
    return tuple(tree.predict(rng.normal(size=(300, 6)), 300))


def test_projection_kind_follows_the_constructor_arguments():
    gaussian = projection_predictions()
    sparse = projection_predictions(projection_type="sparse")
    assert sparse != gaussian
    assert projection_predictions(projection_type="sparse", projection_density=0.3) == sparse
    assert projection_predictions(projection_type="sparse", projection_density=0.9) != sparse
    for near_miss in ["Sparse", " sparse", "sparse ", "dense"]:
        assert projection_predictions(projection_type=near_miss, projection_density=0.9) == gaussian
    # Built with axis geometry, the configuration keeps no projection kind: it
    # grows Gaussian directions once switched.
    assert projection_predictions(geometry=None, projection_type="sparse") == gaussian
