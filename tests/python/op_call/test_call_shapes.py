"""Sizes and shapes: the shape primitives and windows over symbolic sizes,
sizes with arithmetic and variadic shapes solved or refused at the call,
shapes held by names, and numbers standing for tensors of a shape."""

import numpy as np
import pytest

import ormik

from op_call_support import RNG


# The shape primitives over sizes named by type parameters: (body, result
# annotation, NumPy's answer on m: [n, k] and v: [k]).
SYMBOLIC_ROWS = [
    ("sum(m, -1)", "Tensor[float][[n]]", lambda m, v: m.sum(-1)),
    ("sum(m, 1)", "Tensor[float][[n]]", lambda m, v: m.sum(1)),
    ("sum(m, 0)", "Tensor[float][[k]]", lambda m, v: m.sum(0)),
    ("sum(m)", "float", lambda m, v: m.sum()),
    ("avg(m, -1)", "Tensor[float][[n]]", lambda m, v: m.mean(-1)),
    ("max(m, 1)", "Tensor[float][[n]]", lambda m, v: m.max(1)),
    ("min(m, -1)", "Tensor[float][[n]]", lambda m, v: m.min(-1)),
    ("m.sum(1)", "Tensor[float][[n]]", lambda m, v: m.sum(1)),
    ("sum(unsqueeze(m, 1), 0)", "Tensor[float][[1, k]]", lambda m, v: m.sum(0)[None]),
    ("sum(v * m, -1)", "Tensor[float][[n]]", lambda m, v: m @ v),
    ("[sum(row * v, -1) for row in m]", "Tensor[float][[n]]", lambda m, v: m @ v),
    ("permute(m, 1, 0)", "Tensor[float][[k, n]]", lambda m, v: m.T),
    ("unsqueeze(m, 1)", "Tensor[float][[n, 1, k]]", lambda m, v: m[:, None, :]),
    ("reshape(m, [k, n])", "Tensor[float][[k, n]]", lambda m, v: m.reshape(m.shape[1], m.shape[0])),
    ("concat(sum(m, -1), v)", '"Tensor[float][[n + k]]"', lambda m, v: np.concatenate([m.sum(-1), v])),
    ("permute(v, 0)", "Tensor[float][[k]]", lambda m, v: v),
    ("v[1:] - v[:k - 1]", '"Tensor[float][[k - 1]]"', lambda m, v: v[1:] - v[:-1]),
    # A concatenation's result read by what needs its dimensions.
    ("sum(concat(m, m), 0)", "Tensor[float][[k]]", lambda m, v: 2 * m.sum(0)),
    ("concat(v, v).max()", "float", lambda m, v: v.max()),
    ("concat(v, v) * 2.0", '"Tensor[float][[k + k]]"', lambda m, v: np.concatenate([v, v]) * 2.0),
    ("permute(concat(m, m), 1, 0)", '"Tensor[float][[k, n + n]]"', lambda m, v: np.concatenate([m, m]).T),
    ("reshape(concat(v, v), [2, k])", "Tensor[float][[2, k]]", lambda m, v: np.stack([v, v])),
    ("unsqueeze(concat(m, m), 0)", '"Tensor[float][[1, n + n, k]]"', lambda m, v: np.concatenate([m, m])[None]),
    ("[sum(r) for r in concat(m, m)]", '"Tensor[float][[n + n]]"', lambda m, v: np.concatenate([m, m]).sum(1)),
]


@pytest.mark.parametrize("body, result, expected", SYMBOLIC_ROWS, ids=[r[0] for r in SYMBOLIC_ROWS])
def test_shape_primitives_over_symbolic_sizes(load_module, body, result, expected):
    mod = load_module(
        "from ormik import Tensor, avg, concat, max, min, permute, reshape, sum, unsqueeze\n\n\n"
        f"def f[n, k](m: Tensor[float][[n, k]], v: Tensor[float][[k]]) -> {result}:\n    return {body}\n"
    )
    f = ormik.op(mod.f)
    for n, k in ((3, 4), (5, 2)):
        m, v = RNG.standard_normal((n, k)), RNG.standard_normal(k)
        np.testing.assert_allclose(np.asarray(f(m, v)), expected(m, v), rtol=1e-12)


