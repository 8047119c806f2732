"""Tree and Ensemble: fitting, prediction and the checks on their inputs."""
import numpy as np
import pytest

from quillmarsh._core import Array, Ensemble, EnsembleConfig, SplitGeometry, TaskType, Tree, TreeConfig

FITS = [Tree.fit, lambda c, *a: Ensemble.fit(EnsembleConfig(2, c), *a)]


@pytest.mark.parametrize("fit", FITS)
@pytest.mark.parametrize(
    "data, n_samples, n_features, message",
    [
        ([1.0] * 6, 2, 4, "Data size 6 doesn't match n_samples * n_features (8)"),
        ([1.0] * 6, 3, 3, "Data size 6 doesn't match n_samples * n_features (9)"),
        (np.empty(0), 2**32, 2**32, "Data size 0 doesn't match n_samples * n_features (18446744073709551616)"),
        (np.empty(0), 2**64 - 1, 2, "Data size 0 doesn't match n_samples * n_features (36893488147419103230)"),
        (1.0, 1, 2, "Data size 1 doesn't match n_samples * n_features (2)"),
    ],
)
def test_fit_checks_the_exact_data_size(fit, data, n_samples, n_features, message):
    with pytest.raises(ValueError) as info:
        fit(TreeConfig.regression(), data, [0.0] * 3, n_samples, n_features)
    assert str(info.value) == message


@pytest.mark.parametrize("fit", FITS)
@pytest.mark.parametrize(
    "config, labels, message",
    [
        (TreeConfig.regression(), [0.5], "Labels size 1 is smaller than n_samples (2)"),
        (TreeConfig.classification(2), np.empty(0), "Labels size 0 is smaller than n_samples (2)"),
        (TreeConfig.classification(2), [1.0, 2.0], "Label 2.0 of row 1 is not a class below n_classes (2)"),
        (TreeConfig.classification(0), [0.0, 0.0], "Label 0.0 of row 0 is not a class below n_classes (0)"),
        (TreeConfig.classification(3), [np.inf, 0.0], "Label inf of row 0 is not a class below n_classes (3)"),
    ],
)
def test_fit_refuses_labels_the_rows_need(fit, config, labels, message):
    with pytest.raises(ValueError) as info:
        fit(config, [[0.0], [1.0]], labels, 2, 1)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args, error, match",
    [
        ((TreeConfig.regression(), "abc", [0.0], 1, 1), ValueError, "^Expected Array, NumPy array, list, or scalar$"),
        ((TreeConfig.regression(), [0.0], None, 1, 1), ValueError, "^Expected Array, NumPy array, list, or scalar$"),
        ((TreeConfig.regression(), np.zeros(2, dtype=np.int64), [0.0], 2, 1), TypeError,
         "^expected float32 or float64 numpy array$"),
        ((TreeConfig.regression(), Array([2], [0.0, 1.0], "int64"), [0.0], 2, 1), TypeError,
         "^expected float array; got integer array$"),
        ((TreeConfig.regression(), [0.0], [0.0], -1, 1), OverflowError, None),
        ((TaskType.regression(), [0.0], [0.0], 1, 1), TypeError, "^argument 'config': "),
        ((TreeConfig.regression(), [0.0], [0.0], 1, None), TypeError, "^argument 'n_features': "),
    ],
)
def test_fit_argument_errors(args, error, match):
    with pytest.raises(error, match=match):
        Tree.fit(*args)


# ---------------------------------------------------------------- trees


def isolation_leaf(n):
    """A tree that is one leaf of n rows (depth limit 0)."""
    return Tree.fit(TreeConfig.isolation(1), np.zeros(n), [0.0], n, 1)


