"""Forests: degenerate sizes, class counting without n_classes-sized counters,
results independent of the thread count, and trees deeper than a worker's stack."""

import numpy as np
import pytest

from quillmarsh._core import Ensemble, EnsembleConfig, SplitGeometry, TaskType, Tree, TreeConfig

from fresh_python import outputs_by_thread_count, run_python

X = np.array([[0.0, 1.0], [1.0, 0.0], [2.0, 2.0], [3.0, 1.0]])
Y = np.array([0.0, 1.0, 1.0, 0.0])


def forest(config, **fields):
    for name, value in fields.items():
        setattr(config, name, value)
    return Ensemble.fit(config, X, Y, 4, 2)


@pytest.mark.parametrize(
    "config, fields, expected",
    [
        # No trees: the empty vote, or the mean and score of nothing.
        (EnsembleConfig.random_forest_classifier(0, 5), {}, 4.0),
        (EnsembleConfig.random_forest_classifier(0, 10**12), {}, 10.0**12 - 1),
        (EnsembleConfig.random_forest_regressor(0), {}, np.nan),
        (EnsembleConfig.isolation_forest(0, 256), {}, np.nan),
        (EnsembleConfig.isolation_forest(0, 1), {}, 0.5),
        # Empty samples: every tree is one empty leaf.
        (EnsembleConfig.random_forest_classifier(3, 5), {"max_samples": 0}, 4.0),
        (EnsembleConfig.random_forest_regressor(3), {"max_samples": 0}, 0.0),
        (EnsembleConfig.isolation_forest(3, 0), {}, 0.5),
        # psi below 2.
        (EnsembleConfig.isolation_forest(3, 1), {}, 0.5),
    ],
)
def test_degenerate_forests(config, fields, expected):
    model = forest(config, **fields)
    np.testing.assert_array_equal(model.predict(X, 4), [expected] * 4)
    assert model.n_training_samples == 4


def test_isolation_forest_normalises_by_its_configured_sample_size():
    # Four equal rows, max_samples 256: the tree is one leaf of all four rows,
    # but the score divides by c(256), not c(4).
    model = Ensemble.fit(EnsembleConfig.isolation_forest(1, 256), [5.0, 5.0, 5.0, 5.0], [0.0], 4, 1)
    c256 = 10.244770920116851
    assert model.predict([5.0], 1)[0] == np.exp2((-1.8516559071362195 / 1.0) / c256)


def test_forests_use_their_own_seeds():
    rng = np.random.default_rng(1)
    data, labels = rng.normal(size=(80, 3)), rng.normal(size=80)
    a = TreeConfig.regression()
    b = TreeConfig.regression()
    b.seed = 99
    fits = [Ensemble.fit(EnsembleConfig(4, c, seed=s), data, labels, 80, 3).predict(data, 80)
            for c, s in [(a, 7), (b, 7), (a, 8)]]
    np.testing.assert_array_equal(fits[0], fits[1])  # the tree config's seed is ignored
    assert not np.array_equal(fits[0], fits[2])


def test_the_config_is_copied_when_built_and_when_fitted():
    rng = np.random.default_rng(2)
    data, labels = rng.normal(size=(60, 2)), rng.normal(size=60)
    tree_config = TreeConfig.regression()
    config = EnsembleConfig(3, tree_config)
    before = Ensemble.fit(config, data, labels, 60, 2)
    tree_config.max_depth = 0
    expected = before.predict(data, 60)
    np.testing.assert_array_equal(Ensemble.fit(config, data, labels, 60, 2).predict(data, 60), expected)
    config.n_trees = 1
    np.testing.assert_array_equal(before.predict(data, 60), expected)


@pytest.mark.parametrize("n_classes", [10**12, 2**64 - 1])
def test_class_counts_do_not_follow_n_classes(n_classes):
    labels = [0.0, 3.0, 3.0, 0.0]
    tree = Tree.fit(TreeConfig.classification(n_classes), X, labels, 4, 2)
    np.testing.assert_array_equal(tree.predict(X, 4), labels)
    empty = Ensemble.fit(EnsembleConfig(5, TreeConfig.classification(n_classes), max_samples=0), X, labels, 4, 2)
    np.testing.assert_array_equal(empty.predict(X, 4), [float(n_classes - 1)] * 4)
    voted = Ensemble.fit(EnsembleConfig.random_forest_classifier(5, n_classes), X, labels, 4, 2)
    assert set(voted.predict(X, 4)) <= {0.0, 3.0}


