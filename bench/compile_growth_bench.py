"""How ormik's own compile of a call grows with the size of the op's body,
beside JAX's compile of the module it generates.

The op is a flat sum of n products over distinct slices,

    def chain(v: Tensor[float][[n, 16]], m: Tensor[float][[n, 8, 16]]) -> Tensor[float][[8]]:
        return sum(v[0] * m[0], -1) + sum(v[1] * m[1], -1) + ...   # n terms

at n = 40, 80, 160 and 320. Each figure is the median of 3 first calls, each
in a fresh interpreter (JAX set up by a small op first, no persistent
cache). ORMIK_JAX_PROFILE_STAGES gives ormik's stages, summed over the
definitions of the call, and its whole compile ("compile": the call's check
to the program cache's insert, what SHOW_CHECKPOINTS reports as "Ormik
compilation" less binding); "to lower" is the call up to JAX's lowering
(the compile, binding, loading the generated module, `jax.jit`); "JAX" is
the call's `lower` plus `Lowered.compile` (tracing, lowering, XLA). Goals:
from 160 to 320 terms the compile grows at most 2.3x, and at 320 terms it
is at most 0.2x of JAX's.

The second table times ormik alone (the call is stopped where JAX's lowering
begins) on the same sums inside comprehensions nested 1, 3 and 6 deep, and
as the two branches of a conditional inside comprehensions 1 and 6 deep.

    .venv/bin/python bench/compile_growth_bench.py [--before DIR] [--repeats 3] [--sizes 40,80,160,320]

`--before DIR` runs the same children with DIR first on the module path: a
folder holding another build's `ormik.abi3.so` (from that build's
site-packages, or its build folder). Its figures are printed beside this
build's, the two builds taking turns. The build needs the stage profile.

Measured on a shared 8-core machine (load average about 3), "before" being
the build of the commit that added the stage profile, just before lowering
typed each term once (ms, medians of 3; stages under 1 ms left out):

    n    build   infer  casts  mapper  rewriter  inst.    anf  codegen  compile    JAX  compile/JAX
    40   before    0.8    1.0     1.0      11.4    1.3   46.0      0.5     62.7    396        0.158
    40   after     0.8    1.0     1.0      11.4    1.3    2.6      0.5     19.2    379        0.051
    80   before    1.5    2.0     2.0      22.7    2.6  180.1      0.9    212.6    699        0.304
    80   after     1.5    1.9     1.9      22.9    2.6    5.6      0.9     37.9    692        0.055
    160  before    3.1    3.9     4.0      46.4    5.2  710.7      1.9    778.8   1329        0.586
    160  after     3.0    4.1     4.3      49.0    5.8   12.0      2.3     83.7   1445        0.058
    320  before    6.4    8.5     8.7     101.2   12.0 3155.7      4.4   3304.5   3922        0.842
    320  after     6.1    8.1     8.3      99.3   11.7   23.3      5.1    166.9   3351        0.050

From 160 to 320 terms the compile grew 4.24x before and 2.00x after (JAX
2.3x to 3.0x); at 320 terms it is 0.050x of JAX's compile. Inside
comprehensions 1, 3 and 6 deep, and as both branches of a conditional 1
and 6 deep, the compile at 320 terms took 250, 313, 445, 522 and 891 ms
(before: 4.3 to 9.9 s), growing 2.06x to 2.23x over the last doubling
(before: 3.7x to 4.1x).
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
STAGE = re.compile(r"^\[ORMIK_STAGE_PROFILE\]\t(\S+)\t([^\t]+)\t(\d+)$", re.M)
# In the order the stages run.
STAGES = ["check", "call infer", "initial infer", "casts", "mapper", "rewriter", "instantiation", "anf", "keys",
          "codegen"]


def products(n, slice_of):
    return " + ".join(f"sum({slice_of(i)} * m[{i}], -1)" for i in range(n))


def flat_source(n):
    return f"""\
from ormik import Tensor


def body(v: Tensor[float][[{n}, 16]], m: Tensor[float][[{n}, 8, 16]]) -> Tensor[float][[8]]:
    return {products(n, lambda i: f"v[{i}]")}