# Windows at a loop variable whose bounds both move with it: the extent
# (i + 3) - (i + 1) names the variable, yet is the same at every step.
WINDOW_ROWS = [
    ("[x[i + 1 : i + 3] for i in iota(4)]", "Tensor[float][[4, 2]]",
     lambda x, m: [x[i + 1 : i + 3] for i in range(4)]),
    ("[x[i - 1 : i + 2] for i in iota(4) + 1]", "Tensor[float][[4, 3]]",
     lambda x, m: [x[i - 1 : i + 2] for i in range(1, 5)]),
    ("[x[2 * i + 1 : 2 * i + 3] for i in iota(3)]", "Tensor[float][[3, 2]]",
     lambda x, m: [x[2 * i + 1 : 2 * i + 3] for i in range(3)]),
    ("[x[i : 2 + i] for i in iota(4)]", "Tensor[float][[4, 2]]", lambda x, m: [x[i : 2 + i] for i in range(4)]),
    ("[m[i, i + 1 : i + 4] for i in iota(3)]", "Tensor[float][[3, 3]]",
     lambda x, m: [m[i, i + 1 : i + 4] for i in range(3)]),
    # The stacked windows' type names no loop variable, so they compute on.
    ("[x[i + 1 : i + 3] for i in iota(4)] * 2.0", "Tensor[float][[4, 2]]",
     lambda x, m: [x[i + 1 : i + 3] * 2.0 for i in range(4)]),
    ("[x[i - 1 : i] for i in iota(4) + 1] - [x[i : i + 1] for i in iota(4) + 2]", "Tensor[float][[4, 1]]",
     lambda x, m: [x[i - 1 : i] - x[i + 1 : i + 2] for i in range(1, 5)]),
]


@pytest.mark.parametrize("body, result, expected", WINDOW_ROWS, ids=[r[0] for r in WINDOW_ROWS])
def test_windows_at_a_loop_variable_have_a_static_extent(load_module, body, result, expected):
    mod = load_module(
        "from ormik import Tensor, iota\n\n\n"
        f"def f(x: Tensor[float][[8]], m: Tensor[float][[4, 8]]) -> {result}:\n    return {body}\n"
    )
    x, m = RNG.standard_normal(8), RNG.standard_normal((4, 8))
    np.testing.assert_array_equal(np.asarray(ormik.op(mod.f)(x, m)), np.stack(expected(x, m)))


# Windows at a run-time start read from a tensor, a reducer or a tuple: the
# start cancels from the extent as a loop variable does.
RUNTIME_START_ROWS = [
    ("x[s[0] + 1 : s[0] + 3]", "Tensor[float][[2]]", lambda x, s, t: x[s[0] + 1 : s[0] + 3]),
    ("x[s.max() - 1 : s.max() + 2].sum()", "float", lambda x, s, t: x[s.max() - 1 : s.max() + 2].sum()),
    ("x[t[0] + 1 : t[0] + 4] * 2.0", "Tensor[float][[3]]", lambda x, s, t: x[t[0] + 1 : t[0] + 4] * 2.0),
]


@pytest.mark.parametrize("body, result, expected", RUNTIME_START_ROWS, ids=[r[0] for r in RUNTIME_START_ROWS])
def test_windows_at_a_runtime_start_have_a_static_extent(load_module, body, result, expected):
    mod = load_module(
        "from ormik import Tensor\n\n\n"
        f"def f(x: Tensor[float][[8]], s: Tensor[int][[2]], t: tuple[int, int]) -> {result}:\n    return {body}\n"
    )
    x, s, t = RNG.standard_normal(8), np.array([3, 2]), (4, 0)
    np.testing.assert_allclose(np.asarray(ormik.op(mod.f)(x, s, t)), expected(x, s, t), rtol=1e-12)


