#!/usr/bin/env bash
# Builds quillmarsh and runs the whole test suite: the native test programs,
# then pytest under NumPy 2 (.venv) and under NumPy 1.26 (.venv-np1).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

ensure_venv .venv requirements/test.txt
build_wheel .venv
install_wheel .venv

# The native test programs and test extensions only; the module is the wheel's.
configure_native .venv build/native -DQM_MODULE=OFF -DQM_NATIVE_TESTS=ON -DCMAKE_BUILD_TYPE=Release
.venv/bin/cmake --build build/native
.venv/bin/ctest --test-dir build/native --output-on-failure

export QUILLMARSH_TEST_EXT="$PWD/build/native/test_ext"
.venv/bin/python -P -m pytest tests "$@"

ensure_venv .venv-np1 requirements/test-numpy1.txt
install_wheel .venv-np1
.venv-np1/bin/python -P -m pytest tests -q "$@"
