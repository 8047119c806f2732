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
