import pytest

from quillmarsh import FaultException, _core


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
    spatial = __import__("sys").modules["quillmarsh._core.spatial"]
    takers = [cls for cls in (spatial.KDTree, spatial.BallTree, spatial.VPTree, spatial.RPTree, spatial.AggTree)
              if hasattr(cls, "from_array")]
    if not takers:
        pytest.skip("no class can take an Array's data in this build")
    a = _core.Array([2, 2], [0.0, 1.0, 2.0, 3.0])
    takers[0].from_array(a, preserve_array=False)
    assert not a.alive
    return a
