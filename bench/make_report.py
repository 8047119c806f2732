"""Writes the results of one benchmark run (scripts/bench.sh) as a report:
`report.md` (every ratio against the peer, with the machine and the date),
`headline.md` (the headline ratios, as the README shows them) and
`headline.svg` (a chart of the headline ratios).

    python bench/make_report.py RESULTS_DIR

RESULTS_DIR holds `rows.jsonl`, the rows that `common.report()` recorded, and
`raw/<script>.txt`, the printed output of every benchmark script. The spatial
and forest benchmarks print their own tables rather than going through
`report()`; their rows are read back from those printed tables. A ratio is
peer time / quillmarsh time: above 1 means quillmarsh is faster.
"""
import datetime
import json
import os
import platform
import re
import subprocess
import sys
from importlib import metadata

HERE = os.path.dirname(os.path.abspath(__file__))

# (label in the README, benchmark, title prefix, case, our name, peer name prefix)
HEADLINES = [
    ("k-nearest, k=16, 1e6 points in 3-d, all cores", "bench_spatial", "knn k=16, all cores", "N=1e+06 d=3",
     "KDTree", "cKDTree workers=-1"),
    ("k-nearest, k=16, 1e6 points in 3-d, one thread", "bench_spatial", "knn k=16, one thread", "N=1e+06 d=3",
     "KDTree", "cKDTree workers=1"),
    ("k-nearest, k=16, 1e5 points in 16-d, all cores", "bench_spatial", "knn k=16, all cores", "N=1e+05 d=16",
     "KDTree", "cKDTree workers=-1"),
    ("radius, ~16 per row, 1e6 points in 3-d, all cores", "bench_spatial", "radius ~16 per row, all cores",
     "N=1e+06 d=3", "KDTree", "cKDTree ball_point"),
    ("k-d tree build, 1e6 points in 3-d", "bench_spatial", "build", "N=1e+06 d=3", "KDTree", "cKDTree"),
    ("kernel density (Gaussian), 1e5 points in 3-d, all cores", "bench_spatial", "kernel density, all cores",
     "N=1e+05 d=3 gaus", "KDTree", "sklearn KDTree"),
    ("AggTree density (1%), 1e5 points in 3-d, all cores", "bench_spatial", "kernel density, all cores",
     "N=1e+05 d=3 gaus", "AggTree", "sklearn KDTree"),
    ("brute force, float32, 128-d, k=10", "bench_spatial", "brute force float32", "N=1e5, 1e3 rows", "BruteForce",
     "NumPy"),
    ("random forest classifier fit, all cores", "bench_trees", "Forests", "classifier fit", "quillmarsh",
     "scikit-learn"),
    ("random forest regressor fit, all cores", "bench_trees", "Forests", "regressor fit", "quillmarsh",
     "scikit-learn"),
    ("isolation forest fit, all cores", "bench_trees", "Isolation forests", "isolation fit", "quillmarsh",
     "scikit-learn"),
    ("isolation forest scoring, all cores", "bench_trees", "Isolation forests", "isolation score", "quillmarsh",
     "scikit-learn"),
    ("k-d tree pickle dumps+loads, 2e5 points in 8-d", "bench_persist", "Pickling", "KDTree pickle dumps+loads",
     "quillmarsh", "SciPy cKDTree"),
]

TIME = r"[\d.]+ (?:ns|us|ms|s)"
# bench_spatial: "  {case} {our name} {time}   {peer name} {time}   {ratio}x"
SPATIAL_ROW = re.compile(rf"^  (?P<case>N=\S+ (?:d=\d+(?: [a-z]{{4}})?|\S+ rows)) +(?P<ours_name>.+?) +"
                         rf"(?P<ours>{TIME}) {{3}}(?P<peer_name>.+?) +(?P<peer>{TIME}) {{3}} *(?P<ratio>[\d.]+)x$")
# bench_trees: "  {case} {our time} {peer time}  {ratio}x  {quality}"
TREES_ROW = re.compile(rf"^  (?P<case>\S.*?) +(?P<ours>{TIME}) +(?P<peer>{TIME}) +(?P<ratio>[\d.]+)x(?: +(?P<note>.*))?$")
UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def seconds(text):
    value, unit = text.split()
    return float(value) * UNITS[unit]


