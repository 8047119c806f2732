"""A pytest plugin that records every exception the suite expects, as
(type, message) per test, so that a change that must keep messages shows it
did by producing the same record:

    PYTHONPATH=tests/corpus python -P -m pytest tests -p messages \
        --messages-out=/tmp/messages.json

Only exceptions caught by pytest.raises are recorded, in the order raised.
"""
import json

import pytest

_raises = pytest.raises
_seen = []


class _Recording:
    """pytest.raises' context manager, remembering the ExceptionInfo it fills."""

    def __init__(self, context):
        self._context = context

    def __enter__(self):
        info = self._context.__enter__()
        _seen.append(info)
        return info

    def __exit__(self, *exc):
        return self._context.__exit__(*exc)

    def __getattr__(self, name):
        return getattr(self._context, name)


def _recording_raises(*args, **kwargs):
    made = _raises(*args, **kwargs)
    if hasattr(made, "__enter__"):
        return _Recording(made)
    _seen.append(made)
    return made


def pytest_addoption(parser):
    parser.addoption("--messages-out", default=None, help="where to write the recorded messages (JSON)")


def pytest_configure(config):
    config._messages = {}
    pytest.raises = _recording_raises


def pytest_runtest_call(item):
    _seen.clear()


def pytest_runtest_teardown(item):
    record = [[info.type.__name__, str(info.value)] for info in _seen if getattr(info, "_excinfo", None)]
    if record:
        item.config._messages[item.nodeid] = record
    _seen.clear()


def pytest_unconfigure(config):
    pytest.raises = _raises
    path = config.getoption("--messages-out")
    if path:
        with open(path, "w") as f:
            json.dump(config._messages, f, indent=0, sort_keys=True)
            f.write("\n")
