#!/usr/bin/env bash
# Builds quillmarsh and runs the benchmarks in bench/ against NumPy, SciPy and
# scikit-learn in one run. Extra arguments go to every benchmark script.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

ensure_venv .venv requirements/bench.txt
build_wheel .venv
install_wheel .venv
for script in bench/bench_*.py; do
    .venv/bin/python "$script" "$@"
done