def printed_rows(bench, text):
    """Rows of a benchmark that prints its own tables: a title line, then rows."""
    rows, title = [], None
    for line in text.splitlines():
        if line and not line.startswith(" "):
            title = line.strip()
            continue
        if bench == "bench_spatial":
            m = SPATIAL_ROW.match(line)
            if m and title:
                rows.append({"bench": bench, "title": title, "case": m["case"], "ours_name": m["ours_name"],
                             "ours": seconds(m["ours"]), "peer_name": m["peer_name"], "peer": seconds(m["peer"]),
                             "ratio": float(m["ratio"])})
        elif bench == "bench_trees":
            m = TREES_ROW.match(line)
            if m and title:
                note = f" ({m['note']})" if m["note"] else ""
                rows.append({"bench": bench, "title": title, "case": m["case"] + note, "ours_name": "quillmarsh",
                             "ours": seconds(m["ours"]), "peer_name": "scikit-learn", "peer": seconds(m["peer"]),
                             "ratio": float(m["ratio"])})
    return rows


def load_rows(results):
    rows = []
    path = os.path.join(results, "rows.jsonl")
    if os.path.exists(path):
        with open(path) as f:
            rows += [json.loads(line) for line in f if line.strip()]
    for bench in ("bench_spatial", "bench_trees"):
        raw = os.path.join(results, "raw", bench + ".txt")
        if os.path.exists(raw):
            with open(raw) as f:
                rows += printed_rows(bench, f.read())
    return rows


def machine():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            names = [line.split(":", 1)[1].strip() for line in f if line.startswith("model name")]
        if names:
            model = names[0]
    except OSError:
        pass
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return model, os.cpu_count(), usable


def load_range(results):
    """(lowest, highest) one-minute load average that bench.sh sampled around
    each script (raw/load.txt), or None."""
    try:
        with open(os.path.join(results, "raw", "load.txt")) as f:
            loads = [float(line.split()[1]) for line in f if len(line.split()) > 1]
    except (OSError, ValueError):
        return None
    return (min(loads), max(loads)) if loads else None


def versions():
    out = [f"Python {platform.python_version()}"]
    for name in ("numpy", "scipy", "scikit-learn"):
        try:
            out.append(f"{name} {metadata.version(name)}")
        except metadata.PackageNotFoundError:
            pass
    return ", ".join(out)


def commit(results):
    """The commit the run measured (raw/commit.txt, written by bench.sh), else HEAD."""
    try:
        with open(os.path.join(results, "raw", "commit.txt")) as f:
            return f.read().strip()
    except OSError:
        pass
    try:
        return subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=HERE, capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def headline_rows(rows):
    """(label, row) for every headline found in this run, in HEADLINES order."""
    found = []
    for label, bench, title, case, ours_name, peer_name in HEADLINES:
        for row in rows:
            if (row["bench"] == bench and row["title"].startswith(title) and row["case"].split(" (")[0] == case
                    and row["ours_name"] == ours_name and row["peer_name"].startswith(peer_name)
                    and ("one thread" not in row["title"] or "one thread" in title)):
                found.append((label, row))
                break
    return found


def ratio(row):
    """Peer time / our time: as printed where the row was read from a printed
    table (the times there are rounded), else from the recorded times."""
    return row.get("ratio") or row["peer"] / row["ours"]


def fmt_ratio(r):
    return f"{r:.1f}×" if r >= 100 else f"{r:.2f}×" if r >= 0.1 else f"{r:.2g}×"


def fmt(s):
    if s < 1e-6:
        return f"{s * 1e9:.0f} ns"
    if s < 1e-3:
        return f"{s * 1e6:.1f} µs"
    if s < 1:
        return f"{s * 1e3:.1f} ms"
    return f"{s:.2f} s"


def cell(text):
    return str(text).replace("|", "\\|")


def headline_table(found):
    lines = ["| case | quillmarsh | peer | peer time | ratio |", "|---|---:|---|---:|---:|"]
    for label, row in found:
        lines.append(f"| {cell(label)} | {fmt(row['ours'])} | {cell(row['peer_name'])} | {fmt(row['peer'])} | "
                     f"**{fmt_ratio(ratio(row))}** |")
    return "\n".join(lines)


