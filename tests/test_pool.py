"""The worker pool seen from Python, through the test extension qm_pool_probe
(tests/ext/): thread counts, exceptions at the boundary, and releases of Python
memory on pool threads. Each case runs in a fresh interpreter, since the pool
reads its thread count once."""
import os
import subprocess
import sys

import pytest

PROBE_DIR = os.environ.get("QUILLMARSH_TEST_EXT")
pytestmark = pytest.mark.skipif(
    not PROBE_DIR, reason="the test extensions are built and found by scripts/test.sh (QUILLMARSH_TEST_EXT)")


def run(code, **env):
    """The standard output of `code` run by a new interpreter that imports the
    probe, with the thread-count variables replaced by `env`."""
    full = {k: v for k, v in os.environ.items() if k not in ("QUILLMARSH_NUM_THREADS", "OMP_NUM_THREADS")}
    full.update(env)
    full["PYTHONPATH"] = os.pathsep.join(filter(None, [PROBE_DIR, os.environ.get("PYTHONPATH")]))
    done = subprocess.run([sys.executable, "-P", "-c", code], env=full, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize(
    "env, want",
    [
        ({"QUILLMARSH_NUM_THREADS": "3", "OMP_NUM_THREADS": "5"}, 3),
        ({"QUILLMARSH_NUM_THREADS": "0", "OMP_NUM_THREADS": "5"}, 5),
        ({"QUILLMARSH_NUM_THREADS": "2x", "OMP_NUM_THREADS": " 2"}, os.cpu_count()),
        ({"QUILLMARSH_NUM_THREADS": "-2"}, os.cpu_count()),
    ],
)
def test_thread_count_comes_from_the_environment(env, want):
    assert run("import qm_pool_probe as p; print(p.thread_count())", **env) == f"{want}\n"


def test_results_do_not_depend_on_the_thread_count():
    code = "import qm_pool_probe as p; print(p.thread_count(), p.row_values(5000))"
    outs = [run(code, QUILLMARSH_NUM_THREADS=str(n)).split(" ", 1) for n in (1, 2, 8)]
    assert [count for count, _ in outs] == ["1", "2", "8"]
    assert outs[0][1] == outs[1][1] == outs[2][1]


FAILURES = """
import qm_pool_probe as p
from quillmarsh import FaultException
for kind, exc in [("fault", FaultException), ("value", ValueError), ("memory", MemoryError)]:
    try:
        p.fail_from(1000, 700, kind)
    except exc as e:
        print(kind, repr(str(e)))
"""


def test_the_lowest_failing_row_raises_its_exception_on_the_caller():
    assert run(FAILURES, QUILLMARSH_NUM_THREADS="4").splitlines() == [
        "fault 'row 700'", "value 'row 700'", "memory ''"]


RELEASES = """
import weakref
import numpy as np
import qm_pool_probe as p
for kind in ("object", "buffer"):
    a = np.arange(8.0)
    ref = weakref.ref(a)
    held = p.drop_on_pool(a, kind, 1024)
    del a
    for _ in range(1000):  # the interpreter runs pending calls between bytecodes
        if ref() is None:
            break
    print(kind, held, ref() is None)
"""


def test_releases_on_pool_threads_wait_for_the_pending_call():
    # Every handle dropped in the loop, on workers and on the calling thread
    # alike, still holds its reference (or export) when the loop returns; the
    # pending call then frees the array without any further call of the probe.
    assert run(RELEASES, QUILLMARSH_NUM_THREADS="4").splitlines() == ["object 1024 True", "buffer 1024 True"]


FORK = """
import os, time, warnings
import qm_pool_probe as p
warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a multi-threaded process
before = p.row_values(5000)
pid = os.fork()
if pid == 0:
    os._exit(0 if p.row_values(5000) == before else 3)
deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        print("child exit", os.waitstatus_to_exitcode(status))
        break
    time.sleep(0.05)
else:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    print("child hung")
"""


def test_a_process_forked_after_parallel_work_runs_its_loops():
    # The child has none of the parent's pool threads; its loops run on the
    # calling thread instead of waiting for them, with the same results.
    assert run(FORK, QUILLMARSH_NUM_THREADS="4").splitlines() == ["child exit 0"]
