"""Helpers applied to arguments with extra leading dimensions, and what the
caller then does with the mapped results."""

import numpy as np
import pytest

import ormik

SOURCE = """
import ormik
from ormik import Tensor, avg, concat, op, permute, reshape, shuffle, unsqueeze


@op
def pair(a: Tensor[float][[3]]) -> tuple[float, Tensor[float][[3]]]:
    return (sum(a, 0), a * 2.0)


class P:
    s: float
    v: Tensor[float][[3]]

    def __init__(self, s, v):
        self.s = s
        self.v = v


@op
def mk(a: Tensor[float][[3]]) -> P:
    return P(sum(a, 0), a + 1.0)


@op
def tuple_row[n](x: Tensor[float][[n, 3]]) -> Tensor[float][[3]]:
    t = pair(x)
    u = t[1]
    return u[1]


@op
def tuple_row_sum[n](x: Tensor[float][[n, 3]]) -> float:
    t = pair(x)
    u = t[0]
    return u[0]


@op
def tuple_inner[n, m](x: Tensor[float][[n, m, 3]]) -> Tensor[float][[3]]:
    t = pair(x)
    u = t[1, 0]
    return u[1]


@op
def tuple_slice[n](x: Tensor[float][[n, 3]]) -> Tensor[float][[2, 3]]:
    t = pair(x)
    u = t[1:3]
    return [p[1] for p in u]


@op
def record_row[n](x: Tensor[float][[n, 3]]) -> Tensor[float][[3]]:
    r = mk(x)
    q = r[2]
    return q.v


@op
def tuple_dynamic_slice[n](x: Tensor[float][[n, 3]], k: Tensor[int][[]]) -> Tensor[float][[2, 3]]:
    t = pair(x)
    u = t[k : k + 2]
    return [p[1] for p in u]


@op
def tuple_take[n](x: Tensor[float][[n, 3]], rows: Tensor[int][[2]]) -> Tensor[float][[2]]:
    t = pair(x)
    u = t[rows]
    return [p[0] for p in u]


@op
def combine(p: P, y: Tensor[float][[]]) -> float:
    return p.s * y + sum(p.v, 0)


@op
def records_stretched(x: Tensor[float][[1, 3]], y: Tensor[float][[4]]) -> Tensor[float][[4]]:
    return combine(mk(x), y)


@op
def records_set_extent[n](x: Tensor[float][[n, 3]], y: Tensor[float][[1]]) -> Tensor[float][[n]]:
    return combine(mk(x), y)


@op
def records_joined(x: Tensor[float][[2, 3]], y: Tensor[float][[4, 3]]) -> Tensor[float][[6, 3]]:
    return concat(mk(x), mk(y)).v


@op
def records_reshaped(x: Tensor[float][[6, 3]]) -> Tensor[float][[2, 3, 3]]:
    return reshape(mk(x), [2, 3]).v


@op
def records_permuted(x: Tensor[float][[2, 4, 3]]) -> Tensor[float][[4, 2, 3]]:
    return permute(mk(x), 1, 0).v


@op
def records_unsqueezed(x: Tensor[float][[2, 3]]) -> tuple[Tensor[float][[2, 1]], Tensor[float][[2, 1, 3]]]:
    r = unsqueeze(mk(x), -1)
    return (r.s, r.v)


@op
def record_unsqueezed(x: Tensor[float][[3]]) -> tuple[Tensor[float][[1]], Tensor[float][[1, 3]]]:
    r = unsqueeze(mk(x), -1)
    return (r.s, r.v)


@op
def tuple_unsqueezed(x: Tensor[float][[3]]) -> Tensor[float][[1, 3]]:
    return [p[1] for p in unsqueeze((sum(x, 0), x), 0)]


@op
def tuples_unsqueezed_by_rows(x: Tensor[float][[2, 3]]) -> Tensor[float][[2, 1]]:
    return [[p[0] for p in unsqueeze((sum(r, 0), r), 0)] for r in x]


@op
def records_summed(x: Tensor[float][[2, 4, 3]]) -> Tensor[float][[4, 3]]:
    return sum(mk(x), 0).v


@op
def records_averaged(x: Tensor[float][[2, 4, 3]]) -> float:
    return avg(mk(x)).s


@op
def records_shuffled(x: Tensor[float][[5, 3]]) -> tuple[Tensor[float][[5]], Tensor[float][[5, 3]]]:
    r = shuffle(mk(x))
    return (r.s, r.v)


@op
def tuples_joined(x: Tensor[float][[2, 3]]) -> Tensor[float][[4, 3]]:
    t = pair(x)
    return [p[1] for p in concat(t, t)]


@op
def flagged(a: Tensor[float][[3]], b: Tensor[bool][[3]]) -> tuple[float, Tensor[bool][[3]]]:
    return (sum(a, 0), b)


@op
def flags_reduced[n](x: Tensor[float][[n, 3]], b: Tensor[bool][[n, 3]]) -> tuple[Tensor[bool][[3]], Tensor[bool][[3]]]:
    t = flagged(x, b)
    return (sum(t, 0)[1], avg(t, 0)[1])
"""


