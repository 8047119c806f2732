"""The Python code of the user documentation (docs/guide.md and README.md):
the blocks fenced as ```python, which run in order in one namespace per
document, and the scripts fenced as ```python file=NAME, which run as programs."""
import os
import re

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GUIDE = os.path.join(REPO, "docs", "guide.md")
DOCUMENTS = [GUIDE, os.path.join(REPO, "README.md")]
FENCE = re.compile(r"^```python(?P<info>[^\n]*)\n(?P<code>.*?)^```[ \t]*$", re.S | re.M)


def _fenced(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    found = []
    for m in FENCE.finditer(text):
        line = text.count("\n", 0, m.start("code")) + 1
        info = dict(item.split("=", 1) for item in m["info"].split() if "=" in item)
        found.append((info.get("file"), line, m["code"]))
    assert found, f"no python blocks in {path}"
    return found


def blocks(path):
    """(first line in the document, code) of every block that runs in sequence."""
    return [(line, code) for name, line, code in _fenced(path) if name is None]


def scripts(path=GUIDE):
    """{file name: code} of a document's stand-alone scripts."""
    return {name: code for name, _, code in _fenced(path) if name is not None}


def as_module(path):
    """A document's blocks as one module, each block on its own lines of the
    document, so that line numbers in errors are the document's."""
    text = ""
    for line, code in blocks(path):
        text += "\n" * (line - 1 - text.count("\n")) + code
    return text
