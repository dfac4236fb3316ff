"""Calling an op: binding, the type check of the call, one compiled program
per call shape, the run through JAX and the errors of each step."""

import gc
import os
import re
import subprocess
import sys
import textwrap
import threading
import tracemalloc
import warnings
import weakref

import jax
import jax.numpy as jnp
import numpy as np
import pytest

import ormik

# What ormik sets when it first runs JAX; arrays made before then are 32-bit.
jax.config.update("jax_enable_x64", True)

FIXTURE = """\
import ormik
from ormik import Tensor


def affine[n](x: Tensor[float][[n, 3]], w: Tensor[float][[3, 2]], b: Tensor[float][[2]]) -> Tensor[float][[n, 2]]:
    return x @ w + b


def scale(x: Tensor[float][[3]], k: float) -> Tensor[float][[3]]:
    return x * k


def pair(a: float, b: float) -> float:
    return a - b


def triple(a: float, b: float, c: float) -> float:
    return a + b + c


class Point:
    x: Tensor[float][[3]]
    y: Tensor[float][[3]]

    def __init__(self, x, y):
        self.x = x
        self.y = y


def swap(p: Point) -> Point:
    return Point(p.y, p.x)


def first_plus(t: tuple[Tensor[float][[3]], Tensor[float][[3]]]) -> Tensor[float][[3]]:
    return t[0] + t[1]


def heavy(x: Tensor[float][[2500, 2500]]) -> Tensor[float][[2500, 2500]]:
    return x @ x @ x @ x
"""


@pytest.fixture
def m(load_module):
    return load_module(FIXTURE)


@pytest.fixture
def affine(m):
    return ormik.op(m.affine)


def reference(x, w, b):
    return np.asarray(x) @ np.asarray(w) + np.asarray(b)


def profile_lines(text, name="main"):
    return [line for line in text.splitlines() if line.startswith(f"[ORMIK_REWRITER_PROFILE]\t{name}\t")]


RNG = np.random.default_rng(7)
W = RNG.standard_normal((3, 2))
B = RNG.standard_normal(2)


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda n: (RNG.standard_normal((n, 3)), W, B), id="numpy"),
        pytest.param(lambda n: tuple(jnp.asarray(a) for a in (RNG.standard_normal((n, 3)), W, B)), id="jax"),
        pytest.param(lambda n: (jnp.asarray(RNG.standard_normal((n, 3))), W, jnp.asarray(B)), id="mixed"),
        pytest.param(lambda n: (ormik.Tensor(RNG.standard_normal((n, 3))), W, B), id="tensor"),
    ],
)
def test_a_call_runs_through_jax(affine, make):
    for n in (4, 5, 4):
        args = make(n)
        y = affine(*args)
        assert isinstance(y, jax.Array)
        assert y.dtype == jnp.float64 and y.shape == (n, 2)
        xs = [np.asarray(a) if not isinstance(a, ormik.Tensor) else np.asarray(a) for a in args]
        np.testing.assert_allclose(np.asarray(y), reference(*xs), rtol=1e-12)


def test_each_call_shape_compiles_once(affine, m, monkeypatch, capsys):
    monkeypatch.setenv("ORMIK_JAX_PROFILE_REWRITER", "1")
    x = RNG.standard_normal((6, 3))
    affine(x, W, B)
    assert len(profile_lines(capsys.readouterr().err)) == 1
    affine(x + 1.0, W, B)  # other data, same shape
    assert profile_lines(capsys.readouterr().err) == []
    affine(RNG.standard_normal((7, 3)), W, B)
    assert len(profile_lines(capsys.readouterr().err)) == 1
    # Each constant is a program of its own.
    scale = ormik.op(m.scale)
    v = np.arange(3.0)
    np.testing.assert_allclose(np.asarray(scale(v, 2.0)), v * 2.0)
    np.testing.assert_allclose(np.asarray(scale(v, 3.0)), v * 3.0)
    np.testing.assert_allclose(np.asarray(scale(v, 3.0)), v * 3.0)
    err = capsys.readouterr().err
    assert len(profile_lines(err)) == 2
    # Helpers print their lines after their parent's.
    names = [line.split("\t")[1] for line in err.splitlines() if line.startswith("[ORMIK_REWRITER_PROFILE]")]
    assert names[0] == "main" and names[1].startswith("main__scale__")
    assert all(re.fullmatch(r"\[ORMIK_REWRITER_PROFILE\]\t\S+\t\d+", line) for line in err.splitlines() if line)


@pytest.mark.parametrize("k", [float("inf"), float("-inf"), float("nan")])
def test_non_finite_constants(m, k):
    scale = ormik.op(m.scale)
    v = np.array([1.0, -2.0, 0.5])
    np.testing.assert_array_equal(np.asarray(scale(v, k)), v * k)


def test_float_constants_cast_to_int_as_arrays_are(load_module, monkeypatch):
    """A float argument is baked into the program; its cast to an int type
    gives what the same cast of the value in an array gives: NaN is 0 and
    what no int of the type holds saturates. Folded by NumPy while tracing,
    300.0 became 44 as an int8 and 1e30 the smallest int64, and the same call
    without JIT gave other numbers."""
    mod = load_module(
        """
import numpy as np
import ormik

i8 = np.dtype("int8")


@ormik.op
def to_int(x: float) -> int:
    return cast(x, int)


@ormik.op
def to_i8(x: float) -> i8:
    return cast(x, i8)


@ormik.op
def negated_to_int(x: float) -> int:
    return cast(-x, int)


@ormik.op
def same(x: float) -> float:
    return x


@ormik.op
def helper_result_to_int(x: float) -> int:
    return cast(same(x), int)
"""
    )
    cases = [(mod.to_int, 1, jnp.int64), (mod.negated_to_int, -1, jnp.int64), (mod.helper_result_to_int, 1, jnp.int64)]
    cases.append((mod.to_i8, 1, jnp.int8))
    for k in [float("nan"), float("inf"), float("-inf"), 1e30, -1e30, 300.0, -129.0, -2.5, 2.0**63]:
        for op, sign, dtype in cases:
            want = jnp.asarray(np.array(sign * k)).astype(dtype)
            for disable_jit in ["0", "1"]:
                monkeypatch.setenv("ORMIK_JAX_DISABLE_JIT", disable_jit)
                got = np.asarray(op(k))
                assert got.dtype == dtype
                assert got == want, (op, k, disable_jit)
                # The same value in an array is converted when the program runs.
                assert np.asarray(op(np.array(k))) == want, (op, k)


def test_int_constants_past_2_to_53_cast_to_float32_round_once(load_module):
    """An int argument is baked into the program; past 2 ** 53 its cast to
    float32 rounded twice, through float64, and came out one float32 step
    away from the same cast of the value in an array."""
    mod = load_module(
        """
import numpy as np
import ormik

f32 = np.dtype("float32")


@ormik.op
def to_f32(k: int) -> f32:
    return cast(k, f32)
"""
    )
    for k in [2**62 + 2**38 + 1, -(2**60 + 2**36 + 1), 2**53 + 1, 2**63 - 1, 3]:
        want = np.array(k).astype(np.float32)
        assert np.asarray(mod.to_f32(k)) == want, k
        assert np.asarray(mod.to_f32(np.array(k))) == want, k


def test_int_constants_past_a_narrow_int_wrap_when_cast(load_module):
    """An int argument is baked into the program; its cast to a narrower
    int wraps as it does for the same value in an array: the generated code
    raised an OverflowError at the call."""
    mod = load_module(
        """
import numpy as np
import ormik
from ormik import Tensor

i8 = np.dtype("int8")
i32 = np.dtype("int32")


@ormik.op
def shift(x: Tensor[i8][[2]], k: int) -> Tensor[i8][[2]]:
    return x + cast(k, i8)


@ormik.op
def shift_scaled(x: Tensor[i8][[2]], k: int) -> Tensor[i8][[2]]:
    return [v + cast(k * 100, i8) for v in x]


@ormik.op
def to_i32(k: int) -> i32:
    return cast(k, i32)

"""
    )
    x = np.array([1, 2], dtype=np.int8)
    for k in [3, 300, -300, 2**40 + 5]:
        want = np.array(k).astype(np.int8)
        np.testing.assert_array_equal(np.asarray(mod.shift(x, k)), x + want)
        assert np.asarray(mod.to_i32(k)) == np.array(k).astype(np.int32)
    np.testing.assert_array_equal(np.asarray(mod.shift_scaled(x, 3)), x + np.array(300).astype(np.int8))