@pytest.fixture(scope="module")
def m(tmp_path_factory):
    import importlib
    import sys

    folder = tmp_path_factory.mktemp("helper_mapping")
    (folder / "helper_mapping_fixture.py").write_text(SOURCE, encoding="utf-8")
    sys.path.insert(0, str(folder))
    try:
        yield importlib.import_module("helper_mapping_fixture")
    finally:
        sys.path.remove(str(folder))
        sys.modules.pop("helper_mapping_fixture", None)


def test_an_element_of_a_mapped_tuple_or_record_result(m):
    """A helper returning a tuple or a record, mapped over rows, gives a
    tensor of tuples or records: indexing it picks one row of every part."""
    rng = np.random.default_rng(3)
    x = rng.standard_normal((4, 3))
    cube = rng.standard_normal((3, 2, 3))
    cases = [
        (m.tuple_row, x, 2 * x[1]),
        (m.tuple_row_sum, x, x[0].sum()),
        (m.tuple_inner, cube, 2 * cube[1, 0]),
        (m.tuple_slice, x, 2 * x[1:3]),
        (m.record_row, x, x[2] + 1),
    ]
    for op, arg, want in cases:
        got = np.asarray(op(arg))
        assert got.shape == np.shape(want) and got.dtype == np.float64
        np.testing.assert_allclose(got, want)


def test_a_dynamic_slice_or_gather_of_a_mapped_tuple_result(m):
    """Slicing at a start known only at run time, or gathering rows, reads
    every part of a tensor of tuples, each part keeping its own axes."""
    x = np.arange(12.0).reshape(4, 3)
    np.testing.assert_array_equal(np.asarray(m.tuple_dynamic_slice(x, np.array(1))), 2 * x[1:3])
    np.testing.assert_array_equal(np.asarray(m.tuple_take(x, np.array([3, 1]))), x.sum(1)[[3, 1]])


def test_a_mapped_record_result_broadcast_against_another_argument(m):
    """A tensor of records with one row is stretched leaf by leaf to the other
    argument's extent, and sets that extent when the other has one."""
    rng = np.random.default_rng(4)
    one, four = rng.standard_normal((1, 3)), rng.standard_normal((4, 3))
    y4, y1 = rng.standard_normal(4), rng.standard_normal(1)

    def record(x, y):
        return x.sum(1) * y + (x + 1).sum(1)

    cases = [
        (m.records_stretched, one, y4, record(one, y4)),
        (m.records_set_extent, four, y1, record(four, y1)),
    ]
    for op, x, y, want in cases:
        got = np.asarray(op(x, y))
        assert got.shape == (4,)
        np.testing.assert_allclose(got, want)


