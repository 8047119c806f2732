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
