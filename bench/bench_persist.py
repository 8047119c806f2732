"""Saving and loading spatial indexes over 200,000 x 8 seeded uniform float64
points: pickle dumps and loads, and save/load through a file, against the
pickles of scikit-learn's KDTree and BallTree and of SciPy's cKDTree (leaf
sizes matched: 40 against scikit-learn, 16 against cKDTree). Files go to
/dev/shm where it exists, so the disk does not enter the times."""
import os
import pickle
import tempfile

import numpy as np
from scipy.spatial import cKDTree
from sklearn.neighbors import BallTree as SkBallTree
from sklearn.neighbors import KDTree as SkKDTree

from common import best_time, report
from quillmarsh._core import spatial

N, DIM = 200_000, 8
PROTOCOL = pickle.HIGHEST_PROTOCOL


def pickle_times(obj):
    """(dumps, loads, dumps + loads) in seconds."""
    data = pickle.dumps(obj, PROTOCOL)
    dumps = best_time(lambda: pickle.dumps(obj, PROTOCOL), repeat=5)
    loads = best_time(lambda: pickle.loads(data), repeat=5)
    return dumps, loads, dumps + loads


def file_round_trip(save, load, path):
    save(path)
    return best_time(lambda: save(path), repeat=5) + best_time(lambda: load(path), repeat=5)


def pickle_to_file(obj, path):
    def save(p):
        with open(p, "wb") as f:
            pickle.dump(obj, f, PROTOCOL)

    def load(p):
        with open(p, "rb") as f:
            return pickle.load(f)

    return save, load


def main():
    x = np.random.default_rng(0).random((N, DIM))
    pairs = [
        ("KDTree", spatial.KDTree(x, 40), SkKDTree(x, leaf_size=40), "scikit-learn KDTree"),
        ("BallTree", spatial.BallTree(x, 40), SkBallTree(x, leaf_size=40), "scikit-learn BallTree"),
        ("KDTree", spatial.KDTree(x, 16), cKDTree(x, leafsize=16), "SciPy cKDTree"),
    ]
    rows = []
    for name, ours, theirs, peer in pairs:
        mine, ref = pickle_times(ours), pickle_times(theirs)
        size = len(pickle.dumps(ours, PROTOCOL)) / 1e6
        for what, a, b in zip(("dumps", "loads", "dumps+loads"), mine, ref):
            rows.append((f"{name} pickle {what} ({size:.1f} MB)", a, b, peer))
    report(f"Pickling, {N} x {DIM} float64 points", rows)

    folder = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(dir=folder) as tmp:
        path = os.path.join(tmp, "index")
        rows = []
        for name, ours, theirs, peer in pairs:
            mine = file_round_trip(ours.save, type(ours).load, path)
            ref = file_round_trip(*pickle_to_file(theirs, path), path)
            rows.append((f"{name} save+load file", mine, ref, f"{peer} pickle file"))
        report(f"Through a file, {N} x {DIM} float64 points", rows)


if __name__ == "__main__":
    main()
