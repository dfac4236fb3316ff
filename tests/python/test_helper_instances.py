"""Helpers called from other ops: each call site gets its own copy of the
helper, which must read what the helper's own source means."""

import numpy as np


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
