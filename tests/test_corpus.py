"""Every hashed output in tests/corpus/expected.json is reproduced bit for bit,
at 1 and 8 threads alike (see tests/corpus/generate.py)."""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus"))
import generate  # noqa: E402


def test_outputs_match_the_recorded_corpus():
    with open(generate.EXPECTED) as f:
        want = json.load(f)
    changed, missing, new = generate.compare(generate.corpus(), want)
    assert (changed[:20], missing[:20], new[:20]) == ([], [], [])