def test_numbers_inside_tuples_and_records_reach_helpers_as_jax_numbers(load_module):
    """A number inside a tuple or record handed to another op was a plain
    Python number there: 1.0 / 0.0 raised ZeroDivisionError at the call, and
    negating the smallest int64 gave 2 ** 63."""
    mod = load_module(
        """
import ormik
from ormik import Tensor


class R:
    a: float
    b: Tensor[float][[3]]

    def __init__(self, a, b):
        self.a = a
        self.b = b


@ormik.op
def scale(t: tuple[float, Tensor[float][[3]]]) -> Tensor[float][[3]]:
    return t[1] * (1.0 / t[0])


@ormik.op
def scale_record(r: R) -> Tensor[float][[3]]:
    return r.b * (1.0 / r.a)


@ormik.op
def negate(t: tuple[int, Tensor[float][[3]]]) -> Tensor[float][[3]]:
    return t[1] * cast(-t[0], float)


@ormik.op
def literal_tuple(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return scale((0.0, x))


@ormik.op
def bound_tuple(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
    t = (0.0, x)
    return scale(t)


@ormik.op
def record(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return scale_record(R(0.0, x))


@ormik.op
def smallest(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return negate((-9223372036854775807 - 1, x))
"""
    )
    x = np.array([-1.0, 0.5, 2.0])
    with np.errstate(divide="ignore"):
        inf = x / 0.0
    for f in [mod.literal_tuple, mod.bound_tuple, mod.record]:
        np.testing.assert_array_equal(np.asarray(f(x)), inf)
    np.testing.assert_array_equal(np.asarray(mod.scale((0.0, x))), inf)
    np.testing.assert_array_equal(np.asarray(mod.smallest(x)), x * -(2.0**63))


def test_signed_zeros_and_nan_constants_key_by_their_bits(m, monkeypatch, capsys):
    """0.0 and -0.0 are equal as numbers but not as constants; NaN equals no
    number, yet a call repeated with it must find its program."""
    monkeypatch.setenv("ORMIK_JAX_PROFILE_REWRITER", "1")
    scale = ormik.op(m.scale)
    v = np.array([1.0, -2.0, 0.5])
    compiles = []
    for text in ["0.0", "-0.0", "0.0", "-0.0", "nan", "nan"]:
        k = float(text)  # a new object each time: the call is bound afresh
        got = np.asarray(scale(v, k))
        np.testing.assert_array_equal(got, v * k)
        if k == 0.0:
            np.testing.assert_array_equal(np.signbit(got), np.signbit(v * k))
        compiles.append(len(profile_lines(capsys.readouterr().err)))
    assert compiles == [1, 1, 0, 0, 1, 0]


def test_a_negative_constant_raised_to_a_power_keeps_its_sign(load_module):
    mod = load_module(
        """
import ormik
from ormik import Tensor


@ormik.op
def power(a: float, b: float) -> float:
    return a ** b


@ormik.op
def base(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return (-2.0) ** x
"""
    )
    for a, b in [(-3.0, 2.0), (-2.0, 3.0), (float("-inf"), 2.0), (3.0, -2.0)]:
        assert float(mod.power(a, b)) == np.float64(a) ** np.float64(b)
    x = np.array([1.0, 2.0, 3.0])
    np.testing.assert_array_equal(np.asarray(mod.base(x)), (-2.0) ** x)


def test_arithmetic_on_constants_follows_float64_and_int64(load_module):
    """Constant arguments are literals in the generated code: on two of them
    Python would compute (and raise on a zero divisor, go complex or grow
    past 64 bits) unless the code hands them to JAX."""
    mod = load_module(
        """
import ormik


@ormik.op
def div(a: float, b: float) -> float:
    return a / b


@ormik.op
def div_let(a: float, b: float) -> float:
    z = -a
    return z / b


@ormik.op
def power(a: float, b: float) -> float:
    return a ** b


@ormik.op
def ipower(a: int, b: int) -> int:
    return a ** b
"""
    )
    f64, i64 = np.float64, np.int64
    with np.errstate(all="ignore"):
        cases = [
            (mod.div, 1.0, 0.0, f64(1.0) / f64(0.0)),
            (mod.div, 0.0, 0.0, f64(0.0) / f64(0.0)),
            (mod.div, -1.0, 0.0, f64(-1.0) / f64(0.0)),
            (mod.div_let, 1.0, 0.0, -f64(1.0) / f64(0.0)),
            (mod.power, 0.0, -1.0, f64(0.0) ** f64(-1.0)),
            (mod.power, -8.0, 0.5, f64(-8.0) ** f64(0.5)),
            (mod.ipower, 10, 30, i64(10) ** i64(30)),
            (mod.ipower, -3, 41, i64(-3) ** i64(41)),
        ]
    for f, a, b, expected in cases:
        got = np.asarray(f(a, b))
        assert got.dtype == expected.dtype, (a, b)
        np.testing.assert_array_equal(got, expected)


def test_arithmetic_on_numbers_from_helpers_tuples_and_comparisons_runs_in_jax(load_module):
    """A helper returning a constant, a part of a constant tuple and a
    comparison of two constants are Python values in the generated code:
    arithmetic on two of them, also inside a helper they are passed to, must
    still give JAX's result and dtype."""
    mod = load_module(
        """
import ormik


@ormik.op
def zero() -> float:
    return 0.0


@ormik.op
def neg() -> float:
    return -8.0


@ormik.op
def big() -> int:
    return 9223372036854775807


@ormik.op
def over_helper() -> float:
    return 1.0 / zero()


@ormik.op
def root_of_helper() -> float:
    return neg() ** 0.5


@ormik.op
def helper_sum() -> int:
    return big() + big()


@ormik.op
def over_part() -> float:
    t = (0.0, 2.0)
    return t[1] / t[0]


@ormik.op
def either(a: float, b: float) -> bool:
    return (a < b) + (b < a)


@ormik.op
def inv(a: float) -> float:
    return 1.0 / a


@ormik.op
def inv_of_helper() -> float:
    return inv(zero())


@ormik.op
def inv_of_negated() -> float:
    return inv(-0.0)
"""
    )
    f64 = np.float64
    with np.errstate(all="ignore"):
        cases = [
            (mod.over_helper, (), f64(1.0) / f64(0.0)),
            (mod.root_of_helper, (), f64(-8.0) ** f64(0.5)),
            (mod.helper_sum, (), np.int64(-2)),
            (mod.over_part, (), f64(2.0) / f64(0.0)),
            (mod.either, (1.0, 2.0), np.bool_(True)),
            (mod.either, (2.0, 2.0), np.bool_(False)),
            (mod.inv_of_helper, (), f64(1.0) / f64(0.0)),
            (mod.inv_of_negated, (), f64(1.0) / f64(-0.0)),
        ]
    for f, args, expected in cases:
        got = np.asarray(f(*args))
        assert got.dtype == expected.dtype, f
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("a, b", [(2**62, 3), (-(2**63), 1), (2**63 - 1, 2**63 - 1)])
def test_constant_integer_arithmetic_wraps_like_int64(load_module, a, b):
    mod = load_module("def f(a: int, b: int) -> int:\n    return a * b + a - b\n")
    f = ormik.op(mod.f)
    with np.errstate(over="ignore"):
        expected = np.int64(a) * np.int64(b) + np.int64(a) - np.int64(b)
    assert int(f(a, b)) == int(expected)


def test_negating_the_smallest_int64_from_a_helper_wraps(load_module):
    """A helper's constant result is a Python int in the generated code;
    negated there it would be 2 ** 63, which no int64 holds."""
    mod = load_module(
        """
import ormik


@ormik.op
def same(x: int) -> int:
    return x


@ormik.op
def pair(x: int) -> tuple[int, int]:
    return (x, 1)


@ormik.op
def negated(x: int) -> int:
    return -same(x)


@ormik.op
def negated_pair(x: int) -> tuple[int, int]:
    return -pair(x)
"""
    )
    smallest = -(2**63)
    assert int(mod.negated(smallest)) == smallest
    assert [int(v) for v in mod.negated_pair(smallest)] == [smallest, -1]


def test_the_smallest_narrow_integer_written_as_a_literal(load_module):
    """-128 under int8 is the literal 128 negated, and 128 is no int8: the
    call failed in JAX as an internal bug."""
    mod = load_module(
        """
import numpy as np
import ormik
from ormik import Tensor, larger, replicate

i8 = np.dtype("int8")
i16 = np.dtype("int16")
i32 = np.dtype("int32")


@ormik.op
def shifted(x: Tensor[i8][[2]]) -> Tensor[i8][[2]]:
    return x + -128


@ormik.op
def at_floor(x: Tensor[i8][[2]]) -> Tensor[bool][[2]]:
    return x == -128


@ormik.op
def floored(x: Tensor[i32][[2]]) -> Tensor[i32][[2]]:
    return larger(x, -2147483648)


@ormik.op
def filled() -> Tensor[i16][[2]]:
    return replicate(2, -32768)
"""
    )
    x = np.array([1, -128], np.int8)
    with np.errstate(over="ignore"):
        cases = [
            (mod.shifted(x), x + np.int8(-128)),
            (mod.at_floor(x), x == -128),
            (mod.floored(np.array([1, -5], np.int32)), np.array([1, -5], np.int32)),
            (mod.filled(), np.full(2, -32768, np.int16)),
        ]
    for got, want in cases:
        assert np.asarray(got).dtype == want.dtype
        np.testing.assert_array_equal(np.asarray(got), want)


