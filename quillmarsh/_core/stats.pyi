"""Descriptive statistics (quillmarsh._core.stats)."""

from collections.abc import Sequence
from typing import Any, overload

import numpy.typing as npt

from quillmarsh._core import Array, _ArrayLike

__all__ = ["sum", "mean", "var", "std", "median", "max", "min", "quantile", "any", "all", "pearson", "spearman"]

def sum(a: _ArrayLike) -> float:
    """The sum of the elements in storage order."""

def mean(a: _ArrayLike) -> float:
    """The mean of the elements (NaN when empty)."""

def var(a: _ArrayLike) -> float:
    """The population variance (NaN when empty)."""

def std(a: _ArrayLike) -> float:
    """The population standard deviation (NaN when empty)."""

def median(a: _ArrayLike) -> float:
    """The median (NaN when empty)."""

def max(a: _ArrayLike) -> float:
    """The largest element, NaN ignored (NaN when empty)."""

def min(a: _ArrayLike) -> float:
    """The smallest element, NaN ignored (NaN when empty)."""

@overload
def quantile(a: Array, q: float) -> float:
    """The q-quantile of a float64 Array, by linear interpolation."""

@overload
def quantile(a: Array, q: Array | npt.NDArray[Any] | Sequence[float]) -> Array: ...
def any(a: _ArrayLike) -> bool:
    """Whether some element is nonzero (NaN counts as nonzero)."""

def all(a: _ArrayLike) -> bool:
    """Whether every element is nonzero (NaN counts as nonzero)."""

def pearson(a: _ArrayLike, b: _ArrayLike) -> float:
    """The Pearson correlation of two one-dimensional inputs of equal length."""

def spearman(a: _ArrayLike, b: _ArrayLike) -> float:
    """The Spearman rank correlation of two one-dimensional inputs of equal length."""
