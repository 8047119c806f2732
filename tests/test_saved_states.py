"""States saved by earlier builds (tests/corpus/saved_states.msgpack) load
through every way in, write back byte for byte and answer as they did; large
states, whose lists go through the block paths, come back byte for byte too."""
import os
import pickle
import sys

import numpy as np
import pytest

from quillmarsh._core import spatial

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus"))
import saved_states  # noqa: E402

STATES = saved_states.read()


def load_through(way, cls, state, tmp_path):
    if way == "setstate":
        index = spatial._reconstruct(cls)
        index.__setstate__(state)
        return index
    if way == "file":
        path = tmp_path / "state.qm"
        path.write_bytes(state)
        return cls.load(str(path))
    raise AssertionError(way)


@pytest.mark.parametrize("name", sorted(STATES))
@pytest.mark.parametrize("way", ["setstate", "file"])
def test_saved_states_load_write_back_and_answer_alike(name, way, tmp_path):
    state, want = STATES[name]
    cls = getattr(spatial, name.split("/")[0])
    index = load_through(way, cls, state, tmp_path)
    assert index.__getstate__() == state
    assert pickle.loads(pickle.dumps(index)).__getstate__() == state
    if cls is spatial.ProjectionReducer:
        x = np.random.default_rng(4).normal(size=(10, 12))
        assert saved_states.digest(index.transform(x).to_numpy()) == want
    else:
        assert saved_states.answers(index, int(name.split("/")[1].split("x")[1])) == want


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("cls", [spatial.KDTree, spatial.BallTree, spatial.VPTree, spatial.RPTree,
                                 spatial.BruteForce, spatial.AggTree])
def test_large_states_round_trip_byte_for_byte(cls, dtype, tmp_path):
    x = np.random.default_rng(8).random((30000, 4)).astype(dtype)
    index = cls(x) if cls is spatial.BruteForce else cls(x, 2)
    state = index.__getstate__()
    copy = pickle.loads(pickle.dumps(index))
    assert copy.__getstate__() == state
    index.save(str(tmp_path / "big.qm"))
    assert (tmp_path / "big.qm").read_bytes() == state
    assert cls.load(str(tmp_path / "big.qm")).__getstate__() == state
