"""Built-in ops called from decorated ops: the numbers and element types that
their signatures promise, compared with NumPy."""

import re

import jax
import numpy as np
import pytest

import ormik
from ormik import Tensor, op

jax.config.update("jax_enable_x64", True)

i8 = np.dtype("int8")


@op
def broadcast_row(x: Tensor[float][[2]]) -> Tensor[float][[3, 2]]:
    return broadcast(x, [3])


@op
def rep_row(x: Tensor[float][[2]]) -> Tensor[float][[2, 3, 2]]:
    return rep([2, 3], x)


@op
def rep_scalar(x: float) -> Tensor[float][[2, 3]]:
    return rep([2, 3], x) + broadcast(x, [2, 3])


def test_broadcast_and_rep_keep_the_dimensions_of_the_value():
    row = np.array([1.0, -2.0])
    np.testing.assert_array_equal(np.asarray(broadcast_row(row)), np.broadcast_to(row, (3, 2)))
    np.testing.assert_array_equal(np.asarray(rep_row(row)), np.broadcast_to(row, (2, 3, 2)))
    np.testing.assert_array_equal(np.asarray(rep_scalar(1.5)), np.full((2, 3), 3.0))


class Point:
    a: float
    b: Tensor[float][[2]]

    def __init__(self, a, b):
        self.a = a
        self.b = b


@op
def replicate_pair(x: float, y: Tensor[float][[2]]) -> Tensor[tuple[float, Tensor[float][[2]]]][[3]]:
    return replicate(3, (x, y))


@op
def rep_pair(x: float, k: int) -> Tensor[tuple[float, int]][[2, 3]]:
    return rep([2, 3], (x, k))


@op
def broadcast_point(x: float, y: Tensor[float][[2]]) -> Tensor[Point][[3]]:
    return broadcast(Point(x, y), [3])


def test_broadcast_rep_and_replicate_of_tuples_and_records_stack_each_leaf():
    """A tensor of tuples or records is a tuple or dict of stacked arrays."""
    y = np.array([1.0, -2.0])
    x, b = replicate_pair(1.5, y)
    np.testing.assert_array_equal(np.asarray(x), np.full(3, 1.5))
    np.testing.assert_array_equal(np.asarray(b), np.broadcast_to(y, (3, 2)))
    x, k = rep_pair(1.5, 7)
    np.testing.assert_array_equal(np.asarray(x), np.full((2, 3), 1.5))
    assert np.asarray(k).dtype == np.int64
    np.testing.assert_array_equal(np.asarray(k), np.full((2, 3), 7))
    got = broadcast_point(1.5, y)
    a, b = (got["a"], got["b"]) if isinstance(got, dict) else (got.a, got.b)
    np.testing.assert_array_equal(np.asarray(a), np.full(3, 1.5))
    np.testing.assert_array_equal(np.asarray(b), np.broadcast_to(y, (3, 2)))


@op
def pair_sum(x: Tensor[float][[2]], k: int) -> tuple[Tensor[float][[2]], int]:
    t = (x, k)
    return t + t


@op
def pair_ops(x: Tensor[float][[2]], k: int) -> tuple[Tensor[float][[2]], int]:
    t = (x, k)
    return exp(t) * (t / (t + t)) - -t


@op
def point_extremes(p: Point, q: Point) -> Point:
    return larger(p, q) + smaller(p, q) ** q


@op
def rows_of_pairs(x: Tensor[float][[3]]) -> Tensor[tuple[float, float]][[3]]:
    t = [(v, v * 2.0) for v in x]
    return t * t