@pytest.mark.parametrize(
    "n, length",
    [(0, 0.0), (1, 0.0), (2, 1.0), (3, 1.207392357586557), (4, 1.8516559071362195), (10, 3.7488804844724397),
     (256, 10.244770920116851)],
)
def test_single_leaf_path_lengths(n, length):
    tree = isolation_leaf(n)
    assert (tree.n_nodes, tree.max_depth_reached, tree.n_training_samples) == (1, 0, n)
    np.testing.assert_array_equal(tree.predict_path_lengths([5.0, np.nan], 2), [length, length])
    np.testing.assert_array_equal(tree.predict([5.0], 1), [0.0])


@pytest.mark.parametrize("n", [0, 1])
def test_trees_below_two_rows_score_one_half(n):
    np.testing.assert_array_equal(isolation_leaf(n).predict_anomaly_scores([1.0, 2.0], 2), [0.5, 0.5])


def test_single_tree_anomaly_scores():
    # A row whose path length is the normaliser scores exactly 0.5.
    assert isolation_leaf(5).predict_anomaly_scores([0.0], 1)[0] == 0.5
    tree = Tree.fit(TreeConfig.isolation(4), [0.0, 0.0, 0.0, 9.0], [0.0], 4, 1)
    # The outlier is isolated at depth 1; the three zeros cannot be split further.
    scores = tree.predict_anomaly_scores([9.0, 0.0], 2)
    c4 = 1.8516559071362195
    np.testing.assert_allclose(scores, [2.0 ** (-1.0 / c4), 2.0 ** (-(1.0 + 1.207392357586557) / c4)], rtol=1e-15)


def test_routing_at_the_threshold_and_for_nan():
    tree = Tree.fit(TreeConfig.classification(2), [0.0, 1.0], [0.0, 1.0], 2, 1)
    assert tree.n_nodes == 3
    np.testing.assert_array_equal(tree.predict([0.5, np.nextafter(0.5, 1.0), np.nan, -np.inf, np.inf], 5),
                                  [0.0, 1.0, 1.0, 0.0, 1.0])


def test_regression_split_at_the_midpoint():
    tree = Tree.fit(TreeConfig.regression(), [1.0, 2.0, 4.0, 5.0], [1.0, 1.0, 7.0, 8.0], 4, 1)
    np.testing.assert_array_equal(tree.predict([3.0, 3.0000000000000004, 4.5, 5.0], 4), [1.0, 7.0, 7.0, 8.0])


def test_partition_compares_with_the_threshold():
    # The best position lies between 1e308 and 1.5e308, whose midpoint overflows
    # to inf: every non-NaN row goes left, only the NaN row right.
    x = [1e308, 1e308, 1.5e308, 1.5e308, np.nan]
    tree = Tree.fit(TreeConfig.regression(), x, [0.0, 0.0, 10.0, 10.0, 20.0], 5, 1)
    assert tree.n_nodes == 3
    np.testing.assert_array_equal(tree.predict([1.5e308, np.inf, np.nan], 3), [5.0, 5.0, 20.0])
    single = Tree.fit(TreeConfig.regression(), x[:4], [0.0, 0.0, 10.0, 10.0], 4, 1)
    assert single.n_nodes == 1


@pytest.mark.parametrize(
    "labels, n_classes, value",
    [
        ([1.9, -3.0, np.nan, 2.0], 3, 0.0),  # classes 1, 0, 0, 2
        ([0.0, 2.0], 3, 2.0),  # a tie goes to the highest class
        ([0.0, 0.0, 1.0, 1.0, 2.0, 2.0], 3, 2.0),
        ([1.0, 0.7, 1.5], 2, 1.0),
    ],
)
def test_leaf_classes(labels, n_classes, value):
    config = TreeConfig.classification(n_classes)
    config.max_depth = 0
    tree = Tree.fit(config, np.arange(len(labels), dtype=float), labels, len(labels), 1)
    assert tree.predict([0.0], 1)[0] == value


def test_labels_of_one_class_make_a_leaf():
    tree = Tree.fit(TreeConfig.classification(3), [0.0, 1.0, 2.0], [1.2, 1.7, 1.0], 3, 1)
    assert tree.n_nodes == 1 and tree.predict([0.0], 1)[0] == 1.0


