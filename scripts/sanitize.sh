#!/usr/bin/env bash
# Builds the module, the native test programs and the test extensions with
# AddressSanitizer and UndefinedBehaviorSanitizer (every report fatal, warnings
# errors) and the C++ library's assertions (an index past a vector's size
# aborts), then runs the native tests and the whole pytest suite against that
# build. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

ensure_venv .venv requirements/test.txt
dir=build/sanitize
# -O1 keeps the build quick and the reports' stacks readable.
QM_WERROR=ON configure_native .venv "$dir" -DQM_MODULE=ON -DQM_NATIVE_TESTS=ON -DQM_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_CXX_FLAGS_SANITIZE="-O1"
.venv/bin/cmake --build "$dir"

# The native programs are fully instrumented: leaks count there.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    .venv/bin/ctest --test-dir "$dir" --output-on-failure

# The package as it would be installed: its Python files and the sanitized module.
site="$dir/site"
rm -rf "$site"
.venv/bin/cmake --install "$dir" --prefix "$site" >/dev/null
cp quillmarsh/*.py "$site/quillmarsh/"

# The interpreter is not instrumented, so the ASan runtime the module links to
# must be loaded first, and the C++ runtime with it (ASan's exception
# interceptor looks up the real __cxa_throw when it starts). The interpreter's
# own allocations are not tracked as leaks.
module=$(ls "$site"/quillmarsh/_core*.so)
runtime() {
    local lib
    lib=$(ldd "$module" | awk -v name="$1" '$1 ~ name { print $3 }')
    if [ -z "$lib" ] || [ ! -e "$lib" ]; then
        echo "error: cannot find the $1 that $module links to" >&2
        exit 1
    fi
    echo "$lib"
}
export LD_PRELOAD="$(runtime libasan) $(runtime libstdc)"
# Standard error is left uncaptured, so a sanitizer report shows where it
# happens (with the fault reports some tests provoke); the abort lets the fault
# handler print the Python stack of the failing test.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:abort_on_error=1
export PYTHONPATH="$PWD/$site"
export QUILLMARSH_TEST_EXT="$PWD/$dir/test_ext"
.venv/bin/python -P -m pytest tests -q -p no:cacheprovider --capture=sys "$@"
