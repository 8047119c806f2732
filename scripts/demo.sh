#!/usr/bin/env bash
# Builds quillmarsh into .venv and runs the demo in examples/.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

ensure_venv .venv requirements/build.txt
build_wheel .venv
install_wheel .venv
.venv/bin/python examples/demo.py