def test_conditional_branches_calling_with_literals(load_module):
    """Each branch passes a literal to an argument of open type: decorated,
    called, and unused alike, with the literals' default or declared dtype."""
    mod = load_module(
        """
import numpy as np
import ormik
from ormik import Tensor, rand, replicate

i32 = np.dtype("int32")


@ormik.op
def pick(c: float) -> Tensor[float][[3]]:
    return replicate(3, 0.0) if c > 0.0 else replicate(3, 1.5)


@ormik.op
def narrow(c: float) -> Tensor[i32][[3]]:
    return replicate(3, 2) if c > 0.0 else replicate(3, 7)


@ormik.op
def mixed(c: float) -> Tensor[float][[3]]:
    return replicate(3, 0.0) if c > 0.0 else replicate(3, c)


@ormik.op
def unused(c: float) -> float:
    x = replicate(3, 0.0) if c > 0.0 else replicate(3, 1.0)
    return c


@ormik.op
def draw(c: float) -> Tensor[float][[3]]:
    return rand([3], 0.0, 1.0) if c > 0.0 else rand([3], 5.0, 6.0)
"""
    )
    for c, want in [(1.0, 0.0), (-1.0, 1.5)]:
        np.testing.assert_array_equal(np.asarray(mod.pick(c)), np.full(3, want))
    for c, want in [(1.0, 2), (-1.0, 7)]:
        got = np.asarray(mod.narrow(c))
        assert got.dtype == np.int32
        np.testing.assert_array_equal(got, np.full(3, want, np.int32))
    np.testing.assert_array_equal(np.asarray(mod.mixed(-2.0)), np.full(3, -2.0))
    assert float(mod.unused(4.0)) == 4.0
    low, high = np.asarray(mod.draw(1.0)), np.asarray(mod.draw(-1.0))
    assert ((0.0 <= low) & (low < 1.0)).all() and ((5.0 <= high) & (high < 6.0)).all()


def test_conditional_branches_of_tuples_and_records(load_module):
    """Branches holding tuples or records (nested, with literal leaves) are
    selected leaf by leaf."""
    mod = load_module(
        """
import ormik
from ormik import Tensor


class P:
    a: Tensor[float][[3]]
    b: tuple[float, Tensor[float][[3]]]

    def __init__(self, a, b):
        self.a = a
        self.b = b


@ormik.op
def pair(x: Tensor[float][[3]], c: float) -> tuple[Tensor[float][[3]], float]:
    return (x, 1.0) if c > 0.0 else (x * 2.0, 3.0)


@ormik.op
def rec(x: Tensor[float][[3]], c: float) -> P:
    return P(x, (1.0, x)) if c > 0.0 else P(x * 2.0, (3.0, x + 1.0))
"""
    )
    x = np.array([1.0, 2.0, 3.0])
    for c, (want_x, want_s) in [(1.0, (x, 1.0)), (-1.0, (2 * x, 3.0))]:
        got_x, got_s = mod.pair(x, c)
        np.testing.assert_array_equal(np.asarray(got_x), want_x)
        assert float(got_s) == want_s
    for c, (want_a, want_s, want_v) in [(1.0, (x, 1.0, x)), (-1.0, (2 * x, 3.0, x + 1))]:
        got = mod.rec(x, c)
        a, (s, v) = (got.a, got.b) if isinstance(got, mod.P) else (got["a"], got["b"])
        np.testing.assert_array_equal(np.asarray(a), want_a)
        assert float(s) == want_s
        np.testing.assert_array_equal(np.asarray(v), want_v)


def test_lets_named_like_generated_temporaries(load_module):
    """A let spelled like a temporary of the compiled op keeps its own value:
    a later temporary overwrote it."""
    mod = load_module(
        """
import ormik
from ormik import Tensor


@ormik.op
def tc(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
    main__tc__0__tmp0 = x * 10.0
    main__tc__0__tmp1 = x * 100.0
    y = x + 1.0
    return y + main__tc__0__tmp0 + main__tc__0__tmp1
"""
    )
    x = np.array([1.0, 2.0, 3.0])
    np.testing.assert_array_equal(np.asarray(mod.tc(x)), 111 * x + 1)


def test_parameters_named_like_generated_names(load_module):
    """A parameter spelled like a temporary or a lifted function of its op
    keeps the argument: the temporary overwrote it (a wrong shape came
    back), and the lifted function replaced it (an internal error)."""
    mod = load_module(
        """
import ormik
from ormik import Tensor


@ormik.op
def tp(x: Tensor[float][[3]], main__tp__0__tmp0: Tensor[float][[]]) -> Tensor[float][[3]]:
    return x * 2.0 + main__tp__0__tmp0


@ormik.op
def lp(x: Tensor[float][[3]], main__lp__0__map__0: Tensor[float][[]]) -> Tensor[float][[3]]:
    return [v * main__lp__0__map__0 for v in x] + main__lp__0__map__0
"""
    )
    x = np.array([1.0, 2.0, 3.0])
    c = np.array(10.0)
    np.testing.assert_array_equal(np.asarray(mod.tp(x, c)), 2 * x + 10)
    np.testing.assert_array_equal(np.asarray(mod.lp(x, c)), 10 * x + 10)


def test_an_op_named_like_a_runtime_argument(load_module):
    """An op spelled like the name its call gives a runtime argument is
    still called: the argument hid the op, and the call failed with an
    internal error."""
    mod = load_module(
        """
import ormik
from ormik import Tensor


@ormik.op
def main__arg__0(x: Tensor[float][[2]]) -> Tensor[float][[2]]:
    return x * 2.0


@ormik.op
def main__arg__1(k: float, y: Tensor[float][[2]]) -> Tensor[float][[2]]:
    return y - k
"""
    )
    x = np.array([1.0, 2.0])
    np.testing.assert_array_equal(np.asarray(mod.main__arg__0(x)), 2 * x)
    np.testing.assert_array_equal(np.asarray(mod.main__arg__1(1.0, x)), x - 1)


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


def test_names_like_mapped_parameters_are_read_as_written(load_module):
    """A parameter or let spelled like the parameter of a written-out mapping
    is not captured by it: x * map_arg__1 squared x."""
    mod = load_module(
        """
import ormik
from ormik import Tensor


@ormik.op
def by_param(x: Tensor[float][[3]], map_arg__1: Tensor[float][[]]) -> Tensor[float][[3]]:
    return x * map_arg__1


@ormik.op
def by_let(x: Tensor[float][[3]], y: Tensor[float][[]]) -> Tensor[float][[3]]:
    map_arg__1 = y + 1.0
    return x * map_arg__1
"""
    )
    x = np.array([1.0, 2.0, 3.0])
    c = np.array(10.0)
    np.testing.assert_array_equal(np.asarray(mod.by_param(x, c)), 10 * x)
    np.testing.assert_array_equal(np.asarray(mod.by_let(x, c)), 11 * x)


def test_names_like_the_slices_of_a_comprehension_are_read_as_written(load_module):
    """A size or let spelled like the name a comprehension's slices are typed
    under keeps its own meaning in the comprehension's body."""
    mod = load_module(
        """
from __future__ import annotations

import ormik
from ormik import Tensor, concat


@ormik.op
def by_size[x__0, k](x: Tensor[float][[k, x__0]]) -> Tensor[float][[k, 2 * x__0]]:
    return [concat(r, r) for r in x]


@ormik.op
def by_let(x: Tensor[float][[4]], y: Tensor[float][[3]]) -> Tensor[float][[4, 3]]:
    x__0 = y
    return [r * x__0 for r in x]
"""
    )
    x = np.arange(6.0).reshape(2, 3)
    y = np.array([1.0, 2.0, 3.0])
    np.testing.assert_array_equal(np.asarray(mod.by_size(x)), np.concatenate([x, x], 1))
    np.testing.assert_array_equal(np.asarray(mod.by_let(np.array([0.0, 1.0, 2.0, 6.0]), y)), np.outer([0.0, 1.0, 2.0, 6.0], y))


def test_a_local_named_cast_beside_32_bit_literals(load_module):
    """A let, parameter or loop variable called `cast` stays the program's
    own: the casts put on literals of 32-bit types still reach the built-in."""
    mod = load_module(
        """
import numpy as np
import ormik
from ormik import Tensor

f32 = np.dtype("float32")


@ormik.op
def let_cast(x: Tensor[f32][[3]]) -> Tensor[f32][[3]]:
    cast = x
    return cast * 2.0


@ormik.op
def param_cast(x: Tensor[f32][[3]], cast: Tensor[f32][[3]]) -> Tensor[f32][[3]]:
    return x * 2.0 + cast


@ormik.op
def loop_cast(x: Tensor[f32][[2, 3]]) -> Tensor[f32][[2, 3]]:
    return [cast * 0.5 for cast in x]
"""
    )
    x = np.array([1.0, 2.0, 3.0], dtype=np.float32)
    rows = np.arange(6, dtype=np.float32).reshape(2, 3)
    for got, want in [(mod.let_cast(x), 2 * x), (mod.param_cast(x, x), 3 * x), (mod.loop_cast(rows), rows / 2)]:
        got = np.asarray(got)
        assert got.dtype == np.float32
        np.testing.assert_array_equal(got, want)


