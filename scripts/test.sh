#!/usr/bin/env bash
# Builds quillmarsh and runs the whole test suite: the native test programs,
# then pytest under NumPy 2 (.venv) and under NumPy 1.26 (.venv-np1).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

ensure_venv .venv requirements/test.txt
build_wheel .venv
install_wheel .venv

cmake -S . -B build/native -G Ninja -DQM_NATIVE_TESTS=ON -DCMAKE_BUILD_TYPE=Release \
      -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build build/native
ctest --test-dir build/native --output-on-failure

.venv/bin/python -P -m pytest tests "$@"

ensure_venv .venv-np1 requirements/test-numpy1.txt
install_wheel .venv-np1
.venv-np1/bin/python -P -m pytest tests -q "$@"
