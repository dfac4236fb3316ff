"""Ops whose body is a long flat sum of products over distinct slices: alone,
inside comprehensions nested up to six deep, and as the branches of
conditionals. Lowering types such a body bottom-up, each term once; the
results must be those of NumPy."""

import numpy as np
import pytest

import ormik

N = 12


def products(n, left):
    return " + ".join(f"sum({left(i)} * m[{i}], -1)" for i in range(n))


def nested(depth, inner):
    """`inner` (over the innermost element `e`, a row of 16) inside `depth`
    comprehensions over x, whose leading axes are all 2."""
    names = ["x"] + [f"x{k}" for k in range(1, depth)] + ["e"]
    expr = inner
    for k in reversed(range(depth)):
        expr = f"[{expr} for {names[k + 1]} in {names[k]}]"
    return expr


def source(body, depth):
    lead = "".join("2, " for _ in range(depth))
    return f"""
from ormik import Tensor


def f(v: Tensor[float][[{N}, 16]], m: Tensor[float][[{N}, 8, 16]],
      x: Tensor[float][[{lead}16]]) -> Tensor[float][[{lead}8]]:
    return {body}
"""


@pytest.fixture
def inputs():
    rng = np.random.default_rng(54)
    v = rng.standard_normal((N, 16))
    m = rng.standard_normal((N, 8, 16))
    return v, m, rng


def run(load_module, body, depth, v, m, x):
    op = ormik.op(load_module(source(body, depth)).f)
    return np.asarray(op(v, m, x))


def test_flat_sum(load_module, inputs):
    v, m, _ = inputs
    got = run(load_module, products(N, lambda i: f"v[{i}]"), 0, v, m, np.zeros(16))
    np.testing.assert_allclose(got, np.einsum("nk,nik->i", v, m), rtol=1e-12)


@pytest.mark.parametrize("depth", range(1, 7))
def test_sum_in_nested_comprehensions(load_module, inputs, depth):
    v, m, rng = inputs
    x = rng.standard_normal((2,) * depth + (16,))
    got = run(load_module, nested(depth, products(N, lambda i: f"e * v[{i}]")), depth, v, m, x)
    np.testing.assert_allclose(got, np.einsum("...k,nk,nik->...i", x, v, m), rtol=1e-12)


# Both branches are sums; the rows of x are chosen so that each is taken.
@pytest.mark.parametrize("depth", [1, 3, 6])
def test_conditional_of_sums_in_comprehensions(load_module, inputs, depth):
    v, m, rng = inputs
    x = rng.standard_normal((2,) * depth + (16,))
    x[0, ..., 0] += 50.0
    x[1, ..., 0] -= 50.0
    inner = f"({products(N, lambda i: f'e * v[{i}]')}) if sum(e) > 0.0 else ({products(N, lambda i: f'(v[{i}] - e)')})"
    got = run(load_module, nested(depth, inner), depth, v, m, x)
    taken = np.einsum("...k,nk,nik->...i", x, v, m)
    other = np.einsum("nik,nk->i", m, v) - np.einsum("nik,...k->...i", m, x)
    expected = np.where((x.sum(-1) > 0)[..., None], taken, other)
    assert (x.sum(-1) > 0).any() and (x.sum(-1) <= 0).any()
    np.testing.assert_allclose(got, expected, rtol=1e-12)


def test_conditional_of_flat_sums(load_module, inputs):
    v, m, _ = inputs
    body = f"({products(N, lambda i: f'v[{i}]')}) if sum(v) > 0.0 else ({products(N, lambda i: f'v[{N - 1 - i}]')})"
    op = ormik.op(load_module(source(body, 0)).f)
    for sign in (1.0, -1.0):
        w = np.abs(v) * sign
        got = np.asarray(op(w, m, np.zeros(16)))
        expected = np.einsum("nk,nik->i", w if sign > 0 else w[::-1], m)
        np.testing.assert_allclose(got, expected, rtol=1e-12)
