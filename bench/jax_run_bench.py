"""Warm run of a cached generated module, beside plain JAX.

Needs the test build (./dev test), which leaves the test driver module in
build/module. Run from the repository root:

    .venv/bin/python bench/jax_run_bench.py

Three ways to compute `x + 1.0` on a 3-element JAX array, in one process,
interleaved so that machine load hits them alike:
  ormik       argument conversion, the run (three cache lookups, the argument
              description, the executable's call) and result conversion
  compiled    the same Compiled executable called directly
  jit         jax.jit(f)(x)
  devices     jax.devices() then the Compiled executable: the conversion asks
              for the target device on every call, and Python work right
              after an XLA call runs several times slower than alone
"""

import os
import pathlib
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(pathlib.Path(os.environ.get("ORMIK_BUILD_DIR", ROOT / "build" / "module"))))
os.environ.setdefault("ORMIK_JAX_CACHE_DIR", tempfile.mkdtemp(prefix="ormik-bench-"))

import _ormik_jax_driver as d  # noqa: E402

d.ensure_setup()

import jax  # noqa: E402
import jax.numpy as jnp  # noqa: E402

SRC = "import jax\nimport jax.numpy as jnp\n\ndef main(main__arg__0):\n    return main__arg__0 + 1.0\n"


def f(a):
    return a + 1.0


x = jnp.arange(3.0)
jitted = jax.jit(f)
compiled = jitted.lower(x).compile()
types = [("tensor", "f64")]

ways = {
    "ormik": lambda: d.call("main", SRC, types, [x]),
    "compiled": lambda: compiled(x),
    "jit": lambda: jitted(x),
    "devices": lambda: (jax.devices(), compiled(x)),
}
for fn in ways.values():
    for _ in range(200):
        fn()

ROUNDS, N = 31, 2000
samples = {name: [] for name in ways}
for _ in range(ROUNDS):
    for name, fn in ways.items():
        t = time.perf_counter()
        for _ in range(N):
            fn()
        samples[name].append((time.perf_counter() - t) / N * 1e6)

median = {name: statistics.median(s) for name, s in samples.items()}
for name in ways:
    print(f"{name:9s} {median[name]:7.2f} us")
print(f"ormik / compiled = {median['ormik'] / median['compiled']:.3f}  (target <= 1.25)")
print(f"ormik / jit      = {median['ormik'] / median['jit']:.3f}")
print(f"jax.devices() beside a call costs {median['devices'] - median['compiled']:.2f} us")
