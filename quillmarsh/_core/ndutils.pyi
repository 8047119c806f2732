"""Array constructors and conversions (quillmarsh._core.ndutils)."""

from collections.abc import Sequence
from typing import Any

import numpy.typing as npt

from quillmarsh._core import Array, _ArrayLike, _DType, _Shape

__all__ = [
    "outer",
    "from_numpy",
    "to_numpy",
    "zeros",
    "ones",
    "full",
    "asarray",
    "eye",
    "diag",
    "column_stack",
    "linspace",
]

def zeros(shape: _Shape, dtype: _DType | None = None) -> Array:
    """A new array of `shape` filled with zeros (as Array.zeros)."""

def ones(shape: _Shape, dtype: _DType | None = None) -> Array:
    """A new array of `shape` filled with ones (as Array.ones)."""

def full(shape: _Shape, fill_value: float, dtype: _DType | None = None) -> Array:
    """A new array of `shape` filled with `fill_value` (as Array.full)."""

def eye(n: int, m: int | None = None, k: int | None = None, dtype: _DType | None = None) -> Array:
    """An n x m matrix with ones on diagonal `k` (as Array.eye)."""

def diag(v: _ArrayLike, k: int | None = None) -> Array:
    """A square matrix with `v` on diagonal `k` (as Array.diag)."""

def asarray(data: _ArrayLike, shape: _Shape | None = None, dtype: _DType | None = None) -> Array:
    """`data` as an Array, reshaped to `shape` when given (as Array.asarray)."""

def outer(a: _ArrayLike, b: _ArrayLike) -> Array:
    """The float64 outer product of two one-dimensional inputs."""

def linspace(start: _ArrayLike, stop: _ArrayLike, num: int) -> Array:
    """`num` evenly spaced values from `start` to `stop` inclusive (element-wise for arrays)."""

def to_numpy(arr: Array) -> npt.NDArray[Any]:
    """A new NumPy array holding a copy of the elements (as Array.to_numpy)."""

def from_numpy(arr: npt.NDArray[Any]) -> Array:
    """An Array over a float64, float32 or int64 NumPy array, sharing a C-contiguous one's memory."""

def column_stack(arrays: Sequence[Array]) -> Array:
    """Float64 one- or two-dimensional arrays placed side by side as columns."""
