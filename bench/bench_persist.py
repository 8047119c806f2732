"""Saving, loading and pickling the spatial indexes over seeded uniform float64
points, 200,000 x 8 and 1,000,000 x 3, against the pickles of scikit-learn's
KDTree (and BallTree, and SciPy's cKDTree for the k-d tree; leaf sizes
matched: 40 against scikit-learn, 16 against cKDTree):

- pickle dumps and loads of every index kind against scikit-learn's KDTree
  pickle of the same points;
- __getstate__ and __setstate__ alone, with the bytes each point costs;
- save and load through a file, with the bytes per second saved and the load
  as a share of the same index's build.

Files go to /dev/shm where it exists, so the disk does not enter the times
(the page cache does: that is where a loaded file comes from when warm)."""
import os
import pickle
import tempfile

import numpy as np
from scipy.spatial import cKDTree
from sklearn.neighbors import BallTree as SkBallTree
from sklearn.neighbors import KDTree as SkKDTree

from common import best_time, report
from quillmarsh._core import spatial

SIZES = [(200_000, 8), (1_000_000, 3)]
PROTOCOL = pickle.HIGHEST_PROTOCOL
KINDS = ["KDTree", "BallTree", "VPTree", "RPTree", "BruteForce", "AggTree"]


def build(name, x, leaf_size=40):
    cls = getattr(spatial, name)
    if name == "BruteForce":
        return cls(x)
    if name == "VPTree":
        return cls(x, leaf_size, selection="first")
    return cls(x, leaf_size)


def pickle_times(obj):
    """(dumps, loads, dumps + loads) in seconds."""
    data = pickle.dumps(obj, PROTOCOL)
    dumps = best_time(lambda: pickle.dumps(obj, PROTOCOL), number=1, repeat=9)
    loads = best_time(lambda: pickle.loads(data), number=1, repeat=9)
    return dumps, loads, dumps + loads


def state_times(index):
    """(__getstate__, __setstate__) in seconds, each alone."""
    state = index.__getstate__()
    cls = type(index)

    def setstate():
        copy = spatial._reconstruct(cls)
        copy.__setstate__(state)

    return (best_time(index.__getstate__, number=1, repeat=9), best_time(setstate, number=1, repeat=9))


def pickle_file(obj):
    def save(p):
        with open(p, "wb") as f:
            pickle.dump(obj, f, PROTOCOL)

    def load(p):
        with open(p, "rb") as f:
            return pickle.load(f)

    return save, load


def file_times(save, load, path):
    """(save, load) in seconds; the load reads the file just saved."""
    save(path)
    return best_time(lambda: save(path), number=1, repeat=9), best_time(lambda: load(path), number=1, repeat=9)


def one_size(n, dim, folder):
    x = np.random.default_rng(0).random((n, dim))
    shape = f"{n} x {dim} float64 points"
    sk = SkKDTree(x, leaf_size=40)
    sk_pickle = pickle_times(sk)
    ours = {}
    for name in KINDS:
        ours[name] = (build(name, x), best_time(lambda: build(name, x), number=1, repeat=1))

    rows = []
    for name, (index, _) in ours.items():
        size = len(index.__getstate__()) / 1e6
        mine = pickle_times(index)
        for what, a, b in zip(("dumps", "loads", "dumps+loads"), mine, sk_pickle):
            rows.append((f"{name} pickle {what} ({size:.1f} MB)", a, b, "scikit-learn KDTree"))
    for name, peer, theirs in (("BallTree", "scikit-learn BallTree", SkBallTree(x, leaf_size=40)),
                               ("KDTree", "SciPy cKDTree", cKDTree(x, leafsize=16))):
        index = build(name, x, 16 if peer.startswith("SciPy") else 40)
        size = len(index.__getstate__()) / 1e6
        for what, a, b in zip(("dumps", "loads", "dumps+loads"), pickle_times(index), pickle_times(theirs)):
            rows.append((f"{name} pickle {what} ({size:.1f} MB)", a, b, peer))
    report(f"Pickling, {shape}", rows)

    rows = []
    for name, (index, _) in ours.items():
        per_point = len(index.__getstate__()) / n
        get, put = state_times(index)
        rows.append((f"{name} __getstate__ ({per_point:.1f} B/point)", get, sk_pickle[0],
                     "scikit-learn KDTree pickle.dumps"))
        rows.append((f"{name} __setstate__", put, sk_pickle[1], "scikit-learn KDTree pickle.loads"))
    report(f"States alone, {shape}", rows)

    path = os.path.join(folder, "index")
    sk_save, sk_load = file_times(*pickle_file(sk), path)
    rows = []
    for name, (index, built) in ours.items():
        size = len(index.__getstate__())
        save, load = file_times(index.save, type(index).load, path)
        rows.append((f"{name} save ({size / save / 1e9:.2f} GB/s)", save, sk_save, "scikit-learn KDTree pickle file"))
        rows.append((f"{name} load ({100 * load / built:.1f}% of build)", load, sk_load,
                     "scikit-learn KDTree pickle file"))
    report(f"Through a file, {shape}", rows)


def main():
    folder = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(dir=folder) as tmp:
        for n, dim in SIZES:
            one_size(n, dim, tmp)


if __name__ == "__main__":
    main()
