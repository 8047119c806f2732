"""Saved states kept as bytes: every index kind and element type, a few
metrics and options, and a reducer, each with a hash of its answers. The bytes
were written once and are never rewritten by the tests: every later build must
read them back to the same index, write them back byte for byte and answer
alike. `python tests/corpus/saved_states.py --write` makes the file afresh
(only when the saved form is meant to change)."""
import hashlib
import os
import sys

import msgpack
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
STATES = os.path.join(HERE, "saved_states.msgpack")


def digest(*arrays):
    h = hashlib.sha256()
    for a in arrays:
        a = np.ascontiguousarray(a)
        h.update(str((a.dtype.str, a.shape)).encode())
        h.update(a.tobytes())
    return h.hexdigest()[:32]


def queries(dim):
    return np.random.default_rng(dim).uniform(-1, 1, (25, dim))


def answers(index, dim):
    """The hash of what an index answers: its neighbours, or its densities."""
    q = queries(dim).astype(index.dtype)
    if hasattr(index, "query_knn"):
        r = index.query_knn(q, 5)
        return digest(r.indices, r.distances)
    return digest(index.kernel_density(q))


def subjects():
    from quillmarsh._core import spatial
    rng = np.random.default_rng(20261214)
    sets = {"500x3": rng.uniform(-1, 1, (500, 3)), "64x8": rng.normal(size=(64, 8))}
    for set_name, points64 in sets.items():
        for dtype in ("float64", "float32"):
            x = points64.astype(dtype)
            key = f"{set_name}/{dtype}"
            yield f"KDTree/{key}/leaf1", spatial.KDTree(x, 1)
            yield f"KDTree/{key}/cosine", spatial.KDTree(x, 16, metric="cosine")
            yield f"BallTree/{key}/manhattan", spatial.BallTree(x, 8, metric="manhattan")
            yield f"VPTree/{key}/first", spatial.VPTree(x, 4, selection="first")
            yield f"VPTree/{key}/variance", spatial.VPTree(x, 10, selection="variance")
            yield f"RPTree/{key}/gaussian", spatial.RPTree(x, 6, projection="gaussian", seed=4)
            yield f"RPTree/{key}/sparse", spatial.RPTree(x, 12, metric="chebyshev", projection="sparse", seed=5)
            yield f"BruteForce/{key}", spatial.BruteForce(x, metric="chebyshev")
            yield f"AggTree/{key}/gaussian", spatial.AggTree(x, 10, bandwidth=0.5)
            yield f"AggTree/{key}/epanechnikov", spatial.AggTree(x, 3, kernel="epanechnikov", bandwidth=0.8,
                                                                 atol=0.05)


def write():
    from quillmarsh._core import spatial
    states = {}
    for name, index in subjects():
        dim = int(name.split("/")[1].split("x")[1])
        states[name] = [index.__getstate__(), answers(index, dim)]
    reducer, _ = spatial.ProjectionReducer.fit_transform(np.random.default_rng(3).normal(size=(40, 12)), 4, seed=9)
    x = np.random.default_rng(4).normal(size=(10, 12))
    states["ProjectionReducer"] = [reducer.__getstate__(), digest(reducer.transform(x).to_numpy())]
    with open(STATES, "wb") as f:
        msgpack.pack(states, f)


def read():
    with open(STATES, "rb") as f:
        return msgpack.unpack(f)


if __name__ == "__main__":
    if "--write" in sys.argv:
        write()
