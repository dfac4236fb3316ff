"""Loops written as sums of products, window averages and convolutions run
fused: the numbers equal NumPy's, and the generated source calls the fused
primitive in place of the loop. Loops the rewriter must leave alone run
unfused with the same numbers."""

import itertools
import os
import re
import subprocess
import sys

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


# The channel axis counted from the end.
def conv_last_axis(
    x: Tensor[dt.float32][[2, 5, 6]], k: Tensor[dt.float32][[3, 2, 3, 3]], b: Tensor[dt.float32][[3]]
) -> Tensor[dt.float32][[3, 5, 6]]:
    return [
        sum([[[sum(pad(ch)[r : r + 3, c : c + 3] * kc, 0, 1) for c in seq(0, 6, 1)] for r in seq(0, 5, 1)]
             for ch, kc in zip(x, ko)], -3) + bo
        for ko, bo in zip(k, b)
    ]


# Loops the rules must refuse. JAX would compute three rows of windows
# here, the loop two; and windows from row 1 are not JAX's windows.
def pool_short(x: Tensor[dt.float32][[5, 6]]) -> Tensor[dt.float32][[2, 4]]:
    p = pad(x)
    return [[avg(p[r : r + 2, c : c + 2], 0, 1) for c in seq(0, 8, 2)] for r in seq(0, 4, 2)]


# Padding written inline, its rows mapped, is typed the same when the loop
# around it is left alone.
def pool_inline_short(x: Tensor[dt.float32][[4, 6]]) -> Tensor[dt.float32][[2, 4]]:
    rows = [concat(concat(replicate(1, 0.0), row), replicate(1, 0.0)) for row in x]
    p = concat(concat(replicate(1, replicate(8, 0.0)), rows), replicate(1, replicate(8, 0.0)))
    return [[avg(p[r : r + 2, c : c + 2], 0, 1) for c in seq(0, 8, 2)] for r in seq(0, 4, 2)]


def pool_offset(x: Tensor[dt.float32][[5, 6]]) -> Tensor[dt.float32][[2, 4]]:
    p = pad(x)
    return [[avg(p[r : r + 2, c : c + 2], 0, 1) for c in seq(0, 8, 2)] for r in seq(1, 5, 2)]


# An integer average keeps its element type; the fused one divides in floats.
def pool_int(x: Tensor[int][[4, 6]]) -> Tensor[int][[3, 4]]:
    rows = [concat(concat(replicate(1, 0), row), replicate(1, 0)) for row in x]
    p = concat(concat(replicate(1, replicate(8, 0)), rows), replicate(1, replicate(8, 0)))
    return [[avg(p[r : r + 2, c : c + 2], 0, 1) for c in seq(0, 8, 2)] for r in seq(0, 6, 2)]


# Products that broadcast an extent of 1 are no contraction.
def matvec_broadcast(v: Tensor[dt.float32][[1]], m: Tensor[dt.float32][[8, 16]]) -> Tensor[dt.float32][[8]]:
    return sum(v * m, -1)


def pairwise_broadcast(a: Tensor[dt.float32][[1, 6]], b: Tensor[dt.float32][[5, 6]]) -> dt.float32:
    return sum([r * s for r, s in zip(a, b)], 0, 1)


# Sizes unknown where the op is called: known only once it is instantiated
# for a call shape.
def matvec_sized[n, k](v: Tensor[dt.float32][[k]], m: Tensor[dt.float32][[n, k]]) -> Tensor[dt.float32][[n]]:
    return sum(v * m, -1)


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
        "conv_last_axis": lambda: ((f(2, 5, 6), f(3, 2, 3, 3), f(3)), cross_correlation),
        "pool_short": lambda: ((f(5, 6),), lambda x: window_means(np.pad(x, 1), 2, 2, 2, 4)),
        "pool_inline_short": lambda: ((f(4, 6),), lambda x: window_means(np.pad(x, 1), 2, 2, 2, 4)),
        "pool_offset": lambda: ((f(5, 6),), lambda x: window_means(np.pad(x, 1)[1:], 2, 2, 2, 4)),
        "matvec_sized": lambda: ((f(16), f(8, 16)), lambda v, m: m @ v),
        "pool_int": lambda: (
            (g.integers(-20, 20, (4, 6)),),
            lambda x: np.trunc(window_means(np.pad(x, 1).astype(np.float64), 2, 2, 3, 4)).astype(np.int64),
        ),
        "matvec_broadcast": lambda: ((f(1), f(8, 16)), lambda v, m: (v * m).sum(-1)),
        "pairwise_broadcast": lambda: ((f(1, 6), f(5, 6)), lambda a, b: (a * b).sum()),
    }[name]()


