"""Spatial indexes, query results and random projection (quillmarsh._core.spatial).

An index over float32 input (a float32 Array or NumPy array) holds float32
points; any other input gives a float64 index. Distances and densities are
always returned as float64.
"""

from collections.abc import Callable
from typing import Any, Literal, Self, final

from quillmarsh._core import Array, _ArrayLike

__all__ = [
    "SpatialResult",
    "_reconstruct",
    "ProjectionReducer",
    "BallTree",
    "KDTree",
    "VPTree",
    "AggTree",
    "BruteForce",
    "RPTree",
]

# Metric names: "euclidean", "manhattan", "chebyshev", "cosine" (any letter case).
_Metric = str
# Kernel names: "gaussian", "epanechnikov", "uniform", "triangular" (any letter case).
_Kernel = str
_IndexDType = Literal["float64", "float32", "uninitialized"]

@final
class KDTree:
    """A k-d tree over the rows of a two-dimensional array."""

    def __new__(
        cls, array: _ArrayLike, leaf_size: int | None = 20, metric: _Metric | None = "euclidean", copy: bool = True
    ) -> Self:
        """Builds over `array` (copied unless copy=False; None arguments mean their defaults)."""

    @staticmethod
    def from_array(
        array: Array, leaf_size: int | None = 20, metric: _Metric | None = "euclidean", preserve_array: bool = True
    ) -> KDTree:
        """Builds over an Array; preserve_array=False takes its data and leaves the Array consumed."""

    @property
    def dtype(self) -> _IndexDType:
        """The element type of the points: float64, float32, or uninitialized."""

    def data(self, indices: _ArrayLike | None = None) -> Array:
        """The stored points as float64 in input row order, or the rows named by `indices`."""

    def query_knn(self, query: _ArrayLike, k: int) -> SpatialResult:
        """The k nearest points of each query row, nearest first."""

    def query_radius(self, query: _ArrayLike, radius: float) -> SpatialResult:
        """The points within `radius` of each query row."""

    def query_ann(
        self, query: _ArrayLike, k: int, n_candidates: int | None = None, n_probes: int | None = None
    ) -> SpatialResult:
        """Approximate k nearest: best-first with a pool of `n_candidates` (2k), or multi-probe with `n_probes`."""

    def kernel_density(
        self,
        queries: _ArrayLike | None = None,
        bandwidth: float | None = None,
        kernel: _Kernel | None = None,
        normalize: bool | None = None,
    ) -> float | Array:
        """Kernel sums at the query rows or stored points (Gaussian, h=1, unscaled by default); float for one row."""

    def save(self, path: str) -> None:
        """Writes the index to a file: a dtype tag byte and one MessagePack record."""

    @staticmethod
    def load(path: str) -> KDTree:
        """Reads an index that save wrote."""

    def __getstate__(self) -> bytes:
        """The saved form as bytes (what save writes)."""

    def __setstate__(self, state: bytes) -> None:
        """Replaces this index by one in saved form."""

    def __reduce__(self) -> tuple[Callable[[type[Any]], Any], tuple[type[KDTree]], bytes]:
        """Pickle support: (_reconstruct, (class,), saved form)."""

