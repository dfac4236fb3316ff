"""Loops written as sums of products, window averages and convolutions run
fused: the numbers equal NumPy's, and the generated source calls the fused
primitive in place of the loop. Loops the rewriter must leave alone run
unfused with the same numbers."""

import itertools
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import ormik

# A dtype object reached as a module attribute is how annotations name f32.
DTYPES = """\
import numpy as np

float32 = np.dtype("float32")
"""

FIXTURE = """\
import fusion_dtypes as dt
import ormik
from ormik import Tensor, avg, concat, rand, replicate, sum


def matvec(v: Tensor[dt.float32][[16]], m: Tensor[dt.float32][[8, 16]]) -> Tensor[dt.float32][[8]]:
    return sum(v * m, -1)


def matmul(a: Tensor[dt.float32][[5, 6]], bt: Tensor[dt.float32][[7, 6]]) -> Tensor[dt.float32][[5, 7]]:
    return [sum(row * bt, -1) for row in a]


def pool(x: Tensor[dt.float32][[4, 6]]) -> Tensor[dt.float32][[3, 4]]:
    rows = [concat(concat(replicate(1, 0.0), row), replicate(1, 0.0)) for row in x]
    p = concat(concat(replicate(1, replicate(8, 0.0)), rows), replicate(1, replicate(8, 0.0)))
    return [[avg(p[r : r + 2, c : c + 2], 0, 1) for c in seq(0, 8, 2)] for r in seq(0, 6, 2)]


@ormik.op
def pad(ch: Tensor[dt.float32][[5, 6]]) -> Tensor[dt.float32][[7, 8]]:
    rows = [concat(concat(replicate(1, 0.0), row), replicate(1, 0.0)) for row in ch]
    return concat(concat(replicate(1, replicate(8, 0.0)), rows), replicate(1, replicate(8, 0.0)))


def conv(
    x: Tensor[dt.float32][[2, 5, 6]], k: Tensor[dt.float32][[3, 2, 3, 3]], b: Tensor[dt.float32][[3]]
) -> Tensor[dt.float32][[3, 5, 6]]:
    return [
        sum([[[sum(pad(ch)[r : r + 3, c : c + 3] * kc, 0, 1) for c in seq(0, 6, 1)] for r in seq(0, 5, 1)]
             for ch, kc in zip(x, ko)], 0) + bo
        for ko, bo in zip(k, b)
    ]


def draw(v: Tensor[float][[4]]) -> tuple[Tensor[float][[3, 4]], Tensor[float][[3]]]:
    y = rand([3, 4], 0.0, 1.0)
    return y, sum(v * y, -1)
"""


def window_means(x, size, stride, rows, cols):
    return np.array(
        [[x[r : r + size, c : c + size].mean() for c in range(0, cols * stride, stride)]
         for r in range(0, rows * stride, stride)],
        dtype=np.float32,
    ).reshape(rows, cols)


def cross_correlation(x, k, b):
    out_ch, _, kh, kw = k.shape
    _, h, w = x.shape
    xp = np.pad(x, ((0, 0), (1, 1), (1, 1)))
    out = np.empty((out_ch, h, w), np.float32)
    for o, r, c in itertools.product(range(out_ch), range(h), range(w)):
        out[o, r, c] = (xp[:, r : r + kh, c : c + kw] * k[o]).sum() + b[o]
    return out


def case_inputs(name):
    """The arguments of a case and the NumPy reference of its result."""
    g = np.random.default_rng(0)
    f = lambda *shape: g.standard_normal(shape).astype(np.float32)
    return {
        "matvec": lambda: ((f(16), f(8, 16)), lambda v, m: m @ v),
        "matmul": lambda: ((f(5, 6), f(7, 6)), lambda a, bt: a @ bt.T),
        "pool": lambda: ((f(4, 6),), lambda x: window_means(np.pad(x, 1), 2, 2, 3, 4)),
        "conv": lambda: ((f(2, 5, 6), f(3, 2, 3, 3), f(3)), cross_correlation),
    }[name]()


# The primitive each case's generated source calls once, and the reducer it
# no longer calls.
CASES = {
    "matvec": ("jax.lax.dot_general(", "jnp.sum("),
    "matmul": ("jax.lax.dot_general(", "jnp.sum("),
    "pool": ("__ormik_reduce_window_avg(", "jnp.mean("),
    "conv": ("jax.lax.conv_general_dilated(", "jnp.sum("),
}


@pytest.fixture
def m(load_module):
    load_module(DTYPES, name="fusion_dtypes")
    return load_module(FIXTURE)


@pytest.mark.parametrize("name", list(CASES))
def test_fused_programs_agree_with_numpy(m, name):
    args, reference = case_inputs(name)
    got = np.asarray(ormik.op(getattr(m, name))(*args))
    np.testing.assert_allclose(got, reference(*args), rtol=1e-4, atol=1e-5)


def generated_functions(source):
    """The module's functions without the prelude's."""
    starts = [at.start() for at in re.finditer(r"^def ", source, re.M)]
    ends = starts[1:] + [len(source)]
    return "".join(source[a:b] for a, b in zip(starts, ends) if not source.startswith("def __ormik", a))