def test_shape_primitives_over_a_tensor_of_records_or_tuples(m):
    """Joining, reshaping, permuting, unsqueezing, reducing and shuffling a
    tensor of records or tuples work on the tensor's dimensions of every part,
    in front of the part's own."""
    rng = np.random.default_rng(5)
    a, b = rng.standard_normal((2, 3)), rng.standard_normal((4, 3))
    six, cube = rng.standard_normal((6, 3)), rng.standard_normal((2, 4, 3))
    cases = [
        (m.records_joined(a, b), np.concatenate([a, b]) + 1),
        (m.records_reshaped(six), six.reshape(2, 3, 3) + 1),
        (m.records_permuted(cube), cube.transpose(1, 0, 2) + 1),
        (m.records_summed(cube), (cube + 1).sum(0)),
        (m.records_averaged(cube), cube.sum(2).mean()),
        (m.tuples_joined(a), np.concatenate([a, a]) * 2),
    ]
    s, v = m.records_unsqueezed(a)
    cases += [(s, a.sum(1)[:, None]), (v, (a + 1)[:, None, :])]
    for got, want in cases:
        got = np.asarray(got)
        assert got.shape == want.shape
        np.testing.assert_allclose(got, want, rtol=1e-12)
    x = rng.standard_normal((5, 3))
    s, v = (np.asarray(p) for p in m.records_shuffled(x))
    rows = sorted(range(5), key=lambda i: tuple(v[i]))
    np.testing.assert_allclose(v[rows], (x + 1)[sorted(range(5), key=lambda i: tuple(x[i]))])
    np.testing.assert_allclose(s, (v - 1).sum(1), rtol=1e-12)


def test_unsqueeze_of_a_single_record_or_tuple_is_a_tensor_of_one(m):
    """A record or tuple that is no tensor unsqueezes like a scalar, to a
    tensor of one of them; it decorated and then failed every call in JAX."""
    x = np.arange(6.0).reshape(2, 3)
    s, v = m.record_unsqueezed(x[0])
    cases = [
        (s, [x[0].sum()]),
        (v, (x[0] + 1)[None]),
        (m.tuple_unsqueezed(x[1]), x[1][None]),
        (m.tuples_unsqueezed_by_rows(x), x.sum(1)[:, None]),
    ]
    for got, want in cases:
        got, want = np.asarray(got), np.asarray(want)
        assert got.shape == want.shape and got.dtype == np.float64
        np.testing.assert_allclose(got, want)


def test_boolean_parts_of_a_reduced_tensor_of_tuples_stay_boolean(m):
    # True where any element is: false over no rows at all.
    for b in (np.array([[True, False, False], [True, True, False]]), np.zeros((0, 3), bool)):
        for got in m.flags_reduced(np.ones(b.shape), b):
            assert got.dtype == np.bool_
            np.testing.assert_array_equal(got, b.any(0))


def test_a_type_parameter_solved_to_a_tensor_type_counts_in_its_parameters_rank(load_module):
    """When an earlier argument solves T to a tensor type, a parameter typed
    T or `Tensor[T][[3]]` takes T's dimensions too: they were taken for extra
    leading dimensions and mapped over, so every call failed as an internal
    bug, and a body's call got those dimensions twice in its type."""
    mod = load_module(
        """
from __future__ import annotations

import ormik
from ormik import Tensor, op


class Box[T]:
    v: T


@op
def shift[T](b: Box[T], x: T) -> T:
    return x + b.v


@op
def pick[T](a: tuple[T, int], x: Tensor[T][[3]]) -> Tensor[T][[3]]:
    return x * 2.0


def rows(a: Tensor[float][[4]], x: Tensor[float][[2, 3, 4]]) -> Tensor[float][[2, 3, 4]]:
    return pick((a, 1), x)
"""
    )
    rows = ormik.op(mod.rows)
    a, x = np.arange(4.0), np.arange(24.0).reshape(2, 3, 4)
    cases = [
        (mod.shift({"v": a}, a), 2 * a),
        (mod.shift({"v": a}, x), x + a),
        (mod.pick((a, 1), x[0]), 2 * x[0]),
        (mod.pick((a, 1), x), 2 * x),
        (rows(a, x), 2 * x),
    ]
    for got, want in cases:
        got = np.asarray(got)
        assert got.shape == want.shape
        np.testing.assert_array_equal(got, want)
