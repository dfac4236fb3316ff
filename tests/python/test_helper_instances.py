"""Helpers called from other ops: each call site gets its own copy of the
helper, which must read what the helper's own source means."""

import numpy as np
import pytest

import ormik


def test_a_callers_local_named_like_a_builtin_stays_out_of_the_helper(load_module):
    """A let or parameter of the caller spelled like a built-in the helper
    uses (`sum`, `iota`, `exp`) is the caller's own: inside the helper the
    name is still the built-in."""
    m = load_module(
        """
        from ormik import Tensor, op

        @op
        def total(a: Tensor[float][[3]]) -> float:
            return sum(a, 0)

        @op
        def let_sum(x: Tensor[float][[3]]) -> float:
            sum = 2.0
            return total(x) * sum

        @op
        def count(a: Tensor[float][[3]]) -> Tensor[int][[3]]:
            return iota(3)

        @op
        def let_iota(x: Tensor[float][[3]]) -> Tensor[int][[3]]:
            iota = 5
            return count(x)

        @op
        def grow(a: Tensor[float][[3]]) -> Tensor[float][[3]]:
            return exp(a)

        @op
        def param_exp[n](exp: Tensor[float][[n, 3]]) -> Tensor[float][[n, 3]]:
            return grow(exp) + exp
        """
    )
    x = np.array([1.0, 2.0, 3.0])
    rows = np.arange(6.0).reshape(2, 3) / 4
    np.testing.assert_allclose(np.asarray(m.let_sum(x)), 12.0)
    np.testing.assert_array_equal(np.asarray(m.let_iota(x)), np.arange(3))
    np.testing.assert_allclose(np.asarray(m.param_exp(rows)), np.exp(rows) + rows)


def test_a_number_parameter_named_like_a_primitive_leaves_its_calls_alone(load_module):
    """A number argument is baked into the op's copy for the call, but a
    parameter spelled like a primitive (`max`, `sum`, `map`) does not stand
    for that primitive's calls, which the method call `x.max(0)`, the call
    `sum(x, 0)` and a comprehension (a `map`) still make: they became
    `5.0(x, 0)` and failed at the call with an internal error."""
    m = load_module(
        """
        import numpy as np
        from ormik import Tensor, op

        f32 = np.dtype("float32")

        @op
        def clip_max(x: Tensor[float][[3]], max: float) -> float:
            return smaller(x.max(0), max)

        @op
        def total(x: Tensor[float][[2, 3]], sum: float) -> Tensor[float][[3]]:
            return sum(x, 0) * sum

        @op
        def scaled(x: Tensor[float][[3]], map: float) -> Tensor[float][[3]]:
            return [v * map for v in x]

        @op
        def mean[sum](x: Tensor[float][[sum]]) -> float:
            return x.sum(0) / cast(sum, float)

        @op
        def bigger[max](x: max, y: max) -> max:
            return larger(x, y)

        @op
        def per_item[cast](x: Tensor[float][[cast]]) -> float:
            return x.sum(0) / cast(cast, float)

        @op
        def gap32(x: Tensor[f32][[3]], y: Tensor[f32][[3]]) -> f32:
            d = x - y
            return (d * d).sum()

        @op
        def let_cast(x: Tensor[f32][[3]]) -> tuple[f32, float]:
            cast = 2.0
            return (gap32(x * 2.0, x), cast)
        """
    )
    x = np.array([1.5, -2.0, 3.0])
    xs = np.arange(6.0).reshape(2, 3)
    for bound in (2.0, 5.0):
        np.testing.assert_allclose(np.asarray(m.clip_max(x, bound)), min(x.max(), bound))
    np.testing.assert_allclose(np.asarray(m.total(xs, 0.5)), xs.sum(0) * 0.5)
    np.testing.assert_allclose(np.asarray(m.scaled(x, 3.0)), x * 3.0)
    # So does a type parameter, whose size is baked the same way; one that
    # stands for a type and is never called stays substituted.
    np.testing.assert_allclose(np.asarray(m.mean(x)), x.mean())
    assert float(m.bigger(1.5, 2.5)) == 2.5
    # `cast` too, which the casting pass also writes around literals (in
    # the f32 product handed to the helper, which read the let's number).
    np.testing.assert_allclose(np.asarray(m.per_item(x)), x.mean())
    gap, kept = m.let_cast(x.astype(np.float32))
    np.testing.assert_allclose((float(gap), float(kept)), (np.sum(x * x), 2.0), rtol=1e-6)