@pytest.mark.parametrize(
    "config, value",
    [(TreeConfig.classification(4), 3.0), (TreeConfig.classification(1), 0.0), (TreeConfig.classification(0), 0.0),
     (TreeConfig.regression(), 0.0), (TreeConfig.isolation(8), 0.0)],
)
def test_fit_without_rows(config, value):
    tree = Tree.fit(config, np.empty(0), np.empty(0), 0, 3)
    assert repr(tree).startswith("Tree(n_nodes=1, n_features=3, max_depth=0, ")
    assert tree.n_training_samples == 0
    np.testing.assert_array_equal(tree.predict(np.zeros(6), 2), [value, value])


def test_reprs_and_properties():
    tree = Tree.fit(TreeConfig.classification(2), [[0.0, 1.0], [1.0, 1.0], [2.0, 5.0]], [0.0, 1.0, 1.0], 3, 2)
    assert repr(tree) == "Tree(n_nodes=3, n_features=2, max_depth=1, task_type=Classification)"
    assert (tree.n_nodes, tree.n_features, tree.max_depth_reached, tree.n_training_samples) == (3, 2, 1, 3)
    forest = Ensemble.fit(EnsembleConfig(10, TreeConfig.regression(), max_samples=2), [1.0, 2.0, 3.0], [1.0] * 3, 3, 1)
    assert repr(forest) == "Ensemble(n_trees=10, n_training_samples=3)"
    assert (forest.n_trees, forest.n_training_samples) == (10, 3)
    with pytest.raises(AttributeError):
        tree.n_nodes = 4