@pytest.fixture(scope="module")
def dumps(tmp_path_factory):
    """Every case called once in a child interpreter that dumps the generated
    source (read once per process) and the rewriter's terms: the generated
    functions of each module, and the text of each rewriter dump."""
    root = tmp_path_factory.mktemp("fusion")
    (root / "fusion_dtypes.py").write_text(DTYPES)
    (root / "fusion_cases.py").write_text(FIXTURE)
    # JAX arrays in, results waited for: a NumPy input (taken without a
    # copy) that JAX releases while the interpreter exits can crash it.
    calls = "\n".join(
        f"np.asarray(ormik.op(fusion_cases.{name})(*map(jnp.asarray, case_inputs({name!r})[0])))" for name in CASES
    )
    script = f"""
import sys
sys.path[:0] = [{str(root)!r}, {os.path.dirname(__file__)!r}]
import jax.numpy as jnp
import numpy as np
import ormik
import fusion_cases
from test_rewriter_fusion import case_inputs
{calls}
"""
    env = {k: v for k, v in os.environ.items() if not k.startswith("ORMIK_")}
    env.update(
        ORMIK_JAX_CACHE_DIR=str(root / "jax-cache"),
        ORMIK_JAX_DUMP_DIR=str(root / "dump"),
        ORMIK_JAX_DUMP_REWRITER="1",
    )
    proc = subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", script],
        cwd=root,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, f"child failed:\n{proc.stdout}\n{proc.stderr}"
    sources = [generated_functions(p.read_text()) for p in (root / "dump").glob("*.py")]
    rewriter = [p.read_text() for p in sorted((root / "dump").glob("*.rewriter.core.txt"))]
    return sources, rewriter


@pytest.mark.parametrize("name", list(CASES))
def test_the_source_calls_the_fused_primitive(dumps, name):
    sources, _ = dumps
    fused, gone = CASES[name]
    # The module of each case is the one that calls its own primitive; the
    # dot_general cases are told apart by their vmapped function.
    vmapped = name == "matmul"
    (source,) = [s for s in sources if fused in s and ("jax.vmap(" in s) == vmapped]
    assert source.count(fused) == 1, source
    assert gone not in source, source


def test_the_rewriter_dump_shows_the_fused_call(dumps):
    _, rewriter = dumps
    after = [text.split(";; after rewriter\n", 1)[1] for text in rewriter]
    for fused in ("__jax_dot_general(", "__jax_reduce_window_avg(", "__jax_conv_general_dilated("):
        assert any(fused in text for text in after), fused


def pool_source(h, w, k, s, p, rows, cols):
    """An average pool over the [h, w] input padded by p zeros (by an op of
    its own), with k by k windows at stride s, rows by cols of them."""
    hp, wp = h + 2 * p, w + 2 * p
    lines = [
        "import fusion_dtypes as dt",
        "import ormik",
        "from ormik import Tensor, avg, concat, replicate",
        "",
    ]
    if p:
        lines += [
            "@ormik.op",
            f"def pad(x: Tensor[dt.float32][[{h}, {w}]]) -> Tensor[dt.float32][[{hp}, {wp}]]:",
            f"    rows = [concat(concat(replicate({p}, 0.0), row), replicate({p}, 0.0)) for row in x]",
            f"    return concat(concat(replicate({p}, replicate({wp}, 0.0)), rows), replicate({p}, replicate({wp}, 0.0)))",
            "",
        ]
    lines += [
        f"def pool(x: Tensor[dt.float32][[{h}, {w}]]) -> Tensor[dt.float32][[{rows}, {cols}]]:",
        "    p = pad(x)" if p else "    p = x",
        f"    return [[avg(p[r : r + {k}, c : c + {k}], 0, 1) for c in seq(0, {cols * s}, {s})]"
        f" for r in seq(0, {rows * s}, {s})]",
    ]
    return "\n".join(lines) + "\n"


@st.composite
def pools(draw):
    h, w = draw(st.integers(1, 8)), draw(st.integers(1, 8))
    p = draw(st.integers(0, 2))
    k = draw(st.integers(1, min(3, h + 2 * p, w + 2 * p)))
    s = draw(st.integers(1, 3))
    # JAX's window counts, or fewer windows, which the rewriter must not fuse.
    full_rows, full_cols = (h + 2 * p - k) // s + 1, (w + 2 * p - k) // s + 1
    rows = draw(st.sampled_from(sorted({full_rows, draw(st.integers(1, full_rows))})))
    cols = draw(st.sampled_from(sorted({full_cols, draw(st.integers(1, full_cols))})))
    return h, w, k, s, p, rows, cols


@settings(max_examples=12, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(pools())
def test_pools_equal_numpy_fused_or_not(load_module, shape):
    h, w, k, s, p, rows, cols = shape
    load_module(DTYPES, name="fusion_dtypes")
    module = load_module(pool_source(*shape))
    x = np.random.default_rng(h * 100 + w).standard_normal((h, w)).astype(np.float32)
    got = np.asarray(ormik.op(module.pool)(x))
    np.testing.assert_allclose(got, window_means(np.pad(x, p), k, s, rows, cols), rtol=1e-4, atol=1e-6)


def test_a_let_bound_draw_is_drawn_once(m):
    # The product fuses; it must multiply the matrix returned, not a second
    # draw.
    v = np.arange(4.0)
    y, product = ormik.op(m.draw)(v)
    np.testing.assert_allclose(np.asarray(product), np.asarray(y) @ v, rtol=1e-12)
