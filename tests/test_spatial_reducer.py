"""The ProjectionReducer class: construction and fitting, transform, and its
saved record (no tag byte), checked against the msgpack package, through
files, pickling and copying; damaged states fail with ValueError."""
import copy
import pickle
import random

import msgpack
import numpy as np
import pytest

from quillmarsh import FaultException
from quillmarsh._core import Array, spatial
from quillmarsh._core import random as qm_random
from helpers import error

Reducer = spatial.ProjectionReducer


def matrix_of(reducer):
    """The projection matrix as the saved record holds it."""
    [[input_dim, output_dim, kind, (shape, strides, storage)]] = msgpack.unpackb(reducer.__getstate__())
    assert (kind, shape, strides) == ("Gaussian", [[input_dim, output_dim]], [output_dim, 1])
    return np.array(storage).reshape(input_dim, output_dim)


# -------------------------------------------------------------- the record


@pytest.mark.parametrize("input_dim, output_dim", [(4, 2), (2, 1), (20, 3), (3, 0), (0, 2)])
def test_the_record_is_the_seeded_gaussian_matrix(input_dim, output_dim):
    reducer = Reducer(input_dim, output_dim, seed=11)
    state = reducer.__getstate__()
    normal = qm_random.Generator.from_seed(11).standard_normal([input_dim, output_dim]).to_numpy()
    expected = normal * (1.0 / np.sqrt(output_dim)) if output_dim else normal
    record = [[input_dim, output_dim, "Gaussian", [[[input_dim, output_dim]], [output_dim, 1], expected.ravel().tolist()]]]
    assert msgpack.unpackb(state) == record
    assert msgpack.packb(record) == state  # one value, in the forms msgpack writes
    assert (reducer.input_dim, reducer.output_dim) == (input_dim, output_dim)


def test_documented_bytes():
    state = Reducer(4, 2, seed=5).__getstate__()
    assert state[:22] == bytes.fromhex("91 94 04 02 a8 47 61 75 73 73 69 61 6e 93 91 92 04 02 92 02 01 98")
    assert len(state) == 22 + 8 * 9 and state[22::9] == b"\xcb" * 8
    assert len(Reducer(2, 1, seed=0).__getstate__()) == 40


def test_seeds_and_defaults():
    assert Reducer(3, 2, density=5.0, seed=1).__getstate__() == Reducer(3, 2, seed=1).__getstate__()
    assert Reducer(3, 2, "GAUSSIAN", seed=1).__getstate__() == Reducer(3, 2, seed=1).__getstate__()
    assert Reducer(3, 2, seed=1).__getstate__() != Reducer(3, 2, seed=2).__getstate__()
    assert Reducer(3, 2, seed=2**64 - 1).input_dim == 3
    # Without a seed (absent or None) the clock seeds the matrix.
    assert len({Reducer(3, 2, seed=None).__getstate__(), Reducer(3, 2).__getstate__()}) == 2


@pytest.mark.parametrize("call, kind, text", [
    (lambda: Reducer(3, 2, seed=-1), OverflowError, None),
    (lambda: Reducer(2**64, 2), OverflowError, None),
    (lambda: Reducer(None, 2), TypeError, "argument 'input_dim': "),
    (lambda: Reducer(3, 2.0), TypeError, "argument 'output_dim': "),
    (lambda: Reducer(3, 2, None), TypeError, "argument 'projection_type': "),
    (lambda: Reducer(3, 2, density=None), TypeError, "argument 'density': "),
    (lambda: Reducer(3, 2, seed="1"), TypeError, "argument 'seed': "),
    (lambda: Reducer(3, 2, "dense"), ValueError, "Unknown projection type 'dense'. Valid options: 'gaussian'"),
    (lambda: Reducer(3, 2, "Sparse"), FaultException,
     "not implemented: Sparse projection matrix not yet supported, use generate_direction for tree splits"),
    (lambda: Reducer(2**40, 2**40, seed=1), ValueError, "array is too big"),
    (lambda: Reducer.fit_transform(np.zeros((0, 2**40)), 2**40), ValueError, "array is too big"),
    (lambda: Reducer.fit_transform("x", 2), ValueError, "Expected Array, NumPy array, list, or scalar"),
    (lambda: Reducer.fit_transform([[1.0]], 1, "sparse"), FaultException, None),
    (lambda: Reducer.fit_transform(np.ones((2, 3, 4)), 1), FaultException, "matmul requires 1D or 2D arrays"),
    (lambda: Reducer.fit_transform([1.0, 2.0], 1), ValueError,
     "fit_transform needs data of 2 dimensions (rows, columns), got 1"),
])
def test_argument_errors(call, kind, text):
    got_kind, message = error(call)
    assert got_kind is kind
    assert text is None or message == text or (text.endswith(": ") and message.startswith(text))