# Loops over nothing: JAX still traces the body once, where every position
# into the empty axis is out of range. The results are empty, as in Python.
EMPTY_LOOP_ROWS = [
    ("[x[i] * 2.0 for i in iota(n)]", (), lambda x, m, s, i: x[i] * 2.0),
    ("[sum(m[i]) + x[i] for i in iota(n)]", (), lambda x, m, s, i: m[i].sum() + x[i]),
    ("[m[i, 1:3] for i in iota(n)]", (2,), lambda x, m, s, i: m[i, 1:3]),
    ("[m[i, s[0] : s[0] + 2] for i in iota(n)]", (2,), lambda x, m, s, i: m[i, s[0] : s[0] + 2]),
    ("[[(a, r) for a, r in zip(x, m)][i][1] for i in iota(n)]", (4,), lambda x, m, s, i: m[i]),
]


@pytest.mark.parametrize("body, rest, expected", EMPTY_LOOP_ROWS, ids=[r[0] for r in EMPTY_LOOP_ROWS])
def test_loops_over_an_empty_range_give_empty_results(load_module, body, rest, expected):
    result = "Tensor[float][[" + ", ".join(["n", *map(str, rest)]) + "]]"
    mod = load_module(
        "from ormik import Tensor, iota, sum\n\n\n"
        f"def f[n](x: Tensor[float][[n]], m: Tensor[float][[n, 4]], s: Tensor[int][[1]]) -> {result}:\n"
        f"    return {body}\n"
    )
    f = ormik.op(mod.f)
    s = np.array([1])
    for n in (0, 3):
        x, m = RNG.standard_normal(n), RNG.standard_normal((n, 4))
        want = np.array([expected(x, m, s, i) for i in range(n)]).reshape((n, *rest))
        got = np.asarray(f(x, m, s))
        assert got.shape == want.shape
        np.testing.assert_allclose(got, want, rtol=1e-12)


def test_sizes_with_arithmetic_are_solved_or_refused_at_the_call(load_module):
    """A product size no integer reaches is a type error of the call, never a
    run on the wrong shape nor a failure inside the compiler."""
    mod = load_module(
        "from ormik import Tensor, sum\n\n\n"
        'def total[n](x: "Tensor[float][[2 * n]]") -> float:\n    return sum(x, 0)\n\n\n'
        'def twice[n](x: "Tensor[float][[2 * n]]") -> "Tensor[float][[2 * n]]":\n    return x + x\n\n\n'
        'def drop[n](x: "Tensor[float][[n + 1]]") -> "Tensor[float][[n + 1]]":\n    return x * 2.0\n'
    )
    total, twice, drop = ormik.op(mod.total), ormik.op(mod.twice), ormik.op(mod.drop)
    x = np.arange(6.0)
    assert float(total(x)) == x.sum()
    np.testing.assert_array_equal(np.asarray(twice(x)), x + x)
    np.testing.assert_array_equal(np.asarray(drop(x[:5])), x[:5] * 2.0)
    for f in (total, twice):
        with pytest.raises(TypeError, match=r"^unable to solve: `2 \* \?\d+` == `5`$"):
            f(np.arange(5.0))


def test_a_size_linear_in_its_parameter_solves_it_at_the_call(load_module):
    """A size such as 2 * n + 1 determines n once the call's sizes are known:
    the body's uses of n run with it, and a size no integer n reaches is a
    type error of the call."""
    mod = load_module(
        "from ormik import Tensor\n\n\n"
        'def head[n](x: "Tensor[float][[2 * n + 1]]") -> "Tensor[float][[n]]":\n    return x[0:n]\n\n\n'
        'def tail[n](x: "Tensor[float][[n + n]]") -> "Tensor[float][[n]]":\n    return x[n:]\n'
    )
    head, tail = ormik.op(mod.head), ormik.op(mod.tail)
    x = np.arange(7.0)
    np.testing.assert_array_equal(np.asarray(head(x)), x[:3])
    np.testing.assert_array_equal(np.asarray(tail(x[:6])), x[3:6])
    with pytest.raises(TypeError, match=r"^unable to solve: `\(2 \* \?\d+\) \+ 1` == `6`$"):
        head(x[:6])
    with pytest.raises(TypeError, match=r"^unable to solve: `\?(\d+) \+ \?\1` == `7`$"):
        tail(x)


