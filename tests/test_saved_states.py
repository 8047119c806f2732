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


def through_setstate(cls, state, tmp_path):
    index = spatial._reconstruct(cls)
    index.__setstate__(state)
    return index


def through_file(cls, state, tmp_path):
    path = tmp_path / "state.qm"
    path.write_bytes(state)
    return cls.load(str(path))


@pytest.mark.parametrize("name", sorted(STATES))
@pytest.mark.parametrize("load", [through_setstate, through_file], ids=["setstate", "file"])
def test_saved_states_load_write_back_and_answer_alike(name, load, tmp_path):
    state, want = STATES[name]
    cls = getattr(spatial, name.split("/")[0])
    index = load(cls, state, tmp_path)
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


def test_other_forms_inside_long_lists_fall_back_value_by_value():
    """A float64 state whose points and node records switch to other accepted
    forms part way (floats written as float 32, records as maps) reads back to
    the same index: the block decoders stop at the first other form and the
    general reader takes over from there."""
    import msgpack

    def items(values, **kw):
        return b"".join(msgpack.packb(v, **kw) for v in values)

    def array(n):
        return b"\xdd" + n.to_bytes(4, "big")

    x = np.random.default_rng(3).integers(0, 50, (30000, 3)).astype("float64") / 4
    index = spatial.KDTree(x, 2)
    state = index.__getstate__()
    record = msgpack.unpackb(state[1:])
    nodes, (shape, strides, storage) = record[0], record[2]
    half = len(storage) // 2 + 5
    packed_nodes = array(len(nodes)) + items(nodes[:300]) + items(
        [dict(enumerate(n)) for n in nodes[300:310]], use_single_float=True) + items(nodes[310:])
    points = array(len(storage)) + items(storage[:half]) + items(
        storage[half:half + 7], use_single_float=True) + items(storage[half + 7:])
    rest = items(record[1:2]) + b"\x93" + items([shape, strides]) + points + items(record[3:])
    other = b"\x00\x98" + packed_nodes + rest
    assert other != state
    copy = spatial._reconstruct(spatial.KDTree)
    copy.__setstate__(other)
    assert copy.__getstate__() == state


def test_a_file_of_many_blocks_loads_whole(tmp_path):
    """Files of 8 MiB and more are read in blocks at once."""
    index = spatial.BruteForce(np.random.default_rng(5).random((400000, 3)))
    state = index.__getstate__()
    assert len(state) > 8 << 20
    index.save(str(tmp_path / "big.qm"))
    assert spatial.BruteForce.load(str(tmp_path / "big.qm")).__getstate__() == state