def write_report(results, rows, found, stamp):
    model, threads, usable = machine()
    load = load_range(results)
    head = [
        "# Benchmark results",
        "",
        f"One run of `scripts/bench.sh`, ended {stamp:%Y-%m-%d %H:%M} UTC, commit `{commit(results)}`.",
        "",
        f"- Machine: {model}, {threads} hardware threads ({usable} usable by this run)"
        + (f"; one-minute load average between {load[0]:.1f} and {load[1]:.1f} during the run" if load else "")
        + ("; more work than hardware threads at times: other jobs shared the machine." if load and load[1] > threads
           else "."),
        f"- Software: {versions()}.",
        "- Ratio: peer time / quillmarsh time; above 1 means quillmarsh is faster.",
        "- One run on a machine that other builds may share: treat single ratios as indications, not as constants.",
        "",
        "## Headline ratios",
        "",
        headline_table(found),
        "",
    ] + (["![headline ratios](headline.svg)", ""] if found else []) + ["## Every ratio"]
    # One table per benchmark and title, in order of first appearance (the
    # spatial benchmark prints its titles again for every size).
    first = {}
    for row in rows:
        first.setdefault((row["bench"], row["title"]), len(first))
    body, section = [], None
    for row in sorted(rows, key=lambda r: first[(r["bench"], r["title"])]):
        key = (row["bench"], row["title"])
        if key != section:
            section = key
            body += ["", f"### {row['bench']}: {cell(row['title'])}", "",
                     "| case | ours | time | peer | peer time | ratio |", "|---|---|---:|---|---:|---:|"]
        body.append(f"| {cell(row['case'])} | {cell(row['ours_name'])} | {fmt(row['ours'])} | "
                    f"{cell(row['peer_name'])} | {fmt(row['peer'])} | {fmt_ratio(ratio(row))} |")
    with open(os.path.join(results, "report.md"), "w") as f:
        f.write("\n".join(head + body) + "\n")
    with open(os.path.join(results, "headline.md"), "w") as f:
        f.write(f"One run on {model} ({threads} hardware threads), {stamp:%Y-%m-%d}; "
                "peer time / quillmarsh time, above 1 means quillmarsh is faster.\n\n")
        f.write(headline_table(found) + "\n")


def write_chart(results, found, stamp, name="headline.svg"):
    import matplotlib

    matplotlib.use("Agg")
    matplotlib.rcParams["svg.hashsalt"] = "quillmarsh-bench"  # stable element ids from run to run
    matplotlib.rcParams["svg.fonttype"] = "none"  # text as text: a small file
    import matplotlib.pyplot as plt

    labels = [f"{label}\nvs {row['peer_name']}" for label, row in found][::-1]
    ratios = [ratio(row) for _, row in found][::-1]
    fig, ax = plt.subplots(figsize=(9, 0.55 * len(found) + 1.2))
    bars = ax.barh(range(len(found)), ratios, color=["#3b7dd8" if r >= 1 else "#d8733b" for r in ratios])
    ax.set_xscale("log")
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.set_yticks(range(len(found)), labels, fontsize=7)
    ax.set_xlabel("peer time / quillmarsh time (log scale; right of 1 = quillmarsh faster)")
    ax.bar_label(bars, [fmt_ratio(r) for r in ratios], padding=3, fontsize=7)
    model, threads, _ = machine()
    ax.set_title(f"One run, {model}, {threads} threads, {stamp:%Y-%m-%d}", fontsize=9)
    ax.set_xlim(min(ratios + [1.0]) / 1.5, max(ratios + [1.0]) * 2.0)
    fig.tight_layout()
    fig.savefig(os.path.join(results, name), metadata={"Date": None} if name.endswith(".svg") else None)
    plt.close(fig)


def main():
    results = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "results")
    rows = load_rows(results)
    if not rows:
        raise SystemExit(f"no benchmark rows under {results}")
    found = headline_rows(rows)
    # The run's date: when its last output was written.
    raw = [os.path.join(results, "raw", name) for name in os.listdir(os.path.join(results, "raw"))]
    stamp = datetime.datetime.fromtimestamp(max(os.path.getmtime(p) for p in raw if p.endswith(".txt")),
                                            datetime.timezone.utc)
    write_report(results, rows, found, stamp)
    if found:
        write_chart(results, found, stamp)
    missing = len(HEADLINES) - len(found)
    print(f"\nreport: {os.path.join(results, 'report.md')} ({len(rows)} ratios, {len(found)} headlines"
          + (f", {missing} not in this run" if missing else "") + ")")


if __name__ == "__main__":
    main()
