"""quillmarsh: native n-dimensional arrays, numerics, spatial indexes and tree ensembles.

The native module is ``quillmarsh._core``; this package re-exports its classes and
gives its submodules their short names.
"""

from quillmarsh._fault import FaultException
from quillmarsh import _core
from quillmarsh._core import linalg, ndutils, random, spatial, stats  # noqa: F401

_CLASSES = [name for name in _core.__all__ if "." not in name]
globals().update({name: getattr(_core, name) for name in _CLASSES})

__all__ = _CLASSES + ["ndutils", "linalg", "stats", "random", "spatial", "FaultException"]