def test_a_size_written_as_a_power_runs(load_module):
    """A power of integers is a size like a product: a count or a result
    shape written with `**` compiles to its value instead of failing in JAX."""
    mod = load_module(
        "from __future__ import annotations\n\n"
        "from ormik import Tensor, iota, replicate\n\n\n"
        "def tile(x: Tensor[float][[3]]) -> Tensor[float][[2 ** 2, 3]]:\n    return replicate(2 ** 2, x)\n\n\n"
        "def squares[n](x: Tensor[float][[n]]) -> Tensor[int][[n ** 2]]:\n    return iota(n ** 2)\n\n\n"
        "def signed[n](x: Tensor[float][[n]]) -> Tensor[int][[n / (-2) ** 0]]:\n    return iota(n / (-2) ** 0)\n"
    )
    tile, squares, signed = ormik.op(mod.tile), ormik.op(mod.squares), ormik.op(mod.signed)
    x = np.arange(3.0)
    np.testing.assert_array_equal(np.asarray(tile(x)), np.tile(x, (4, 1)))
    np.testing.assert_array_equal(np.asarray(squares(x)), np.arange(9))
    # A negative base keeps its sign: (-2) ** 0 is 1, so n / 1 is n.
    np.testing.assert_array_equal(np.asarray(signed(x)), np.arange(3))


def test_a_size_power_wraps_like_int64(load_module):
    """A power in a size is int64 arithmetic like every other size: it wraps
    instead of being computed unbounded, where 2 ** 64 + 3 failed in JAX and
    3 ** 99999999999 never finished."""
    mod = load_module(
        "from __future__ import annotations\n\n"
        "from ormik import Tensor, iota, replicate\n\n\n"
        "def wrapped(x: Tensor[float][[3]]) -> Tensor[int][[2 ** 64 + 3]]:\n    return iota(2 ** 64 + 3)\n\n\n"
        "def tile(x: float) -> Tensor[float][[2 ** 64 + 2]]:\n    return replicate(2 ** 64 + 2, x)\n\n\n"
        "def huge(x: Tensor[float][[3]]) -> Tensor[int][[3 ** 99999999999]]:\n    return iota(3 ** 99999999999)\n"
    )
    wrapped, tile, huge = ormik.op(mod.wrapped), ormik.op(mod.tile), ormik.op(mod.huge)
    np.testing.assert_array_equal(np.asarray(wrapped(np.ones(3))), np.arange(3))
    np.testing.assert_array_equal(np.asarray(tile(1.5)), np.full(2, 1.5))
    # Wrapped, the count is negative: what a negative count gives is not
    # the point here, only that the call ends.
    try:
        huge(np.ones(3))
    except Exception:
        pass


def test_a_size_negating_a_larger_or_smaller_runs(load_module):
    """Only a negated literal folds while the types are checked: a size such
    as 8 - larger(n, 2), written with a unary minus, stays a negation until
    the call knows n, and then compiles to its value."""
    mod = load_module(
        "from __future__ import annotations\n\n"
        "from ormik import Tensor, iota, larger\n\n\n"
        "def rest[n](x: Tensor[float][[n]]) -> Tensor[int][[-larger(n, 2) + 8]]:\n"
        "    return iota(-larger(n, 2) + 8)\n"
    )
    rest = ormik.op(mod.rest)
    for n in (1, 5):
        np.testing.assert_array_equal(np.asarray(rest(np.ones(n))), np.arange(8 - max(n, 2)))


