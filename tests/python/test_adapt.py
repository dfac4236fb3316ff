import jax
import jax.numpy as jnp
import numpy as np
import pytest

import ormik

jax.config.update("jax_enable_x64", True)

FIXTURE = """\
from ormik import Tensor, op


class Params:
    w: Tensor[float][[3]]
    b: Tensor[float][[2]]


class Other:
    w: Tensor[float][[3]]
    c: Tensor[float][[2]]


@op
def update(x: float, d: float) -> float:
    return x - d


def step(p: Params, g: Params) -> Params:
    return adapt(update, p, g)


def missing(p: Params, q: Other) -> Params:
    return adapt(update, p, q)


def lengths(t: tuple[float, float], u: tuple[float, float, float]) -> tuple[float, float]:
    return adapt(update, t, u)


def arity(p: Params) -> Params:
    return adapt(update, p)
"""


@pytest.fixture
def m(load_module):
    return load_module(FIXTURE)


def test_a_leafwise_update_over_a_record_class_decorates(m):
    assert type(ormik.op(m.step)) is ormik.OP


@pytest.mark.parametrize(
    "name, line, call, message",
    [
        (
            "missing",
            24,
            "adapt(update, p, q)",
            "`adapt(update, p, q)` cannot have the type `{w: Tensor[f64][[3]], b: Tensor[f64][[2]]}`:\n"
            "invalid arguments: `adapt` record field mismatch: missing `b`",
        ),
        (
            "lengths",
            28,
            "adapt(update, t, u)",
            "`adapt(update, t, u)` cannot have the type `Tuple(f64, f64)`:\n"
            "`Tuple(f64, f64)` != `Tuple(f64, f64, f64)`",
        ),
        (
            "arity",
            32,
            "adapt(update, p)",
            "`adapt(update, p)` cannot have the type `{w: Tensor[f64][[3]], b: Tensor[f64][[2]]}`:\n"
            "`adapt helper` expects 2 arguments, but got 1",
        ),
    ],
)
def test_structural_errors_point_at_the_call(m, name, line, call, message):
    with pytest.raises(TypeError) as info:
        ormik.op(getattr(m, name))
    assert str(info.value) == (
        f"{message}\n"
        f"  --> {m.__file__}:{line}:12-{12 + len(call)}\n"
        f"  {line} |     return {call}\n"
        f"{' ' * (len(str(line)) + 3)}|            {'^' * len(call)}"
    )


CALLS = """\
import numpy as np
from ormik import Tensor, op


class Params:
    w: Tensor[float][[3]]
    b: Tensor[float][[2]]


@op
def shrink(x: float, d: float) -> float:
    return x - 0.5 * d


@op
def quadratic(x: Tensor[float][[3]]) -> float:
    return (x * x * 1.5).sum() + (x * 2.0).sum()


def step(p: Params, g: Params) -> Params:
    return adapt(shrink, p, g)


def pullback(x: Tensor[float][[3]], c: float) -> Tensor[float][[3]]:
    return __ormik_vjp__(quadratic, x, c)
"""


@pytest.fixture
def calls(load_module):
    return load_module(CALLS)


def test_a_leafwise_update_agrees_with_numpy(calls):
    rng = np.random.default_rng(3)
    p = {"w": rng.standard_normal(3), "b": rng.standard_normal(2)}
    g = {"w": rng.standard_normal(3), "b": rng.standard_normal(2)}
    got = ormik.op(calls.step)(p, g)
    for field in ("w", "b"):
        np.testing.assert_allclose(np.asarray(got[field]), p[field] - 0.5 * g[field], rtol=1e-15)


def test_the_vjp_of_a_quadratic_agrees_with_jax(calls):
    x = np.array([0.5, -1.0, 2.0])
    _, pullback = jax.vjp(lambda x: jnp.sum(x * x * 1.5) + jnp.sum(x * 2.0), jnp.asarray(x))
    (expected,) = pullback(jnp.asarray(0.75))
    got = ormik.op(calls.pullback)(x, 0.75)
    np.testing.assert_allclose(np.asarray(got), np.asarray(expected), rtol=1e-15)