def test_a_type_held_by_a_local_is_the_target_of_a_cast(load_module):
    mod = load_module(
        """
import numpy as np
import ormik
from ormik import Tensor

f32 = np.dtype("float32")


@ormik.op
def scalar(x: float) -> int:
    t = int
    return cast(x, t)


@ormik.op
def tensor(x: Tensor[float][[3]]) -> Tensor[f32][[3]]:
    t = f32
    return cast(x * 2.0, t)


@ormik.op
def in_a_loop(x: Tensor[float][[3]]) -> Tensor[int][[3]]:
    t = int
    return [cast(v, t) for v in x]


@ormik.op
def destructured(x: Tensor[float][[3]]) -> Tensor[f32][[3]]:
    types = (int, f32)
    t, s = types
    return cast(cast(x, t), s)
"""
    )
    x = np.array([1.5, -2.7, 3.2])
    for got, want in [
        (mod.scalar(2.5), np.asarray(2)),
        (mod.tensor(x), (2 * x).astype(np.float32)),
        (mod.in_a_loop(x), x.astype(np.int64)),
        (mod.destructured(x), x.astype(np.int64).astype(np.float32)),
    ]:
        got = np.asarray(got)
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got, want)


def test_an_ill_typed_call_fails_the_same_way_after_a_good_one(affine):
    good = affine(RNG.standard_normal((2, 3)), W, B)
    assert good.shape == (2, 2)
    for _ in range(2):
        with pytest.raises(TypeError) as info:
            affine(RNG.standard_normal((2, 4)), W, B)
        assert "[Ormik Internal Bug]" not in str(info.value)
        assert "`3` != `4`" in str(info.value) or "`4` != `3`" in str(info.value)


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


def test_negated_let_constants_feed_dimensions_axes_and_shapes(load_module):
    """`a = -1` is as much a constant as `a = 0 - 1`, and so are the parts of
    `a, b = 1, 0`: the primitives whose type reads their values compile with
    them."""
    mod = load_module(
        "from ormik import Tensor, permute, reshape, unsqueeze\n\n\n"
        "def last(x: Tensor[float][[2, 3]]) -> Tensor[float][[2, 3, 1]]:\n    a = -1\n    return unsqueeze(x, a)\n\n\n"
        "def swap(x: Tensor[float][[2, 3]]) -> Tensor[float][[3, 2]]:\n    a = -(1)\n    return permute(x, a + 2, 0)\n\n\n"
        "def flat(x: Tensor[float][[2, 3]]) -> Tensor[float][[6]]:\n    a = -6\n    return reshape(x, [-a])\n\n\n"
        "def pair(x: Tensor[float][[2, 3]]) -> Tensor[float][[3, 1, 2]]:\n    a, b = 1, 0\n"
        "    return unsqueeze(permute(x, a, b), a)\n"
    )
    x = RNG.standard_normal((2, 3))
    np.testing.assert_array_equal(np.asarray(ormik.op(mod.last)(x)), x[:, :, None])
    np.testing.assert_array_equal(np.asarray(ormik.op(mod.swap)(x)), x.T)
    np.testing.assert_array_equal(np.asarray(ormik.op(mod.flat)(x)), x.ravel())
    np.testing.assert_array_equal(np.asarray(ormik.op(mod.pair)(x)), x.T[:, None, :])


def test_underscore_read_after_destructuring_holds_its_part(load_module):
    """`_` is an ordinary name to Python: after `a, _ = t` it holds `t[1]`,
    and after `_, _ = t` the last part."""
    mod = load_module(
        "from ormik import Tensor\n\n\n"
        "def second(x: Tensor[float][[3]], y: Tensor[float][[3]]) -> Tensor[float][[3]]:\n"
        "    a, _ = (x, y)\n    return _ - a\n\n\n"
        "def last(x: Tensor[float][[3]], y: Tensor[float][[3]]) -> Tensor[float][[3]]:\n"
        "    _, _ = (x * 2.0, y)\n    return _\n"
    )
    x, y = RNG.standard_normal(3), RNG.standard_normal(3)
    np.testing.assert_array_equal(np.asarray(ormik.op(mod.second)(x, y)), y - x)
    np.testing.assert_array_equal(np.asarray(ormik.op(mod.last)(x, y)), y)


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


def test_a_generic_named_function_given_to_map_fails_at_its_first_call(load_module):
    """A generic op or built-in given to `map` passes decoration, its type
    parameters instantiated for the slices (it was refused with "`f64` !=
    `T`"); compiling takes only a lambda, so the first call is refused."""
    mod = load_module(
        """
import ormik
from ormik import Tensor, exp


@ormik.op
def ident[T](x: T) -> T:
    return x


@ormik.op
def mapped_ident(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return map(ident, x)


@ormik.op
def mapped_exp(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return map(exp, x)
"""
    )
    for fn, name in [(mod.mapped_ident, "ident"), (mod.mapped_exp, "exp")]:
        with pytest.raises(TypeError) as info:
            fn(np.ones(3))
        assert str(info.value).startswith(f"invalid arguments: `map` expects a lambda function, found `{name}`")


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


def test_a_new_array_at_a_freed_address_is_bound_afresh(affine):
    """A call repeated with the very same objects skips binding: a new array
    that the allocator put where a remembered one was must not pass for it."""
    w, b = jnp.asarray(W), jnp.asarray(B)
    reused = 0
    for k in range(100):
        x = jax.device_put(np.full((k % 3 + 2, 3), float(k)))
        for _ in range(2):
            np.testing.assert_allclose(np.asarray(affine(x, w, b)), reference(x, W, B), rtol=1e-12)
        address = id(x)
        del x
        gc.collect()
        candidates = [jax.device_put(np.ones((2, 4))) for _ in range(4)]
        reused += any(id(c) == address for c in candidates)
        for bad in candidates:
            with pytest.raises(TypeError) as info:
                affine(bad, w, b)
            assert "[Ormik Internal Bug]" not in str(info.value)
        del candidates, bad
        if reused >= 3:
            return
    if not reused:
        pytest.skip("the allocator never handed a freed array's address to a new one")


def test_repeated_arguments_are_told_apart_by_identity(affine, m):
    """Anything but the very same objects is bound afresh: new scalars, a host
    array reshaped in place, a JAX array deleted since."""
    w, b = jnp.asarray(W), jnp.asarray(B)
    pair = ormik.op(m.pair)
    p, q = 3.0, 1.25
    assert [float(pair(p, q)), float(pair(p, q)), float(pair(q, p))] == [1.75, 1.75, -1.75]

    host = np.zeros(12)
    host.resize((4, 3), refcheck=False)
    assert affine(host, w, b).shape == (4, 2)
    host.resize((2, 6), refcheck=False)
    with pytest.raises(TypeError) as info:
        affine(host, w, b)
    assert "[Ormik Internal Bug]" not in str(info.value)

    x = jnp.ones((3, 3))
    affine(x, w, b)
    affine(x, w, b)
    x.delete()
    with pytest.raises(RuntimeError) as info:
        affine(x, w, b)
    assert str(info.value).endswith("\n\n[Ormik Internal Bug]")


def outcome(call):
    try:
        return "value", np.asarray(call())
    except Exception as e:
        return type(e), str(e)


def test_arrays_of_the_remembered_shape_and_dtype_skip_binding_but_run_their_own_data(m):
    """A JAX array with the remembered one's abstract value (JAX shares one
    per shape and dtype) reuses the program without binding: it must run on
    its own data, and one of another dtype or shape, or deleted, must fare
    as it does on an op that never saw a call."""
    w, b = jnp.asarray(W), jnp.asarray(B)
    warm = ormik.op(m.affine)
    first = jnp.asarray(RNG.standard_normal((4, 3)))
    deleted = jnp.asarray(RNG.standard_normal((4, 3)))
    deleted.delete()
    cases = [
        jnp.asarray(RNG.standard_normal((4, 3))),
        jnp.asarray(RNG.standard_normal((4, 3)), dtype=jnp.float32),
        jnp.asarray(RNG.standard_normal((5, 3))),
        jnp.asarray(RNG.standard_normal((4, 2))),
        deleted,
    ]
    for x in cases:
        warm(first, w, b)
        got, want = outcome(lambda: warm(x, w, b)), outcome(lambda: ormik.op(m.affine)(x, w, b))
        assert got[0] == want[0]
        if got[0] == "value":
            np.testing.assert_array_equal(got[1], want[1])
            np.testing.assert_allclose(got[1], reference(np.asarray(x), W, B), rtol=1e-6)
        else:
            assert got[1] == want[1]


def change_in_place(array, **attributes):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # NumPy 2.5 and newer
        for name, value in attributes.items():
            setattr(array, name, value)


def test_numpy_arrays_of_the_remembered_shape_and_dtype_skip_binding_but_run_their_own_data(m):
    """A NumPy array may change its shape or dtype in place: it matches a
    remembered call by what it shows now, and any other must fare as on an
    op that never saw a call."""
    w, b = np.asarray(W), np.asarray(B)
    warm = ormik.op(m.affine)
    first = RNG.standard_normal((4, 3))
    reshaped = RNG.standard_normal((4, 3))
    change_in_place(reshaped, shape=(3, 4))
    retyped = RNG.standard_normal((4, 3))
    change_in_place(retyped, dtype=np.int64)
    cases = [
        RNG.standard_normal((4, 3)),
        RNG.standard_normal((4, 3)).astype(np.float32),
        RNG.standard_normal((5, 3)),
        reshaped,
        retyped,
        first,
    ]
    for x in cases:
        warm(first, w, b)
        got, want = outcome(lambda: warm(x, w, b)), outcome(lambda: ormik.op(m.affine)(x, w, b))
        assert got[0] == want[0]
        if got[0] == "value":
            np.testing.assert_array_equal(got[1], want[1])
            np.testing.assert_allclose(got[1], reference(x, W, B), rtol=1e-12)
        else:
            assert got[1] == want[1]
    # The remembered array itself, changed in place since.
    change_in_place(first, shape=(3, 4))
    assert outcome(lambda: warm(first, w, b)) == outcome(lambda: ormik.op(m.affine)(first, w, b))


