"""Cost of calling an op, beside plain JAX, in one run:

1. a warm call of the quick-start op `affine` against the same function
   under `jax.jit`, on JAX and on NumPy inputs, without and with
   `block_until_ready`, on the same arrays every call and on new ones (a
   first array that is another one on every call, of one shape or, for JAX,
   of two in turn); the two are called in turn, in rounds, and each figure
   is the median of the rounds, so that a busy machine slows them alike.
   JAX imports a NumPy array whose memory lies at an address aligned to 64
   bytes faster than any other, so the `jax.jit` figures on NumPy inputs
   move from run to run with where NumPy put the arrays (the count of
   aligned ones is printed);
2. the first call of a new call shape (JAX set up by a warm-up op, a fresh
   persistent-cache folder): ormik's own work (the call minus the time in
   `Lowered.compile`) against XLA's compile, with the split into ormik up to
   lowering, tracing (`lower`), compile and run;
3. the program-cache lookup alone (bench/call_key_bench.cpp, built here
   into build/bench, which takes minutes the first time: the build's steps
   are shown on standard error as ./dev shows them), in ns and as a share
   of the warm call;
4. a warm `t + s` on small float64 `Tensor`s against `jnp.add` under
   `jax.jit` on the same arrays, and a warm `t[1]`, which also reads its
   key and checks the receiver's type on every call (medians of rounds, as
   in 1);
5. the first `learn` call of a linear model for a new data-set size,
   measured as in 2.

The closing note repeats the ratios.

    ./dev example                      # or ./dev test: builds ormik into .venv
    .venv/bin/python bench/op_call_bench.py
"""

import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
import timeit

os.environ["ORMIK_JAX_CACHE_DIR"] = tempfile.mkdtemp(prefix="ormik-bench-cache-")

import jax  # noqa: E402
import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402

import ormik  # noqa: E402
from jax_steps import JaxSteps  # noqa: E402

# What ormik sets when it first runs JAX; arrays made before then are 32-bit.
jax.config.update("jax_enable_x64", True)

ROOT = pathlib.Path(__file__).resolve().parents[1]
NUMBER = 5000
REPEAT = 7
ROUNDS = 21

SOURCE = """\
from ormik import Model, Tensor


def affine[n](x: Tensor[float][[n, 3]], w: Tensor[float][[3, 2]], b: Tensor[float][[2]]) -> Tensor[float][[n, 2]]:
    return x @ w + b


def warm_up(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return x * 2.0


class Linear(Model):
    def predict(x: Tensor[float][[3]], w: Tensor[float][[3]]) -> float:
        return (x * w).sum()

    def loss[n](yhat: Tensor[float][[n]], y: Tensor[float][[n]]) -> float:
        d = yhat - y
        return (d * d).sum()

    def update(w: float, g: float) -> float:
        return w - 0.01 * g
"""


def load_ops():
    folder = pathlib.Path(tempfile.mkdtemp(prefix="ormik-bench-src-"))
    (folder / "bench_ops.py").write_text(SOURCE)
    sys.path.insert(0, str(folder))
    import bench_ops

    return bench_ops


def per_call(fn, number=NUMBER):
    fn()
    return min(timeit.repeat(fn, number=number, repeat=REPEAT)) / number


def side_by_side(fns, number=1000, rounds=ROUNDS):
    """Seconds per call of each function: the median of `rounds` rounds in
    which each runs `number` calls in turn."""
    for fn in fns:
        for _ in range(200):
            fn()
    spent = [[] for _ in fns]
    for _ in range(rounds):
        for fn, times in zip(fns, spent):
            started = time.perf_counter()
            for _ in range(number):
                fn()
            times.append((time.perf_counter() - started) / number)
    return [statistics.median(times) for times in spent]


