"""Code run by a fresh interpreter, for what only a new process shows: the
thread count, read once per process, and start-up itself."""
import os
import subprocess
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))


def run_python(code, **env):
    """The standard output of `code` (dedented) run by a new interpreter, with
    `env` added to this process's environment and the tests' folder importable.
    A failing run fails the test with its standard error."""
    full = {**os.environ, **env}
    full["PYTHONPATH"] = os.pathsep.join(filter(None, [HERE, env.get("PYTHONPATH", os.environ.get("PYTHONPATH"))]))
    done = subprocess.run([sys.executable, "-P", "-c", textwrap.dedent(code)], env=full, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return done.stdout


def outputs_by_thread_count(code, counts=(1, 3)):
    """The standard output of `code` run with each thread count in `counts`."""
    return {n: run_python(code, QUILLMARSH_NUM_THREADS=str(n)) for n in counts}
