# Shared by the scripts: finds Python 3.12, makes virtual environments and
# builds the extension into them. Source it from the repository root.

is_python312() {
    "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1
}

find_python312() {
    if [ -n "${PYTHON:-}" ]; then
        echo "$PYTHON"
        return
    fi
    local root candidate
    root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
    # A pyenv shim on PATH may exist without answering, so each candidate is tried.
    for candidate in "$(command -v python3.12 || true)" "$root"/versions/3.12*/bin/python3.12 /usr/bin/python3.12 \
                     /usr/local/bin/python3.12; do
        if [ -n "$candidate" ] && [ -x "$candidate" ] && is_python312 "$candidate"; then
            echo "$candidate"
            return
        fi
    done
    echo "error: no Python 3.12 found; set PYTHON=/path/to/python3.12" >&2
    return 1
}

# ensure_venv DIR REQUIREMENTS: creates DIR with Python 3.12 when missing and
# installs the requirements (a no-op when they are already satisfied).
ensure_venv() {
    local dir=$1 reqs=$2
    if [ ! -x "$dir/bin/python" ]; then
        "$(find_python312)" -m venv "$dir"
        "$dir/bin/python" -m pip install -q --upgrade pip
    fi
    "$dir/bin/python" -m pip install -q -r "$reqs"
}

# QM_WERROR=ON in the environment makes compiler warnings errors (CI sets it).
werror() {
    echo "${QM_WERROR:-OFF}"
}

# build_wheel VENV: builds the wheel into dist/ with VENV's build tools; the
# build directory under build/ persists, so rebuilds are incremental.
build_wheel() {
    local venv=$1
    rm -f dist/quillmarsh-*.whl
    "$venv/bin/python" -m pip wheel -q --no-build-isolation --no-deps -w dist \
        -Ccmake.define.QM_WERROR="$(werror)" .
}

# configure_native VENV DIR [CMAKE ARGS...]: configures DIR for the native test
# programs and the test extensions (not the module) with VENV's cmake and ninja,
# so nothing depends on system copies of the tools.
configure_native() {
    local venv=$1 dir=$2
    shift 2
    "$venv/bin/cmake" -S . -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/$venv/bin/ninja" \
        -DPython_EXECUTABLE="$PWD/$venv/bin/python" -DQM_WERROR="$(werror)" "$@" >/dev/null
}

# install_wheel VENV: installs the freshly built wheel into VENV.
install_wheel() {
    "$1/bin/python" -m pip install -q --no-deps --force-reinstall dist/quillmarsh-*.whl
}