@final
class BallTree:
    """A ball tree over the rows of a two-dimensional array."""

    def __new__(
        cls, array: _ArrayLike, leaf_size: int | None = 20, metric: _Metric | None = "euclidean", copy: bool = True
    ) -> Self:
        """Builds over `array` (copied unless copy=False; None arguments mean their defaults)."""

    @staticmethod
    def from_array(
        array: Array, leaf_size: int | None = 20, metric: _Metric | None = "euclidean", preserve_array: bool = True
    ) -> BallTree:
        """Builds over an Array; preserve_array=False takes its data and leaves the Array consumed."""

    @property
    def dtype(self) -> _IndexDType:
        """The element type of the points: float64, float32, or uninitialized."""

    def data(self, indices: _ArrayLike | None = None) -> Array:
        """The stored points as float64 in input row order, or the rows named by `indices`."""

    def query_knn(self, query: _ArrayLike, k: int) -> SpatialResult:
        """The k nearest points of each query row, nearest first."""

    def query_radius(self, query: _ArrayLike, radius: float) -> SpatialResult:
        """The points within `radius` of each query row."""

    def query_ann(
        self, query: _ArrayLike, k: int, n_candidates: int | None = None, n_probes: int | None = None
    ) -> SpatialResult:
        """Approximate k nearest: best-first with a pool of `n_candidates` (2k), or multi-probe with `n_probes`."""

    def kernel_density(
        self,
        queries: _ArrayLike | None = None,
        bandwidth: float | None = None,
        kernel: _Kernel | None = None,
        normalize: bool | None = None,
    ) -> float | Array:
        """Kernel sums at the query rows or stored points (Gaussian, h=1, unscaled by default); float for one row."""

    def save(self, path: str) -> None:
        """Writes the index to a file: a dtype tag byte and one MessagePack record."""

    @staticmethod
    def load(path: str) -> BallTree:
        """Reads an index that save wrote."""

    def __getstate__(self) -> bytes:
        """The saved form as bytes (what save writes)."""

    def __setstate__(self, state: bytes) -> None:
        """Replaces this index by one in saved form."""

    def __reduce__(self) -> tuple[Callable[[type[Any]], Any], tuple[type[BallTree]], bytes]:
        """Pickle support: (_reconstruct, (class,), saved form)."""

@final
class VPTree:
    """A vantage-point tree; it searches in and reports true distances."""

    def __new__(
        cls,
        array: _ArrayLike,
        leaf_size: int | None = 20,
        metric: _Metric | None = "euclidean",
        selection: str | None = "variance",
        copy: bool = True,
    ) -> Self:
        """Builds over `array`; `selection` is "variance", "random" or "first" (None means "random")."""

    @staticmethod
    def from_array(
        array: Array,
        leaf_size: int | None = 20,
        metric: _Metric | None = "euclidean",
        selection: str | None = "variance",
        preserve_array: bool = True,
    ) -> VPTree:
        """Builds over an Array; preserve_array=False takes its data (None `selection` means "variance")."""

    @property
    def dtype(self) -> _IndexDType:
        """The element type of the points: float64, float32, or uninitialized."""

    def data(self, indices: _ArrayLike | None = None) -> Array:
        """The stored points as float64 in input row order, or the rows named by `indices`."""

    def query_knn(self, query: _ArrayLike, k: int) -> SpatialResult:
        """The k nearest points of each query row, nearest first."""

    def query_radius(self, query: _ArrayLike, radius: float) -> SpatialResult:
        """The points within `radius` of each query row."""

    def kernel_density(
        self,
        queries: _ArrayLike | None = None,
        bandwidth: float | None = None,
        kernel: _Kernel | None = None,
        normalize: bool | None = None,
    ) -> float | Array:
        """Kernel sums at the query rows or stored points (Gaussian, h=1, unscaled by default); float for one row."""

    def save(self, path: str) -> None:
        """Writes the index to a file: a dtype tag byte and one MessagePack record."""

    @staticmethod
    def load(path: str) -> VPTree:
        """Reads an index that save wrote."""

    def __getstate__(self) -> bytes:
        """The saved form as bytes (what save writes)."""

    def __setstate__(self, state: bytes) -> None:
        """Replaces this index by one in saved form."""

    def __reduce__(self) -> tuple[Callable[[type[Any]], Any], tuple[type[VPTree]], bytes]:
        """Pickle support: (_reconstruct, (class,), saved form)."""