def test_arrays_of_a_few_shapes_in_turn_each_find_their_own_program(affine):
    """Recent calls are remembered per shape: calls cycling through a few
    shapes, and through more than are remembered, each run the program of
    their own array's shape on its own data."""
    w, b = jnp.asarray(W), jnp.asarray(B)
    rows = [k % 3 + 2 for k in range(9)] + [k % 5 + 2 for k in range(15)]
    for n in rows:
        x = jnp.asarray(RNG.standard_normal((n, 3)))
        np.testing.assert_allclose(np.asarray(affine(x, w, b)), reference(np.asarray(x), W, B), rtol=1e-12)


# ---------------------------------------------------------------------------
# Binding


@pytest.mark.parametrize(
    "op, args, kwargs, message",
    [
        ("pair", (1.0, 2.0, 3.0), {"b": 0.0}, "{} expected at most 2 arguments, but got 3"),
        ("pair", (1.0,), {"a": 2.0}, "{} got multiple values for argument `a`"),
        ("pair", (1.0,), {"c": 2.0}, "{} got unexpected keyword argument `c`"),
        ("pair", (1.0,), {"c": True}, "boolean values are not supported yet"),
        # The type check names the op by its type.
        ("triple", (1.0,), {"c": 3.0}, "`{}` expects 3 arguments, but got 1"),
        ("pair", (1.0, 2.0, 3.0), {}, "`{}` expects 2 arguments, but got 3"),
    ],
)
def test_binding(m, op, args, kwargs, message):
    f = ormik.op(getattr(m, op))
    pi = {"pair": "(a: f64, b: f64) -> f64", "triple": "(a: f64, b: f64, c: f64) -> f64"}[op]
    with pytest.raises(TypeError) as info:
        f(*args, **kwargs)
    assert str(info.value).startswith(message.format(pi))
    assert "[Ormik Internal Bug]" not in str(info.value)


def test_keywords_bind_by_name(m):
    f = ormik.op(m.pair)
    assert float(f(b=1.0, a=3.0)) == 2.0
    assert float(f(3.0, b=1.0)) == 2.0


@pytest.mark.parametrize(
    "value, error, message",
    [
        (True, TypeError, "boolean values are not supported yet"),
        (object(), TypeError, None),
        (2**63, None, None),
    ],
)
def test_unconvertible_arguments_keep_the_conversion_error(m, value, error, message):
    f = ormik.op(m.pair)
    with pytest.raises(Exception) as info:
        f(value, 1.0)
    if error:
        assert type(info.value) is error
    if message:
        assert str(info.value) == message
    assert "[Ormik Internal Bug]" not in str(info.value)


@pytest.mark.parametrize("depth", ["self", 10_000])
def test_nested_lists_fail_cleanly(m, depth):
    if depth == "self":
        value = []
        value.append(value)
    else:
        value = 1.0
        for _ in range(depth):
            value = [value]
    f = ormik.op(m.pair)
    with pytest.raises((TypeError, RecursionError)) as info:
        f(value, 1.0)
    assert "[Ormik Internal Bug]" not in str(info.value)


def test_nested_lists_on_a_small_thread_stack_fail_cleanly(tmp_path, on_small_stack):
    # 900 levels are within the nesting cap, but not within a 1 MiB thread
    # stack.
    (tmp_path / "nested_arg.py").write_text(
        "from ormik import Tensor\n\n"
        "def f(x: Tensor[float][[3]], y: float) -> Tensor[float][[3]]:\n    return x\n", encoding="utf-8")
    out = on_small_stack(
        "import numpy as np\nimport ormik, nested_arg\n",
        """
        value = 1.0
        for _ in range(900):
            value = [value]
        try:
            ormik.op(nested_arg.f)(np.ones(3), value)
        except RecursionError as e:
            print(e)
        """,
        1 << 20,
    )
    assert out == "maximum recursion depth exceeded while converting a Python value\n"


# ---------------------------------------------------------------------------
# Errors after the type check


class Producer:
    """Has DLPack attributes, so conversion reads its metadata; the runtime
    then asks it for its tensor."""

    def __init__(self, a):
        self.a = a

    def __dlpack__(self, stream=None):
        return self.a.__dlpack__(stream=stream)

    def __dlpack_device__(self):
        return self.a.__dlpack_device__()


class WithoutDevice:
    """Speaks DLPack through `__dlpack__` alone, as JAX's reader will not take."""

    def __init__(self, a):
        self.a = a

    def __dlpack__(self, **kwargs):
        return self.a.__dlpack__(**kwargs)


class Numeric(Producer):
    """Also a number, as far as `float()` is concerned."""

    def __float__(self):
        return 7.0


@pytest.mark.parametrize(
    "value",
    [
        pytest.param(Producer(np.arange(12.0).reshape(4, 3)[::-1]), id="negative-strides"),
        pytest.param(Producer(np.arange(24.0).reshape(4, 6)[:, ::2]), id="every-other-column"),
        pytest.param(WithoutDevice(np.arange(12.0).reshape(4, 3)), id="no-dlpack-device"),
        pytest.param(Numeric(np.arange(12.0).reshape(4, 3)[::-1]), id="with-float"),
    ],
)
def test_a_dlpack_producer_jax_cannot_read_is_copied_through_numpy(affine, value):
    # JAX reads compact host buffers only, and only from producers that tell
    # their device; such calls failed as an internal bug.
    np.testing.assert_allclose(np.asarray(affine(value, W, B)), reference(value.a, W, B), rtol=1e-12)


class InterruptedCopy(Producer):
    """JAX's reader refuses its strides; the copy it falls back on is
    interrupted."""

    def __init__(self, a, error):
        super().__init__(a)
        self.error = error
        self.shape, self.dtype = a.shape, a.dtype

    def __array__(self, dtype=None, copy=None):
        raise self.error


@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError])
def test_an_interrupt_during_the_dlpack_fallback_is_raised(affine, error):
    # It was dropped for the reader's complaint about strides.
    with pytest.raises(error):
        affine(InterruptedCopy(np.arange(24.0).reshape(4, 6)[:, ::2], error()), W, B)
    assert affine(np.ones((2, 3)), W, B).shape == (2, 2)


def test_a_strided_bool_producer_keeps_its_elements():
    # Read as a Python object, any producer is a true boolean scalar.
    b = np.array([True, False, False, True, False, True])[::-2]
    t = ormik.Tensor(Producer(b))
    np.testing.assert_array_equal(np.asarray(t.sum(0)), True)
    np.testing.assert_array_equal(np.asarray(t + ormik.Tensor(np.zeros(3, dtype=bool))), b)


class FailingCall(Producer):
    def to_tensor(self):
        raise ValueError("boom")


class FailingRead(Producer):
    @property
    def to_tensor(self):
        raise RuntimeError("unreadable")


class Coded(Exception):
    """Renders its own field rather than `args`, as JAX's runtime errors do."""

    def __init__(self, text):
        super().__init__(text)
        self.text = text

    def __str__(self):
        return self.text


class FailingRuntime(Producer):
    def to_tensor(self):
        raise jax.errors.JaxRuntimeError("INTERNAL: lost")


class FailingCoded(Producer):
    def to_tensor(self):
        raise Coded("coded")


@pytest.mark.parametrize(
    "producer, error, message",
    [
        (FailingCall, ValueError, "boom"),
        (FailingRead, RuntimeError, "unreadable"),
        (FailingRuntime, jax.errors.JaxRuntimeError, "INTERNAL: lost"),
        (FailingCoded, Coded, "coded"),
    ],
)
def test_a_failure_after_the_check_gets_the_suffix(affine, producer, error, message):
    with pytest.raises(error) as info:
        affine(producer(np.ones((2, 3))), W, B)
    assert type(info.value) is error
    assert info.value.args == (message + "\n\n[Ormik Internal Bug]",)
    assert str(info.value) == message + "\n\n[Ormik Internal Bug]"


# A record class whose constructor runs a hook: the result of `double` is
# built through it, so an op called there fails inside the outer call.
HOOKED = """\
from ormik import Tensor

hook = None


class Box:
    v: Tensor[float][[3]]

    def __init__(self, v):
        self.v = v
        if hook:
            hook()


def double(b: Box) -> Box:
    return Box(b.v * 2.0)
"""


@pytest.mark.parametrize("runs", [1, 2])
def test_a_nested_call_failure_gets_the_suffix_once(load_module, affine, runs):
    mod = load_module(HOOKED)
    double = ormik.op(mod.double)
    box = mod.Box(np.ones(3))
    if runs == 2:
        double(box)  # warm: the failure comes on the cached program's path
    mod.hook = lambda: affine(FailingCall(np.ones((2, 3))), W, B)
    with pytest.raises(ValueError) as info:
        double(box)
    assert info.value.args == ("boom\n\n[Ormik Internal Bug]",)