def test_a_dimension_written_as_arithmetic_beside_a_variadic_shape_is_solved(load_module):
    """`append([n + 1], s)` given a [4, 5] array solves n = 3 and s = [5]:
    the call neither fails inside the compiler nor leaves n open; a size no
    integer n gives is refused by the call's check."""
    mod = load_module(
        "from __future__ import annotations\n\n"
        "from ormik import Tensor, iota\n\n\n"
        "def keep[n, s](x: Tensor[float][append([n + 1], s)]) -> Tensor[float][append([n + 1], s)]:\n"
        "    return x\n\n\n"
        "def half[n, s](x: Tensor[float][append(s, [2 * n])]) -> Tensor[int][[n]]:\n    return iota(n)\n"
    )
    keep, half = ormik.op(mod.keep), ormik.op(mod.half)
    x = RNG.standard_normal((4, 5))
    np.testing.assert_array_equal(np.asarray(keep(x)), x)
    np.testing.assert_array_equal(np.asarray(keep(x[:, 0])), x[:, 0])
    np.testing.assert_array_equal(np.asarray(half(np.ones(6))), np.arange(3))
    with pytest.raises(TypeError, match=r"^unable to solve: `2 \* \?\d+` == `5`$"):
        half(np.ones(5))


def test_a_call_no_split_of_a_variadic_shape_fits_is_refused(load_module):
    """An array whose shape cannot be split as `append([3], s)` says (or as
    `append([n + 1], s)` once n is known, as `append(s, [n, n + 1])` for any
    n, or as `append(s, [larger(n, 2)])`) fails the call's check; it never
    reaches the compiler, nor runs. An op that passes its own argument on to
    such a parameter still decorates and runs."""
    mod = load_module(
        "from __future__ import annotations\n\n"
        "from ormik import Tensor, iota, larger, op\n\n\n"
        "@op\n"
        "def lead[s](x: Tensor[float][append([3], s)]) -> Tensor[float][append([3], s)]:\n    return x\n\n\n"
        "def through(y: Tensor[float][[3, 4]]) -> Tensor[float][[3, 4]]:\n    return lead(y)\n\n\n"
        "def after[n, s](x: Tensor[float][append([n + 1], s)], a: Tensor[float][[n]]) -> Tensor[float][[n]]:\n"
        "    return a\n\n\n"
        "def pair[n, s](x: Tensor[float][append(s, [n, n + 1])]) -> Tensor[int][[n]]:\n    return iota(n)\n\n\n"
        "def both[s](x: Tensor[float][append(s, [3])], y: Tensor[float][append([2], s)]) -> Tensor[int][[2]]:\n"
        "    return iota(2)\n\n\n"
        "def large[n, s](x: Tensor[float][append(s, [larger(n, 2)])]) -> Tensor[int][[n]]:\n    return iota(n)\n"
    )
    lead, after, through = mod.lead, ormik.op(mod.after), ormik.op(mod.through)
    pair, both, large = ormik.op(mod.pair), ormik.op(mod.both), ormik.op(mod.large)
    x = RNG.standard_normal((3, 4, 5))
    np.testing.assert_array_equal(np.asarray(through(x[:, :, 0])), x[:, :, 0])
    np.testing.assert_array_equal(np.asarray(lead(x)), x)
    np.testing.assert_array_equal(np.asarray(lead(x[:, 0, 0])), x[:, 0, 0])
    for shape in ((4, 5), (4,), (1, 5)):
        with pytest.raises(TypeError, match=r"^unable to solve: `append\(.*\[3\], \?\d+\)\)?` == `\[") as info:
            lead(np.ones(shape))
        assert "Internal Bug" not in str(info.value)
    with pytest.raises(TypeError, match=r"^unable to solve: `append\(\?\d+, append\(\[3\], \?\d+\)\)` == `\[4, 5\]`$"):
        after(np.ones((4, 5)), np.ones(2))
    refused = [
        # Too few dimensions for any n: n + 1 taken as free still fits no split.
        (pair, (np.ones(3),), r"append\(\?\d+, \[\?\d+, \?\d+ \+ 1\]\)` == `\[3\]"),
        # Each fits with some s; only y's shape fits none, and the error names it.
        (both, (np.ones(3), np.ones(3)), r"append\(\[2\], \?\d+\)` == `\[3\]"),
        # larger(n, 2) equals no literal size, as for a shape without s.
        (large, (np.ones(4),), r"append\(\?\d+, \[larger\(\?\d+, 2\)\]\)` == `\[4\]"),
    ]
    for f, args, sides in refused:
        with pytest.raises(TypeError, match=rf"^unable to solve: `{sides}`$"):
            f(*args)