# The primitive each case's generated source calls once, and the reducer it
# no longer calls.
CASES = {
    "matvec": ("jax.lax.dot_general(", "jnp.sum("),
    "matmul": ("jax.lax.dot_general(", "jnp.sum("),
    "pool": ("__ormik_reduce_window_avg(", "jnp.mean("),
    "conv": ("jax.lax.conv_general_dilated(", "jnp.sum("),
}


# Loops left as they were written: the window call their module must not
# make, and the reducer it makes instead.
REFUSED = {
    "pool_short": ("__ormik_reduce_window_avg(", "jnp.mean("),
    "pool_offset": ("__ormik_reduce_window_avg(", "jnp.mean("),
    "pool_inline_short": ("__ormik_reduce_window_avg(", "jnp.mean("),
    "pool_int": ("__ormik_reduce_window_avg(", "jnp.mean("),
}


@pytest.fixture
def m(load_module):
    load_module(DTYPES, name="fusion_dtypes")
    return load_module(FIXTURE)


@pytest.mark.parametrize(
    "name", [*CASES, *REFUSED, "matvec_sized", "matvec_broadcast", "pairwise_broadcast", "conv_last_axis"]
)
def test_programs_agree_with_numpy_fused_or_not(m, name):
    args, reference = case_inputs(name)
    got = np.asarray(ormik.op(getattr(m, name))(*args))
    expected = reference(*args)
    np.testing.assert_allclose(got, expected, rtol=1e-4, atol=1e-5)
    assert got.dtype.kind == expected.dtype.kind


LITERAL_HELPERS = """\
import numpy as np
import ormik
from ormik import Tensor, sum

f32 = np.dtype("float32")
i32 = np.dtype("int32")
f16 = np.dtype("float16")


@ormik.op
def scaled_f32(a: Tensor[f32][[5, 6]], b: Tensor[f32][[5, 6]]) -> f32:
    return sum((a * 2.0) * b, 0, 1)


@ormik.op
def scaled_i32(a: Tensor[i32][[5, 6]], b: Tensor[i32][[5, 6]]) -> i32:
    return sum((a * 2) * b, 0, 1)


@ormik.op
def shifted_f16(a: Tensor[f16][[2, 3]], b: Tensor[f16][[2, 3]]) -> f16:
    return sum((a + 0.5) * b, 0, 1)


@ormik.op
def caller(a: Tensor[f32][[5, 6]], b: Tensor[f32][[5, 6]]) -> f32:
    return scaled_f32(a, b)
"""


@pytest.mark.parametrize(
    "name, dtype, reference",
    [
        ("scaled_f32", np.float32, lambda a, b: (2 * a * b).sum()),
        ("caller", np.float32, lambda a, b: (2 * a * b).sum()),
        ("scaled_i32", np.int32, lambda a, b: (2 * a * b).sum()),
        ("shifted_f16", np.float16, lambda a, b: ((a + 0.5) * b).sum()),
    ],
)
def test_literals_of_an_inlined_helper_take_the_operands_type(load_module, name, dtype, reference):
    # A call is rewritten through the called op's body, whose literals are
    # typed like its operands (not as int64 or float64) once fused.
    module = load_module(LITERAL_HELPERS)
    shape = (2, 3) if dtype == np.float16 else (5, 6)
    a = (np.arange(np.prod(shape)).reshape(shape) % 7).astype(dtype)
    b = np.ones(shape, dtype)
    got = np.asarray(getattr(module, name)(a, b))
    assert got.dtype == dtype
    np.testing.assert_allclose(got, reference(a, b), rtol=1e-3)