GRADIENTS = """\
import numpy as np
from ormik import Tensor, op


class Pair:
    a: float
    b: float


@op
def cube(x: float) -> float:
    return x * x * x


@op
def mixed(p: Pair) -> float:
    return p.a * p.b * p.b


@op
def square[T](x: T) -> T:
    return x * x


@op
def cubes(x: Tensor[float][[3]]) -> float:
    return (x * x * x).sum()


def at_a_number(x: float, c: float) -> float:
    return __ormik_vjp__(cube, x, c)


def at_a_record(p: Pair, c: float) -> Pair:
    return __ormik_vjp__(mixed, p, c)


def through_a_type_parameter(x: Tensor[float][[3]], c: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return __ormik_vjp__(square, x, c)


def at_a_helpers_result(x: Tensor[float][[3]], c: float) -> Tensor[float][[3]]:
    return __ormik_vjp__(cubes, square(x), c)


def at_helpers_results_by_row(x: Tensor[float][[4, 3]], c: Tensor[float][[4]]) -> Tensor[float][[4, 3]]:
    return [__ormik_vjp__(cubes, square(r), d) for r, d in zip(x, c)]


def over_rows(x: Tensor[float][[4, 3]], c: Tensor[float][[4]]) -> Tensor[float][[4, 3]]:
    return __ormik_vjp__(cubes, x, c)


def through_a_builtin(x: Tensor[float][[3]], c: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return __ormik_vjp__(exp, x, c)
"""


@pytest.fixture
def gradients(load_module):
    return load_module(GRADIENTS)


def test_the_vjp_at_a_literal_point_has_the_type_the_function_gives_it(load_module):
    # 2 is a float point for `cube`, so the gradient is a float: declaring
    # it an int, or adding it to one, is refused when decorating rather
    # than failing every call; (2, 3) for a pair of floats alike.
    m = load_module(
        "from ormik import op\n\n\n"
        "@op\n"
        "def cube(x: float) -> float:\n"
        "    return x * x * x\n\n\n"
        "def as_float(c: float) -> float:\n"
        "    return __ormik_vjp__(cube, 2, c)\n\n\n"
        "def as_int(c: float) -> int:\n"
        "    return __ormik_vjp__(cube, 2, c)\n\n\n"
        "def plus_int(c: float, n: int) -> int:\n"
        "    return __ormik_vjp__(cube, 2, c) + n\n\n\n"
        "@op\n"
        "def pair_cube(p: tuple[float, float]) -> float:\n"
        "    return p[0] * p[0] * p[1]\n\n\n"
        "def first_of_pair(c: float) -> float:\n"
        "    g = __ormik_vjp__(pair_cube, (2, 3), c)\n"
        "    return g[0] * 1.0\n"
    )
    assert float(ormik.op(m.as_float)(0.5)) == 6.0
    assert float(ormik.op(m.first_of_pair)(0.5)) == 6.0
    for refused in (m.as_int, m.plus_int):
        with pytest.raises(TypeError, match=r"`(i64` != `f64|f64` != `i64)`"):
            ormik.op(refused)


def test_vjp_at_points_given_as_python_numbers(gradients):
    # Numbers reach the compiled program as literals; the product must still
    # differentiate at them.
    got = ormik.op(gradients.at_a_number)(2.0, 0.5)
    assert float(got) == 6.0
    pair = ormik.op(gradients.at_a_record)({"a": 3.0, "b": 2.0}, 1.0)
    assert (float(pair["a"]), float(pair["b"])) == (4.0, 12.0)


def test_vjp_at_a_point_computed_by_a_helper(gradients):
    # The point is the helper's instance call; the product differentiates at
    # its value, alone and row by row.
    x = np.array([0.5, -1.0, 2.0])
    np.testing.assert_allclose(np.asarray(ormik.op(gradients.at_a_helpers_result)(x, 0.5)), 1.5 * x**4, rtol=1e-15)
    rows = np.arange(12.0).reshape(4, 3) / 4
    weights = np.array([1.0, -2.0, 0.5, 3.0])
    got = ormik.op(gradients.at_helpers_results_by_row)(rows, weights)
    np.testing.assert_allclose(np.asarray(got), 3 * rows**4 * weights[:, None], rtol=1e-15)


def test_vjp_through_generic_and_builtin_functions_and_over_a_mapped_point(gradients):
    x = np.array([0.5, -1.0, 2.0])
    c = np.array([1.0, 2.0, 3.0])
    got = ormik.op(gradients.through_a_type_parameter)(x, c)
    np.testing.assert_allclose(np.asarray(got), 2 * x * c, rtol=1e-15)
    got = ormik.op(gradients.through_a_builtin)(x, c)
    np.testing.assert_allclose(np.asarray(got), np.exp(x) * c, rtol=1e-15)

    rows = np.arange(12.0).reshape(4, 3)
    weights = np.array([1.0, -2.0, 0.5, 3.0])
    (expected,) = jax.vjp(lambda r: jnp.sum(r * r * r, axis=-1), jnp.asarray(rows))[1](jnp.asarray(weights))
    got = ormik.op(gradients.over_rows)(rows, weights)
    np.testing.assert_allclose(np.asarray(got), np.asarray(expected), rtol=1e-15)