def test_data_is_read_flat_in_its_own_order():
    # Shape (n_features, n_samples) passes the size check and is read row-major.
    by_shape = Tree.fit(TreeConfig.regression(), np.array([[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]), [1.0, 2.0, 3.0], 3, 2)
    flat = Tree.fit(TreeConfig.regression(), [0.0, 1.0, 2.0, 3.0, 4.0, 5.0], [1.0, 2.0, 3.0, 9.0], 3, 2)
    probe = [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]
    np.testing.assert_array_equal(by_shape.predict(probe, 3), flat.predict(probe, 3))
    assert Tree.fit(TreeConfig.regression(), 2.5, [4.0], 1, 1).predict(0.0, 1)[0] == 4.0


@pytest.mark.parametrize(
    "data",
    [
        np.arange(12.0).reshape(3, 4)[:, ::2],  # a strided view
        np.asfortranarray(np.arange(6.0).reshape(3, 2)),
        np.arange(6.0, dtype=np.float32).reshape(3, 2),
        Array([3, 4], list(np.arange(12.0)))[:, 1:3] if hasattr(Array, "__getitem__") else np.arange(6.0),
        memoryview(np.arange(6.0)),
    ],
)
def test_any_float_array_is_read_in_row_major_order(data):
    values = np.asarray(data, dtype=float).ravel()
    tree = Tree.fit(TreeConfig.regression(), data, [1.0, 2.0, 3.0], 3, 2)
    same = Tree.fit(TreeConfig.regression(), values.tolist(), [1.0, 2.0, 3.0], 3, 2)
    np.testing.assert_array_equal(tree.predict(data, 3), same.predict(values, 3))


def test_fitting_is_repeatable_and_independent_of_the_config_object():
    rng = np.random.default_rng(0)
    X, y = rng.normal(size=(50, 3)), rng.normal(size=50)
    config = TreeConfig(TaskType.regression(), max_features=2, seed=4)
    a = Tree.fit(config, X, y, 50, 3)
    config.max_depth = 1
    config.seed = 5
    b = Tree.fit(TreeConfig(TaskType.regression(), max_features=2, seed=4), X, y, 50, 3)
    assert a.n_nodes == b.n_nodes > 3
    np.testing.assert_array_equal(a.predict(X, 50), b.predict(X, 50))
    # Labels past n_samples are ignored.
    c = Tree.fit(TreeConfig(TaskType.regression(), max_features=2, seed=4), X, np.append(y, [1e9, 2e9]), 50, 3)
    np.testing.assert_array_equal(a.predict(X, 50), c.predict(X, 50))


def test_prediction_results_are_fresh_writeable_arrays():
    tree = Tree.fit(TreeConfig.regression(), [0.0, 1.0], [3.0, 4.0], 2, 1)
    first = tree.predict([0.0, 1.0], 2)
    assert first.dtype == np.float64 and first.shape == (2,) and first.flags.writeable
    first[:] = -1.0
    np.testing.assert_array_equal(tree.predict([0.0, 1.0], 2), [3.0, 4.0])
    empty = tree.predict([1.0], 0)
    assert empty.shape == (0,) and empty.dtype == np.float64


def prediction_methods():
    tree = Tree.fit(TreeConfig.regression(), np.arange(6.0), [1.0, 2.0, 3.0], 3, 2)
    forest = Ensemble.fit(EnsembleConfig.random_forest_regressor(3), np.arange(6.0), [1.0, 2.0, 3.0], 3, 2)
    return [tree.predict, tree.predict_path_lengths, tree.predict_anomaly_scores, forest.predict]


@pytest.mark.parametrize("predict", prediction_methods())
def test_predict_refuses_data_shorter_than_its_rows(predict):
    with pytest.raises(ValueError, match=r"^Data size 5 is smaller than n_samples \* n_features \(6\)$"):
        predict(np.arange(5.0), 3)
    with pytest.raises(ValueError, match=r"^Data size 0 is smaller than n_samples \* n_features \(36893488147419103230\)$"):
        predict(np.empty(0), 2**64 - 1)
    assert predict(np.arange(7.0), 3).shape == (3,)  # longer data is accepted
    assert predict(np.arange(7.0), 0).shape == (0,)


def test_results_that_cannot_be_allocated_raise_memory_error():
    widthless = Tree.fit(TreeConfig.regression(), np.empty(0), [1.0, 2.0], 2, 0)
    with pytest.raises(MemoryError):
        widthless.predict(np.empty(0), 2**62)
    treeless = Ensemble.fit(EnsembleConfig.random_forest_regressor(0), [1.0], [1.0], 1, 1)
    with pytest.raises(MemoryError):
        treeless.predict(np.empty(0), 2**62)
    with pytest.raises(MemoryError):
        Ensemble.fit(EnsembleConfig.random_forest_regressor(2**62), [1.0], [1.0], 1, 1)
    with pytest.raises(MemoryError):
        Tree.fit(TreeConfig.isolation(4), np.empty(0), [0.0], 2**62, 0)
    for bootstrap in [True, False]:  # every tree lists all rows
        with pytest.raises(MemoryError):
            Ensemble.fit(EnsembleConfig(2, TreeConfig.isolation(4), bootstrap), np.empty(0), [0.0], 2**62, 0)
    # A forest of small samples never lists all rows.
    sampled = Ensemble.fit(EnsembleConfig.isolation_forest(2, 4), np.empty(0), [0.0], 2**62, 0)
    assert sampled.predict(np.empty(0), 1)[0] == 0.5


def test_predict_argument_errors():
    tree = Tree.fit(TreeConfig.regression(), [0.0, 1.0], [3.0, 4.0], 2, 1)
    with pytest.raises(ValueError, match="^Expected Array, NumPy array, list, or scalar$"):
        tree.predict("abc", 1)
    with pytest.raises(OverflowError):
        tree.predict([0.0], -1)
    with pytest.raises(TypeError, match="^expected float32 or float64 numpy array$"):
        tree.predict(np.array([1, 2]), 2)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'n_samples'"):
        tree.predict([0.0])
