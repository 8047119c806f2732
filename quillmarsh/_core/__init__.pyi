"""Type stubs of quillmarsh._core: the Array class, the tree engine, and the
classes that the submodules ndutils, linalg, stats, random and spatial share."""

from collections.abc import Buffer, Sequence
from typing import Any, ClassVar, Literal, NoReturn, Protocol, Self, SupportsIndex, TypeAlias, final, overload

import numpy as np
import numpy.typing as npt

from quillmarsh._core.random import Generator as Generator
from quillmarsh._core.spatial import BallTree as BallTree
from quillmarsh._core.spatial import KDTree as KDTree

class _SupportsToNumpy(Protocol):
    def to_numpy(self, dtype: Any = ..., /) -> npt.NDArray[Any]: ...

# What every array argument accepts: an Array, a NumPy array, an object with a
# to_numpy method, a buffer-protocol object, a (nested) sequence of numbers, or
# a number.
_ArrayLike: TypeAlias = Array | npt.NDArray[Any] | _SupportsToNumpy | Buffer | Sequence[Any] | float
# Element-type names: "float", "float64", "f64"; "float32", "f32"; "int", "int64", "i64".
_DType: TypeAlias = str
_Shape: TypeAlias = Sequence[int]
_Mask: TypeAlias = Sequence[bool] | npt.NDArray[np.bool_]

