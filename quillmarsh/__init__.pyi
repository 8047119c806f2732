"""quillmarsh: native n-dimensional arrays, numerics, spatial indexes and tree ensembles."""

from quillmarsh import _core as _core
from quillmarsh._core import (
    Array as Array,
    BallTree as BallTree,
    Ensemble as Ensemble,
    EnsembleConfig as EnsembleConfig,
    Generator as Generator,
    KDTree as KDTree,
    PyArrayIter as PyArrayIter,
    PyIntArrayIter as PyIntArrayIter,
    SplitCriterion as SplitCriterion,
    SplitGeometry as SplitGeometry,
    TaskType as TaskType,
    Tree as Tree,
    TreeConfig as TreeConfig,
    linalg as linalg,
    ndutils as ndutils,
    random as random,
    spatial as spatial,
    stats as stats,
)
from quillmarsh._fault import FaultException as FaultException

__all__ = [
    "Array",
    "PyArrayIter",
    "PyIntArrayIter",
    "Generator",
    "BallTree",
    "KDTree",
    "TaskType",
    "SplitCriterion",
    "SplitGeometry",
    "TreeConfig",
    "Tree",
    "EnsembleConfig",
    "Ensemble",
    "ndutils",
    "linalg",
    "stats",
    "random",
    "spatial",
    "FaultException",
]