def test_a_value_spelled_like_map_leaves_the_mapped_calls_alone(load_module):
    """The mapping pass writes `map` calls into an op's copy after the
    values of its arguments are baked in: a size, number or let spelled
    `map` must not stand for them, whether or not the body calls `map`.
    Handed to a helper, `x * 2.0` (a `map` once mapped) failed at the call
    with "`3` is not a function" and an internal error."""
    m = load_module(
        """
        from ormik import Tensor, op

        @op
        def gap[map](x: Tensor[float][[map]], y: Tensor[float][[map]]) -> float:
            d = x - y
            return (d * d).sum()

        @op
        def doubled[map](x: Tensor[float][[map]]) -> float:
            return gap(x * 2.0, x) + cast(map, float)

        @op
        def scaled(x: Tensor[float][[3]], map: float) -> float:
            return gap(x * map, x)

        @op
        def scaled_rows(x: Tensor[float][[3]], map: float) -> float:
            return gap(x * map, [v * map for v in x])

        @op
        def through(x: Tensor[float][[3]]) -> float:
            return scaled(x, 2.0) + scaled_rows(x, 3.0)

        @op
        def by_let(x: Tensor[float][[3]]) -> float:
            map = 2.0
            return gap(x * map, x) + gap(x * 2.0, x) * map
        """
    )
    x = np.array([1.5, -2.0, 3.0])
    square = float(np.sum(x * x))
    np.testing.assert_allclose(np.asarray(m.doubled(x)), square + 3.0)
    np.testing.assert_allclose(np.asarray(m.scaled(x, 2.0)), square)
    np.testing.assert_allclose(np.asarray(m.scaled_rows(x, 3.0)), 0.0)
    np.testing.assert_allclose(np.asarray(m.through(x)), square)
    # A let of that name alike.
    np.testing.assert_allclose(np.asarray(m.by_let(x)), 3.0 * square)


def test_an_op_bound_to_a_local_name_is_called_through_it(load_module):
    """A let naming an op (alone, in a chain, or shadowing another op's name)
    calls that op: the call named the let, which the generated module never
    defined."""
    m = load_module(
        """
        from ormik import Tensor, op

        @op
        def double(a: Tensor[float][[3]]) -> Tensor[float][[3]]:
            return a * 2.0

        @op
        def triple(a: Tensor[float][[3]]) -> Tensor[float][[3]]:
            return a * 3.0

        @op
        def alias(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
            act = double
            again = act
            return act(x) + again(x + 1.0)

        @op
        def shadow(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
            double = triple
            return [v for v in double(x)]
        """
    )
    x = np.array([1.0, 2.0, 3.0])
    np.testing.assert_array_equal(np.asarray(m.alias(x)), 2 * x + 2 * (x + 1))
    np.testing.assert_array_equal(np.asarray(m.shadow(x)), 3 * x)