@final
class Array:
    """An n-dimensional array of float64, float32 or int64 elements."""

    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __new__(cls, shape: _Shape, data: Sequence[float], dtype: _DType | None = None) -> Self:
        """An array of `shape` holding the flat `data` (float64 unless `dtype` says otherwise)."""

    @staticmethod
    def zeros(shape: _Shape, dtype: _DType | None = None) -> Array:
        """A new array of `shape` filled with zeros."""

    @staticmethod
    def ones(shape: _Shape, dtype: _DType | None = None) -> Array:
        """A new array of `shape` filled with ones."""

    @staticmethod
    def full(shape: _Shape, fill_value: float, dtype: _DType | None = None) -> Array:
        """A new array of `shape` filled with `fill_value`."""

    @staticmethod
    def eye(n: int, m: int | None = None, k: int | None = None, dtype: _DType | None = None) -> Array:
        """An n x m (n x n without m) matrix with ones on diagonal `k` (0 by default)."""

    @staticmethod
    def diag(v: _ArrayLike, k: int | None = None) -> Array:
        """A square matrix with the one-dimensional `v` on diagonal `k`."""

    @staticmethod
    def asarray(data: _ArrayLike, shape: _Shape | None = None, dtype: _DType | None = None) -> Array:
        """`data` as an Array (sharing a C-contiguous float64 NumPy array's memory), reshaped to `shape` when given."""

    @property
    def shape(self) -> list[int]:
        """The length of each axis, as a new list."""

    @property
    def ndim(self) -> int:
        """The number of axes."""

    @property
    def dtype(self) -> Literal["float64", "float32", "int64"]:
        """The element type."""

    @property
    def alive(self) -> bool:
        """False once a spatial index has taken the data (from_array with preserve_array=False)."""

    def diagonal(self, k: int | None = None) -> Array:
        """A copy of diagonal `k` of a two-dimensional float array."""

    def get(self, indices: Sequence[int]) -> float | int:
        """The element at one index per axis."""

    def take(self, indices: Sequence[int]) -> Array:
        """A one-dimensional array of the elements at flat row-major positions."""

    def item(self) -> float | int:
        """The only element of a one-element array."""

    def tolist(self) -> list[Any]:
        """The elements as nested lists of floats (ints for int64), one level per axis."""

    def reshape(self, shape: _Shape) -> Array:
        """A copy of the elements under a new shape of the same size."""

    def ravel(self) -> Array:
        """A one-dimensional copy of the elements in row-major order."""

    def transpose(self) -> Array:
        """The transposed copy of a two-dimensional array."""

    def t(self) -> Array:
        """The transposed copy of a two-dimensional array (as transpose)."""

    def astype(self, dtype: _DType) -> Array:
        """A copy converted to another element type."""

    def sin(self) -> Array:
        """Element-wise sine of a float array."""

    def cos(self) -> Array:
        """Element-wise cosine of a float array."""

    def tan(self) -> Array:
        """Element-wise tangent of a float array."""

    def arcsin(self) -> Array:
        """Element-wise arcsine of a float array."""

    def arccos(self) -> Array:
        """Element-wise arccosine of a float array."""

    def arctan(self) -> Array:
        """Element-wise arctangent of a float array."""

    def exp(self) -> Array:
        """Element-wise exponential of a float array."""

    def log(self) -> Array:
        """Element-wise natural logarithm of a float array."""

    def sqrt(self) -> Array:
        """Element-wise square root of a float array."""

    def abs(self) -> Array:
        """Element-wise absolute value of a float array."""

    def sign(self) -> Array:
        """Element-wise sign (-1, 0 or 1) of a float array."""

    def clip(self, min: float, max: float) -> Array:
        """A copy with every element limited to [min, max]."""

    def sum(self) -> float:
        """The sum of the elements, in storage order (float arrays only)."""

    def mean(self) -> float:
        """The mean of the elements (float arrays only)."""

    def var(self) -> float:
        """The population variance of the elements (float arrays only)."""

    def std(self) -> float:
        """The population standard deviation of the elements (float arrays only)."""

    def median(self) -> float:
        """The median of the elements (float arrays only)."""

    def mode(self) -> float | int:
        """The most frequent element."""

    def max(self) -> float:
        """The largest element, NaN ignored (float arrays only)."""

    def min(self) -> float:
        """The smallest element, NaN ignored (float arrays only)."""

    @overload
    def quantile(self, q: float) -> float:
        """The q-quantile of the elements, by linear interpolation."""

    @overload
    def quantile(self, q: Array | npt.NDArray[Any] | Sequence[float]) -> Array: ...
    def any(self) -> bool:
        """Whether some element is nonzero (NaN counts as nonzero)."""

    def all(self) -> bool:
        """Whether every element is nonzero (NaN counts as nonzero)."""

    def matmul(self, other: Array) -> Array:
        """The matrix product with `other` (one- or two-dimensional)."""

    def dot(self, other: Array) -> Array:
        """The dot or matrix product with `other` (as matmul)."""

    def to_numpy(self) -> npt.NDArray[Any]:
        """A new NumPy array holding a copy of the elements."""

    def __array__(self, dtype: Any = None) -> npt.NDArray[Any]:
        """The elements as a NumPy array, for numpy.asarray and friends."""

    def __len__(self) -> int:
        """The number of elements (not the length of the first axis)."""

    def __iter__(self) -> PyArrayIter | PyIntArrayIter:
        """The elements one by one in storage order."""

    def __contains__(self, key: float, /) -> bool:
        """Whether some element equals `key`."""

    @overload
    def __getitem__(self, key: slice | _Mask | Array, /) -> Array:
        """A slice view, a masked or indexed copy, or one element (all axes given as integers)."""

    @overload
    def __getitem__(self, key: SupportsIndex | tuple[SupportsIndex | slice, ...], /) -> Any: ...
    def __setitem__(self, key: SupportsIndex | tuple[SupportsIndex, ...], value: float, /) -> None:
        """Writes one element of an array that owns its data."""

    def __delitem__(self, key: Any, /) -> NoReturn:
        """Refused: raises NotImplementedError."""

    def __buffer__(self, flags: int, /) -> memoryview:
        """A read-only buffer over the elements (formats "d", "f", "q")."""

    def __release_buffer__(self, buffer: memoryview, /) -> None:
        """Releases a buffer export."""

    def __add__(self, value: _ArrayLike, /) -> Array:
        """Element-wise sum, broadcasting like NumPy."""

    def __radd__(self, value: float, /) -> Array:
        """Element-wise sum with a number on the left."""

    def __sub__(self, value: _ArrayLike, /) -> Array:
        """Element-wise difference, broadcasting like NumPy."""

    def __rsub__(self, value: float, /) -> Array:
        """Element-wise difference with a number on the left."""

    def __mul__(self, value: _ArrayLike, /) -> Array:
        """Element-wise product, broadcasting like NumPy."""

    def __rmul__(self, value: float, /) -> Array:
        """Element-wise product with a number on the left."""

    def __truediv__(self, value: _ArrayLike, /) -> Array:
        """Element-wise quotient, broadcasting like NumPy."""

    def __rtruediv__(self, value: float, /) -> Array:
        """Element-wise quotient with a number on the left."""

    def __pow__(self, value: _ArrayLike, mod: None = None, /) -> Array:
        """Element-wise power, broadcasting like NumPy."""

    def __rpow__(self, value: float, mod: None = None, /) -> Array:
        """Element-wise power with a number as the base."""

    def __matmul__(self, value: Array, /) -> Array:
        """The matrix product."""

    def __rmatmul__(self, value: Array, /) -> Array:
        """The matrix product with the operands swapped."""

    def __neg__(self) -> Array:
        """Element-wise negation."""

    @overload
    def __eq__(self, value: _ArrayLike, /) -> Array:  # type: ignore[overload-overlap]
        """Element-wise equality as an array of 1 and 0 of this dtype."""

    @overload
    def __eq__(self, value: object, /) -> bool: ...
    @overload
    def __ne__(self, value: _ArrayLike, /) -> Array:  # type: ignore[overload-overlap]
        """Element-wise inequality as an array of 1 and 0 of this dtype."""

    @overload
    def __ne__(self, value: object, /) -> bool: ...
    def __lt__(self, value: _ArrayLike, /) -> Array:
        """Element-wise `<` as an array of 1 and 0 of this dtype."""

    def __le__(self, value: _ArrayLike, /) -> Array:
        """Element-wise `<=` as an array of 1 and 0 of this dtype."""

    def __gt__(self, value: _ArrayLike, /) -> Array:
        """Element-wise `>` as an array of 1 and 0 of this dtype."""

    def __ge__(self, value: _ArrayLike, /) -> Array:
        """Element-wise `>=` as an array of 1 and 0 of this dtype."""

