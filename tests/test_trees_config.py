"""Tree-engine configuration classes: enumerations, TreeConfig, EnsembleConfig."""
import pytest

from quillmarsh._core import EnsembleConfig, Ensemble, SplitCriterion, SplitGeometry, TaskType, Tree, TreeConfig

CLASSIFICATION = TaskType.classification


@pytest.mark.parametrize(
    "make, text",
    [
        (TaskType.classification, "TaskType.CLASSIFICATION"),
        (TaskType.regression, "TaskType.REGRESSION"),
        (TaskType.anomaly_detection, "TaskType.ANOMALY_DETECTION"),
        (SplitCriterion.gini, "SplitCriterion.GINI"),
        (SplitCriterion.entropy, "SplitCriterion.ENTROPY"),
        (SplitCriterion.mse, "SplitCriterion.MSE"),
        (SplitCriterion.random, "SplitCriterion.RANDOM"),
        (SplitGeometry.axis, "SplitGeometry.AXIS"),
        (SplitGeometry.random_projection, "SplitGeometry.RANDOM_PROJECTION"),
    ],
)
def test_enumeration_values_are_new_objects_without_equality(make, text):
    a, b = make(), make()
    assert repr(a) == repr(b) == text
    assert a != b and a is not b
    assert hash(a) != hash(b)


@pytest.mark.parametrize("cls", [TaskType, SplitCriterion, SplitGeometry, Tree, Ensemble])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError):
        cls()


def test_docstrings_are_text_signatures():
    assert TreeConfig.isolation.__text_signature__ == "(max_samples)"
    assert EnsembleConfig.random_forest_classifier.__text_signature__ == "(n_trees, n_classes)"
    assert Tree.fit.__text_signature__ == "(config, data, labels, n_samples, n_features)"
    assert Tree.predict_path_lengths.__text_signature__ == "($self, data, n_samples)"
    assert Ensemble.predict.__text_signature__ == "($self, data, n_samples)"
    assert TaskType.anomaly_detection.__text_signature__ == "()"
    assert TreeConfig.seed.__doc__ is None and Tree.n_nodes.__doc__ is None


def tree_repr(task, max_depth="None", mss=2, msl=1, max_features="None", criterion="Gini", geometry="Axis", seed=0):
    return (f"TreeConfig(task_type={task}, max_depth={max_depth}, min_samples_split={mss}, min_samples_leaf={msl}, "
            f"max_features={max_features}, criterion={criterion}, split_geometry={geometry}, seed={seed})")


@pytest.mark.parametrize(
    "config, text",
    [
        (TreeConfig.classification(3), tree_repr("Classification")),
        (TreeConfig.regression(), tree_repr("Regression", criterion="Mse")),
        (TreeConfig.isolation(256), tree_repr("AnomalyDetection", "Some(8)", max_features="Some(1)",
                                              criterion="Random")),
        (TreeConfig(TaskType.anomaly_detection()), tree_repr("AnomalyDetection", criterion="Random")),
        (TreeConfig(TaskType.regression()), tree_repr("Regression", criterion="Mse")),
        (TreeConfig(TaskType.regression(), criterion=SplitCriterion.gini()), tree_repr("Regression")),
        (TreeConfig(CLASSIFICATION(), criterion=None, split_geometry=None), tree_repr("Classification")),
        (TreeConfig(CLASSIFICATION(), 5, 3, 0, 0, 0, SplitCriterion.entropy(), 2**64 - 1,
                    SplitGeometry.random_projection(), "sparse", 7.0),
         tree_repr("Classification", "Some(3)", 0, 0, "Some(0)", "Entropy", "RandomProjection", 2**64 - 1)),
    ],
)
def test_tree_config_reprs(config, text):
    assert repr(config) == text


