"""Timing helpers shared by the benchmarks: best-of-N wall time per call, and
the printed table of ratios, which `report()` also records for the results
report when QM_BENCH_ROWS names a file (scripts/bench.sh sets it)."""
import json
import os
import sys
import timeit


def best_time(fn, number=None, repeat=7):
    """Seconds per call of fn(): the best of `repeat` runs of `number` calls."""
    timer = timeit.Timer(fn)
    if number is None:
        number, _ = timer.autorange()
    return min(timer.repeat(repeat=repeat, number=number)) / number


def report(title, rows):
    """Print rows of (case, quillmarsh seconds, reference seconds, reference name);
    with QM_BENCH_ROWS set, append each row to that file as one JSON line."""
    rows = list(rows)
    print(f"\n{title}")
    print(f"  {'case':<34} {'quillmarsh':>12} {'reference':>12}  ratio (ref/ours)")
    for case, ours, ref, ref_name in rows:
        print(f"  {case:<34} {fmt(ours):>12} {fmt(ref):>12}  {ref / ours:6.2f}x vs {ref_name}")
    record(title, [(case, "quillmarsh", ours, ref_name, ref) for case, ours, ref, ref_name in rows])


def record(title, rows):
    """Append rows of (case, our name, our seconds, peer name, peer seconds)
    under `title` to the file QM_BENCH_ROWS names, one JSON object a line; a
    no-op when the variable is unset. The benchmark is the running script."""
    path = os.environ.get("QM_BENCH_ROWS")
    if not path:
        return
    bench = os.path.splitext(os.path.basename(sys.argv[0]))[0]
    with open(path, "a") as f:
        for case, ours_name, ours, peer_name, peer in rows:
            f.write(json.dumps({"bench": bench, "title": title, "case": case, "ours_name": ours_name,
                                "ours": ours, "peer_name": peer_name, "peer": peer}) + "\n")


def fmt(seconds):
    if seconds < 1e-6:
        return f"{seconds * 1e9:.0f} ns"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.2f} us"
    return f"{seconds * 1e3:.2f} ms"