@final
class PyArrayIter:
    """Iterator over the elements of a float64 or float32 Array."""

    def __iter__(self) -> Self:
        """This iterator."""

    def __next__(self) -> float:
        """The next element."""

@final
class PyIntArrayIter:
    """Iterator over the elements of an int64 Array."""

    def __iter__(self) -> Self:
        """This iterator."""

    def __next__(self) -> int:
        """The next element."""

# ------------------------------------------------------------------ tree engine

@final
class TaskType:
    """What a tree learns: classification, regression or anomaly detection."""

    @staticmethod
    def classification() -> TaskType:
        """Class labels 0, 1, ... given as floats."""

    @staticmethod
    def regression() -> TaskType:
        """Real-valued labels."""

    @staticmethod
    def anomaly_detection() -> TaskType:
        """No labels: isolation trees."""

@final
class SplitCriterion:
    """How a split is chosen."""

    @staticmethod
    def gini() -> SplitCriterion:
        """Gini impurity (classification)."""

    @staticmethod
    def entropy() -> SplitCriterion:
        """Information gain (classification)."""

    @staticmethod
    def mse() -> SplitCriterion:
        """Mean squared error (regression)."""

    @staticmethod
    def random() -> SplitCriterion:
        """A random threshold (isolation trees)."""

@final
class SplitGeometry:
    """The shape of a split: one feature, or a random projection of all."""

    @staticmethod
    def axis() -> SplitGeometry:
        """Split on one feature at a time."""

    @staticmethod
    def random_projection() -> SplitGeometry:
        """Split on a random projection of the features."""

@final
class TreeConfig:
    """The settings of one decision tree."""

    def __new__(
        cls,
        task_type: TaskType,
        n_classes: int = 2,
        max_depth: int | None = None,
        min_samples_split: int = 2,
        min_samples_leaf: int = 1,
        max_features: int | None = None,
        criterion: SplitCriterion | None = None,
        seed: int = 0,
        split_geometry: SplitGeometry | None = None,
        projection_type: str | None = None,
        projection_density: float | None = None,
    ) -> Self:
        """A tree configuration; None picks the task's default criterion and axis splits."""

    @staticmethod
    def classification(n_classes: int) -> TreeConfig:
        """The preset of a classification tree over `n_classes` classes."""

    @staticmethod
    def regression() -> TreeConfig:
        """The preset of a regression tree."""

    @staticmethod
    def isolation(max_samples: int) -> TreeConfig:
        """The preset of an isolation tree grown on `max_samples` rows."""

    @property
    def max_depth(self) -> int | None:
        """The depth limit, None for none."""

    @max_depth.setter
    def max_depth(self, value: int | None) -> None: ...
    @property
    def min_samples_split(self) -> int:
        """The fewest rows a node needs to be split."""

    @min_samples_split.setter
    def min_samples_split(self, value: int) -> None: ...
    @property
    def min_samples_leaf(self) -> int:
        """The fewest rows a leaf may hold."""

    @min_samples_leaf.setter
    def min_samples_leaf(self, value: int) -> None: ...
    @property
    def max_features(self) -> int | None:
        """The features tried per split, None for all."""

    @max_features.setter
    def max_features(self, value: int | None) -> None: ...
    @property
    def seed(self) -> int:
        """The seed of the tree's random choices."""

    @seed.setter
    def seed(self, value: int) -> None: ...
    @property
    def split_geometry(self) -> SplitGeometry:
        """Axis or random-projection splits (a new object on every read)."""

    @split_geometry.setter
    def split_geometry(self, value: SplitGeometry) -> None: ...

