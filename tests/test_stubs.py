"""The shipped type stubs (quillmarsh/*.pyi, quillmarsh/_core/*.pyi) match the
module that is imported: mypy's stubtest compares every class, function,
method, argument and default with the running module. And the code users start
from type-checks against them: examples/ and the code of the guide and README.

Both use the stubs of this source tree (MYPYPATH) and run from an empty
directory, so the module found at run time is the installed one."""
import importlib.machinery
import os
import subprocess
import sys

from guide_code import DOCUMENTS, REPO, as_module, scripts

from quillmarsh import _core


def run_mypy(tool, args, cwd):
    env = {**os.environ, "MYPYPATH": REPO}
    done = subprocess.run([sys.executable, "-P", "-m", tool, *args], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=900)
    assert done.returncode == 0, done.stdout + done.stderr


def test_stubs_match_the_module(tmp_path):
    run_mypy("mypy.stubtest", ["quillmarsh", "--allowlist", os.path.join(REPO, "tests", "stubtest_allowlist.txt")],
             tmp_path)


def test_examples_and_documented_code_type_check(tmp_path):
    # Each document's blocks form one module, as they run (on the document's
    # own line numbers); each script of the guide is a module of its own.
    files = []
    for path in DOCUMENTS:
        module = tmp_path / (os.path.basename(path) + ".py")
        module.write_text(as_module(path))
        files.append(str(module))
    for name, code in scripts().items():
        (tmp_path / name).write_text(code)
        files.append(str(tmp_path / name))
    run_mypy("mypy", ["--check-untyped-defs", "--warn-unused-ignores", "--no-incremental",
                      "--cache-dir", str(tmp_path / "cache"), os.path.join(REPO, "examples"), *files], tmp_path)


def test_the_stub_directory_does_not_shadow_the_extension():
    # quillmarsh/_core/ holds only .pyi files; the import must still find the
    # compiled module beside it, not a namespace package of that name.
    assert isinstance(_core.__spec__.loader, importlib.machinery.ExtensionFileLoader)