def test_labels_are_checked_for_every_row_even_without_trees():
    with pytest.raises(ValueError, match="^Label 7.0 of row 3 is not a class below n_classes \\(2\\)$"):
        Ensemble.fit(EnsembleConfig(0, TreeConfig.classification(2)), X, [0.0, 1.0, 1.0, 7.0], 4, 2)
    with pytest.raises(ValueError, match="^Labels size 3 is smaller than n_samples \\(4\\)$"):
        Ensemble.fit(EnsembleConfig(2, TreeConfig.regression(), max_samples=1), X, [0.0, 1.0, 1.0], 4, 2)
    # Anomaly detection reads no labels.
    assert Ensemble.fit(EnsembleConfig.isolation_forest(2, 4), X, [np.nan], 4, 2).n_trees == 2


def wide_rows(n_features, n_train):
    rng = np.random.default_rng(n_features)
    X = rng.normal(size=(n_train, n_features))
    return X, np.floor(rng.uniform(0, 3, size=n_train)), rng.normal(size=(70_000 if n_features == 1 else 2500, n_features))


@pytest.mark.parametrize(
    "config, n_features, n_train",
    [
        # 64 features: small trees walk blocks of 1024 rows.
        (EnsembleConfig.random_forest_classifier(4, 3), 64, 400),
        (EnsembleConfig(4, TreeConfig.classification(1000)), 64, 400),  # votes sorted, not counted
        (EnsembleConfig.random_forest_regressor(4), 64, 400),
        (EnsembleConfig.isolation_forest(4, 64), 64, 400),
        # Trees of over 20 000 nodes walk blocks of 65 536 rows.
        (EnsembleConfig(2, TreeConfig.classification(3), bootstrap=False), 1, 30_000),
        (EnsembleConfig(2, TreeConfig.regression(), bootstrap=False), 1, 20_000),
    ],
)
def test_a_row_predicts_alike_in_any_batch(config, n_features, n_train):
    X, y, P = wide_rows(n_features, n_train)
    model = Ensemble.fit(config, X, y, n_train, n_features)
    n = len(P)
    batch = model.predict(P, n)
    np.testing.assert_array_equal(model.predict(P[::-1], n)[::-1], batch)
    for r in [0, 1023, 1024, 2047, 2499, 65535, 65536, n - 1]:
        if r < n:
            assert model.predict(P[r], 1)[0] == batch[r]
    assert len(set(batch.tolist())) > 1


FOREST_DIGESTS = """
    import hashlib
    import numpy as np
    from quillmarsh._core import Ensemble, EnsembleConfig, SplitGeometry, TaskType, TreeConfig

    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 5))
    X[rng.random(X.shape) < 0.05] = np.nan
    y_class = (np.nan_to_num(X[:, 0]) + rng.normal(size=300) > 0) * 1.0 + (X[:, 1] > 1)
    y_value = np.nan_to_num(X[:, 2]) * 3 + rng.normal(size=300)
    configs = [
        (EnsembleConfig.random_forest_classifier(12, 3), y_class),
        (EnsembleConfig.random_forest_regressor(12), y_value),
        (EnsembleConfig.isolation_forest(12, 64), y_value),
    ]
    for task, labels in [(TaskType.classification(), y_class), (TaskType.regression(), y_value),
                         (TaskType.anomaly_detection(), y_value)]:
        for kind in [None, "sparse"]:
            tree = TreeConfig(task, 3, max_depth=12, split_geometry=SplitGeometry.random_projection(),
                              projection_type=kind)
            configs.append((EnsembleConfig(12, tree, max_samples=200), labels))
    for config, labels in configs:
        model = Ensemble.fit(config, X, labels, 300, 5)
        print(hashlib.sha256(model.predict(X, 300).tobytes()).hexdigest())
"""


def test_forests_do_not_depend_on_the_thread_count():
    outputs = outputs_by_thread_count(FOREST_DIGESTS, (1, 2, 8))
    assert len(outputs[1].split()) == 9
    assert outputs[1] == outputs[2] == outputs[8]


def test_a_chain_as_deep_as_the_rows_grows_on_a_small_worker_stack():
    # Alternating labels on one feature: every split cuts off one row, so each
    # tree is a chain of depth n - 1. Workers get a 64 KiB stack; the calling
    # thread takes a share of the trees on its own stack, the workers the rest.
    out = run_python(
        """
        import numpy as np
        from quillmarsh._core import Ensemble, EnsembleConfig, Tree, TreeConfig
        n = 3000
        x = np.arange(n, dtype=float)
        y = (np.arange(n) % 2).astype(float)
        model = Ensemble.fit(EnsembleConfig(16, TreeConfig.classification(2), bootstrap=False), x, y, n, 1)
        assert (model.predict(x, n) == y).all()
        print(Tree.fit(TreeConfig.classification(2), x, y, n, 1).max_depth_reached)
        """,
        QUILLMARSH_NUM_THREADS="4", OMP_STACKSIZE="64K")
    assert out.split() == ["2999"]