class ShapeLiar(Producer):
    """Shows one shape through its attributes and hands over data of another."""

    shape = (2, 3)
    dtype = np.dtype("float64")


class DtypeLiar(Producer):
    shape = (2,)
    dtype = np.dtype("int64")


class OtherTensor(Producer):
    def to_tensor(self):
        return np.ones((4, 3))


class OtherDtypeTensor(Producer):
    def to_tensor(self):
        return np.ones((2, 3), dtype=np.int64)


class Drifting:
    """A record whose field reads give an array of another shape after the first."""

    x: ormik.Tensor[float][[3]]
    y: ormik.Tensor[float][[3]]

    def __init__(self, **fields):
        self.reads = 0
        self.y = np.zeros(3)

    @property
    def x(self):
        self.reads += 1
        return np.arange(3.0) if self.reads == 1 else np.arange(5.0)


@pytest.mark.parametrize(
    "call, expected",
    [
        pytest.param(lambda m, a: a(ShapeLiar(np.ones((4, 3))), W, B), "shape (2, 3), found shape (4, 3)", id="lying-shape"),
        pytest.param(
            lambda m, a: a(ormik.Tensor(ShapeLiar(np.ones((4, 3)))), W, B), "shape (2, 3), found shape (4, 3)", id="tensor"
        ),
        pytest.param(
            lambda m, a: ormik.Tensor(ShapeLiar(np.ones((4, 3)))) + 1.0, "shape (2, 3), found shape (4, 3)", id="operator"
        ),
        pytest.param(lambda m, a: a(OtherTensor(np.ones((2, 3))), W, B), "shape (2, 3), found shape (4, 3)", id="to-tensor"),
        pytest.param(
            lambda m, a: a(OtherDtypeTensor(np.ones((2, 3))), W, B),
            "dtype float64, found dtype int64",
            id="to-tensor-dtype",
        ),
        pytest.param(lambda m, a: ormik.op(m.swap)(Drifting()), "shape (3,), found shape (5,)", id="record-field"),
        pytest.param(
            lambda m, a: ormik.Tensor(DtypeLiar(np.full(2, 0.5))) + ormik.Tensor(np.ones(2, dtype=np.int64)),
            "dtype int64, found dtype float64",
            id="lying-dtype",
        ),
    ],
)
def test_data_of_another_layout_than_the_call_was_checked_for_is_refused(m, affine, call, expected):
    # The program was typed and compiled for the shape and dtype the value
    # showed: data of another shape ran through it, giving results of the
    # wrong shape, sums over the wrong elements or failures inside JAX;
    # data of another dtype was cast to the one shown (0.5 + 1 was 1).
    with pytest.raises(TypeError) as info:
        call(m, affine)
    assert str(info.value) == f"JAX expected array argument of {expected}\n\n[Ormik Internal Bug]"


def test_a_tuple_argument_converts_the_items_it_holds(m):
    # Conversion reads a tuple's own items; the run read them through the
    # subclass's `__getitem__` and `__len__`, which could say otherwise.
    class Odd(tuple):
        def __getitem__(self, i):
            return np.zeros(7)

        def __len__(self):
            return 5

    first_plus = ormik.op(m.first_plus)
    w = np.arange(3.0)
    np.testing.assert_array_equal(np.asarray(first_plus(Odd((w, np.ones(3))))), w + 1.0)


def test_a_deleted_jax_array_fails_in_jax(affine):
    x = jnp.ones((3, 3))
    affine(x, W, B)
    x.delete()
    with pytest.raises(RuntimeError) as info:
        affine(x, W, B)
    text = str(info.value)
    assert "\n\nwhile compiling/executing JAX for `affine`\nGenerated JAX source:\nimport jax\n" in text
    assert text.endswith("\n\n[Ormik Internal Bug]")


# Each case its own constant, so its own program and executable.
@pytest.mark.parametrize(
    "error, retried, k", [(RuntimeError, True, 0.8125), (KeyboardInterrupt, False, 0.625), (MemoryError, False, 0.375)]
)
def test_a_stored_executable_is_compiled_again_only_after_an_ordinary_failure(m, monkeypatch, error, retried, k):
    # A failure through a stored executable recompiles and runs once more;
    # an interrupt or a lack of memory there was dropped by that retry.
    compiles, failures = [], []
    compile_lowered = jax.stages.Lowered.compile
    call_compiled = jax.stages.Compiled.__call__

    def counted_compile(self, *args, **kwargs):
        compiles.append(1)
        return compile_lowered(self, *args, **kwargs)

    def call_without_fast_path(self, *args):
        if failures:
            raise failures.pop()
        value = call_compiled(self, *args)
        self._call = None  # every run goes through this method
        return value

    monkeypatch.setattr(jax.stages.Lowered, "compile", counted_compile)
    monkeypatch.setattr(jax.stages.Compiled, "__call__", call_without_fast_path)
    scale = ormik.op(m.scale)
    x = np.arange(3.0)
    np.testing.assert_array_equal(np.asarray(scale(x, k)), x * k)
    failures.append(error("injected"))
    if retried:
        np.testing.assert_array_equal(np.asarray(scale(x, k)), x * k)
    else:
        with pytest.raises(error, match="^injected"):
            scale(x, k)
    assert len(compiles) == 1 + retried
    np.testing.assert_array_equal(np.asarray(scale(x + 1, k)), (x + 1) * k)
    assert len(compiles) == 1 + retried


def test_a_record_result_comes_back_as_the_argument_class(m):
    swap = ormik.op(m.swap)
    a, b = np.arange(3.0), np.arange(3.0, 6.0)
    p = swap(m.Point(a, b))
    assert type(p) is m.Point
    np.testing.assert_array_equal(np.asarray(p.x), b)
    np.testing.assert_array_equal(np.asarray(p.y), a)
    d = swap({"x": a, "y": b})
    assert type(d) is dict and list(d) == ["x", "y"]
    np.testing.assert_array_equal(np.asarray(d["x"]), b)


def test_an_interrupt_while_reading_the_result_class_example_is_raised(m):
    # A field the example cannot give only leaves that field without an
    # example of its own; an interrupt there was dropped with it.
    class Late:
        x: ormik.Tensor[float][[3]]
        y: ormik.Tensor[float][[3]]

        def __init__(self, x, y):
            self._x, self.y, self.reads = x, y, 0

        @property
        def x(self):
            # Read to convert, to pass at run time, then as the example.
            self.reads += 1
            if self.reads > 2:
                raise KeyboardInterrupt
            return self._x

    with pytest.raises(KeyboardInterrupt):
        ormik.op(m.swap)(Late(np.arange(3.0), np.ones(3)))



def test_an_int_beside_a_tensor_takes_the_type_the_call_gives_it(load_module):
    # The int is no constant on its own: the record or tuple holding it is
    # passed at run time, typed as the call's check typed it.
    m = load_module(
        """
        from ormik import Tensor


        class Affine:
            w: Tensor[float][[3]]
            b: float

            def __init__(self, w, b):
                self.w = w
                self.b = b


        def shift(p: Affine) -> Affine:
            return Affine(p.w + p.b, p.b * 2.0)


        def first_plus(t: tuple[Tensor[float][[3]], float]) -> Tensor[float][[3]]:
            return t[0] + t[1]
        """
    )
    shift, first_plus = ormik.op(m.shift), ormik.op(m.first_plus)
    w = np.arange(3.0)
    for p in (m.Affine(w, 2), {"w": w, "b": 2}):
        out = shift(p)
        got = (out.w, out.b) if isinstance(out, m.Affine) else (out["w"], out["b"])
        np.testing.assert_array_equal(np.asarray(got[0]), w + 2.0)
        assert np.asarray(got[1]).dtype == np.float64 and float(got[1]) == 4.0
    np.testing.assert_array_equal(np.asarray(first_plus((w, 2))), w + 2.0)

def test_a_string_beside_a_tensor_stays_in_the_program(load_module):
    # JAX takes arrays only: the texts are constants of the program, the
    # tensors and the numbers beside them its arguments.
    m = load_module(
        """
        from ormik import Tensor


        class Layer:
            w: Tensor[float][[3]]
            name: str
            meta: tuple[str, float]

            def __init__(self, w, name, meta):
                self.w = w
                self.name = name
                self.meta = meta


        def scaled(layer: Layer) -> Tensor[float][[3]]:
            return layer.w * layer.meta[1]


        def first(t: tuple[str, Tensor[float][[3]]]) -> Tensor[float][[3]]:
            return t[1] + 1.0
        """
    )
    scaled, first = ormik.op(m.scaled), ormik.op(m.first)
    w = np.arange(3.0)
    for layer in (m.Layer(w, "a", ("b", 2.0)), {"w": w, "name": "c", "meta": ("d", np.array(3.0))}):
        k = 2.0 if isinstance(layer, m.Layer) else 3.0
        np.testing.assert_array_equal(np.asarray(scaled(layer)), w * k)
    for t in (("x", w), ("y", jnp.asarray(w))):
        np.testing.assert_array_equal(np.asarray(first(t)), w + 1.0)