def test_arithmetic_on_tuples_and_records_goes_leaf_by_leaf():
    """The operators and elementwise built-ins are typed T -> T for a tuple or
    record T as well: `t + t` gave the concatenated 4-tuple, and `-t`,
    `t * t` or `exp(t)` failed in JAX at the call."""
    x = np.array([0.5, -2.0])
    got = pair_sum(x, 7)
    assert len(got) == 2
    np.testing.assert_array_equal(np.asarray(got[0]), 2 * x)
    assert np.asarray(got[1]).dtype == np.int64 and int(got[1]) == 14
    got = pair_ops(x, 7)
    assert len(got) == 2
    np.testing.assert_allclose(np.asarray(got[0]), np.exp(x) * 0.5 + x)
    # Integer leaves keep their rules: exp truncates and / floors.
    assert np.asarray(got[1]).dtype == np.int64
    assert int(got[1]) == int(np.exp(7)) * (7 // 14) + 7
    p, q = Point(1.5, np.array([2.0, -1.0])), Point(0.5, np.array([3.0, 2.0]))
    got = point_extremes(p, q)
    a, b = (got["a"], got["b"]) if isinstance(got, dict) else (got.a, got.b)
    np.testing.assert_allclose(np.asarray(a), 1.5 + 0.5 ** 0.5)
    np.testing.assert_allclose(np.asarray(b), np.maximum(p.b, q.b) + np.minimum(p.b, q.b) ** q.b)
    v = np.array([1.0, 2.0, -3.0])
    first, second = rows_of_pairs(v)
    np.testing.assert_array_equal(np.asarray(first), v * v)
    np.testing.assert_array_equal(np.asarray(second), 4 * v * v)


@op
def list_ops(a: list[float], b: list[float], k: int) -> tuple[list[float], int]:
    t = (a * b - exp(a), k)
    return t + t


@op
def list_of_rows(a: list[Tensor[float][[2]]]) -> list[Tensor[float][[2]]]:
    return a + a


def test_arithmetic_on_lists_goes_item_by_item():
    """A list is a Python list at run time: `a + b` concatenated the two
    under the type of one list, and `a * b`, `-a` or `exp(a)` failed in JAX
    at the call."""
    a, b = [0.5, -2.0], [3.0, 4.0]
    want = 2 * (np.array(a) * np.array(b) - np.exp(a))
    got, k = list_ops(a, b, 7)
    assert len(got) == 2 and int(k) == 14
    np.testing.assert_allclose(np.asarray(got), want)
    rows = [np.array([1.0, 2.0]), np.array([3.0, 4.0])]
    got = list_of_rows(rows)
    assert len(got) == 2
    np.testing.assert_array_equal(np.asarray(got), 2 * np.stack(rows))
    np.testing.assert_array_equal(np.asarray(ormik.__sub__([1.0, 2.0], [3.0, 5.0])), [-2.0, -3.0])
    np.testing.assert_array_equal(np.asarray(ormik.__neg__([1.0, 2.0])), [-1.0, -2.0])
    # Lists of different lengths have no item-by-item sum.
    with pytest.raises(ValueError):
        ormik.__add__([1.0, 2.0], [3.0])


@op
def zip_named_lists(zip: list[Tensor[float][[2]]], b: list[Tensor[float][[2]]]) -> list[Tensor[float][[2]]]:
    return zip * b


@op
def zip_named_local(a: list[Tensor[float][[2]]], b: list[Tensor[float][[2]]]) -> list[Tensor[float][[2]]]:
    zip = a
    return zip + b


def test_lists_named_zip_still_go_item_by_item():
    """Pairing the items of two lists reads Python's `zip`: a parameter or
    local of that name shadowed it and the call failed inside JAX."""
    rows = [np.array([1.0, 2.0]), np.array([3.0, 4.0])]
    got = zip_named_lists(rows, rows)
    np.testing.assert_array_equal(np.asarray(got), np.stack(rows) ** 2)
    np.testing.assert_array_equal(np.asarray(zip_named_local(rows, rows)), 2 * np.stack(rows))


@op
def pick_rows(a: list[Tensor[float][[2]]], b: list[Tensor[float][[2]]], c: Tensor[float][[]]) -> list[Tensor[float][[2]]]:
    return a if c > 0.0 else b


def test_a_conditional_over_lists_selects_item_by_item():
    """jnp.where refused the lists at the call."""
    a, b = [np.array([1.0, 2.0]), np.array([3.0, 4.0])], [np.zeros(2), np.ones(2)]
    for c, want in [(1.0, a), (-1.0, b)]:
        got = pick_rows(a, b, np.array(c))
        assert len(got) == 2
        np.testing.assert_array_equal(np.asarray(got), np.stack(want))


@pytest.mark.parametrize("params, result, body", [
    ("x: float, k: int", "float", "cast((x, k), float)"),
    ("x: list[float]", "int", "cast(x, int)"),
    ("p: Pair", "int", "cast(p, int)"),
    ("x: Tensor[float][[3]]", "Tensor[float][[3]]", "cast([(v, v) for v in x], float)"),
])
def test_a_tuple_record_or_list_cast_to_a_number_is_refused(load_module, params, result, body):
    """The cast came back as an array of the leaves under the number's type,
    or failed in JAX at the call."""
    source = (
        "from ormik import Tensor, op\n\n"
        "class Pair:\n    a: float\n    b: float\n\n"
        f"@op\ndef f({params}) -> {result}:\n    return {body}\n"
    )
    with pytest.raises(TypeError, match=r"`cast` converts numbers, not `(Tuple|List|\{)"):
        load_module(source)


def test_a_list_cast_to_a_number_from_python_is_refused():
    with pytest.raises(TypeError, match=r"`cast` converts numbers, not `List\(") as e:
        ormik.cast([1.5, 2.5], int)
    assert "Internal Bug" not in str(e.value)
    np.testing.assert_array_equal(np.asarray(ormik.cast(np.array([1.5, -2.5]), int)), [1, -2])


@pytest.mark.parametrize("params, result, body, message", [
    ("s: str", "float", "cast(s, float)", "`cast` converts numbers, not `String`, to `f64`"),
    ("x: Tensor[float][[3]]", "Tensor[str][[3]]", "cast(x, str)", "`cast` converts to number types, not to `String`"),
    ("x: float", "float", "cast(int, float)", "`cast` converts numbers, not `U`, to `f64`"),
    ("x: float", "float", "cast(cast, float)", "`cast` converts numbers, not `["),
])
def test_a_cast_from_or_to_a_non_number_type_is_refused(load_module, params, result, body, message):
    """A string's text was parsed by JAX at the call ("1.5" cast to 1.5); a
    cast to a string type, or of a type or a function, failed at the call as
    an internal bug."""
    source = (
        "from ormik import Tensor, op\n\n"
        f"@op\ndef f({params}) -> {result}:\n    return {body}\n"
    )
    with pytest.raises(TypeError, match=re.escape(message)):
        load_module(source)


def test_a_cast_of_a_string_or_type_from_python_is_refused():
    for args in [("1.5", float), (np.array([1.5]), str), (int, float)]:
        with pytest.raises(TypeError, match="`cast` converts") as e:
            ormik.cast(*args)
        assert "Internal Bug" not in str(e.value)


@pytest.mark.parametrize("params, result, body, message", [
    ("s: str", "str", "exp(s)", "`exp` computes on numbers, not `String`"),
    ("s: str, t: str", "str", "larger(s, t)", "`larger` computes on numbers, not `String`"),
    ("x: float", "float", "x if int == float else x", "`__eq__` computes on numbers, not `U`"),
    ("s: str", "Tensor[str][[3]]", "broadcast(s, [3])", "`broadcast` builds tensors of numbers, not of `String`"),
    ("x: float", "Tensor[float][[2]]", "rep([2], int)", "`rep` builds tensors of numbers, not of `U`"),
])
def test_arithmetic_on_a_string_type_or_function_is_refused(load_module, params, result, body, message):
    """Such a call was accepted, then failed inside JAX at the call."""
    source = (
        "from ormik import Tensor, broadcast, exp, larger, op, rep\n\n"
        f"@op\ndef f({params}) -> {result}:\n    return {body}\n"
    )
    with pytest.raises(TypeError, match=re.escape(message)):
        load_module(source)


def test_strings_still_compare_and_arithmetic_on_them_from_python_is_refused(load_module):
    mod = load_module("from ormik import op\n\n@op\ndef f(s: str, t: str) -> bool:\n    return s < t\n")
    assert bool(mod.f("a", "b")) and not bool(mod.f("b", "a"))
    for fn, args in [(ormik.__mul__, ("a", "b")), (ormik.larger, (int, float)), (ormik.replicate, (2, "a"))]:
        with pytest.raises(TypeError, match="(computes on|builds tensors of) numbers") as e:
            fn(*args)
        assert "Internal Bug" not in str(e.value)


@op
def exp_ints(x: Tensor[int][[4]]) -> Tensor[int][[4]]:
    return exp(x) + 1


@op
def sqrt_narrow(x: Tensor[i8][[2, 2]]) -> Tensor[i8][[2, 2]]:
    return sqrt(x) / 2


@op
def log_int(x: int) -> int:
    return log(x)


def test_exp_log_sqrt_of_integers_keep_the_integer_element_type():
    got = exp_ints(np.array([0, 1, 2, 3]))
    assert got.dtype == np.int64
    np.testing.assert_array_equal(np.asarray(got), np.exp([0, 1, 2, 3]).astype(np.int64) + 1)
    x = np.array([[0, 4], [9, 100]], dtype=np.int8)
    got = sqrt_narrow(x)
    assert got.dtype == np.int8
    np.testing.assert_array_equal(np.asarray(got), np.sqrt(x).astype(np.int8) // 2)
    got = log_int(np.array(1000))
    assert got.dtype == np.int64 and int(got) == 6
    got = ormik.exp(np.array([1, 2], dtype=np.int32))
    assert got.dtype == np.int32
    np.testing.assert_array_equal(np.asarray(got), [2, 7])


@op
def nested_literal_concat(x: Tensor[float][[4]]) -> Tensor[float][[4]]:
    a = concat(replicate(1, 0.5), replicate(1, -1.5))
    return x * concat(concat(a, replicate(1, 2.0)), replicate(1, 4.0))


@op
def nested_integer_concat() -> Tensor[int][[3]]:
    return concat(concat(replicate(1, 1), replicate(1, 2)), replicate(1, 3))


def test_concats_of_concats_of_replicated_literals():
    got = nested_literal_concat(np.full(4, 2.0))
    assert got.dtype == np.float64
    np.testing.assert_array_equal(np.asarray(got), [1.0, -3.0, 4.0, 8.0])
    got = nested_integer_concat()
    assert got.dtype == np.int64
    np.testing.assert_array_equal(np.asarray(got), [1, 2, 3])


@op
def total_with_one(x: Tensor[float][[2]]) -> float:
    return sum(concat(x, 1.0))


@op
def two_numbers() -> Tensor[float][[2]]:
    return concat(1.0, 2.0)


def test_a_number_joined_where_nothing_fixes_its_extent_is_one_element(load_module):
    np.testing.assert_array_equal(np.asarray(total_with_one(np.array([1.0, 2.0]))), 4.0)
    np.testing.assert_array_equal(np.asarray(two_numbers()), [1.0, 2.0])
    np.testing.assert_array_equal(np.asarray(ormik.concat(1.0, 2.0)), [1.0, 2.0])
    m = load_module(
        """
        from ormik import Tensor, concat

        def f() -> Tensor[float][[3]]:
            return concat(1.0, 2.0)
        """
    )
    with pytest.raises(TypeError, match="unable to solve: `3` == `1 \\+ 1`"):
        op(m.f)