"""


def nested_source(n, depth, conditional=False):
    """The sum over the innermost comprehension's element e (a row of 16);
    x has `depth` leading axes of 2."""
    inner = products(n, lambda i: f"e * v[{i}]")
    if conditional:
        inner = f"({inner}) if sum(e) > 0.0 else ({products(n, lambda i: f'(v[{i}] - e)')})"
    names = ["x"] + [f"x{k}" for k in range(1, depth)] + ["e"]
    expr = inner
    for k in reversed(range(depth)):
        expr = f"[{expr} for {names[k + 1]} in {names[k]}]"
    lead = ", ".join(["2"] * depth)
    return f"""\
from ormik import Tensor


def body(v: Tensor[float][[{n}, 16]], m: Tensor[float][[{n}, 8, 16]],
         x: Tensor[float][[{lead}, 16]]) -> Tensor[float][[{lead}, 8]]:
    return {expr}
"""


class StopAtLowering(Exception):
    pass


def child(spec_text, folder, ormik_only):
    """One first call; prints its figures as JSON."""
    spec = json.loads(spec_text)
    sys.path.insert(0, folder)
    import jax
    import numpy as np

    import ormik
    from jax_steps import JaxSteps

    with open(os.path.join(folder, "growth_warm_up.py"), "w") as f:
        f.write("from ormik import Tensor\n\n\ndef twice(x: Tensor[float][[2]]) -> Tensor[float][[2]]:\n"
                "    return x * 2.0\n")
    import growth_warm_up

    jax.block_until_ready(ormik.op(growth_warm_up.twice)(np.ones(2)))

    n, depth = spec["n"], spec["depth"]
    with open(os.path.join(folder, "growth_case.py"), "w") as f:
        f.write(flat_source(n) if depth == 0 else nested_source(n, depth, spec["conditional"]))
    import growth_case

    rng = np.random.default_rng(0)
    args = [rng.standard_normal((n, 16)), rng.standard_normal((n, 8, 16))]
    if depth:
        args.append(rng.standard_normal((2,) * depth + (16,)))
    op = ormik.op(growth_case.body)
    steps = JaxSteps(jax)
    restore = steps.install()
    if ormik_only:
        # The call ends where JAX's lowering would begin.
        from jax._src import pjit

        def lower(self, *a, **k):
            steps.lower_at = time.perf_counter()
            raise StopAtLowering()

        type(jax.jit(lambda x: x)).lower = pjit.jit_lower = lower
    try:
        called = time.perf_counter()
        try:
            jax.block_until_ready(op(*args))
        except StopAtLowering:
            pass
        ended = time.perf_counter()
    finally:
        restore()
    print(json.dumps({"to_lowering": (steps.lower_at - called) * 1e3,
                      "jax": (steps.lower + steps.compile) * 1e3}))


def run_child(spec, before, ormik_only):
    with tempfile.TemporaryDirectory(prefix="ormik-growth-") as folder:
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ORMIK_", "SHOW_CHECKPOINTS"))}
        env.update(
            ORMIK_JAX_PROFILE_STAGES="1",
            ORMIK_JAX_CACHE_DIR=os.path.join(folder, "jax-cache"),
            # Nothing is cached, so XLA compiles in full.
            ORMIK_JAX_CACHE_MIN_COMPILE_TIME_SECS="1000000",
        )
        if before:
            env["PYTHONPATH"] = os.pathsep.join([before] + [p for p in [env.get("PYTHONPATH")] if p])
        proc = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--child", json.dumps(spec), folder,
             "1" if ormik_only else "0"],
            env=env, capture_output=True, text=True, check=False,
        )
        if proc.returncode != 0:
            raise SystemExit(f"{spec} failed:\n{proc.stdout}\n{proc.stderr}")
        figures = json.loads(proc.stdout.strip().splitlines()[-1])
        lines = STAGE.findall(proc.stderr)
        # The warm-up op's own lines come first, ending with its codegen.
        first_codegen = next(i for i, line in enumerate(lines) if line[1] == "codegen") if lines else -1
        stages = {}
        for _, stage, micros in lines[first_codegen + 1:]:
            stages[stage] = stages.get(stage, 0.0) + int(micros) / 1e3
        figures["ormik"] = stages.pop("compile")
        figures["stages"] = stages
        return figures


def measure(spec, builds, repeats, ormik_only=False):
    """Medians per build; the builds take turns, so that a change in the
    machine's load falls on both."""
    runs = {label: [] for label, _ in builds}
    for _ in range(repeats):
        for label, folder in builds:
            runs[label].append(run_child(spec, folder, ormik_only))
    out = {}
    for label, rs in runs.items():
        m = {k: statistics.median(r[k] for r in rs) for k in ("ormik", "to_lowering", "jax")}
        names = {s for r in rs for s in r["stages"]}
        m["stages"] = {s: statistics.median(r["stages"].get(s, 0.0) for r in rs) for s in names}
        out[label] = m
    return out