def test_a_tensor_of_tensors_parameter_takes_every_dimension(load_module):
    """A parameter typed as a tensor of tensors is a tensor of the outer
    dimensions followed by the inner ones: an argument of that full shape is
    not mapped over, and a further leading dimension is."""
    mod = load_module(
        "from __future__ import annotations\n\n"
        "from ormik import Tensor\n\n\n"
        "def same(x: Tensor[Tensor[float][[3]]][[2]]) -> Tensor[float][[2, 3]]:\n    return x + x\n\n\n"
        "def total(x: Tensor[Tensor[float][[3]]][[2]]) -> Tensor[float][[3]]:\n    return x.sum(0)\n\n\n"
        "def sized(a: int, b: int, x: Tensor[Tensor[float][[a]]][[b]]) -> Tensor[float][[b, a]]:\n    return x\n"
    )
    same, total, sized = ormik.op(mod.same), ormik.op(mod.total), ormik.op(mod.sized)
    x = RNG.standard_normal((4, 2, 3))
    np.testing.assert_array_equal(np.asarray(same(x[0])), x[0] + x[0])
    np.testing.assert_array_equal(np.asarray(total(x[0])), x[0].sum(0))
    np.testing.assert_array_equal(np.asarray(sized(3, 2, x[0])), x[0])
    np.testing.assert_array_equal(np.asarray(same(x)), x + x)
    np.testing.assert_array_equal(np.asarray(total(x)), x.sum(1))


def test_a_shape_held_by_a_captured_name_takes_every_dimension(load_module):
    """A shape written as a global list or a module's list attribute is a
    literal shape once captured: an argument of that full shape is not
    mapped over, and a further leading dimension is."""
    load_module("SHAPE = [2, 3]\n", name="shape_fixture")
    mod = load_module(
        "from __future__ import annotations\n\n"
        "import shape_fixture\n"
        "from ormik import Tensor\n\n"
        "S = [2, 3]\n\n\n"
        "def halve(x: Tensor[float][S]) -> Tensor[float][S]:\n    return x / 2.0\n\n\n"
        "def total(x: Tensor[float][shape_fixture.SHAPE]) -> Tensor[float][[3]]:\n    return x.sum(0)\n"
    )
    halve, total = ormik.op(mod.halve), ormik.op(mod.total)
    x = RNG.standard_normal((4, 2, 3))
    np.testing.assert_array_equal(np.asarray(halve(x[0])), x[0] / 2.0)
    np.testing.assert_array_equal(np.asarray(total(x[0])), x[0].sum(0))
    np.testing.assert_array_equal(np.asarray(halve(x)), x / 2.0)
    np.testing.assert_array_equal(np.asarray(total(x)), x.sum(1))


def test_elementwise_arithmetic_over_a_shape_held_by_a_name(load_module):
    """`x * 2.0` with x of type `Tensor[float][s]` is a tensor of shape s,
    not a float: such bodies were refused against `-> Tensor[float][s]` and
    accepted against `-> float`."""
    mod = load_module(
        """
from __future__ import annotations

from ormik import Tensor


def affine[s](x: Tensor[float][s], y: Tensor[float][s]) -> Tensor[float][s]:
    return (x * y).exp() - x / 2.0


def positive[s](x: Tensor[float][s]) -> Tensor[bool][s]:
    return x > 0.0


def as_float[s](x: Tensor[float][s]) -> float:
    return x * 2.0


def two_shapes[s, t](x: Tensor[float][s], y: Tensor[float][t]) -> float:
    return x * y
"""
    )
    affine, positive = ormik.op(mod.affine), ormik.op(mod.positive)
    for shape in [(3,), (2, 3), (2, 1, 2)]:
        x = np.arange(np.prod(shape), dtype=np.float64).reshape(shape) - 2.0
        y = x * 0.25 + 1.0
        got = np.asarray(affine(x, y))
        assert got.shape == shape
        np.testing.assert_allclose(got, np.exp(x * y) - x / 2.0)
        np.testing.assert_array_equal(np.asarray(positive(x)), x > 0)
    with pytest.raises(TypeError, match=r"^`x \* 2\.0` cannot have the type `f64`:\n`f64` != `Tensor\[f64\]\[s\]`"):
        ormik.op(mod.as_float)
    # Two shapes held by different names are not one shape: the product
    # was typed as a number and every call with tensors then failed.
    with pytest.raises(TypeError, match=r"^`x \* y` cannot have the type `f64`:\n`s` != `t`"):
        ormik.op(mod.two_shapes)


