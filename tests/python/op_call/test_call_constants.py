"""Numbers a call bakes into its program and literals of the body: keyed
by their bits, and computed with, cast and negated as JAX does for the same
values in arrays (float64 and int64, wrapping), never as Python would."""

import jax.numpy as jnp
import numpy as np
import pytest

import ormik

from op_call_support import RNG, profile_lines


@pytest.mark.parametrize("k", [float("inf"), float("-inf"), float("nan")])
def test_non_finite_constants(m, k):
    scale = ormik.op(m.scale)
    v = np.array([1.0, -2.0, 0.5])
    np.testing.assert_array_equal(np.asarray(scale(v, k)), v * k)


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
