"""quillmarsh: native n-dimensional arrays, numerics, spatial indexes and tree ensembles."""

from quillmarsh._fault import FaultException
from quillmarsh import _core
from quillmarsh._core import *  # noqa: F401,F403

__all__ = list(_core.__all__) + ["FaultException"]