def test_a_shape_held_by_a_name_beside_literal_dimensions_is_refused(load_module):
    """`x * y` with x of type `Tensor[float][s]` (or `append([2], s)`) and y
    of shape [3] has the shape of their broadcast, which no type names: it
    was typed as y's shape, so such a body decorated against
    `-> Tensor[float][[3]]` and a call with a (2, 3) array returned a (2, 3)
    result for it."""
    mod = load_module(
        """
from __future__ import annotations

from ormik import Tensor


def product[s](x: Tensor[float][s], y: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return x * y


def above[s](x: Tensor[float][s], y: Tensor[float][[2, 3]]) -> Tensor[bool][[2, 3]]:
    return y > x


def led[s](x: Tensor[float][append([2], s)], y: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return x * y
"""
    )
    refused = [
        (mod.product, r"`x \* y` cannot have the type `Tensor\[f64\]\[\[3\]\]`:\n`s` != `\[3\]`"),
        (mod.above, r"`y > x` cannot have the type `Tensor\[Bool\]\[\[2, 3\]\]`:\n`s` != `\[2, 3\]`"),
        (mod.led, r"`x \* y` cannot have the type `Tensor\[f64\]\[\[3\]\]`:\n`append\(\[2\], s\)` != `\[3\]`"),
    ]
    for f, message in refused:
        with pytest.raises(TypeError, match=rf"^{message}"):
            ormik.op(f)


def test_a_number_where_a_tensor_is_declared_fills_its_shape(load_module):
    """A number returned, passed to a helper or given as a cotangent where a
    tensor of literal dimensions is expected came back as a 0-d array, or
    failed in JAX."""
    mod = load_module(
        """
import ormik
from ormik import Tensor


@ormik.op
def zeros() -> Tensor[float][[3]]:
    return 0.0


@ormik.op
def grid() -> Tensor[Tensor[int][[2]]][[3]]:
    return 7


@ormik.op
def total(v: Tensor[float][[3]]) -> float:
    return sum(v, 0)


@ormik.op
def through_helper() -> float:
    return total(2.0)


@ormik.op
def square(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return x * x


@ormik.op
def pulled_back(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return __ormik_vjp__(square, x, 2.0)


@ormik.op
def times(x: Tensor[float][[3]], y: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return x * y


@ormik.op
def rows_times(xs: Tensor[float][[4, 3]]) -> Tensor[float][[4, 3]]:
    return times(xs, 2.0)
"""
    )
    x = np.array([1.0, 2.0, 3.0])
    xs = np.arange(12.0).reshape(4, 3)
    for got, want in [
        (mod.zeros(), np.zeros(3)),
        (mod.grid(), np.full((3, 2), 7)),
        (mod.through_helper(), 6.0),
        (mod.pulled_back(x), 4.0 * x),
        (mod.rows_times(xs), 2.0 * xs),
    ]:
        got = np.asarray(got)
        assert got.shape == np.shape(want) and got.dtype == np.asarray(want).dtype
        np.testing.assert_array_equal(got, want)