@final
class RPTree:
    """A random-projection tree, seeded for reproducible builds."""

    def __new__(
        cls,
        array: _ArrayLike,
        leaf_size: int | None = 20,
        metric: _Metric | None = "euclidean",
        projection: str | None = "gaussian",
        seed: int = 0,
        copy: bool = True,
    ) -> Self:
        """Builds over `array`; `projection` is "gaussian" or "sparse"."""

    @staticmethod
    def from_array(
        array: Array,
        leaf_size: int | None = 20,
        metric: _Metric | None = "euclidean",
        projection: str | None = "gaussian",
        seed: int = 0,
        preserve_array: bool = True,
    ) -> RPTree:
        """Builds over an Array; preserve_array=False takes its data and leaves the Array consumed."""

    @property
    def dtype(self) -> _IndexDType:
        """The element type of the points: float64, float32, or uninitialized."""

    def data(self, indices: _ArrayLike | None = None) -> Array:
        """The stored points as float64 in input row order, or the rows named by `indices`."""

    def query_knn(self, query: _ArrayLike, k: int) -> SpatialResult:
        """The k nearest points of each query row, nearest first."""

    def query_radius(self, query: _ArrayLike, radius: float) -> SpatialResult:
        """The points within `radius` of each query row."""

    def query_ann(
        self, query: _ArrayLike, k: int, n_candidates: int | None = None, n_probes: int | None = None
    ) -> SpatialResult:
        """Approximate k nearest: best-first with a pool of `n_candidates` (2k), or multi-probe with `n_probes`."""

    def save(self, path: str) -> None:
        """Writes the index to a file: a dtype tag byte and one MessagePack record."""

    @staticmethod
    def load(path: str) -> RPTree:
        """Reads an index that save wrote."""

    def __getstate__(self) -> bytes:
        """The saved form as bytes (what save writes)."""

    def __setstate__(self, state: bytes) -> None:
        """Replaces this index by one in saved form."""

    def __reduce__(self) -> tuple[Callable[[type[Any]], Any], tuple[type[RPTree]], bytes]:
        """Pickle support: (_reconstruct, (class,), saved form)."""

@final
class AggTree:
    """A kernel-density aggregation tree: kernel, bandwidth and tolerance fixed at build."""

    def __new__(
        cls,
        array: _ArrayLike,
        leaf_size: int | None = 20,
        metric: _Metric | None = "euclidean",
        kernel: _Kernel | None = "gaussian",
        bandwidth: float | None = 1.0,
        atol: float | None = 0.01,
        copy: bool = True,
    ) -> Self:
        """Builds over `array` for densities of `kernel` and `bandwidth` within `atol`."""

    @staticmethod
    def from_array(
        array: Array,
        leaf_size: int | None = 20,
        metric: _Metric | None = "euclidean",
        kernel: _Kernel | None = "gaussian",
        bandwidth: float | None = 1.0,
        atol: float | None = 0.01,
        preserve_array: bool = True,
    ) -> AggTree:
        """Builds over an Array; preserve_array=False takes its data and leaves the Array consumed."""

    @property
    def dtype(self) -> _IndexDType:
        """The element type of the points: float64, float32, or uninitialized."""

    def kernel_density(self, queries: _ArrayLike | None = None, normalize: bool | None = True) -> float | Array:
        """Approximate densities at the query rows; None for `normalize` means unnormalised."""

    def save(self, path: str) -> None:
        """Writes the index to a file: a dtype tag byte and one MessagePack record."""

    @staticmethod
    def load(path: str) -> AggTree:
        """Reads an index that save wrote."""

    def __getstate__(self) -> bytes:
        """The saved form as bytes (what save writes)."""

    def __setstate__(self, state: bytes) -> None:
        """Replaces this index by one in saved form."""

    def __reduce__(self) -> tuple[Callable[[type[Any]], Any], tuple[type[AggTree]], bytes]:
        """Pickle support: (_reconstruct, (class,), saved form)."""

@final
class BruteForce:
    """An exhaustive index: every query scans all points."""

    def __new__(cls, array: _ArrayLike, metric: _Metric | None = "euclidean") -> Self:
        """Indexes `array`, sharing a C-contiguous float64 NumPy array's memory."""

    @staticmethod
    def from_array(array: Array, metric: _Metric | None = "euclidean") -> BruteForce:
        """Indexes an Array's data without consuming it."""

    @property
    def dtype(self) -> _IndexDType:
        """The element type of the points: float64, float32, or uninitialized."""

    def data(self, indices: _ArrayLike | None = None) -> Array:
        """The stored points as float64 in input row order, or the rows named by `indices`."""

    def query_knn(self, query: _ArrayLike, k: int) -> SpatialResult:
        """The k nearest points of each query row, nearest first."""

    def query_radius(self, query: _ArrayLike, radius: float) -> SpatialResult:
        """The points within `radius` of each query row."""

    def kernel_density(
        self,
        queries: _ArrayLike | None = None,
        bandwidth: float | None = None,
        kernel: _Kernel | None = None,
        normalize: bool | None = None,
    ) -> float | Array:
        """Kernel sums at the query rows or stored points (Gaussian, h=1, unscaled by default); float for one row."""

    def save(self, path: str) -> None:
        """Writes the index to a file: a dtype tag byte and one MessagePack record."""

    @staticmethod
    def load(path: str) -> BruteForce:
        """Reads an index that save wrote."""

    def __getstate__(self) -> bytes:
        """The saved form as bytes (what save writes)."""

    def __setstate__(self, state: bytes) -> None:
        """Replaces this index by one in saved form."""

    def __reduce__(self) -> tuple[Callable[[type[Any]], Any], tuple[type[BruteForce]], bytes]:
        """Pickle support: (_reconstruct, (class,), saved form)."""

