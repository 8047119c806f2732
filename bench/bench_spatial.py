"""Spatial indexes against SciPy's cKDTree, scikit-learn's KDTree and BallTree,
and NumPy brute force.

Seeded uniform float64 points in the unit cube, N = 1e5 and 1e6, d = 3 and 16:
index builds, k-nearest queries (k = 16) on all cores and on one thread, radius
queries of about 16 neighbours per row on all cores, and the k-d tree's
approximate queries (best-first, and multi-probe with its recall) against the
exact ones and cKDTree's exact and approximate (eps=1) queries; kernel density
of the point indexes and the aggregation tree against scikit-learn. Then the
brute-force index over float32 rows of 128 coordinates (k = 10): about 1,000
points on one thread, against the in-cache roofline of one core (clock x 8
coordinates per cycle, the clock measured in the same run by a chain of
dependent adds, and as /proc/cpuinfo states it: vector code may run below the
scalar turbo clock), and 1e5 points against NumPy brute force.

The random-projection tree's exact k-nearest search (k = 1 and 16) runs
against the k-d tree's on a tenth of the query rows. With --exact only the
exact k-nearest (all cores and one thread), random-projection and radius rows
run.

Query rows: 1e5 for d = 3. In 16 dimensions uniform points defeat every tree
(each query scans most of the points), so a query there costs about as much as
a brute-force pass: d = 16 uses 1e4 query rows for N = 1e5 and 2e3 for N = 1e6
unless --full is given. Ratios are time per run, peer / ours.

Each thread count runs in its own process (QUILLMARSH_NUM_THREADS set there,
peers given the same count), so the worker pool is sized once per process.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

SIZES = [(100_000, 3), (1_000_000, 3), (100_000, 16), (1_000_000, 16)]
K = 16


def query_rows(n, d, full):
    if full or d == 3:
        return 100_000
    return 10_000 if n == 100_000 else 2_000


def timed(fn, budget=2.0, repeat=3):
    """Best wall time of up to `repeat` runs; slow calls (over `budget` s) run once."""
    best = None
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        t = time.perf_counter() - start
        best = t if best is None else min(best, t)
        if t > budget:
            break
    return best


def data(n, d, seed=0):
    return np.random.default_rng(seed).random((n, d))


# ------------------------------------------------------------------ workers


def worker_all_cores(full, exact):
    from scipy.spatial import cKDTree
    from sklearn.neighbors import BallTree as SkBall
    from sklearn.neighbors import KDTree as SkKD

    from quillmarsh._core import spatial

    out = []
    for n, d in SIZES:
        x, q = data(n, d), data(query_rows(n, d, full), d, seed=1)
        case = f"N={n:.0e} d={d}"
        ours_kd = spatial.KDTree(x)
        ours_ball = spatial.BallTree(x)
        ck = cKDTree(x)
        if not exact:
            out.append(("build", case, "KDTree", timed(lambda: spatial.KDTree(x)), "cKDTree",
                        timed(lambda: cKDTree(x))))
            out.append(("build", case, "KDTree", timed(lambda: spatial.KDTree(x)), "sklearn KDTree",
                        timed(lambda: SkKD(x))))
            out.append(("build", case, "BallTree", timed(lambda: spatial.BallTree(x)), "sklearn BallTree",
                        timed(lambda: SkBall(x))))
        t_kd = timed(lambda: ours_kd.query_knn(q, K))
        t_ck = timed(lambda: ck.query(q, K, workers=-1))
        out.append(("knn k=16, all cores", case, "KDTree", t_kd, "cKDTree workers=-1", t_ck))
        if not exact:
            # scikit-learn queries on one thread: a tenth of the rows, its time scaled by 10.
            sk_q, sk_kd, sk_ball = q[: max(1, len(q) // 10)], SkKD(x), SkBall(x)
            out.append(("knn k=16, all cores", case, "KDTree", t_kd, "sklearn KDTree (x10 rows)",
                        10 * timed(lambda: sk_kd.query(sk_q, K), repeat=1)))
            out.append(("knn k=16, all cores", case, "BallTree", timed(lambda: ours_ball.query_knn(q, K)),
                        "sklearn BallTree (x10 rows)", 10 * timed(lambda: sk_ball.query(sk_q, K), repeat=1)))
        out += rp_exact_rows(case, spatial, x, q, ours_kd)
        # The radius holding about 16 neighbours: the median 16th-neighbour distance.
        r = float(np.median(ours_kd.query_knn(q[:500], K).distances.to_numpy()[:, -1]))
        out.append(("radius ~16 per row, all cores", case, "KDTree", timed(lambda: ours_kd.query_radius(q, r)),
                    "cKDTree ball_point workers=-1",
                    timed(lambda: ck.query_ball_point(q, r, workers=-1, return_sorted=False))))
        if not exact:
            out += approximate_rows(case, ours_kd, ck, q, t_kd, t_ck)
        print(f"  done {case}", file=sys.stderr, flush=True)
    if exact:
        return out

    # Brute force over 1e5 float32 rows of 128 coordinates, 1,000 query rows.
    x = data(100_000, 128).astype(np.float32)
    q = data(1_000, 128, seed=1).astype(np.float32)
    bf = spatial.BruteForce(x)

    def numpy_brute():
        for chunk in range(0, len(q), 250):
            qc = q[chunk:chunk + 250]
            d2 = (qc * qc).sum(1)[:, None] - 2.0 * (qc @ x.T) + (x * x).sum(1)[None, :]
            part = np.argpartition(d2, 10, axis=1)[:, :10]
            np.take_along_axis(part, np.argsort(np.take_along_axis(d2, part, 1), axis=1), 1)

    out.append(("brute force float32 d=128 k=10", "N=1e5, 1e3 rows", "BruteForce",
                timed(lambda: bf.query_knn(q, 10)), "NumPy brute force", timed(numpy_brute)))
    return out + density_cases("all cores")


def rp_exact_rows(case, spatial, x, q, ours_kd):
    """The random-projection tree's exact k-nearest search (k = 1 and 16, all
    cores) against the k-d tree's on a tenth of the query rows."""
    rp, sub = spatial.RPTree(x), q[: max(1, len(q) // 10)]
    return [("RPTree exact knn, all cores (1/10 rows)", case, f"RPTree k={k}", timed(lambda: rp.query_knn(sub, k)),
             f"KDTree k={k}", timed(lambda: ours_kd.query_knn(sub, k))) for k in (1, K)]


def recall(found, exact):
    """The share of the exact k nearest that a result holds, over all rows."""
    return float(np.mean([len(set(a) & set(b)) / len(b) for a, b in zip(found, exact)]))


def approximate_rows(case, ours_kd, ck, q, t_kd, t_ck):
    """query_ann on the k-d tree, all cores: best-first (exact here: every k-d
    bound is a true lower bound, so it differs from query_knn only in its walk)
    against query_knn and cKDTree.query; multi-probe (8 probes) against the same
    and against cKDTree's approximate query (eps=1), each with its recall."""
    exact = ours_kd.query_knn(q, K).indices.to_numpy()
    t_best = timed(lambda: ours_kd.query_ann(q, K))
    t_probe = timed(lambda: ours_kd.query_ann(q, K, n_probes=8))
    t_eps = timed(lambda: ck.query(q, K, eps=1.0, workers=-1))
    r_probe = recall(ours_kd.query_ann(q, K, n_probes=8).indices.to_numpy(), exact)
    r_eps = recall(ck.query(q, K, eps=1.0, workers=-1)[1], exact)
    title = "approximate k=16, all cores"
    probes = f"8 probes r={r_probe:.2f}"
    return [(title, case, "best-first", t_best, "KDTree query_knn", t_kd),
            (title, case, "best-first", t_best, "cKDTree workers=-1", t_ck),
            (title, case, probes, t_probe, "KDTree query_knn", t_kd),
            (title, case, probes, t_probe, f"cKDTree eps=1 r={r_eps:.2f}", t_eps)]


def worker_one_thread(full, exact):
    from scipy.spatial import cKDTree

    from quillmarsh._core import spatial

    out = []
    for n, d in SIZES:
        x, q = data(n, d), data(query_rows(n, d, full), d, seed=1)
        case = f"N={n:.0e} d={d}"
        ours, ck = spatial.KDTree(x), cKDTree(x)
        out.append(("knn k=16, one thread", case, "KDTree", timed(lambda: ours.query_knn(q, K)), "cKDTree workers=1",
                    timed(lambda: ck.query(q, K, workers=1))))
        print(f"  done {case}", file=sys.stderr, flush=True)
    if exact:
        return out

    # About 1,000 points, one thread: coordinates measured per second.
    x = data(1_000, 128).astype(np.float32)
    q = data(20_000, 128, seed=1).astype(np.float32)
    bf = spatial.BruteForce(x)
    t = timed(lambda: bf.query_knn(q, 10), repeat=5)
    out.append(("roofline", x.shape[0] * x.shape[1] * q.shape[0] / t))
    return out + density_cases("one thread")


# ------------------------------------------------------------ kernel density

# (N, d, kernel, bandwidth, query rows): about 1e4 points within reach of a
# Gaussian query in 3 dimensions; in 16 most points are.
DENSITY_CASES = [(100_000, 3, "gaussian", 0.05, 10_000), (100_000, 3, "epanechnikov", 0.1, 10_000),
                 (100_000, 16, "gaussian", 0.3, 2_000)]


def density_cases(label):
    """Kernel density against scikit-learn's KDTree.kernel_density and
    BallTree.kernel_density (one thread whatever the count): the point indexes
    at its default tolerance (rtol 1e-8; ours skip only subtrees adding less
    than 1e-10), the aggregation tree (atol 0.01, about 1% off) at rtol 1e-2.
    scikit-learn runs a tenth of the rows, its time scaled by 10."""
    from sklearn.neighbors import BallTree as SkBall
    from sklearn.neighbors import KDTree as SkKD

    from quillmarsh._core import spatial

    out = []
    for n, d, kernel, h, rows in DENSITY_CASES:
        x, q = data(n, d), data(rows, d, seed=1)
        sk_q = q[: rows // 10]
        case = f"N={n:.0e} d={d} {kernel[:4]}"
        title = f"kernel density, {label}"
        for ours_name, ours_cls, sk_name, sk_cls in (("KDTree", spatial.KDTree, "sklearn KDTree", SkKD),
                                                     ("BallTree", spatial.BallTree, "sklearn BallTree", SkBall)):
            ours, sk = ours_cls(x), sk_cls(x)
            out.append((title, case, ours_name, timed(lambda: ours.kernel_density(q, h, kernel, True)),
                        f"{sk_name} (x10 rows)", 10 * timed(lambda: sk.kernel_density(sk_q, h, kernel), repeat=1)))
        if kernel == "gaussian":
            agg, sk = spatial.AggTree(x, kernel=kernel, bandwidth=h), SkKD(x)
            out.append((title, case, "AggTree", timed(lambda: agg.kernel_density(q)), "sklearn KDTree rtol=1e-2 (x10)",
                        10 * timed(lambda: sk.kernel_density(sk_q, h, kernel, rtol=1e-2), repeat=1)))
    return out


# ------------------------------------------------------------------ clock

CLOCK_C = r"""
#include <stdio.h>
#include <time.h>
int main(void) {
    unsigned long x = 0, y = 1, n = 200000000UL;
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (unsigned long i = 0; i < n; ++i)  /* 8 dependent one-cycle register adds per turn */
        __asm__ volatile("add %1,%0\n add %1,%0\n add %1,%0\n add %1,%0\n"
                         "add %1,%0\n add %1,%0\n add %1,%0\n add %1,%0" : "+r"(x) : "r"(y));
    clock_gettime(CLOCK_MONOTONIC, &b);
    double t = (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) * 1e-9;
    printf("%f\n", 8.0 * (double)n / t);
    return x == 0;
}
"""


def nominal_clock():
    """The clock /proc/cpuinfo states, in Hz (NaN where it states none)."""
    try:
        with open("/proc/cpuinfo") as f:
            mhz = [float(line.split(":")[1]) for line in f if line.startswith("cpu MHz")]
    except OSError:
        mhz = []
    return max(mhz) * 1e6 if mhz else float("nan")


def measured_clock():
    """The core clock in Hz from a chain of dependent register adds (one per
    cycle), the best of three runs; NaN when no C compiler is at hand."""
    with tempfile.TemporaryDirectory() as tmp:
        src, exe = os.path.join(tmp, "clock.c"), os.path.join(tmp, "clock")
        with open(src, "w") as f:
            f.write(CLOCK_C)
        try:
            subprocess.run(["cc", "-O1", src, "-o", exe], check=True, capture_output=True)
            return max(float(subprocess.run([exe], capture_output=True, text=True).stdout) for _ in range(3))
        except (OSError, subprocess.CalledProcessError, ValueError):
            return float("nan")


# ------------------------------------------------------------------ driver


def run_worker(kind, full, exact):
    env = dict(os.environ)
    if kind == "one":
        env.update(QUILLMARSH_NUM_THREADS="1", OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    else:
        env.pop("QUILLMARSH_NUM_THREADS", None)
        env.pop("OMP_NUM_THREADS", None)
    args = [sys.executable, __file__, "--worker", kind] + (["--full"] if full else []) + (["--exact"] if exact else [])
    res = subprocess.run(args, env=env, capture_output=True, text=True)
    if res.returncode != 0:
        sys.stderr.write(res.stderr)
        raise SystemExit(f"{kind}-thread worker failed")
    return json.loads(res.stdout)


def fmt(seconds):
    if seconds < 1e-3:
        return f"{seconds * 1e6:.1f} us"
    if seconds < 1:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds:.2f} s"


def main():
    full, exact = "--full" in sys.argv, "--exact" in sys.argv
    if "--worker" in sys.argv:
        kind = sys.argv[sys.argv.index("--worker") + 1]
        print(json.dumps(worker_all_cores(full, exact) if kind == "all" else worker_one_thread(full, exact)))
        return
    print("Spatial indexes (ratio = peer time / quillmarsh time; above 1 means quillmarsh is faster)")
    rows = run_worker("all", full, exact) + run_worker("one", full, exact)
    section = None
    for row in rows:
        if row[0] == "roofline":
            continue
        title, case, ours_name, ours, peer_name, peer = row
        if title != section:
            section = title
            print(f"\n{title}")
        print(f"  {case:<16} {ours_name:<16} {fmt(ours):>10}   {peer_name:<30} {fmt(peer):>10}   "
              f"{peer / ours:6.2f}x")
    coords = next((r[1] for r in rows if r[0] == "roofline"), None)
    if coords is None:
        return
    print("\nbrute force float32 d=128 k=10, 1,000 points, one thread: roofline = clock x 8 coordinates per cycle")
    print(f"  {coords / 1e9:.2f} G coordinates/s")
    for name, clock in (("measured (scalar adds)", measured_clock()), ("nominal (/proc/cpuinfo)", nominal_clock())):
        print(f"  clock {clock / 1e9:.2f} GHz, {name}: roofline {8 * clock / 1e9:.1f} G coordinates/s, "
              f"{100 * coords / (8 * clock):.0f}% of it")


if __name__ == "__main__":
    main()
