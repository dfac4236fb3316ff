"""Names of the program read as written: parameters, lets and ops spelled
like the names the compiled code makes, a local called `cast`, a type held
by a local, and `_` after destructuring."""

import numpy as np

import ormik

from op_call_support import RNG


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
