"""docs/guide.md runs: its blocks in order, in one namespace, in an empty
working directory, as a reader would paste them into one session. A failure
points at the guide's own line."""
from guide_code import GUIDE, guide_blocks, numbered


def test_guide_blocks_run_in_order(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "__guide__"}
    for line, code in guide_blocks():
        exec(compile(numbered(line, code), GUIDE, "exec"), namespace)