def test_a_local_naming_an_op_reaches_it_wherever_it_is_called(load_module):
    """`y = g; y(x)` calls g also over rows, with a literal baked in, in a
    comprehension, after g's own name is rebound, from a helper, for a
    built-in (whose own rules apply: integer `exp` stays integer), and as the
    function handed to `adapt` and `__ormik_vjp__`."""
    m = load_module(
        """
        from ormik import Tensor, op

        class Pair:
            w: Tensor[float][[3]]
            b: float

        @op
        def g(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
            return x * 2.0

        @op
        def scale(x: Tensor[float][[3]], k: float) -> Tensor[float][[3]]:
            return x * k

        @op
        def shrink(x: float, d: float) -> float:
            return x - 0.5 * d

        @op
        def cubes(x: Tensor[float][[3]]) -> float:
            return (x * x * x).sum()

        @op
        def twice(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
            y = g
            z = y
            return z(y(x)) + 1.0

        @op
        def rows(x: Tensor[float][[2, 3]]) -> Tensor[float][[2, 3]]:
            y = g
            return y(x) + [y(r) for r in x]

        @op
        def baked(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
            s = scale
            return s(x, 3.0) + s(x, 5.0)

        @op
        def rebound(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
            y = g
            g = x + 10.0
            return y(g)

        @op
        def through_helper(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
            return twice(x) * 3.0

        @op
        def builtin(x: Tensor[int][[3]]) -> Tensor[int][[3]]:
            e = exp
            return e(x)

        @op
        def step(p: Pair, q: Pair) -> Pair:
            u = shrink
            return adapt(u, p, q)

        @op
        def pullback(x: Tensor[float][[3]], c: float) -> Tensor[float][[3]]:
            q = cubes
            return __ormik_vjp__(q, x, c)
        """
    )
    x = np.array([0.5, -1.0, 2.0])
    xs = np.arange(6.0).reshape(2, 3)
    np.testing.assert_allclose(np.asarray(m.twice(x)), x * 4 + 1)
    np.testing.assert_allclose(np.asarray(m.rows(xs)), xs * 4)
    np.testing.assert_allclose(np.asarray(m.baked(x)), x * 8)
    np.testing.assert_allclose(np.asarray(m.rebound(x)), (x + 10) * 2)
    np.testing.assert_allclose(np.asarray(m.through_helper(x)), (x * 4 + 1) * 3)
    np.testing.assert_array_equal(np.asarray(m.builtin(np.array([0, 1, 2]))), [1, 2, 7])
    got = m.step({"w": x, "b": 1.0}, {"w": x, "b": 4.0})
    np.testing.assert_allclose(np.asarray(got["w"]), x * 0.5)
    np.testing.assert_allclose(np.asarray(got["b"]), -1.0)
    np.testing.assert_allclose(np.asarray(m.pullback(x, 0.75)), 0.75 * 3 * x * x)


def test_a_size_only_the_declared_result_fixes_reaches_the_helper(load_module):
    """`zeros[n]` takes no argument that fixes n: the caller's declared result
    does, directly or through a let and an addition. The helper's copy used
    to keep n open, and every call failed with an internal error."""
    m = load_module(
        """
        from ormik import Tensor, op

        @op
        def zeros[n](x: float) -> Tensor[float][[n]]:
            return [x for i in iota(n)]

        @op
        def four(x: float) -> Tensor[float][[4]]:
            return zeros(x)

        @op
        def shifted(x: float) -> Tensor[float][[3]]:
            y = zeros(x)
            return y + 1.0
        """
    )
    np.testing.assert_array_equal(np.asarray(m.four(2.0)), np.full(4, 2.0))
    np.testing.assert_array_equal(np.asarray(m.shifted(2.0)), np.full(3, 3.0))


def test_a_helper_size_fixed_by_the_callers_size_is_checked_at_decoration(load_module):
    """`tail(x)` with x of size m makes the helper's n + 1 equal m, so n is
    m - 1 and the caller's declared result is checked against that: a wrong
    result was accepted at decoration and failed at every call, a helper
    size no integer gives (an odd size for 2 * k) too. Right callers still
    run."""
    m = load_module(
        """
        from __future__ import annotations

        from ormik import Tensor, op

        @op
        def tail[n](x: Tensor[float][[n + 1]]) -> Tensor[float][[n]]:
            return x[1:]

        @op
        def half[k](x: Tensor[float][[2 * k]]) -> Tensor[float][[k]]:
            return x[0:k]

        @op
        def joined[m](x: Tensor[float][[m]]) -> Tensor[float][[2 * m - 1]]:
            return concat(tail(x), x)

        @op
        def halves[m](x: Tensor[float][[2 * m + 2]]) -> Tensor[float][[m - 1]]:
            return tail(half(tail(tail(x))))

        def too_long[m](x: Tensor[float][[m]]) -> Tensor[float][[2 * m]]:
            return concat(tail(x), x)

        def odd[m](x: Tensor[float][[2 * m + 1]]) -> float:
            return half(x).sum()
        """
    )
    x = np.arange(5.0)
    np.testing.assert_array_equal(np.asarray(m.joined(x)), np.concatenate([x[1:], x]))
    np.testing.assert_array_equal(np.asarray(m.halves(np.arange(8.0))), [3.0, 4.0])
    with pytest.raises(TypeError, match=r"^unable to solve: `2 \* m` == `\(m - 1\) \+ m`$"):
        ormik.op(m.too_long)
    with pytest.raises(TypeError, match=r"^unable to solve: `2 \* \?\d+` == `\(2 \* m\) \+ 1`$"):
        ormik.op(m.odd)
