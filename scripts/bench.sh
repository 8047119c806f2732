#!/usr/bin/env bash
# Builds quillmarsh and runs the benchmarks in bench/ against NumPy, SciPy and
# scikit-learn in one run. Extra arguments go to every benchmark script.
# Besides printing, the run leaves a report under bench/results/: each script's
# output (raw/), the recorded rows (rows.jsonl), report.md with every ratio,
# the machine and the date, and the headline ratios as headline.md and
# headline.svg (bench/make_report.py).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

ensure_venv .venv requirements/bench.txt
build_wheel .venv
install_wheel .venv

results=bench/results
# The commit measured, marked when the working tree differs from it.
commit=$(git describe --always --dirty 2>/dev/null || true)
mkdir -p "$results/raw"
rm -f "$results/rows.jsonl" "$results"/raw/*
[ -z "$commit" ] || echo "$commit" > "$results/raw/commit.txt"
export QM_BENCH_ROWS="$PWD/$results/rows.jsonl"
# The load average around each script tells how busy the machine was.
load() { echo "$1 $(cut -d' ' -f1 /proc/loadavg 2>/dev/null || echo)" >> "$results/raw/load.txt"; }
for script in bench/bench_*.py; do
    name=$(basename "$script" .py)
    load "$name-start"
    .venv/bin/python "$script" "$@" | tee "$results/raw/$name.txt"
    load "$name-end"
done
.venv/bin/python bench/make_report.py "$results"