def generated_functions(source):
    """The module's functions without the prelude's."""
    starts = [at.start() for at in re.finditer(r"^def ", source, re.M)]
    ends = starts[1:] + [len(source)]
    return "".join(source[a:b] for a, b in zip(starts, ends) if not source.startswith("def __ormik", a))


def dump_child(root, names):
    """Calls each case once in a child interpreter that dumps the generated
    source (read once per process) and the rewriter's terms: the generated
    functions of each module, and the text of each rewriter dump."""
    (root / "fusion_dtypes.py").write_text(DTYPES)
    (root / "fusion_cases.py").write_text(FIXTURE)
    # JAX arrays in, results waited for: a NumPy input (taken without a
    # copy) that JAX releases while the interpreter exits can crash it.
    calls = "\n".join(
        f"np.asarray(ormik.op(fusion_cases.{name})(*map(jnp.asarray, case_inputs({name!r})[0])))" for name in names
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
    rewriter = {p.name: p.read_text() for p in sorted((root / "dump").glob("*.rewriter.core.txt"))}
    return sources, rewriter


@pytest.fixture(scope="module")
def dumps(tmp_path_factory):
    sources, rewriter = dump_child(tmp_path_factory.mktemp("fusion"), CASES)
    return sources, list(rewriter.values())


@pytest.fixture(scope="module")
def refused_dumps(tmp_path_factory):
    return dump_child(tmp_path_factory.mktemp("refused"), [*REFUSED, "matvec_sized"])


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


@pytest.mark.parametrize("name", list(REFUSED))
def test_refused_loops_compile_unfused(refused_dumps, name):
    sources, _ = refused_dumps
    fused, kept = REFUSED[name]
    # Refused where it is called, the op compiles as a function of its own.
    (source,) = [s for s in sources if f"def main__{name}__0(" in s]
    assert fused not in source, source
    assert kept in source, source


def test_a_channel_axis_counted_from_the_end_fuses(tmp_path):
    # Written -3, the axis is a negated literal; it fused only when written 0.
    sources, _ = dump_child(tmp_path, ["conv_last_axis"])
    (source,) = sources
    assert source.count("jax.lax.conv_general_dilated(") == 1, source
    assert "jnp.sum(" not in source, source


def test_sizes_unknown_at_the_call_fuse_once_known(refused_dumps):
    _, rewriter = refused_dumps
    after = {name: text.split(";; after rewriter\n", 1)[1] for name, text in rewriter.items()}
    # Where the op is called its sizes are the names n and k, and the rules
    # leave the call alone; its instance for the call shape fuses.
    (caller,) = [text for text in after.values() if "matvec_sized(main__arg__0, main__arg__1)" in text]
    assert "__jax_" not in caller
    (instance,) = [text for name, text in after.items() if name.endswith("_main__matvec_sized__0.rewriter.core.txt")]
    assert "__jax_dot_general(" in instance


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


def test_a_helper_calling_its_modules_op_keeps_it_when_fused_where_called(load_module):
    # `product` calls its own module's `g`; the caller's module has another
    # `g` of the same type. Fusing `product` at the call must not make it
    # call the caller's `g`.
    load_module(
        """\
        import ormik
        from ormik import Tensor, sum

        @ormik.op
        def g(x: Tensor[float][[2, 3]]) -> Tensor[float][[2, 3]]:
            return x * x

        @ormik.op
        def product(x: Tensor[float][[2, 3]], y: Tensor[float][[2, 3]]) -> float:
            return sum(g(x) * y, 0, 1)
        """,
        name="fusion_helper_g",
    )
    caller = load_module(
        """\
        import ormik
        from ormik import Tensor, sum
        from fusion_helper_g import product

        @ormik.op
        def g(x: Tensor[float][[2, 3]]) -> Tensor[float][[2, 3]]:
            return x + x

        @ormik.op
        def caller(a: Tensor[float][[2, 3]], b: Tensor[float][[2, 3]]) -> float:
            return product(a, b) + sum(g(a), 0, 1)
        """
    )
    a, b = np.random.default_rng(3).standard_normal((2, 2, 3))
    np.testing.assert_allclose(float(caller.caller(a, b)), (a * a * b).sum() + (a + a).sum(), rtol=1e-12)


def test_a_let_bound_draw_through_a_name_defined_twice_is_drawn_once(load_module):
    # `noise` draws, and another module's `noise` does not; rewriting the
    # sum of squares must not draw twice (squares of one uniform draw
    # average 1/3, products of two 1/4).
    load_module(
        """\
        import ormik
        from ormik import Tensor

        @ormik.op
        def noise(x: Tensor[float][[2, 3]]) -> Tensor[float][[2, 3]]:
            return x

        @ormik.op
        def uses(x: Tensor[float][[2, 3]]) -> Tensor[float][[2, 3]]:
            return noise(x)
        """,
        name="fusion_other_noise",
    )
    m = load_module(
        """\
        import ormik
        from ormik import Tensor, rand, sum
        from fusion_other_noise import uses

        @ormik.op
        def noise(x: Tensor[float][[2, 3]]) -> Tensor[float][[2, 3]]:
            return x + rand([2, 3], 0.0, 1.0)

        @ormik.op
        def squares(a: Tensor[float][[2, 3]]) -> float:
            r = noise(a)
            u = uses(a)
            return sum(r * r, 0, 1)
        """
    )
    zeros = np.zeros((2, 3))
    mean = np.mean([float(m.squares(zeros)) for _ in range(600)]) / 6
    assert abs(mean - 1 / 3) < 0.04


def test_a_draw_inside_the_loop_is_drawn_anew_each_time(load_module):
    # Each row is multiplied by a vector drawn for that row; a fused product
    # would draw one vector for every row, so rows of ones would all agree.
    m = load_module(
        """\
        import ormik
        from ormik import Tensor, randn, sum

        @ormik.op
        def projections(m: Tensor[float][[6, 4]]) -> Tensor[float][[6]]:
            return sum([randn([4], 0.0, 1.0) * row for row in m], -1)
        """
    )
    got = np.asarray(m.projections(np.ones((6, 4))))
    assert len(set(got.tolist())) == 6, got


def test_a_drawn_input_is_drawn_anew_for_each_output_channel(load_module):
    # The input channels are drawn inside the loop over output channels: with
    # equal kernels, a fused convolution would make every channel equal.
    m = load_module(
        """\
        import ormik
        from ormik import Tensor, concat, rand, replicate, sum

        @ormik.op
        def pad(ch: Tensor[float][[5, 6]]) -> Tensor[float][[7, 8]]:
            rows = [concat(concat(replicate(1, 0.0), row), replicate(1, 0.0)) for row in ch]
            return concat(concat(replicate(1, replicate(8, 0.0)), rows), replicate(1, replicate(8, 0.0)))

        @ormik.op
        def conv(
            x: Tensor[float][[2, 5, 6]], k: Tensor[float][[3, 2, 3, 3]], b: Tensor[float][[3]]
        ) -> Tensor[float][[3, 5, 6]]:
            return [
                sum([[[sum(pad(ch)[r : r + 3, c : c + 3] * kc, 0, 1) for c in seq(0, 6, 1)] for r in seq(0, 5, 1)]
                     for ch, kc in zip(x + rand([2, 5, 6], 0.0, 1.0), ko)], 0) + bo
                for ko, bo in zip(k, b)
            ]
        """
    )
    out = np.asarray(m.conv(np.zeros((2, 5, 6)), np.ones((3, 2, 3, 3)), np.zeros(3)))
    assert not np.allclose(out[0], out[1]) and not np.allclose(out[1], out[2])


def test_a_window_loop_broadcast_by_an_addition_keeps_its_windows(load_module):
    # One row of windows added to three rows: JAX would compute three rows of
    # windows over the padded input, the loop computes one, which the
    # addition repeats.
    m = load_module(
        """\
        import ormik
        from ormik import Tensor, avg, concat, replicate

        @ormik.op
        def pad(x: Tensor[float][[4, 6]]) -> Tensor[float][[6, 8]]:
            rows = [concat(concat(replicate(1, 0.0), row), replicate(1, 0.0)) for row in x]
            return concat(concat(replicate(1, replicate(8, 0.0)), rows), replicate(1, replicate(8, 0.0)))

        @ormik.op
        def pool(x: Tensor[float][[4, 6]], b: Tensor[float][[3, 4]], k: int) -> Tensor[float][[3, 4]]:
            p = pad(x)
            return [[avg(p[r : r + k, c : c + k], 0, 1) for c in seq(0, 8, 2)] for r in seq(0, 2, 2)] + b
        """
    )
    g = np.random.default_rng(5)
    x = g.standard_normal((4, 6))
    b = g.standard_normal((3, 4))
    padded = np.pad(x, 1)
    windows = [padded[0:2, c : c + 2].mean() for c in range(0, 8, 2)]
    np.testing.assert_allclose(np.asarray(m.pool(x, b, 2)), np.array(windows) + b, rtol=1e-12)


def test_a_half_precision_window_average_sums_without_overflow(load_module):
    # The loop averages each window of float16 values in single precision, as
    # NumPy does; four values of 40000 sum past float16's range.
    m = load_module(
        """\
        import numpy as np
        import ormik
        from ormik import Tensor, avg, concat, replicate

        f16 = np.dtype("float16")

        @ormik.op
        def pad(x: Tensor[f16][[4, 6]]) -> Tensor[f16][[6, 8]]:
            rows = [concat(concat(replicate(1, 0.0), row), replicate(1, 0.0)) for row in x]
            return concat(concat(replicate(1, replicate(8, 0.0)), rows), replicate(1, replicate(8, 0.0)))

        @ormik.op
        def pool(x: Tensor[f16][[4, 6]]) -> Tensor[f16][[3, 4]]:
            p = pad(x)
            return [[avg(p[r : r + 2, c : c + 2], 0, 1) for c in seq(0, 8, 2)] for r in seq(0, 6, 2)]
        """
    )
    x = np.full((4, 6), 40000.0, np.float16)
    got = np.asarray(m.pool(x))
    assert got.dtype == np.float16
    np.testing.assert_array_equal(got, window_means(np.pad(x, 1), 2, 2, 3, 4).astype(np.float16))


def test_sums_of_products_of_tuples_stay_loops(load_module):
    # Products of tensors of pairs multiply leaf by leaf; one contraction of
    # the two tensors has no meaning for pairs.
    m = load_module(
        """\
        import ormik
        from ormik import Tensor, sum

        @ormik.op
        def pairs(a: Tensor[float][[3, 4]], b: Tensor[float][[3, 4]]) -> Tensor[tuple[float, float]][[3, 4]]:
            return [[(x, y) for x, y in zip(r, s)] for r, s in zip(a, b)]

        @ormik.op
        def matvec(v0: Tensor[float][[3, 4]], v1: Tensor[float][[3, 4]], m0: Tensor[float][[3, 4]],
                   m1: Tensor[float][[3, 4]]) -> Tensor[float][[3]]:
            v = pairs(v0, v1)[0]
            s = sum(v * pairs(m0, m1), -1)
            return [p[0] + p[1] for p in s]

        @ormik.op
        def pairwise(v0: Tensor[float][[3, 4]], v1: Tensor[float][[3, 4]], m0: Tensor[float][[3, 4]],
                     m1: Tensor[float][[3, 4]]) -> float:
            s = sum(pairs(v0, v1) * pairs(m0, m1), 0, 1)
            return s[0] + s[1]
        """
    )
    v0, v1, m0, m1 = np.random.default_rng(6).standard_normal((4, 3, 4))
    np.testing.assert_allclose(np.asarray(m.matvec(v0, v1, m0, m1)), m0 @ v0[0] + m1 @ v1[0], rtol=1e-12)
    np.testing.assert_allclose(np.asarray(m.pairwise(v0, v1, m0, m1)), (v0 * m0).sum() + (v1 * m1).sum(), rtol=1e-12)
