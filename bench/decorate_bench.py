"""Decoration time: `op(f)` for a small op in a module of about 200 lines,
beside `jax.make_jaxpr` of the same function written with `jax.numpy`; and
the frontend with the type check alone (`ormik._lower_function`, test builds
only), beside JAX's first trace of the same function.

    ./dev test            # builds the test entries into .venv
    .venv/bin/python bench/decorate_bench.py
"""

import importlib
import statistics
import sys
import tempfile
import textwrap
import time
import types
from pathlib import Path

import ormik

RUNS = 300

FIXTURE = """\
from __future__ import annotations

def f(x: Tensor[float][[3]], y: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return x * y + 1.0
"""

# The same op reaching into its module: an alias, a record class, a
# captured constant and a captured op.
FIXTURE_SCOPE = """\
from __future__ import annotations
import ormik

Scalar = float
N = 3

class Pair:
    a: Scalar
    b: Tensor[float][[N]]

def g(x: Tensor[float][[N]]) -> Tensor[float][[N]]:
    return x * 2.0

G = ormik._lower_function(g)["op"]

def f(x: Tensor[float][[N]], y: Tensor[float][[N]], p: Pair) -> Tensor[float][[N]]:
    return G(x) * y + p.b
"""

FIXTURE_TYPE_PARAM = """\
from __future__ import annotations

def f[n](x: Tensor[float][[n]], y: Tensor[float][[n]]) -> Tensor[float][[n]]:
    return x * y + 1.0
"""


def load(source, name):
    folder = Path(tempfile.mkdtemp(prefix="ormik_bench_"))
    (folder / f"{name}.py").write_text(textwrap.dedent(source))
    sys.path.insert(0, str(folder))
    try:
        return importlib.import_module(name)
    finally:
        sys.path.remove(str(folder))


def timings(fn, runs=RUNS):
    fn()
    out = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        out.append(time.perf_counter() - start)
    out.sort()
    return statistics.median(out), out[int(len(out) * 0.9)]


def fresh_copy(f):
    return types.FunctionType(f.__code__, f.__globals__, f.__name__, f.__defaults__, f.__closure__)


def jax_first_trace(f, runs=RUNS):
    import jax
    import jax.numpy as jnp

    x = jnp.ones((3,), jnp.float32)
    y = jnp.ones((3,), jnp.float32)

    def trace():
        jitted = jax.jit(fresh_copy(f))
        if hasattr(jitted, "trace"):
            jitted.trace(x, y)
        else:
            jitted.lower(x, y)

    return timings(trace, runs)


def report(label, f, jax_f=None):
    median, p90 = timings(lambda: ormik._lower_function(f, locations=False))
    jax_median, jax_p90 = jax_first_trace(jax_f or f)
    print(f"{label}")
    print(f"  ormik decoration   median {median * 1e3:8.3f} ms   p90 {p90 * 1e3:8.3f} ms")
    print(f"  JAX first trace    median {jax_median * 1e3:8.3f} ms   p90 {jax_p90 * 1e3:8.3f} ms")
    print(f"  ratio (ormik / JAX, medians) {median / jax_median:.3f}")


def large_module_source(lines=200):
    """A module of about `lines` lines: plain helper functions, then the op."""
    parts = ["from ormik import Tensor", "import jax.numpy as jnp", ""]
    i = 0
    while len(parts) < lines - 8:
        parts += [f"def helper_{i}(a, b):", f"    c = a * {i} + b", "    return c - a", "", ""]
        i += 1
    parts += [
        "def f(x: Tensor[float][[3]], y: Tensor[float][[3]]) -> Tensor[float][[3]]:",
        "    return x * y + 1.0",
        "",
        "",
        "def f_jnp(x, y):",
        "    return jnp.multiply(x, y) + 1.0",
    ]
    return "\n".join(parts) + "\n"


def report_op():
    import jax
    import jax.numpy as jnp

    m = load(large_module_source(), "ormik_bench_large")
    x = jnp.ones((3,), jnp.float32)
    y = jnp.ones((3,), jnp.float32)
    median, p90 = timings(lambda: ormik.op(m.f))
    jax_median, jax_p90 = timings(lambda: jax.make_jaxpr(fresh_copy(m.f_jnp))(x, y))
    lines = large_module_source().count("\n")
    print(f"op(f) in a module of {lines} lines, x * y + 1.0 over Tensor[float][[3]]")
    print(f"  ormik op(f)        median {median * 1e3:8.3f} ms   p90 {p90 * 1e3:8.3f} ms")
    print(f"  jax.make_jaxpr     median {jax_median * 1e3:8.3f} ms   p90 {jax_p90 * 1e3:8.3f} ms")
    print(f"  ratio (ormik / JAX, medians) {median / jax_median:.3f}")


def many_ops_source(count, records=False):
    """A module of `count` small ops, each decorated where it is defined;
    with `records`, each op takes a record class of its own."""
    parts = ["from __future__ import annotations", "import ormik", "from ormik import Tensor", ""]
    if records:
        for i in range(count):
            parts += [f"class R{i}:", "    a: float", "    b: Tensor[float][[3]]", ""]
    for i in range(count):
        parts += [
            "@ormik.op",
            f"def op_{i}(r: R{i}) -> float:" if records else f"def op_{i}(x: Tensor[float][[3]]) -> Tensor[float][[3]]:",
            "    return r.a + r.b.sum()" if records else f"    return x * {i}.0 + 1.0",
            "",
        ]
    return "\n".join(parts) + "\n"


def report_many_ops(counts=(250, 1000)):
    # Every decoration reads its whole file: the time per op should not grow
    # with the number of ops in the file.
    print("importing a module that decorates every one of its ops")
    for records in (False, True):
        for count in counts:
            if records and count > 250:
                continue  # every op still reads every record class's source
            source = many_ops_source(count, records)
            start = time.perf_counter()
            load(source, f"ormik_bench_many_{count}_{int(records)}")
            elapsed = time.perf_counter() - start
            what = "ops, a record class each" if records else "ops"
            print(f"  {count:5d} {what:25s} total {elapsed:8.3f} s   per op {elapsed / count * 1e3:8.3f} ms")


def main():
    report_op()
    report_many_ops()
    if not hasattr(ormik, "_lower_function"):
        print("(the frontend figures need the test build: run ./dev test first)")
        return
    report("two Tensor[float][[3]] arguments, x * y + 1.0", load(FIXTURE, "ormik_bench_plain").f)
    # JAX traces the plain function: the record and the captured op are ours.
    report("with an alias, a record class, a captured constant and a captured op",
           load(FIXTURE_SCOPE, "ormik_bench_scope").f, load(FIXTURE, "ormik_bench_plain").f)
    if sys.version_info >= (3, 12):
        report("the same with a type parameter n", load(FIXTURE_TYPE_PARAM, "ormik_bench_type_param").f)


if __name__ == "__main__":
    main()
