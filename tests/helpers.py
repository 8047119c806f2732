"""What the test files share: the raised error as data, the spatial builders and
seeded data, and distances as the indexes report them."""
import numpy as np
import pytest

from quillmarsh._core import spatial


def error(call):
    """(type, message) of what call() raises; faults included, which derive from
    BaseException."""
    with pytest.raises(BaseException) as info:
        call()
    return info.type, str(info.value)


def build(name, data, metric="euclidean", leaf_size=None, **kw):
    """A point index of class `name`; BruteForce takes neither a leaf size nor options."""
    cls = getattr(spatial, name)
    if name == "BruteForce":
        return cls(data, metric=metric)
    return cls(data, leaf_size=leaf_size, metric=metric, **kw)


def seeded(n, d, seed, dtype="float64", scale=1.0):
    """n points of d uniform coordinates in [-scale, scale), from `seed`."""
    return (scale * np.random.default_rng(seed).uniform(-1, 1, (n, d))).astype(dtype)


def reported(points, queries, metric, true=False):
    """(n_queries, n_points) distances as the indexes report them: reduced-distance
    indexes give half the squared chord under Cosine, the vantage-point tree
    (`true`) the chord itself."""
    p = np.asarray(points, dtype=np.float64)
    q = np.asarray(queries, dtype=np.float64)
    if metric == "cosine":
        norm = np.linalg.norm(p, axis=1, keepdims=True)
        p = np.where(norm == 0, p, p / np.where(norm == 0, 1, norm))
    diff = q[:, None, :] - p[None, :, :]
    if metric == "euclidean":
        return np.sqrt((diff**2).sum(-1))
    if metric == "cosine":
        return np.sqrt((diff**2).sum(-1)) if true else 0.5 * (diff**2).sum(-1)
    if metric == "manhattan":
        return np.abs(diff).sum(-1)
    return np.abs(diff).max(-1)
