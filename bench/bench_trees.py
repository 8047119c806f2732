"""Random forests and isolation forests against scikit-learn: fit and predict
times with accuracy, R^2 and ROC-AUC beside them, at all cores (scikit-learn
n_jobs=-1, our default pool) and at one thread (a second run of this script
with QUILLMARSH_NUM_THREADS=1 and n_jobs=1).

Forests: n = 1e5 rows, 20 features, 100 trees, 25% held out; scikit-learn is
given the max_features our forests fill in (ceil(sqrt(20)) = 5 for
classification, ceil(20 / 3) = 7 for regression). Isolation forests: 100 trees
of 256 rows on 1e5 x 20 Gaussian blobs with 1% uniform outliers.
"""
import os
import subprocess
import sys
import time

import numpy as np
from sklearn.datasets import make_blobs, make_classification, make_regression
from sklearn.ensemble import IsolationForest, RandomForestClassifier, RandomForestRegressor
from sklearn.metrics import r2_score, roc_auc_score

from common import fmt
from quillmarsh._core import Ensemble, EnsembleConfig

N, F, TREES = 100_000, 20, 100


def timed(fn, repeat):
    """(best seconds of `repeat` calls, result of the last call)."""
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def split(X, y):
    m = N * 3 // 4
    return np.ascontiguousarray(X[:m]), y[:m].astype(float), np.ascontiguousarray(X[m:]), y[m:].astype(float)


def accuracy(y, p):
    return np.mean(p == y)


# (name, data, our configuration, scikit-learn's class, its max_features, quality measure)
FORESTS = [
    ("classifier", lambda: make_classification(n_samples=N, n_features=F, n_informative=10, random_state=0),
     lambda: EnsembleConfig.random_forest_classifier(TREES, 2), RandomForestClassifier, 5, ("accuracy", accuracy)),
    ("regressor", lambda: make_regression(n_samples=N, n_features=F, n_informative=10, noise=1.0, random_state=0),
     lambda: EnsembleConfig.random_forest_regressor(TREES), RandomForestRegressor, 7, ("R^2", r2_score)),
]


def forest_rows(jobs, repeat):
    rows = []
    for name, data, config, reference, max_features, (measure, score) in FORESTS:
        Xtr, ytr, Xte, yte = split(*data())
        fit_ours, ours = timed(lambda: Ensemble.fit(config(), Xtr, ytr, len(Xtr), F), repeat)
        fit_ref, ref = timed(lambda: reference(TREES, max_features=max_features, n_jobs=jobs, random_state=0)
                             .fit(Xtr, ytr), repeat)
        pred_ours, p_ours = timed(lambda: ours.predict(Xte, len(Xte)), repeat)
        pred_ref, p_ref = timed(lambda: ref.predict(Xte), repeat)
        quality = f"{measure} {score(yte, p_ours):.4f} vs {score(yte, p_ref):.4f}"
        rows += [(f"{name} fit", fit_ours, fit_ref, quality), (f"{name} predict", pred_ours, pred_ref, "")]
    return rows


def isolation_rows(jobs, repeat):
    rng = np.random.default_rng(0)
    n_out = N // 100
    blobs, _ = make_blobs(n_samples=N - n_out, n_features=F, centers=3, random_state=0)
    lo, hi = blobs.min(axis=0), blobs.max(axis=0)
    X = np.vstack([blobs, rng.uniform(lo, hi, size=(n_out, F))])
    truth = np.r_[np.zeros(N - n_out), np.ones(n_out)]
    order = rng.permutation(N)
    X, truth = np.ascontiguousarray(X[order]), truth[order]
    no_labels = np.empty(0)
    fit_ours, ours = timed(lambda: Ensemble.fit(EnsembleConfig.isolation_forest(TREES, 256), X, no_labels, N, F),
                           repeat)
    fit_ref, ref = timed(lambda: IsolationForest(n_estimators=TREES, max_samples=256, n_jobs=jobs,
                                                 random_state=0).fit(X), repeat)
    score_ours, s_ours = timed(lambda: ours.predict(X, N), repeat)
    score_ref, s_ref = timed(lambda: -ref.score_samples(X), repeat)
    quality = f"ROC-AUC {roc_auc_score(truth, s_ours):.4f} vs {roc_auc_score(truth, s_ref):.4f}"
    return [("isolation fit", fit_ours, fit_ref, quality), ("isolation score", score_ours, score_ref, "")]


def report(title, rows):
    print(f"\n{title}")
    print(f"  {'case':<20} {'quillmarsh':>12} {'scikit-learn':>13}  {'ratio':>7}  quality (ours vs scikit-learn)")
    for case, ours, ref, quality in rows:
        print(f"  {case:<20} {fmt(ours):>12} {fmt(ref):>13}  {ref / ours:6.2f}x  {quality}")


def main():
    one_thread = os.environ.get("QUILLMARSH_NUM_THREADS") == "1" and "--one-thread" in sys.argv
    jobs, repeat = (1, 1) if one_thread else (-1, 3)
    title = "one thread" if one_thread else f"all cores ({os.cpu_count()})"
    report(f"Forests, n={N}, {F} features, {TREES} trees, 25% held out, {title}", forest_rows(jobs, repeat))
    report(f"Isolation forests, n={N}, {F} features, {TREES} trees of 256 rows, {title}", isolation_rows(jobs, repeat))
    if not one_thread:
        sys.stdout.flush()
        env = {**os.environ, "QUILLMARSH_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"}
        subprocess.run([sys.executable, __file__, "--one-thread"], env=env, check=True)


if __name__ == "__main__":
    main()