# ---------------------------------------------------------------- transform


def test_transform_shapes_and_values():
    reducer = Reducer(3, 2, seed=4)
    m = matrix_of(reducer)
    one = reducer.transform([1.0, 2.0, 3.0])
    assert one.shape == [2] and one.dtype == "float64"
    np.testing.assert_allclose(one.to_numpy(), np.array([1.0, 2.0, 3.0]) @ m, rtol=1e-12, atol=1e-12)
    assert reducer.transform([[1.0, 2.0, 3.0]]).shape == [1, 2]
    x = np.random.default_rng(0).random((5, 3)).astype(np.float32)
    out = reducer.transform(x)
    assert out.shape == [5, 2] and out.dtype == "float64"
    np.testing.assert_allclose(out.to_numpy(), x.astype(np.float64) @ m, rtol=1e-12, atol=1e-12)
    assert reducer.transform(np.zeros((0, 3))).shape == [0, 2]


@pytest.mark.parametrize("data, kind, text", [
    ([1.0, 2.0], ValueError, "Dimension mismatch: expected 3, got 2"),
    (np.zeros((5, 4)), ValueError, "Dimension mismatch: expected 3, got 4"),
    (np.zeros((2, 4, 3)), ValueError, "Dimension mismatch: expected 3, got 4"),
    (np.zeros((2, 3, 3)), FaultException, "matmul requires 1D or 2D arrays"),
    (2.0, ValueError, "transform needs data of 1 or 2 dimensions, got a scalar"),
    (Array([3], [1.0, 2.0, 3.0], dtype="int64"), TypeError, None),
    ({}, ValueError, "Expected Array, NumPy array, list, or scalar"),
])
def test_transform_errors(data, kind, text):
    got_kind, message = error(lambda: Reducer(3, 2, seed=4).transform(data))
    assert got_kind is kind and (text is None or message == text)


@pytest.mark.parametrize("call, shape", [
    # A reducer without inputs and a vast output: its matrix is empty, the
    # projected rows are not.
    (lambda: Reducer(0, 2**62, seed=1).transform(np.zeros((3, 0))), None),
    (lambda: Reducer(0, 2**62, seed=1).transform(np.zeros(0)), None),
    (lambda: Reducer(0, 2**30, seed=1).transform(np.zeros((2**33, 0))), None),
    (lambda: Reducer(0, 2**60, seed=1).transform(np.zeros((1, 0))), None),
    (lambda: Reducer.fit_transform(np.zeros((3, 0)), 2**62, seed=1)[1], None),
    (lambda: Reducer(0, 2**62, seed=1).transform(np.zeros((0, 0))), [0, 2**62]),
    (lambda: Reducer.fit_transform(np.zeros((0, 0)), 2**62, seed=1)[1], [0, 2**62]),
])
def test_projections_too_big_to_allocate_are_value_errors(call, shape):
    if shape is None:
        assert error(call) == (ValueError, "array is too big")
    else:
        assert call().shape == shape


def test_fit_transform():
    x = np.random.default_rng(1).random((5, 3)).astype(np.float32)
    reducer, projected = Reducer.fit_transform(x, 2, seed=9)
    assert type(reducer) is Reducer and (reducer.input_dim, reducer.output_dim) == (3, 2)
    assert projected.shape == [5, 2] and projected.dtype == "float64"
    assert projected.tolist() == reducer.transform(x).tolist()
    assert reducer.__getstate__() == Reducer(3, 2, seed=9).__getstate__()
    again, _ = Reducer.fit_transform(data=x.tolist(), output_dim=2, projection_type="Gaussian", density=0.5, seed=9)
    assert again.__getstate__() == reducer.__getstate__()


# ------------------------------------------------- saving, loading, pickling


def test_round_trips_transform_bit_for_bit(tmp_path):
    reducer = Reducer(6, 3, seed=21)
    x = np.random.default_rng(2).normal(size=(9, 6))
    expected, state = reducer.transform(x).tolist(), reducer.__getstate__()
    path = str(tmp_path / "reducer.qm")
    reducer.save(path)
    assert open(path, "rb").read() == state
    blank = spatial._reconstruct(Reducer)
    blank.__setstate__(state)
    others = [Reducer.load(path), pickle.loads(pickle.dumps(reducer)), copy.copy(reducer), copy.deepcopy(reducer),
              blank]
    for other in others:
        assert type(other) is Reducer and other is not reducer
        assert other.__getstate__() == state and other.transform(x).tolist() == expected
    fn, args, st = reducer.__reduce__()
    assert fn is spatial._reconstruct and args == (Reducer,) and st == state