def test_a_scalar_fits_a_tensor_of_any_shape(load_module):
    """A 0-d array, a float or a number inside an op, given where
    `Tensor[float][s]` is expected, is that tensor with s = []: such calls
    were refused, or failed while compiling. A scalar of another element
    type is still refused."""
    mod = load_module(
        "from __future__ import annotations\n\n"
        "from ormik import Tensor, op\n\n\n"
        "@op\n"
        "def same[s](x: Tensor[float][s]) -> Tensor[float][s]:\n    return x\n\n\n"
        "def twice(y: float) -> float:\n    return same(y) * 2.0\n\n\n"
        "def scale(y: Tensor[float][[3]]) -> Tensor[float][[3]]:\n    return same(2.0) * y\n"
    )
    twice, scale = ormik.op(mod.twice), ormik.op(mod.scale)
    assert float(mod.same(np.array(1.5))) == 1.5
    assert float(twice(1.5)) == 3.0
    assert float(twice(np.array(1.5))) == 3.0
    np.testing.assert_array_equal(np.asarray(scale(np.arange(3.0))), 2.0 * np.arange(3.0))
    with pytest.raises(TypeError, match=r"^cannot apply `same` to `InMemoryTensor\[Tensor\[i64\]\[\[\]\]\]`:\n`Tensor\[f64\]\[\?\d+\]` != `i64`$"):
        mod.same(np.array(3))


def test_a_number_fills_a_shape_with_arithmetic_or_an_appended_segment(load_module):
    """A number stands for a tensor whose open extents are 1 and whose open
    segments are empty, also through arithmetic (n + 1 is 1, so n is 0) and
    `append`: such calls failed as an internal bug, and `append([2], s)` came
    back as the bare number. Where the op's declared result fixes the size,
    the number fills that."""
    mod = load_module(
        "from __future__ import annotations\n\n"
        "from ormik import Tensor, iota, op\n\n\n"
        "def inc[n](x: Tensor[float][[n + 1]]) -> Tensor[int][[n]]:\n    return iota(n)\n\n\n"
        "def lead[s](x: Tensor[float][append([2], s)]) -> Tensor[float][append([2], s)]:\n    return x\n\n\n"
        "def last[n, s](x: Tensor[float][append(s, [n])]) -> Tensor[int][[n]]:\n    return iota(n)\n\n\n"
        "@op\n"
        "def even[n](x: Tensor[float][[2 * n]]) -> Tensor[int][[n]]:\n    return iota(n)\n\n\n"
        "def two(x: float) -> Tensor[int][[2]]:\n    return even(1.5)\n"
    )
    cases = [(mod.inc, np.arange(0)), (mod.lead, np.full(2, 1.5)), (mod.last, np.arange(1)), (mod.two, np.arange(2))]
    for f, want in cases:
        got = np.asarray(ormik.op(f)(1.5))
        assert got.shape == want.shape
        np.testing.assert_array_equal(got, want)


def test_a_number_fits_a_tensor_whose_shape_is_left_open(load_module):
    """A number given for `Tensor[float]`, or standing for such a result, is
    that tensor at rank 0, as a 0-d array is: the call passed its type check
    and then failed while compiling, the number taken for a tensor of unknown
    dimensions."""
    mod = load_module(
        "from ormik import Tensor, op\n\n\n"
        "@op\n"
        "def twice(x: Tensor[float]) -> Tensor[float]:\n    return x * 2.0\n\n\n"
        "@op\n"
        "def product(x: Tensor[float], y: Tensor[float]) -> Tensor[float]:\n    return x * y\n\n\n"
        "@op\n"
        "def const() -> Tensor[float]:\n    return 2.0 * 3.0\n"
    )
    assert mod.twice(2.0) == 4.0
    assert np.asarray(mod.twice(3)).shape == ()
    assert float(mod.twice(3)) == 6.0
    assert float(mod.twice(np.array(2.0))) == 4.0
    np.testing.assert_array_equal(np.asarray(mod.twice(np.arange(3.0))), [0.0, 2.0, 4.0])
    assert float(mod.product(1.5, 4.0)) == 6.0
    np.testing.assert_array_equal(np.asarray(mod.product(np.arange(3.0), 2.0)), [0.0, 2.0, 4.0])
    assert float(mod.const()) == 6.0
