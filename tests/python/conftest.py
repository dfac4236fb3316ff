import importlib
import itertools
import os
import shutil
import subprocess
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


@pytest.fixture
def on_small_stack(tmp_path):
    """Runs `body` on a thread whose stack is `stack_size` bytes, in a child
    interpreter (a crash then fails the test instead of ending the run),
    after `setup` on its main thread; both may import modules written to
    tmp_path. Returns what the child printed."""

    def run(setup, body, stack_size):
        script = (
            f"import sys, threading\nsys.path.insert(0, {str(tmp_path)!r})\n"
            + textwrap.dedent(setup)
            + "\ndef run():\n"
            + textwrap.indent(textwrap.dedent(body), "    ")
            + f"\nthreading.stack_size({stack_size})\n"
            "worker = threading.Thread(target=run)\nworker.start()\nworker.join()\n"
        )
        proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
        assert proc.returncode == 0, proc.stderr
        return proc.stdout

    return run