def test_an_uninitialized_reducer(tmp_path):
    blank = spatial._reconstruct(Reducer)
    assert type(blank) is Reducer
    for call in (lambda: blank.input_dim, lambda: blank.output_dim):
        assert error(call) == (ValueError, "Reducer not initialized")
    for call in (lambda: blank.transform([1.0]), blank.__getstate__, blank.__reduce__, lambda: pickle.dumps(blank),
                 lambda: blank.save(str(tmp_path / "never"))):
        assert error(call) == (ValueError, "Tree is uninitialized")
    assert not (tmp_path / "never").exists()
    assert error(lambda: blank.transform("x")) == (ValueError, "Expected Array, NumPy array, list, or scalar")


@pytest.mark.parametrize("state, message", [
    (b"", "IO error while reading marker: failed to fill whole buffer"),
    (b"\x00", "invalid type: integer `0`, expected struct ProjectionReducer"),
    (b"\x91", "IO error while reading marker: failed to fill whole buffer"),
    (msgpack.packb([[2, 2, "Gaussian", [[[2, 2]], [2, 1], [1.0, 2.0, 3.0]]]]),
     "inconsistent saved state: the projection matrix holds 3 elements for shape [2, 2]"),
    (msgpack.packb([[2, 1, "Gaussian", [[[2, 2]], [2, 1], [1.0, 2.0, 3.0, 4.0]]]]),
     "inconsistent saved state: the projection matrix has shape [2, 2], expected [2, 1]"),
])
def test_bad_states(state, message, tmp_path):
    reducer = Reducer(2, 2, seed=1)
    before = reducer.__getstate__()
    assert error(lambda: reducer.__setstate__(state)) == (ValueError, message)
    assert reducer.__getstate__() == before
    path = tmp_path / "bad"
    path.write_bytes(state)
    assert error(lambda: Reducer.load(str(path))) == (ValueError, message)


def test_states_of_other_classes_and_other_forms(tmp_path):
    index_state = spatial.KDTree([[1.0, 2.0]]).__getstate__()
    assert error(lambda: Reducer(1, 1).__setstate__(index_state)) == (
        ValueError, "invalid type: integer `0`, expected struct ProjectionReducer")
    state = Reducer(3, 1, seed=2).__getstate__()
    assert error(lambda: spatial.KDTree(np.zeros((2, 2))).__setstate__(state)) == (ValueError, "Unknown dtype tag: 145")
    # Bytes after the record are ignored; a map-form record keyed by name or position reads alike.
    blank = spatial._reconstruct(Reducer)
    blank.__setstate__(state + b"\xc1")
    assert blank.__getstate__() == state
    [[i, o, t, m]] = msgpack.unpackb(state)
    blank.__setstate__(msgpack.packb({0: {"matrix": m, "projection_type": t, 1: o, "input_dim": i}}))
    assert blank.__getstate__() == state


def test_sparse_type_in_a_loaded_record_is_kept_and_transforms():
    state = msgpack.packb([[2, 1, {"Sparse": 0.5}, [[[2, 1]], [1, 1], [2.0, -1.0]]]])
    reducer = spatial._reconstruct(Reducer)
    reducer.__setstate__(state)
    assert reducer.__getstate__() == state
    assert reducer.transform([3.0, 4.0]).tolist() == [2.0]


def test_damaged_states_fail_cleanly_or_load_a_usable_reducer():
    state = Reducer(3, 2, seed=3).__getstate__()
    target = spatial._reconstruct(Reducer)
    for cut in range(len(state)):
        assert error(lambda: target.__setstate__(state[:cut]))[0] is ValueError
    rng = random.Random(7)
    for _ in range(1000):
        b = bytearray(state)
        for _ in range(rng.randint(1, 3)):
            at = rng.randrange(len(b))
            b[at] = rng.randrange(256) if rng.random() < 0.5 else b[at] ^ (1 << rng.randrange(8))
        try:
            target.__setstate__(bytes(b))
        except ValueError:
            continue
        width = target.input_dim
        if width <= 16:
            assert target.transform(np.ones((2, width))).shape == [2, target.output_dim]
