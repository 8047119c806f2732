import pytest

from quillmarsh import FaultException, _core
from quillmarsh._core import spatial


@pytest.fixture
def core():
    return _core


@pytest.fixture
def Array():
    return _core.Array


@pytest.fixture
def fault():
    return FaultException


@pytest.fixture
def consumed():
    """An Array whose data a spatial index has taken."""
    a = _core.Array([2, 2], [0.0, 1.0, 2.0, 3.0])
    spatial.KDTree.from_array(a, preserve_array=False)
    assert not a.alive
    return a