def test_a_number_beside_a_tensor_fills_a_declared_tensor(load_module):
    # A number where a tensor is declared fills its shape, as it does given
    # alone: inside a tuple, list or record it reached the program as a 0-d
    # array, and the call failed as an internal bug or returned a scalar.
    m = load_module(
        """
        from ormik import Tensor


        class Pair:
            a: Tensor[float][[3]]
            b: Tensor[float][[3]]


        def diff(t: tuple[Tensor[float][[3]], Tensor[float][[3]]]) -> Tensor[float][[3]]:
            return t[0] - t[1]


        def fields(p: Pair) -> Tensor[float][[3]]:
            return p.a - p.b


        def same[n](xs: list[Tensor[float][[n]]]) -> list[Tensor[float][[n]]]:
            return xs
        """
    )
    diff, fields, same = ormik.op(m.diff), ormik.op(m.fields), ormik.op(m.same)
    w = np.arange(3.0)
    np.testing.assert_array_equal(np.asarray(diff((w, 2.0))), w - 2.0)
    np.testing.assert_array_equal(np.asarray(diff((2, jnp.asarray(w)))), 2.0 - w)
    np.testing.assert_array_equal(np.asarray(fields({"a": w, "b": 0.5})), w - 0.5)
    got = same([w, 2.0])
    assert [np.asarray(g).shape for g in got] == [(3,), (3,)]
    np.testing.assert_array_equal(np.asarray(got[1]), np.full(3, 2.0))


# ---------------------------------------------------------------------------
# Threads and memory


def collect_garbage_here():
    """Ops of this thread left in reference cycles by earlier tests would
    otherwise be collected on a worker thread, which reports them as
    dropped on a foreign thread."""
    gc.collect()


def test_ops_of_many_threads_share_one_program(m, monkeypatch, capsys):
    monkeypatch.setenv("ORMIK_JAX_PROFILE_REWRITER", "1")
    collect_garbage_here()
    n = 8
    barrier = threading.Barrier(n)
    x = RNG.standard_normal((11, 3))
    results, errors = [None] * n, []

    def worker(i):
        try:
            f = ormik.op(m.affine)
            barrier.wait()
            results[i] = np.asarray(f(x, W, B))
            del f  # an op is dropped on its own thread
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for r in results:
        np.testing.assert_allclose(r, reference(x, W, B), rtol=1e-12)
    capsys.readouterr()
    ormik.op(m.affine)(x, W, B)
    assert profile_lines(capsys.readouterr().err) == []


def test_an_op_belongs_to_its_thread(affine):
    collect_garbage_here()
    caught = []

    def worker():
        try:
            affine(np.ones((2, 3)), W, B)
        except BaseException as e:  # noqa: BLE001
            # Not the exception itself: its traceback would keep this frame,
            # and with it the op, alive until a collection on any thread.
            caught.append((isinstance(e, Exception), str(e)))

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert caught == [(False, "ormik::frontend::op::OP is unsendable, but sent to another thread")] * 4
    assert affine(np.ones((2, 3)), W, B).shape == (2, 2)


def test_mixed_shapes_from_several_threads(m):
    collect_garbage_here()
    errors = []

    def worker(seed):
        try:
            f = ormik.op(m.affine)
            rng = np.random.default_rng(seed)
            for i in range(25):
                x = rng.standard_normal((1 + (i + seed) % 5, 3))
                np.testing.assert_allclose(np.asarray(f(x, W, B)), reference(x, W, B), rtol=1e-12)
            del f  # an op is dropped on its own thread
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads the resident size from /proc")
def test_warm_calls_keep_no_reference(affine):
    x = jnp.ones((3, 3))
    for _ in range(200):
        affine(x, W, B)
    before = sys.getrefcount(x)
    gc.collect()
    resident = resident_bytes()
    tracemalloc.start()
    start, _ = tracemalloc.get_traced_memory()
    for _ in range(10_000):
        affine(x, W, B)
    gc.collect()
    end, _ = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    assert sys.getrefcount(x) == before
    assert end - start < 256 * 1024
    assert resident_bytes() - resident < 64 * 1024 * 1024
    alive = weakref.ref(x)
    del x
    gc.collect()
    assert alive() is None


# ---------------------------------------------------------------------------
# Fresh interpreters: dumps, checkpoints, set-up errors


@pytest.fixture
def child(tmp_path):
    def run(script, env=None, check=True):
        full = {k: v for k, v in os.environ.items() if not k.startswith(("ORMIK_", "SHOW_CHECKPOINTS"))}
        full["ORMIK_JAX_CACHE_DIR"] = str(tmp_path / "jax-cache")
        full.update(env or {})
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(script)],
            cwd=tmp_path,
            env=full,
            capture_output=True,
            text=True,
            timeout=300,
        )
        if check and proc.returncode != 0:
            raise AssertionError(f"child failed:\n{proc.stdout}\n{proc.stderr}")
        return proc

    return run


DUMP_MODULE = """\
import ormik
from ormik import Tensor


def mix(a: float, x: Tensor[float][[3]], c: list[int]) -> Tensor[float][[3]]:
    return x * a


def lit(a: float, b: float) -> float:
    return a * b


def tag(x: Tensor[float][[3]], s: str) -> Tensor[float][[3]]:
    return x


@ormik.op
def B(x: float) -> float:
    return x * 2.0


@ormik.op
def A(x: float) -> float:
    return B(x) + 1.0


@ormik.op
def C(x: float) -> float:
    return x - 1.0


def f(x: float) -> float:
    return A(x) * C(x)
"""


@pytest.mark.parametrize(
    "call, main_line, names",
    [
        ("ormik.op(d.mix)(2.0, x, [1, 2])", "def main(main__arg__1):", None),
        ("ormik.op(d.lit)(2.0, 3.0)", "def main():", None),
        ("ormik.op(d.tag)(x, 'mean')", "def main(main__arg__0):", None),
        ("ormik.cast(x, float)", "def main(main__arg__0):", None),
        (
            "ormik.op(d.f)(2.0)",
            "def main():",
            ["main__f__0__A__1__B__3", "main__f__0__A__1", "main__f__0__C__2", "main__f__0", "main"],
        ),
    ],
)
def test_generated_source(child, tmp_path, call, main_line, names):
    (tmp_path / "d.py").write_text(DUMP_MODULE)
    dump = tmp_path / "dump"
    child(
        f"""
        import sys; sys.path.insert(0, {str(tmp_path)!r})
        import numpy as np
        import ormik
        import d
        x = np.arange(3.0)
        {call}
        """,
        env={"ORMIK_JAX_DUMP_DIR": str(dump)},
    )
    (source,) = [p.read_text() for p in dump.glob("*.py")]
    assert main_line in source.splitlines()
    if names:
        defs = re.findall(r"^def (\w+)\(", source, re.M)
        assert [d for d in defs if not d.startswith("__ormik")] == names


def test_checkpoints(child, tmp_path):
    (tmp_path / "d.py").write_text(FIXTURE)
    script = f"""
        import sys; sys.path.insert(0, {str(tmp_path)!r})
        import numpy as np
        import ormik
        import d
        heavy = ormik.op(d.heavy)
        x = np.ones((2500, 2500)) / 2500
        for _ in range(3):
            heavy(x)
        """
    shown = child(script, env={"SHOW_CHECKPOINTS": "true"}).stderr.splitlines()
    assert shown
    pattern = r"\[ormik checkpoints\] `heavy` (Ormik compilation|JAX compilation|runtime): \d+\.\d{3} ms"
    assert all(re.fullmatch(pattern, line) for line in shown), shown
    assert any("runtime" in line for line in shown)
    assert child(script, env={"SHOW_CHECKPOINTS": "True"}).stderr == ""


@pytest.mark.parametrize("error", [ValueError, KeyboardInterrupt])
def test_a_failing_checkpoint_line_fails_no_call_but_an_interrupt_is_raised(m, monkeypatch, error):
    # Writing the line failed nothing, and a Ctrl-C while writing it was lost.
    class Stderr:
        def write(self, text):
            if text.startswith("[ormik checkpoints] `scale` runtime: "):
                raise error("injected")
            return len(text)

    wait = jax.block_until_ready

    def slow_wait(value):  # a runtime stage long enough to be shown
        threading.Event().wait(0.15)
        return wait(value)

    monkeypatch.setenv("SHOW_CHECKPOINTS", "1")
    monkeypatch.setattr(jax, "block_until_ready", slow_wait)
    monkeypatch.setattr(sys, "stderr", Stderr())
    scale = ormik.op(m.scale)
    x = np.arange(3.0)
    if error is ValueError:
        np.testing.assert_array_equal(np.asarray(scale(x, 1.5)), x * 1.5)
    else:
        with pytest.raises(error, match="^injected"):
            scale(x, 1.5)


def test_a_failed_set_up_gets_the_suffix(child, tmp_path):
    (tmp_path / "d.py").write_text(FIXTURE)
    proc = child(
        f"""
        import sys; sys.path.insert(0, {str(tmp_path)!r})
        import numpy as np
        import ormik
        import d
        try:
            ormik.op(d.pair)(1.0, 2.0)
        except TypeError as e:
            print(repr(str(e)))
        """,
        env={"ORMIK_JAX_CACHE_MIN_COMPILE_TIME_SECS": "abc"},
    )
    assert proc.stdout.strip().endswith("invalid float literal\\n\\n[Ormik Internal Bug]'")