def ratio(a, b):
    return f"{a / b:.2f}x" if b else "-"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", help="a folder holding another build's ormik.abi3.so")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--sizes", default="40,80,160,320")
    parser.add_argument("--no-nested", action="store_true", help="leave out the second table")
    opts = parser.parse_args()
    sizes = [int(s) for s in opts.sizes.split(",")]
    builds = ([("before", os.path.abspath(opts.before))] if opts.before else []) + [("after", None)]

    print(f"load average {os.getloadavg()[0]:.1f}; medians of {opts.repeats}; ms")
    flat = {n: measure({"n": n, "depth": 0, "conditional": False}, builds, opts.repeats) for n in sizes}

    shown = [s for s in STAGES if any(f["stages"].get(s, 0.0) >= 0.05 for b in flat.values() for f in b.values())]
    print("\nflat sum of n products: ormik's stages (summed over definitions), its whole compile, the call up to")
    print("JAX's lowering (the compile, binding, loading the module, jax.jit), JAX's trace, lowering and compile")
    print(f"{'n':>4} {'build':>6} " + " ".join(f"{s:>{max(len(s), 7)}}" for s in shown)
          + f" {'compile':>8} {'to lower':>8} {'JAX':>8} {'compile/JAX':>11}")
    for n in sizes:
        for label, _ in builds:
            f = flat[n][label]
            cells = " ".join(f"{f['stages'].get(s, float('nan')):>{max(len(s), 7)}.1f}" for s in shown)
            print(f"{n:>4} {label:>6} {cells} {f['ormik']:8.1f} {f['to_lowering']:8.1f} {f['jax']:8.1f} "
                  f"{f['ormik'] / f['jax']:11.3f}")
    a, b = sizes[-2], sizes[-1]
    print(f"\nfrom {a} to {b} terms (goals: compile at most 2.3x per doubling, at most 0.2x of JAX at {b}):")
    for label, _ in builds:
        fa, fb = flat[a][label], flat[b][label]
        print(f"  {label:>6}: compile {ratio(fb['ormik'], fa['ormik'])}, anf "
              f"{ratio(fb['stages'].get('anf', 0.0), fa['stages'].get('anf', 0.0))}, call up to lowering "
              f"{ratio(fb['to_lowering'], fa['to_lowering'])}, JAX {ratio(fb['jax'], fa['jax'])}; "
              f"compile/JAX at {b}: {fb['ormik'] / fb['jax']:.3f}")

    if opts.no_nested:
        return
    cases = [("depth 1", 1, False), ("depth 3", 3, False), ("depth 6", 6, False), ("if, depth 1", 1, True),
             ("if, depth 6", 6, True)]
    nested = sizes[-3:]
    print("\nthe sums inside comprehensions, and as the branches of a conditional inside them: ormik's compile")
    print("(its ANF stage), and its growth over the last doubling")
    print(f"{'case':>12} {'build':>6} " + " ".join(f"{n:>17}" for n in nested) + f" {'growth':>7}")
    for name, depth, conditional in cases:
        figs = {n: measure({"n": n, "depth": depth, "conditional": conditional}, builds, opts.repeats, True)
                for n in nested}
        for label, _ in builds:
            cells = " ".join(f"{figs[n][label]['ormik']:8.1f} ({figs[n][label]['stages'].get('anf', 0.0):6.1f})"
                             for n in nested)
            grown = ratio(figs[nested[-1]][label]["ormik"], figs[nested[-2]][label]["ormik"])
            print(f"{name:>12} {label:>6} {cells} {grown:>7}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], sys.argv[4] == "1")
    else:
        main()
