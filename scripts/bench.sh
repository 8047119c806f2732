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
mkdir -p "$results/raw"
rm -f "$results/rows.jsonl" "$results"/raw/*.txt
export QM_BENCH_ROWS="$PWD/$results/rows.jsonl"
for script in bench/bench_*.py; do
    name=$(basename "$script" .py)
    .venv/bin/python "$script" "$@" | tee "$results/raw/$name.txt"
done
.venv/bin/python bench/make_report.py "$results"