def test_numpy_inputs_are_copied(child, tmp_path):
    # An array aliasing NumPy memory is released on an XLA thread, which
    # crashed the process at exit; a copy also keeps later writes out.
    (tmp_path / "d.py").write_text(FIXTURE)
    script = f"""
        import sys; sys.path.insert(0, {str(tmp_path)!r})
        import numpy as np
        import ormik
        import d
        affine = ormik.op(d.affine)
        w, b = np.ones((3, 2)), np.ones(2)
        sums = []
        for n in range(4, 12):
            x = np.ones((n * 1000, 3))
            y = affine(x, w, b)
            x[:] = 5.0
            sums.append(int(y.sum()))
        print(sums)
        """
    expected = str([n * 8000 for n in range(4, 12)])
    for _ in range(3):
        assert child(script).stdout.strip() == expected


def test_a_plain_annotated_record_class_is_made_without_calling_it(load_module):
    """A plain annotated class has no `__init__` of its own and takes no
    arguments: its result is made without calling it, each field set as an
    attribute (it failed with "P() takes no arguments"). A class with an
    `__init__` of its own, a dataclass's included, is still called with the
    fields as keyword arguments."""
    m = load_module(
        """
        import dataclasses
        from ormik import Tensor


        class P:
            w: Tensor[float][[3]]
            s: float


        calls = []


        @dataclasses.dataclass
        class D:
            w: Tensor[float][[3]]
            s: float

            def __post_init__(self):
                calls.append(float(self.s))


        class K:
            w: Tensor[float][[3]]
            s: float

            def __init__(self, *, w, s):
                calls.append(("K", float(s)))
                self.w, self.s = w, s


        def same(p: P) -> P:
            return p


        def scaled(p: D) -> D:
            return D(p.w * 2.0, p.s + 1.0)


        def keyed(p: K) -> K:
            return p
        """
    )
    p = m.P()
    p.w, p.s = np.arange(3.0), 2.5
    got = ormik.op(m.same)(p)
    assert type(got) is m.P and got is not p
    np.testing.assert_array_equal(np.asarray(got.w), [0.0, 1.0, 2.0])
    assert float(got.s) == 2.5
    got = ormik.op(m.scaled)(m.D(np.arange(3.0), 2.5))
    assert type(got) is m.D and m.calls == [2.5, 3.5]
    np.testing.assert_array_equal(np.asarray(got.w), [0.0, 2.0, 4.0])
    got = ormik.op(m.keyed)(m.K(w=np.ones(3), s=1.0))
    assert type(got) is m.K and m.calls[2:] == [("K", 1.0), ("K", 1.0)]


def test_jax_devices_are_read_once_per_process(child, tmp_path):
    (tmp_path / "d.py").write_text(FIXTURE)
    script = f"""
        import sys; sys.path.insert(0, {str(tmp_path)!r})
        import jax, numpy as np
        asked = []
        devices = jax.devices
        jax.devices = lambda *a, **k: asked.append(a) or devices(*a, **k)
        import ormik
        import d
        affine = ormik.op(d.affine)
        w, b = np.ones((3, 2)), np.ones(2)
        for n in (4, 5, 4):
            affine(np.ones((n, 3)), w, b)
            affine(jax.numpy.ones((n, 3)), jax.numpy.asarray(w), b)
        t = ormik.Tensor(np.ones(3))
        t + t
        t[1]
        print(len(asked))
        """
    assert child(script).stdout.strip() == "1"


NUMPY_DTYPES = ["bool_", "int8", "int16", "int32", "int64", "float16", "float32", "float64", "bfloat16"]


def test_numpy_arguments_of_every_dtype_and_layout_run_as_jax_arrays_do(load_module):
    source = "import jax.numpy as jnp\nimport numpy as np\nfrom ormik import Tensor\n"
    for name in NUMPY_DTYPES:
        source += textwrap.dedent(
            f"""
            t_{name} = np.dtype(jnp.{name})


            def row_{name}(x: Tensor[t_{name}][[2, 3]]) -> Tensor[t_{name}][[3]]:
                return x[1]


            def same_{name}(x: Tensor[t_{name}][[]]) -> Tensor[t_{name}][[]]:
                return x
            """
        )
    mod = load_module(source)
    rng = np.random.default_rng(5)
    for name in NUMPY_DTYPES:
        dtype = np.dtype(getattr(jnp, name))
        row, same = ormik.op(getattr(mod, f"row_{name}")), ormik.op(getattr(mod, f"same_{name}"))
        data = rng.integers(-3, 4, (2, 3)).astype(dtype)
        wide = np.zeros((2, 6), dtype)
        wide[:, ::2] = data
        layouts = {
            "contiguous": data,
            "strided": wide[:, ::2],
            "fortran": np.asfortranarray(data),
            "reversed": np.ascontiguousarray(data[::-1])[::-1],
        }
        for layout, x in layouts.items():
            got, want = row(x), row(jnp.asarray(x))
            assert isinstance(got, jax.Array) and got.dtype == want.dtype == dtype, (name, layout)
            np.testing.assert_array_equal(np.asarray(got), np.asarray(want))
            np.testing.assert_array_equal(np.asarray(got), data[1])
        scalar = np.array(data[0, 0])
        got = same(scalar)
        assert got.shape == () and got.dtype == dtype
        assert np.asarray(got) == scalar
        if dtype.itemsize > 1 and dtype.kind in "if":
            # Refused by their dtype's name, as they always were.
            turned = data.astype(dtype.newbyteorder(">"))
            with pytest.raises(TypeError, match=f"^unsupported tensor dtype `{turned.dtype}`$"):
                row(turned)


def test_a_numpy_array_in_the_other_byte_order_converts_to_its_values(load_module):
    # Reached through `to_tensor`: the object shows float64 when bound.
    mod = load_module(
        """
        from ormik import Tensor


        def double(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
            return x * 2.0
        """
    )

    class Turned:
        def __init__(self, a):
            self.a = a
            self.shape = a.shape
            self.dtype = a.dtype.newbyteorder("=")

        def __dlpack__(self, **kwargs):
            return self.a.astype(self.dtype).__dlpack__(**kwargs)

        def to_tensor(self):
            return self.a

    value = Turned(np.arange(3.0).astype(">f8"))
    got = ormik.op(mod.double)(value)
    assert got.dtype == jnp.float64
    np.testing.assert_array_equal(np.asarray(got), [0.0, 2.0, 4.0])


def test_without_jit_the_plain_function_gets_numpy_arguments_as_jax_arrays(load_module, monkeypatch):
    mod = load_module(
        """
        from ormik import Tensor


        def same(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
            return x
        """
    )
    monkeypatch.setenv("ORMIK_JAX_DISABLE_JIT", "1")
    x = np.arange(3.0)
    for _ in range(2):
        got = ormik.op(mod.same)(x)
        assert isinstance(got, jax.Array) and got.dtype == jnp.float64
        np.testing.assert_array_equal(np.asarray(got), x)


def test_writes_to_a_numpy_argument_reach_neither_a_result_nor_the_next_call(load_module):
    mod = load_module(
        """
        from ormik import Tensor


        def power(x: Tensor[float][[300, 300]]) -> Tensor[float][[300, 300]]:
            return x @ x @ x @ x @ x @ x @ x @ x
        """
    )
    power = ormik.op(mod.power)
    # JAX computes in place from host memory aligned to 64 bytes, and may
    # still be computing when the call returns.
    buf = np.empty(300 * 300 + 8)
    start = (-buf.ctypes.data % 64) // 8
    x = buf[start : start + 300 * 300].reshape(300, 300)
    assert x.ctypes.data % 64 == 0
    first, second = np.full((300, 300), 0.01), np.full((300, 300), 0.02)
    want_first, want_second = (np.linalg.matrix_power(a, 8) for a in (first, second))
    for _ in range(3):
        x[:] = first
        y = power(x)
        x[:] = second
        z = power(x)
        x[:] = 7.0
        np.testing.assert_allclose(np.asarray(y), want_first, rtol=1e-12)
        np.testing.assert_allclose(np.asarray(z), want_second, rtol=1e-12)


def test_a_private_record_field_is_named_as_python_stores_it(load_module):
    # A class body stores `__w` as `_P__w` (the class name without its
    # leading underscores in front); only dunders and classes named by
    # underscores alone keep the name as written.
    m = load_module(
        """
        import dataclasses
        from ormik import Tensor


        @dataclasses.dataclass
        class _P:
            __w: float
            __b__: float
            # The name Python gave `__w`: one field, of this type, where
            # `__w` stood.
            _P__w: Tensor[float][[3]]


        class __:
            __k: float

            def __init__(self, k):
                self.__k = k


        def scale(p: _P, q: __) -> _P:
            return _P(p._P__w * q.__k, p.__b__)


        def private(p: _P) -> float:
            return p.__w.sum()
        """
    )
    p = ormik.op(m.scale)(m._P(np.arange(3.0), 2.0), getattr(m, "__")(3.0))
    assert type(p) is m._P
    np.testing.assert_array_equal(np.asarray(p._P__w), [0.0, 3.0, 6.0])
    assert float(p.__b__) == 2.0
    # Outside the class, Python reads no field `__w` either.
    with pytest.raises(TypeError, match="__w"):
        ormik.op(m.private)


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
