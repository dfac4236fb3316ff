"""Fixtures for the op-call tests: the fixture module and its `affine` op,
and a fresh interpreter for what only a new process shows.

What the test files share besides fixtures is in `op_call_support`."""

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import ormik

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from op_call_support import FIXTURE  # noqa: E402


@pytest.fixture
def m(load_module):
    return load_module(FIXTURE)


@pytest.fixture
def affine(m):
    return ormik.op(m.affine)


@pytest.fixture
def child(tmp_path):
    def run(script, env=None, check=True):
        full = {k: v for k, v in os.environ.items() if not k.startswith(("ORMIK_", "SHOW_CHECKPOINTS"))}
        full["ORMIK_JAX_CACHE_DIR"] = str(tmp_path / "jax-cache")
        full.update(env or {})
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(script)],
            cwd=tmp_path,
            env=full,
            capture_output=True,
            text=True,
            timeout=300,
        )
        if check and proc.returncode != 0:
            raise AssertionError(f"child failed:\n{proc.stdout}\n{proc.stderr}")
        return proc

    return run
