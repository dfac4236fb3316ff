"""Helpers shared by the JAX runtime tests and their child processes."""

import os
import pathlib
import textwrap
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[3]
BUILD = pathlib.Path(os.environ.get("ORMIK_BUILD_DIR", ROOT / "build" / "module"))

HEADER = "import jax\nimport jax.numpy as jnp\n"


def fnv1a_64(data: bytes) -> str:
    h = 0xCBF29CE484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return f"{h:016x}"


def module_source(body: str) -> str:
    """A module made of the two import lines, a comment that makes its text
    new to the process-wide caches, and `body`."""
    return HEADER + f"# {uuid.uuid4().hex}\n" + textwrap.dedent(body)
