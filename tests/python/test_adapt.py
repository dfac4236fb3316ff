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
