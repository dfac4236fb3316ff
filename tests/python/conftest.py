import importlib
import itertools
import os
import shutil
import sys
import tempfile
import textwrap

import pytest

_counter = itertools.count()
_jax_cache_dir = None


def pytest_configure(config):
    """Ops called by the tests compile into a private JAX cache folder rather
    than `__pycache__/ormik-jax` beside the tests."""
    global _jax_cache_dir
    if "ORMIK_JAX_CACHE_DIR" not in os.environ:
        _jax_cache_dir = tempfile.mkdtemp(prefix="ormik-test-jax-cache-")
        os.environ["ORMIK_JAX_CACHE_DIR"] = _jax_cache_dir


def pytest_unconfigure(config):
    if _jax_cache_dir:
        shutil.rmtree(_jax_cache_dir, ignore_errors=True)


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