RECORD_TENSORS = """\
from ormik import Tensor, op


class Pair:
    a: float
    b: float


@op
def neg(x: float) -> float:
    return -x


@op
def step(x: float, d: float) -> float:
    return x - 0.5 * d


def negated(x: Tensor[float][[2, 3]]) -> Tensor[float][[2, 3]]:
    pairs = [[Pair(v, v * 2.0) for v in row] for row in x]
    return adapt(neg, pairs).b


def stepped(x: Tensor[float][[3]], d: Tensor[float][[3]]) -> Tensor[float][[3]]:
    pairs = [Pair(v, v * 2.0) for v in x]
    deltas = [Pair(v, v + 1.0) for v in d]
    q = adapt(step, pairs, deltas)
    return q.a + q.b
"""


def test_adapt_over_tensors_of_records(load_module):
    m = load_module(RECORD_TENSORS)
    x = np.arange(6.0).reshape(2, 3)
    np.testing.assert_array_equal(np.asarray(ormik.op(m.negated)(x)), -2 * x)
    v, d = np.array([1.0, 2.0, 3.0]), np.array([0.5, -1.0, 4.0])
    got = ormik.op(m.stepped)(v, d)
    np.testing.assert_allclose(np.asarray(got), (v - 0.5 * d) + (2 * v - 0.5 * (d + 1.0)), rtol=1e-15)


INTEGER_LEAVES = """\
from ormik import Tensor, op


class Counted:
    n: int
    w: Tensor[float][[3]]


@op
def energy(m: Counted) -> float:
    return (m.w * m.w).sum() * 2.0


@op
def total(x: Tensor[int][[3]]) -> int:
    return (x * x).sum()


def gradient(m: Counted, c: float) -> Counted:
    return __ormik_vjp__(energy, m, c)


def count_after(m: Counted, c: float) -> int:
    d = __ormik_vjp__(energy, m, c)
    return d.n + 1


def of_integers(x: Tensor[int][[3]], c: int) -> Tensor[int][[3]]:
    return __ormik_vjp__(total, x, c)
"""


def test_vjp_at_a_point_with_integer_leaves_gives_them_integer_zeros(load_module):
    # JAX pulls nothing back through an integer; the gradient there is a
    # zero of the point's own type, usable like any other value.
    m = load_module(INTEGER_LEAVES)
    w = np.array([1.0, -2.0, 0.5])
    got = ormik.op(m.gradient)({"n": 3, "w": w}, 0.5)
    assert np.asarray(got["n"]).dtype == np.int64 and int(got["n"]) == 0
    np.testing.assert_allclose(np.asarray(got["w"]), 2.0 * w, rtol=1e-15)
    assert int(ormik.op(m.count_after)({"n": 3, "w": w}, 0.5)) == 1
    ints = ormik.op(m.of_integers)(np.array([1, 2, 3]), 1)
    assert np.asarray(ints).dtype == np.int64
    np.testing.assert_array_equal(np.asarray(ints), [0, 0, 0])


TYPED_BY_CONTEXT = """\
from ormik import Tensor, op


@op
def total(x: Tensor[float][[3]]) -> float:
    return (x * x * x).sum()


@op
def squares(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return x * x


def at_a_jaxlib_point(x: Tensor[float][[3]], c: float) -> Tensor[float][[3]]:
    return __ormik_vjp__(total, jaxlib("jax.nn.relu", x), c)


def seeded_by_jaxlib(x: Tensor[float][[3]], c: float) -> Tensor[float][[3]]:
    return __ormik_vjp__(total, x, jaxlib("jax.numpy.abs", c))


def seeded_by_a_jaxlib_tensor(x: Tensor[float][[3]], c: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return __ormik_vjp__(squares, x, jaxlib("jax.numpy.abs", c))
"""


def test_vjp_at_a_point_or_seed_that_only_its_context_types(load_module):
    # A `jaxlib` result's type comes from the product around it; the
    # product's own checks must not read it as some unrelated type.
    m = load_module(TYPED_BY_CONTEXT)
    x = np.array([0.5, -1.0, 2.0])
    c = np.array([1.0, -2.0, 3.0])
    total = lambda v: jnp.sum(v * v * v)
    relu = np.maximum(x, 0.0)
    np.testing.assert_allclose(
        np.asarray(ormik.op(m.at_a_jaxlib_point)(x, 0.5)), np.asarray(jax.grad(total)(jnp.asarray(relu))) * 0.5
    )
    np.testing.assert_allclose(np.asarray(ormik.op(m.seeded_by_jaxlib)(x, -2.0)), np.asarray(jax.grad(total)(x)) * 2)
    (expected,) = jax.vjp(lambda v: v * v, jnp.asarray(x))[1](jnp.abs(jnp.asarray(c)))
    np.testing.assert_allclose(np.asarray(ormik.op(m.seeded_by_a_jaxlib_tensor)(x, c)), np.asarray(expected))
