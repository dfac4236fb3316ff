import importlib
import itertools
import sys
import textwrap

import pytest

_counter = itertools.count()


@pytest.fixture
def load_module(tmp_path, monkeypatch):
    """Writes `source` (dedented) to a fresh file in a temporary folder and
    imports it normally, so `inspect` finds its source and line numbers are
    those of the file."""
    monkeypatch.syspath_prepend(str(tmp_path))
    loaded = []

    def load(source, name=None):
        name = name or f"ormik_fixture_{next(_counter)}"
        path = tmp_path / f"{name}.py"
        path.write_text(textwrap.dedent(source), encoding="utf-8")
        importlib.invalidate_caches()
        module = importlib.import_module(name)
        loaded.append(name)
        return module

    yield load
    for name in loaded:
        sys.modules.pop(name, None)