@final
class SpatialResult:
    """The neighbours found by query_knn, query_radius or query_ann.

    One query (a one-dimensional query, or a matrix of one row) gives flat arrays;
    a k-nearest batch of r rows gives (r, k) arrays; a radius batch gives flat
    arrays of all rows' neighbours one after another, with `counts` per row.
    Statistics are a float for one query and a float64 Array (one per row) otherwise.
    """

    @property
    def indices(self) -> Array:
        """The found points' rows in the indexed input, int64 (a new copy on each access)."""

    @property
    def distances(self) -> Array:
        """The found points' distances, float64, shaped as `indices`."""

    @property
    def counts(self) -> Array | None:
        """The number found per query row (radius batches only), else None."""

    def count(self) -> float | Array:
        """The number of neighbours of each query, as floats."""

    def split(self) -> list[SpatialResult]:
        """One single-query result per query row, in row order."""

    def is_empty(self) -> bool:
        """Whether no query found anything."""

    def min(self) -> float | Array:
        """The smallest distance of each query (NaN for none found)."""

    def max(self) -> float | Array:
        """The largest distance of each query (NaN for none found)."""

    def radius(self) -> float | Array:
        """The largest distance of each query (as max)."""

    def mean(self) -> float | Array:
        """The mean distance of each query."""

    def median(self) -> float | Array:
        """The median distance of each query."""

    def var(self) -> float | Array:
        """The population variance of each query's distances."""

    def std(self) -> float | Array:
        """The population standard deviation of each query's distances."""

    def quantile(self, q: float) -> float | Array:
        """The q-quantile (0 <= q <= 1) of each query's distances."""

    def centroid(self, data: Array) -> Array:
        """The mean of the rows of the float64 Array `data` that each query found."""

@final
class ProjectionReducer:
    """A Gaussian random projection from input_dim to output_dim coordinates."""

    def __new__(
        cls,
        input_dim: int,
        output_dim: int,
        projection_type: str = "gaussian",
        density: float = 0.1,
        seed: int | None = None,
    ) -> Self:
        """A reducer with a matrix drawn from `seed` (from the clock when None)."""

    @staticmethod
    def fit_transform(
        data: _ArrayLike,
        output_dim: int,
        projection_type: str = "gaussian",
        density: float = 0.1,
        seed: int | None = None,
    ) -> tuple[ProjectionReducer, Array]:
        """A reducer for the width of `data`, and `data` projected by it."""

    def transform(self, data: _ArrayLike) -> Array:
        """The rows of `data` times the projection matrix, float64."""

    @property
    def input_dim(self) -> int:
        """The number of input coordinates."""

    @property
    def output_dim(self) -> int:
        """The number of output coordinates."""

    def save(self, path: str) -> None:
        """Writes the reducer to a file as one MessagePack record."""

    @staticmethod
    def load(path: str) -> ProjectionReducer:
        """Reads a reducer that save wrote."""

    def __getstate__(self) -> bytes:
        """The saved form as bytes (what save writes)."""

    def __setstate__(self, state: bytes) -> None:
        """Replaces this reducer by one in saved form."""

    def __reduce__(self) -> tuple[Callable[[type[Any]], Any], tuple[type[ProjectionReducer]], bytes]:
        """Pickle support: (_reconstruct, (ProjectionReducer,), saved form)."""

def _reconstruct(cls: object) -> Any:
    """Pickle helper: creates an uninitialized instance for `__setstate__` to populate."""