@final
class EnsembleConfig:
    """The settings of a forest: the number of trees, their configuration and sampling."""

    def __new__(
        cls,
        n_trees: int,
        tree_config: TreeConfig,
        bootstrap: bool = True,
        max_samples: int | None = None,
        seed: int = 42,
    ) -> Self:
        """A forest configuration; `tree_config` is copied."""

    @staticmethod
    def random_forest_classifier(n_trees: int, n_classes: int) -> EnsembleConfig:
        """The preset of a random forest classifier."""

    @staticmethod
    def random_forest_regressor(n_trees: int) -> EnsembleConfig:
        """The preset of a random forest regressor."""

    @staticmethod
    def isolation_forest(n_trees: int, max_samples: int) -> EnsembleConfig:
        """The preset of an isolation forest of trees grown on `max_samples` rows each."""

    @property
    def n_trees(self) -> int:
        """The number of trees."""

    @n_trees.setter
    def n_trees(self, value: int) -> None: ...
    @property
    def bootstrap(self) -> bool:
        """Whether each tree draws its rows with replacement."""

    @bootstrap.setter
    def bootstrap(self, value: bool) -> None: ...
    @property
    def max_samples(self) -> int | None:
        """The rows each tree draws, None for all."""

    @max_samples.setter
    def max_samples(self, value: int | None) -> None: ...
    @property
    def seed(self) -> int:
        """The seed of the forest's random choices."""

    @seed.setter
    def seed(self, value: int) -> None: ...

@final
class Tree:
    """A fitted decision tree (made by Tree.fit; not picklable, no saved form)."""

    @staticmethod
    def fit(config: TreeConfig, data: _ArrayLike, labels: _ArrayLike, n_samples: int, n_features: int) -> Tree:
        """Grows a tree on `n_samples` rows of `n_features` float64 values each."""

    def predict(self, data: _ArrayLike, n_samples: int) -> npt.NDArray[np.float64]:
        """The leaf value of each of the first `n_samples` rows (a class index, a mean, or 0.0)."""

    def predict_path_lengths(self, data: _ArrayLike, n_samples: int) -> npt.NDArray[np.float64]:
        """The isolation path length of each row."""

    def predict_anomaly_scores(self, data: _ArrayLike, n_samples: int) -> npt.NDArray[np.float64]:
        """The single-tree isolation score of each row."""

    @property
    def n_nodes(self) -> int:
        """The number of nodes."""

    @property
    def n_features(self) -> int:
        """The row width the tree was fitted with."""

    @property
    def max_depth_reached(self) -> int:
        """The largest depth reached while growing (0 for a single leaf)."""

    @property
    def n_training_samples(self) -> int:
        """The number of training rows."""

@final
class Ensemble:
    """A fitted forest (made by Ensemble.fit; not picklable, no saved form)."""

    @staticmethod
    def fit(config: EnsembleConfig, data: _ArrayLike, labels: _ArrayLike, n_samples: int, n_features: int) -> Ensemble:
        """Grows a forest on `n_samples` rows of `n_features` float64 values, one tree per worker task."""

    def predict(self, data: _ArrayLike, n_samples: int) -> npt.NDArray[np.float64]:
        """The majority class, the mean, or the isolation score of each of the first `n_samples` rows."""

    @property
    def n_trees(self) -> int:
        """The number of trees."""

    @property
    def n_training_samples(self) -> int:
        """The number of training rows given to fit."""