@pytest.mark.parametrize(
    "config, text",
    [
        (EnsembleConfig.isolation_forest(100, 256), "EnsembleConfig(n_trees=100, bootstrap=false, max_samples=Some(256), seed=42)"),
        (EnsembleConfig.random_forest_classifier(10, 3), "EnsembleConfig(n_trees=10, bootstrap=true, max_samples=None, seed=42)"),
        (EnsembleConfig.random_forest_regressor(0), "EnsembleConfig(n_trees=0, bootstrap=true, max_samples=None, seed=42)"),
        (EnsembleConfig(7, TreeConfig.regression(), False, 0, 0), "EnsembleConfig(n_trees=7, bootstrap=false, max_samples=Some(0), seed=0)"),
        (EnsembleConfig(n_trees=1, tree_config=TreeConfig.regression(), max_samples=None),
         "EnsembleConfig(n_trees=1, bootstrap=true, max_samples=None, seed=42)"),
    ],
)
def test_ensemble_config_reprs(config, text):
    assert repr(config) == text


@pytest.mark.parametrize(
    "max_samples, depth",
    [(0, 0), (1, 0), (2, 1), (3, 2), (4, 2), (256, 8), (257, 9), (1000, 10), (2**53 + 1, 53), (2**64 - 1, 64)],
)
def test_isolation_depth(max_samples, depth):
    assert TreeConfig.isolation(max_samples).max_depth == depth


def test_tree_config_properties_read_and_write():
    c = TreeConfig.isolation(256)
    assert (c.max_depth, c.min_samples_split, c.min_samples_leaf, c.max_features, c.seed) == (8, 2, 1, 1, 0)
    c.max_depth = None
    c.max_features = None
    c.min_samples_split = 0
    c.min_samples_leaf = 2**64 - 1
    c.seed = 2**64 - 1
    c.split_geometry = SplitGeometry.random_projection()
    assert c.max_depth is None and c.max_features is None
    assert (c.min_samples_split, c.min_samples_leaf, c.seed) == (0, 2**64 - 1, 2**64 - 1)
    g1, g2 = c.split_geometry, c.split_geometry
    assert g1 is not g2 and repr(g1) == repr(g2) == "SplitGeometry.RANDOM_PROJECTION"
    assert "split_geometry=RandomProjection" in repr(c)


def test_ensemble_config_properties_read_and_write():
    e = EnsembleConfig.isolation_forest(100, 256)
    assert (e.n_trees, e.bootstrap, e.max_samples, e.seed) == (100, False, 256, 42)
    e.n_trees, e.bootstrap, e.max_samples, e.seed = 0, True, None, 2**64 - 1
    assert (e.n_trees, e.bootstrap, e.max_samples, e.seed) == (0, True, None, 2**64 - 1)


@pytest.mark.parametrize(
    "obj, name, value, error",
    [
        (TreeConfig.regression(), "max_depth", -1, OverflowError),
        (TreeConfig.regression(), "max_depth", 2**64, OverflowError),
        (TreeConfig.regression(), "max_depth", 1.5, TypeError),
        (TreeConfig.regression(), "min_samples_split", None, TypeError),
        (TreeConfig.regression(), "min_samples_leaf", None, TypeError),
        (TreeConfig.regression(), "max_features", -3, OverflowError),
        (TreeConfig.regression(), "seed", None, TypeError),
        (TreeConfig.regression(), "seed", -1, OverflowError),
        (TreeConfig.regression(), "split_geometry", None, TypeError),
        (TreeConfig.regression(), "split_geometry", TaskType.regression(), TypeError),
        (EnsembleConfig.random_forest_regressor(3), "n_trees", None, TypeError),
        (EnsembleConfig.random_forest_regressor(3), "bootstrap", None, TypeError),
        (EnsembleConfig.random_forest_regressor(3), "bootstrap", 1, TypeError),
        (EnsembleConfig.random_forest_regressor(3), "max_samples", -1, OverflowError),
        (EnsembleConfig.random_forest_regressor(3), "seed", 2**64, OverflowError),
    ],
)
def test_failed_writes_leave_the_old_value(obj, name, value, error):
    before = repr(obj), getattr(obj, name) if name != "split_geometry" else None
    with pytest.raises(error) as info:
        setattr(obj, name, value)
    if error is TypeError:
        assert str(info.value).startswith("argument 'value': ")
    assert (repr(obj), getattr(obj, name) if name != "split_geometry" else None) == before


