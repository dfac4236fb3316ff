"""A matrix product written as sums of products, fused into one
dot_general, against jnp.dot.

For each size n (512, 1024, 2048 by default) the op

    def matmul(a: [n, n], bt: [n, n]) -> [n, n]:
        return [sum(row * bt, -1) for row in a]

is called warm on the same f32 inputs as `jax.jit(lambda a, bt: jnp.dot(a,
bt.T))`, side by side in one run, and, for contrast, the loop unfused (the
same sums of products, vmapped) under `jax.jit`. The three are called in
turn; each figure is the median of the timed calls, each call waited for
with `block_until_ready`. Goal: the op within 1.1x of jnp.dot at 1024 and
2048.

  .venv/bin/python bench/fused_matmul_bench.py [calls [size ...]]   (default 20)
"""

import importlib
import os
import statistics
import sys
import tempfile
import time

import jax
import jax.numpy as jnp
import numpy as np

import ormik

# Annotations name f32 by a dtype object reached as a module attribute.
DTYPES = """\
import numpy as np

float32 = np.dtype("float32")
"""

SOURCE = """\
import matmul_dtypes as dt
from ormik import Tensor, sum


def matmul(a: Tensor[dt.float32][[{n}, {n}]], bt: Tensor[dt.float32][[{n}, {n}]]) -> Tensor[dt.float32][[{n}, {n}]]:
    return [sum(row * bt, -1) for row in a]
"""


def median_ms(fns, calls):
    """Median milliseconds per call of each function, the functions called in
    turn so that a busy machine slows them alike."""
    for fn in fns:
        for _ in range(3):
            jax.block_until_ready(fn())
    times = [[] for _ in fns]
    for _ in range(calls):
        for fn, spent in zip(fns, times):
            started = time.perf_counter()
            jax.block_until_ready(fn())
            spent.append(time.perf_counter() - started)
    return [statistics.median(spent) * 1e3 for spent in times]


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    sizes = [int(s) for s in sys.argv[2:]] or [512, 1024, 2048]
    folder = tempfile.mkdtemp(prefix="ormik-fused-matmul-")
    sys.path.insert(0, folder)
    with open(os.path.join(folder, "matmul_dtypes.py"), "w") as f:
        f.write(DTYPES)
    dot = jax.jit(lambda a, bt: jnp.dot(a, bt.T))
    loop = jax.jit(lambda a, bt: jax.vmap(lambda row: jnp.sum(row * bt, -1))(a))
    print(f"{'n':>5} {'op ms':>9} {'jnp.dot ms':>11} {'op/dot':>7} {'loop ms':>9}")
    for n in sizes:
        name = f"fused_matmul_{n}"
        with open(os.path.join(folder, name + ".py"), "w") as f:
            f.write(SOURCE.format(n=n))
        op = ormik.op(importlib.import_module(name).matmul)
        g = np.random.default_rng(n)
        a = jnp.asarray(g.standard_normal((n, n)), jnp.float32)
        bt = jnp.asarray(g.standard_normal((n, n)), jnp.float32)
        np.testing.assert_allclose(np.asarray(op(a, bt)), np.asarray(dot(a, bt)), rtol=1e-3, atol=1e-3)
        fused, plain, unfused = median_ms([lambda: op(a, bt), lambda: dot(a, bt), lambda: loop(a, bt)], calls)
        print(f"{n:5} {fused:9.2f} {plain:11.2f} {fused / plain:7.3f} {unfused:9.2f}")


if __name__ == "__main__":
    main()
