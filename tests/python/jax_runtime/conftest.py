"""Fixtures for the JAX runtime tests.

They drive the runtime through `_ormik_jax_driver`, a test-only extension
module that the test build leaves in the build folder (never in the wheel).
Runtime state is process-wide (caches, set-up, dump settings, seeds), so
tests that depend on a fresh process or on the environment at set-up run
their body in a child interpreter.
"""

import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from jax_runtime_support import BUILD  # noqa: E402

if not any(BUILD.glob("_ormik_jax_driver*.so")):
    # Built only by the test build (./dev test); nothing to run without it.
    collect_ignore_glob = ["test_*.py"]
elif str(BUILD) not in sys.path:
    sys.path.insert(0, str(BUILD))


@pytest.fixture(scope="session")
def driver(tmp_path_factory):
    """The driver, with JAX set up and its persistent cache in a temporary folder."""
    import _ormik_jax_driver

    os.environ["ORMIK_JAX_CACHE_DIR"] = str(tmp_path_factory.mktemp("jax-cache"))
    _ormik_jax_driver.ensure_setup()
    return _ormik_jax_driver


@pytest.fixture
def child(tmp_path):
    """Runs a script in a fresh interpreter in `tmp_path`; returns the result."""

    def run(script, env=None, check=True):
        full_env = {k: v for k, v in os.environ.items() if not k.startswith(("ORMIK_", "SHOW_CHECKPOINTS"))}
        full_env["PYTHONPATH"] = os.pathsep.join([str(tmp_path), str(BUILD), str(pathlib.Path(__file__).parent)])
        full_env.setdefault("ORMIK_JAX_CACHE_DIR", str(tmp_path / "jax-cache"))
        full_env.update(env or {})
        full_env = {k: v for k, v in full_env.items() if v is not None}
        # A file, not `-c`: before 3.13 `inspect` cannot read the source of
        # an op defined in a `-c` script. It stays out of `tmp_path`, which
        # some tests list.
        with tempfile.TemporaryDirectory() as folder:
            path = pathlib.Path(folder) / "child_script.py"
            path.write_text(textwrap.dedent(script))
            proc = subprocess.run(
                [sys.executable, str(path)],
                cwd=tmp_path,
                env=full_env,
                capture_output=True,
                text=True,
                timeout=300,
            )
        if check and proc.returncode != 0:
            raise AssertionError(f"child failed:\n{proc.stdout}\n{proc.stderr}")
        return proc

    return run