def warm_calls(ops):
    affine = ormik.op(ops.affine)
    jitted = jax.jit(lambda x, w, b: x @ w + b)
    rng = np.random.default_rng(0)
    np_args = (rng.standard_normal((4, 3)), rng.standard_normal((3, 2)), rng.standard_normal(2))
    jax_args = tuple(jnp.asarray(a) for a in np_args)
    turn = iter(range(1 << 62))
    np_pool = [rng.standard_normal((4, 3)) for _ in range(64)]
    jax_pool = [jnp.asarray(rng.standard_normal((4, 3))) for _ in range(64)]
    two = [jnp.asarray(rng.standard_normal((n, 3))) for n in (4, 5)]

    def new_x(pool, rest):
        return lambda f: lambda: f(pool[next(turn) % len(pool)], *rest)

    rows = [
        ("JAX", False, "", lambda f: lambda: f(*jax_args)),
        ("JAX", True, "", lambda f: lambda: f(*jax_args).block_until_ready()),
        ("NumPy", False, "", lambda f: lambda: f(*np_args)),
        ("NumPy", True, "", lambda f: lambda: f(*np_args).block_until_ready()),
        ("JAX", False, "a new x on every call", new_x(jax_pool, jax_args[1:])),
        ("JAX", False, "x of two shapes in turn", new_x(two, jax_args[1:])),
        ("NumPy", False, "a new x on every call", new_x(np_pool, np_args[1:])),
    ]
    print("1. warm call of `affine` (4x3 @ 3x2 + 2), medians of rounds run in turn")
    print(f"   {'inputs':<8} {'wait':<6} {'ormik':>10} {'jax.jit':>10} {'ratio':>7}")
    ratios = {}
    for label, wait, note, make in rows:
        o, j = side_by_side([make(affine), make(jitted)])
        ratios.setdefault((label, wait), o / j)
        tail = f"   ({note})" if note else ""
        print(f"   {label:<8} {'yes' if wait else 'no':<6} {o * 1e6:8.2f}us {j * 1e6:8.2f}us {o / j:6.2f}x{tail}")
    aligned = sum(a.ctypes.data % 64 == 0 for a in np_args)
    print(f"   ({aligned} of the 3 same NumPy arrays at 64-byte aligned addresses)")
    print(f"   goals: JAX inputs <= 1.30x, measured {ratios[('JAX', False)]:.2f}x;"
          f" NumPy inputs <= 1.50x, measured {ratios[('NumPy', False)]:.2f}x")
    warm_jax = per_call(lambda: affine(*jax_args))
    return ratios, warm_jax


def first_call_split(call):
    """Times one first call of a new shape, split into its steps."""
    t = JaxSteps(jax)
    restore = t.install()
    try:
        start = time.perf_counter()
        call().block_until_ready()
        end = time.perf_counter()
    finally:
        restore()
    total = end - start
    return {
        "total": total,
        # Where the lowering escapes the hook (as a random program's does),
        # the split shows none; the call minus compile() still holds.
        "ormik": t.lower_at - start if t.lower_at is not None else float("nan"),
        "trace": t.lower if t.lower_at is not None else float("nan"),
        "compile": t.compile,
        "run": end - t.compiled_at,
        "pipeline": total - t.compile,
    }


def print_split(title, rows):
    med = {k: statistics.median(r[k] for r in rows) for k in rows[0]}
    print(f"\n{title}")
    print(f"   total {med['total'] * 1e3:8.2f} ms")
    print(f"     ormik up to lower    {med['ormik'] * 1e3:8.2f} ms")
    print(f"     tracing (lower)      {med['trace'] * 1e3:8.2f} ms")
    print(f"     XLA compile          {med['compile'] * 1e3:8.2f} ms")
    print(f"     run                  {med['run'] * 1e3:8.2f} ms")
    print(f"   the call minus compile() {med['pipeline'] * 1e3:.2f} ms against compile() {med['compile'] * 1e3:.2f} ms:"
          f" {med['pipeline'] / med['compile']:.2f}x (goal < 0.5x)")
    return med["pipeline"] / med["compile"]


def first_calls(ops):
    warm = ormik.op(ops.warm_up)
    warm(np.ones(3)).block_until_ready()  # JAX imported and set up
    affine = ormik.op(ops.affine)
    rng = np.random.default_rng(1)
    w, b = jnp.asarray(rng.standard_normal((3, 2))), jnp.asarray(rng.standard_normal(2))
    rows = []
    for n in range(10, 17):
        x = jnp.asarray(rng.standard_normal((n, 3)))
        rows.append(first_call_split(lambda: affine(x, w, b)))
    print_split("2. first call of a new shape (median of 7 shapes)", rows)


def first_learn_calls(ops):
    rng = np.random.default_rng(0)
    w_true = jnp.asarray([1.5, -2.0, 0.5])
    p = jnp.zeros(3)
    rows = []
    for n in range(8, 15):
        xs = jnp.asarray(rng.standard_normal((n, 3)))
        ys = xs @ w_true
        rows.append(first_call_split(lambda: ops.Linear.learn(xs, ys, p, 100, batch_size=3)))
    return print_split("5. first `learn` call of the linear model, 100 epochs in batches of 3 (median of 7 data-set sizes)",
                rows)


# A step of the build tool: Ninja's "[3/131] ...", or Make's "[ 42%] ...".
BUILD_STEP = re.compile(r"^\[\s*([1-9]\d*/\d+|\d+%)\] (.*)$")


