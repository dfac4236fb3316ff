"""The tensor rewriter's share of compiling a call, beside XLA's compile of
the same program.

Each of the four fused cases of tests/python/test_rewriter_fusion.py
(matrix-vector product, matrix product, average pool, convolution) is called
once in a fresh interpreter with the rewriter's profile lines on; the
microseconds of every definition of the call are added up. In the same
interpreter the generated module is then loaded from the source dump and its
entry traced, lowered and compiled by JAX alone
(`jax.jit(main).lower(...).compile()`, which holds JAX's tracing too). The
first call minus that is the rest of the first call: binding, the check, the
passes, the rewriter, code generation and loading. Goal: the rewriter under
0.1x of XLA's compile.

The second table splits the first call by wrapping JAX's `lower` and
`Lowered.compile`: ormik up to lowering (binding, the check, the passes, the
rewriter, code generation, loading the module, `jax.jit`), JAX's tracing
and lowering, XLA's compile and the run, each also as a share of that
compile; the call minus its `compile()` against that `compile()` is the
pipeline's ratio (goal < 0.5x). The child first runs a plain JAX matrix product of small odd sizes,
since the first run of any program that calls XLA's kernel for those (or for
a convolution) pays a wait once per process.

  .venv/bin/python bench/rewriter_profile_bench.py [repeats]   (default 3; medians)
"""

import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

from jax_steps import JaxSteps

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROFILE = re.compile(r"^\[ORMIK_REWRITER_PROFILE\]\t(\S+)\t(\d+)$", re.M)


WARM_UP = """\
import fusion_dtypes as dt
from ormik import Tensor


def twice(x: Tensor[dt.float32][[2]]) -> Tensor[dt.float32][[2]]:
    return x * 2.0
"""


def child(name, folder):
    """One first call of case `name`; prints its figures as JSON."""
    sys.path[:0] = [folder, os.path.join(ROOT, "tests", "python")]
    import jax

    import ormik
    from test_rewriter_fusion import DTYPES, FIXTURE, case_inputs

    with open(os.path.join(folder, "fusion_dtypes.py"), "w") as f:
        f.write(DTYPES)
    with open(os.path.join(folder, "fusion_cases.py"), "w") as f:
        f.write(FIXTURE)
    import fusion_cases

    # JAX's own set-up and the runtime's happen on the first call of any op;
    # a small op of its own takes them.
    with open(os.path.join(folder, "profile_warm_up.py"), "w") as f:
        f.write(WARM_UP)
    import profile_warm_up

    jax.block_until_ready(ormik.op(profile_warm_up.twice)(jax.numpy.ones(2, jax.numpy.float32)))
    # The first program in the process whose run calls XLA's kernel for small
    # matrix products (here sizes like 5x6 by 6x7, not 8x8) or convolutions
    # waits some 25 ms once, whoever wrote it; a plain JAX product takes
    # that here and reports it apart.
    left, right = (jax.numpy.ones(shape, jax.numpy.float32) for shape in ((3, 5), (5, 7)))
    product = jax.jit(jax.numpy.dot).lower(left, right).compile()
    started = time.perf_counter()
    jax.block_until_ready(product(left, right))
    runtime_start = time.perf_counter() - started
    dumped = set(os.listdir(os.path.join(folder, "dump")))

    args, _ = case_inputs(name)
    op = ormik.op(getattr(fusion_cases, name))
    steps = JaxSteps(jax)
    restore = steps.install()
    try:
        called = time.perf_counter()
        jax.block_until_ready(op(*args))
        ended = time.perf_counter()
    finally:
        restore()
    first = ended - called

    (source_file,) = [
        p for p in set(os.listdir(os.path.join(folder, "dump"))) - dumped if p.endswith(".py")
    ]
    with open(os.path.join(folder, "dump", source_file)) as f:
        source = f.read()
    namespace = {}
    exec(compile(source, source_file, "exec"), namespace)
    jitted = jax.jit(namespace["main"])
    inputs = [jax.numpy.asarray(a) for a in args]
    started = time.perf_counter()
    jitted.lower(*inputs).compile()
    xla = time.perf_counter() - started
    print(json.dumps({
        "first": first * 1e3, "xla": xla * 1e3,
        "ormik": (steps.lower_at - called) * 1e3, "lower": steps.lower * 1e3,
        "compile": steps.compile * 1e3, "run": (ended - steps.compiled_at) * 1e3,
        "runtime_start": runtime_start * 1e3,
    }))


def run_case(name):
    with tempfile.TemporaryDirectory(prefix="ormik-rewriter-profile-") as folder:
        env = {k: v for k, v in os.environ.items() if not k.startswith("ORMIK_")}
        env.update(
            ORMIK_JAX_DUMP_DIR=os.path.join(folder, "dump"),
            ORMIK_JAX_PROFILE_REWRITER="1",
            ORMIK_JAX_CACHE_DIR=os.path.join(folder, "jax-cache"),
            # Nothing is cached, so XLA compiles in full both times.
            ORMIK_JAX_CACHE_MIN_COMPILE_TIME_SECS="1000000",
        )
        proc = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--child", name, folder],
            env=env, capture_output=True, text=True, check=False,
        )
        if proc.returncode != 0:
            raise SystemExit(f"{name} failed:\n{proc.stdout}\n{proc.stderr}")
        figures = json.loads(proc.stdout.strip().splitlines()[-1])
        # The warm-up op's own lines come first: its main and its helper.
        lines = PROFILE.findall(proc.stderr)[2:]
        figures["rewriter"] = sum(int(us) for _, us in lines) / 1e3
        return figures


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
    from test_rewriter_fusion import CASES

    print(f"load average {os.getloadavg()[0]:.1f}")
    # "JAX alone" traces, lowers and compiles the dumped program once more.
    print(f"{'case':8} {'rewriter ms':>12} {'first call ms':>14} {'JAX alone ms':>15} "
          f"{'rewriter/JAX':>13} {'rest/JAX':>9}")
    split = {}
    for name in CASES:
        runs = [run_case(name) for _ in range(repeats)]
        rw = statistics.median(r["rewriter"] for r in runs)
        first = statistics.median(r["first"] for r in runs)
        xla = statistics.median(r["xla"] for r in runs)
        rest = statistics.median((r["first"] - r["xla"]) / r["xla"] for r in runs)
        print(f"{name:8} {rw:12.3f} {first:14.1f} {xla:15.1f} {rw / xla:13.4f} {rest:9.3f}")
        split[name] = {k: statistics.median(r[k] for r in runs)
                       for k in ("ormik", "rewriter", "lower", "compile", "run", "runtime_start")}

    # The first call's own steps, each in ms and as a share of the compile()
    # inside that call; the pipeline is the call minus that compile().
    print(f"\nfirst call split, ms (share of the call's compile()); XLA's runtime was started before, "
          f"its first matrix product's run took {statistics.median(m['runtime_start'] for m in split.values()):.1f} ms")
    print(f"{'case':8} {'ormik':>15} {'of it rewriter':>15} {'trace+lower':>15} {'compile':>9} {'run':>13} "
          f"{'pipeline/compile':>17}")
    for name, m in split.items():
        c = m["compile"]
        share = lambda k: f"{m[k]:7.1f} ({m[k] / c:4.2f})"
        pipeline = (m["ormik"] + m["lower"] + m["run"]) / c
        print(f"{name:8} {share('ormik'):>15} {share('rewriter'):>15} {share('lower'):>15} {c:9.1f} "
              f"{share('run'):>13} {pipeline:17.2f}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
    else:
        main()
