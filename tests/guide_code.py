"""The Python code of docs/guide.md: the blocks fenced as ```python, which run
in order in one namespace, and the scripts fenced as ```python file=NAME."""
import os
import re

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GUIDE = os.path.join(REPO, "docs", "guide.md")
FENCE = re.compile(r"^```python(?P<info>[^\n]*)\n(?P<code>.*?)^```[ \t]*$", re.S | re.M)


def _fenced():
    with open(GUIDE, encoding="utf-8") as f:
        text = f.read()
    found = []
    for m in FENCE.finditer(text):
        line = text.count("\n", 0, m.start("code")) + 1
        info = dict(item.split("=", 1) for item in m["info"].split() if "=" in item)
        found.append((info.get("file"), line, m["code"]))
    assert found, f"no python blocks in {GUIDE}"
    return found


def guide_blocks():
    """(first line in the guide, code) of every block that runs in sequence."""
    return [(line, code) for name, line, code in _fenced() if name is None]


def guide_scripts():
    """{file name: code} of the guide's stand-alone scripts."""
    return {name: code for name, _, code in _fenced() if name is not None}


def numbered(line, code):
    """`code` padded with blank lines so that its line numbers are the guide's."""
    return "\n" * (line - 1) + code