def build_step(line):
    """A line of the build tool's output shortened as ./dev shows it
    (`[23/131] src/core/expr.cpp`), or None when it is not a step."""
    step = BUILD_STEP.match(line.strip())
    if not step:
        return None
    what = step.group(2)
    if what.startswith("Building CXX object "):
        what = what.removeprefix("Building CXX object ").split(".dir/", 1)[-1].removesuffix(".o")
    return f"[{step.group(1)}] {what}"


def run_showing_steps(command):
    """Runs `command`, showing its build steps on standard error, on one
    line that each step overwrites when that is a terminal. Raises
    CalledProcessError, with the whole output as its stderr, when it fails."""
    tty = sys.stderr.isatty()
    output, shown = [], False
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True) as build:
        for line in build.stdout:
            output.append(line)
            step = build_step(line)
            if step:
                sys.stderr.write(f"\r\033[K   {step}" if tty else f"   {step}\n")
                sys.stderr.flush()
                shown = True
    if tty and shown:
        sys.stderr.write("\n")
    if build.returncode:
        raise subprocess.CalledProcessError(build.returncode, command, stderr="".join(output))


def key_lookup(warm_jax):
    build = ROOT / "build" / "bench"
    binary = build / "call_key_bench"
    print("\n3. the program-cache lookup alone", flush=True)
    if not binary.exists():
        print(f"   building {binary.relative_to(ROOT)} (minutes the first time)", file=sys.stderr)
    try:
        # A folder configured before keeps its own generator.
        generator = [] if (build / "CMakeCache.txt").exists() else ["-G", "Ninja"]
        subprocess.run(
            ["cmake", "-S", str(ROOT), "-B", str(build), *generator, "-DCMAKE_BUILD_TYPE=Release",
             "-DORMIK_BUILD_BENCH=ON", "-DORMIK_BUILD_MODULE=OFF", "-DORMIK_BUILD_TESTS=OFF"],
            check=True, capture_output=True, text=True)
        run_showing_steps(["cmake", "--build", str(build), "--target", "call_key_bench"])
    except (OSError, subprocess.CalledProcessError) as e:
        print(textwrap.indent(f"could not build {binary}: {e}\n{getattr(e, 'stderr', '')}", "   "))
        return
    out = subprocess.run([str(binary)], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        median_ns = float(line.split("median")[1].split("ns")[0])
        print(f"   {line}   ({median_ns / (warm_jax * 1e9) * 100:.2f}% of the warm call)")
    print("   goal: < 500 ns")


def tensor_operators():
    rng = np.random.default_rng(2)
    a, b = (jnp.asarray(rng.standard_normal((4, 3))) for _ in range(2))
    t, s = ormik.Tensor(a), ormik.Tensor(b)
    jitted_add = jax.jit(jnp.add)
    jitted_row = jax.jit(lambda x: x[1])
    add, jax_add = side_by_side([lambda: t + s, lambda: jitted_add(a, b)])
    row, jax_row = side_by_side([lambda: t[1], lambda: jitted_row(a)])
    print("\n4. warm Tensor operators on 4x3 float64 JAX arrays")
    print(f"   {'':<8} {'ormik':>10} {'jax.jit':>10} {'ratio':>7}")
    print(f"   {'t + s':<8} {add * 1e6:8.2f}us {jax_add * 1e6:8.2f}us {add / jax_add:6.2f}x   (jnp.add)")
    print(f"   {'t[1]':<8} {row * 1e6:8.2f}us {jax_row * 1e6:8.2f}us {row / jax_row:6.2f}x   (x[1])")
    return add / jax_add, row / jax_row


def main():
    ops = load_ops()
    # The first call sets JAX up, 64-bit types on: arrays made before it
    # would be float32.
    ormik.op(ops.warm_up)(np.ones(3))
    ratios, warm_jax = warm_calls(ops)
    first_calls(ops)
    key_lookup(warm_jax)
    add_ratio, row_ratio = tensor_operators()
    learn_ratio = first_learn_calls(ops)
    print(f"\nwarm `affine` on JAX inputs {ratios[('JAX', False)]:.2f}x jax.jit,"
          f" on NumPy inputs {ratios[('NumPy', False)]:.2f}x;"
          f" warm `t + s` {add_ratio:.2f}x jax.jit(jnp.add); warm `t[1]` {row_ratio:.2f}x;"
          f" first `learn` call {learn_ratio:.2f}x XLA's compile")


if __name__ == "__main__":
    main()