@pytest.mark.parametrize(
    "obj, name",
    [(TreeConfig.regression(), n) for n in
     ["max_depth", "min_samples_split", "min_samples_leaf", "max_features", "seed", "split_geometry"]]
    + [(EnsembleConfig.random_forest_regressor(3), n) for n in ["n_trees", "bootstrap", "max_samples", "seed"]],
)
def test_deleting_a_property_is_refused(obj, name):
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(obj, name)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"task_type": None}, TypeError),
        ({"task_type": SplitCriterion.gini()}, TypeError),
        ({"n_classes": None}, TypeError),
        ({"n_classes": -1}, OverflowError),
        ({"min_samples_split": None}, TypeError),
        ({"min_samples_leaf": None}, TypeError),
        ({"max_features": 2**64}, OverflowError),
        ({"criterion": TaskType.regression()}, TypeError),
        ({"seed": None}, TypeError),
        ({"seed": -1}, OverflowError),
        ({"split_geometry": SplitCriterion.gini()}, TypeError),
        ({"projection_type": 3}, TypeError),
        ({"projection_density": "0.5"}, TypeError),
    ],
)
def test_tree_config_argument_errors(kwargs, error):
    args = {"task_type": CLASSIFICATION(), **kwargs}
    with pytest.raises(error) as info:
        TreeConfig(**args)
    if error is TypeError:
        assert str(info.value).startswith(f"argument '{next(iter(kwargs))}': ")


def test_tree_config_converts_in_signature_order():
    # The first failing argument is the one reported.
    with pytest.raises(TypeError, match="^argument 'n_classes'"):
        TreeConfig(CLASSIFICATION(), None, seed=None)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'task_type'"):
        TreeConfig()
    # None means the default for the optional ones.
    c = TreeConfig(CLASSIFICATION(), max_depth=None, max_features=None, criterion=None, split_geometry=None,
                   projection_type=None, projection_density=None)
    assert c.max_depth is None and c.max_features is None


@pytest.mark.parametrize(
    "args, error",
    [
        ((None, TreeConfig.regression()), TypeError),
        ((-1, TreeConfig.regression()), OverflowError),
        ((3, None), TypeError),
        ((3, TaskType.regression()), TypeError),
        ((3, TreeConfig.regression(), None), TypeError),
        ((3, TreeConfig.regression(), True, -2), OverflowError),
        ((3, TreeConfig.regression(), True, None, None), TypeError),
    ],
)
def test_ensemble_config_argument_errors(args, error):
    with pytest.raises(error):
        EnsembleConfig(*args)


@pytest.mark.parametrize(
    "call",
    [
        lambda: TreeConfig.classification(-1),
        lambda: TreeConfig.isolation(2**64),
        lambda: EnsembleConfig.isolation_forest(1, -1),
        lambda: EnsembleConfig.random_forest_classifier(-1, 2),
    ],
)
def test_preset_arguments_are_sizes(call):
    with pytest.raises(OverflowError):
        call()


def test_presets_name_their_arguments():
    with pytest.raises(TypeError, match="^argument 'n_classes'"):
        TreeConfig.classification(None)
    with pytest.raises(TypeError, match="^argument 'max_samples'"):
        EnsembleConfig.isolation_forest(3, "x")
    assert repr(EnsembleConfig.isolation_forest(n_trees=1, max_samples=4)).startswith("EnsembleConfig(n_trees=1,")


def test_a_config_object_is_borrowed_while_written():
    # A value whose conversion runs Python code sees the old record and may read it.
    c = TreeConfig.regression()

    class Sneaky:
        def __index__(self):
            assert c.seed == 0
            return 9

    c.seed = Sneaky()
    assert c.seed == 9
