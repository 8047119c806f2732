"""The guide's recipes for spreading one query batch over worker processes
(Dask's distributed scheduler and a standard-library process pool) give the
one-process answer bit for bit. Each recipe is the guide's script itself, run
as a program (its workers are spawned, so it needs a file); the script asserts
the identity, on data small enough for CI."""
import subprocess
import sys

import pytest

from guide_code import scripts


@pytest.mark.parametrize("name", ["scale_dask.py", "scale_processes.py"])
def test_recipe_matches_the_one_process_batch(name, tmp_path):
    script = tmp_path / name
    script.write_text(scripts()[name])
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "identical to the one-process batch" in done.stdout
