"""The user documentation runs: the blocks of docs/guide.md and of the README,
in order, in one namespace per document and an empty working directory, as a
reader would paste them into one session. A failure points at the document's
own line."""
import os

import pytest

from guide_code import DOCUMENTS, as_module


@pytest.mark.parametrize("path", DOCUMENTS, ids=os.path.basename)
def test_documented_code_runs(path, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    exec(compile(as_module(path), path, "exec"), {"__name__": "__doc_blocks__"})
