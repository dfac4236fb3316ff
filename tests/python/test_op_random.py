"""Ops that draw random numbers: each run of a random program gets the key
of the next seed, counted from 0 at process start across every op, and
draws exactly what JAX draws from that key chain."""

import json
import os
import subprocess
import sys
import textwrap

import jax
import jax.numpy as jnp
import numpy as np
import pytest

# What ormik sets when it first runs JAX; the oracles draw in 64 bits too.
jax.config.update("jax_enable_x64", True)

FIXTURE = """\
from ormik import Tensor, op, rand, randn, shuffle


class Params:
    w: Tensor[float][[3]]
    b: Tensor[float][[3]]

    def __init__(self, w, b):
        self.w = w
        self.b = b


@op
def jitter(x: float) -> float:
    return x + rand([1], 0.0, 1.0).sum()


def shake(p: Params) -> Params:
    return adapt(jitter, p)


def noise(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return x + rand([3], 2.0, 5.0)


def other(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return x - rand([3], 2.0, 5.0)


def rows(x: Tensor[float][[4, 3]]) -> Tensor[float][[4, 3]]:
    return [row + rand([3], 0.0, 1.0) for row in x]


def mix(x: Tensor[float][[6, 2]]) -> Tensor[float][[6, 2]]:
    return shuffle(x)


def normal(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return x + randn([3], 1.5, 4.0)


def plain(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return x * 2.0


def coin(lo: float, hi: float) -> float:
    return rand([], lo, hi)


def bell(x: float) -> float:
    return x + randn([], 1.5, 4.0)


def spread(a: Tensor[float][[4, 3]]) -> Tensor[float][[4, 3]]:
    return a * rand([3], 0.0, 1.0)


@op
def tilt(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return x + rand([3], 2.0, 5.0)


def spread_op(a: Tensor[float][[4, 3]]) -> Tensor[float][[4, 3]]:
    return tilt(a[0]) + a


class Card:
    rank: float
    suit: float


@op
def pick(x: float) -> Card:
    r = rand([], 0.0, x)
    return Card(r, r * 2.0)


@op
def flip(x: float) -> float:
    return -x


def flipped(x: float) -> float:
    c = adapt(flip, pick(x))
    return c.suit - c.rank


def deal(x: Tensor[float][[5]]) -> Tensor[float][[5]]:
    hand = shuffle([Card(v, v * 10.0) for v in x])
    return [c.suit + c.rank for c in hand]


def deal_pairs(x: Tensor[float][[5]]) -> Tensor[float][[5]]:
    hand = shuffle([(v * 10.0, v) for v in x])
    return [c[0] + c[1] for c in hand]


def shuffle_by_let(x: Tensor[float][[6, 2]]) -> Tensor[float][[6, 2]]:
    shuffle = 3.0
    return shuffle(x) * shuffle


def shuffle_by_param(x: Tensor[float][[6, 2]], shuffle: float) -> Tensor[float][[6, 2]]:
    return shuffle(x) * shuffle


def twins(x: Tensor[float][[3]]) -> tuple[Tensor[float][[3]], Tensor[float][[3]], Tensor[float][[3]], Tensor[float][[3]]]:
    a = b = x + rand([3], 2.0, 5.0)
    c = (d, e) = (tilt(x), 1.0)
    return (a, b, c[0], d)
"""

X3 = np.array([10.0, 20.0, 30.0])
X43 = np.arange(12.0).reshape(4, 3)
X62 = np.arange(12.0).reshape(6, 2)


@pytest.fixture
def run(tmp_path):
    """Evaluates `calls` (expressions over the fixture's ops, `np` and the
    inputs below) in a fresh interpreter; returns their results as arrays,
    a `Params` as the array of its two fields."""
    (tmp_path / "d.py").write_text(FIXTURE)

    def go(calls, env=None):
        script = textwrap.dedent(
            f"""
            import json, sys
            sys.path.insert(0, {str(tmp_path)!r})
            import numpy as np
            import ormik
            import d
            X3 = np.array({X3.tolist()!r})
            X43 = np.array({X43.tolist()!r})
            X62 = np.array({X62.tolist()!r})
            names = ("noise", "other", "rows", "mix", "normal", "plain", "shake", "coin", "bell", "deal",
                     "deal_pairs", "spread", "spread_op", "flipped", "shuffle_by_let", "shuffle_by_param", "twins")
            scope = {{name: ormik.op(getattr(d, name)) for name in names}}
            scope.update(np=np, X3=X3, X43=X43, X62=X62, Params=d.Params)

            def plain(v):
                return [np.asarray(v.w), np.asarray(v.b)] if isinstance(v, d.Params) else v

            out = [np.asarray(plain(eval(c, scope))).tolist() for c in {list(calls)!r}]
            print(json.dumps(out))
            """
        )
        full = {k: v for k, v in os.environ.items() if not k.startswith(("ORMIK_", "SHOW_CHECKPOINTS"))}
        full["ORMIK_JAX_CACHE_DIR"] = str(tmp_path / "jax-cache")
        full.update(env or {})
        proc = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=full, capture_output=True,
                              text=True, timeout=300)
        assert proc.returncode == 0, proc.stderr
        return [np.asarray(r) for r in json.loads(proc.stdout.splitlines()[-1])]

    return go


def subkey(seed):
    # "main" hands its key unsplit to the op's function, which splits it
    # once before it draws.
    return jax.random.split(jax.random.key(seed))[1]


def uniform(seed, shape, low, high):
    return np.asarray(jax.random.uniform(subkey(seed), shape, minval=low, maxval=high, dtype=jnp.float64))


def uniform_from(key):
    return float(jax.random.uniform(jax.random.split(key)[1], (1,), dtype=jnp.float64)[0])


def test_each_call_draws_from_the_next_seed_across_ops(run):
    calls = ["noise(X3)", "noise(X3)", "other(X3)", "plain(X3)", "noise(X3)"]
    first = run(calls)
    want = [X3 + uniform(0, (3,), 2.0, 5.0), X3 + uniform(1, (3,), 2.0, 5.0), X3 - uniform(2, (3,), 2.0, 5.0),
            X3 * 2.0, X3 + uniform(3, (3,), 2.0, 5.0)]
    for got, expected in zip(first, want):
        np.testing.assert_array_equal(got, expected)
    assert len({tuple(r) for r in (first[0], first[1], first[4])}) == 3
    # Reproducible from process start, and the same without jit.
    for env in ({}, {"ORMIK_JAX_DISABLE_JIT": "1"}):
        again = run(calls, env)
        for a, b in zip(first, again):
            np.testing.assert_array_equal(a, b)


def test_a_random_comprehension_draws_per_row(run):
    (got,) = run(["rows(X43)"])
    # One key per row, split from the op's key; each row splits its own.
    batch = jax.random.split(jax.random.key(0), 5)
    want = np.stack([X43[i] + np.asarray(jax.random.uniform(jax.random.split(batch[1 + i])[1], (3,),
                                                                 dtype=jnp.float64)) for i in range(4)])
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)
    draws = got - X43
    assert len({tuple(r) for r in draws.round(12).tolist()}) == 4
    assert ((draws >= 0.0) & (draws < 1.0)).all()


def test_shuffle_permutes_the_rows(run):
    (got,) = run(["mix(X62)"])
    np.testing.assert_array_equal(got, np.asarray(jax.random.permutation(subkey(0), X62, axis=0)))
    assert sorted(map(tuple, got.tolist())) == sorted(map(tuple, X62.tolist()))


# A drawn operand broadcast against the rows of a matrix is drawn once, as
# written, not once per row, also when an op draws it.
def test_a_draw_broadcast_over_rows_is_drawn_once(run):
    direct, through_op = run(["spread(X43)", "spread_op(X43)"])
    np.testing.assert_allclose(direct, X43 * uniform(0, (3,), 0.0, 1.0), rtol=0, atol=1e-12)
    np.testing.assert_allclose(through_op, (X43[0] + uniform(1, (3,), 2.0, 5.0)) + X43, rtol=0, atol=1e-12)


# `adapt` reads each leaf of a tree; a tree that an op draws is drawn once
# for all of them, so its fields keep the relation the op gave them.
def test_a_drawn_tree_is_drawn_once_for_all_its_leaves(run):
    (got,) = run(["flipped(1.0)"])
    np.testing.assert_array_equal(got, -uniform(0, (), 0.0, 1.0))


# Rows of records or tuples are held as a dict or tuple of stacked arrays:
# every leaf moves by the one permutation a plain tensor of that length gets.
def test_shuffle_permutes_rows_of_records_and_tuples(run):
    x = np.arange(1.0, 6.0)
    cards, pairs = run([f"deal(np.array({x.tolist()!r}))", f"deal_pairs(np.array({x.tolist()!r}))"])
    for seed, got in enumerate((cards, pairs)):
        np.testing.assert_array_equal(got, 11.0 * np.asarray(jax.random.permutation(subkey(seed), x)))


# The checker reads `shuffle(x)` as the built-in whatever local shadows the
# name; the later passes took the local for the callee and the call failed
# ("is not a function").
def test_a_local_named_shuffle_leaves_the_shuffle_calls_alone(run):
    by_let, by_param = run(["shuffle_by_let(X62)", "shuffle_by_param(X62, 2.0)"])
    np.testing.assert_array_equal(by_let, 3.0 * np.asarray(jax.random.permutation(subkey(0), X62, axis=0)))
    np.testing.assert_array_equal(by_param, 2.0 * np.asarray(jax.random.permutation(subkey(1), X62, axis=0)))


# Python evaluates a chained assignment's value once: every target holds the
# same draw, also when a helper op draws it.
def test_a_chained_assignment_draws_once_for_all_its_targets(run):
    (got,) = run(["twins(X3)"])
    np.testing.assert_array_equal(got[0], got[1])
    np.testing.assert_array_equal(got[2], got[3])
    for draw in (got[0] - X3, got[2] - X3):
        assert ((draw >= 2.0) & (draw < 5.0)).all()


def test_randn_scales_by_the_root_of_the_variance(run):
    (got,) = run(["normal(X3)"])
    z = np.asarray(jax.random.normal(subkey(0), (3,), dtype=jnp.float64))
    np.testing.assert_allclose(got, X3 + z * 2.0 + 1.5, rtol=1e-12)


def test_a_scalar_draw_draws_with_the_empty_shape(run):
    coin, bell = run(["coin(2.0, 5.0)", "bell(10.0)"])
    assert coin.shape == bell.shape == ()
    np.testing.assert_array_equal(coin, uniform(0, (), 2.0, 5.0))
    z = np.asarray(jax.random.normal(subkey(1), (), dtype=jnp.float64))
    np.testing.assert_allclose(bell, 10.0 + z * 2.0 + 1.5, rtol=1e-12)


# `adapt` of an op over a record maps the op over each field in turn: each
# field takes one key per element from the key in hand, and each element's
# call of the op splits its own.
def test_a_leafwise_random_update_draws_per_element(run):
    (got,) = run(["shake(Params(0.0 * X3, X3))"])
    keys = jax.random.split(jax.random.key(0), 4)
    w = [uniform_from(keys[1 + i]) for i in range(3)]
    keys = jax.random.split(keys[0], 4)
    b = [X3[i] + uniform_from(keys[1 + i]) for i in range(3)]
    np.testing.assert_array_equal(got, [w, b])
    assert len(set(w)) == 3


def test_dumps_show_the_key(run, tmp_path):
    dump = tmp_path / "dump"
    env = {"ORMIK_JAX_DUMP_DIR": str(dump), "ORMIK_JAX_DUMP_IR": "1"}
    run(["noise(X3)", "noise(X3)", "noise(X3)", "plain(X3)"], env)
    sources = {}
    for py in dump.glob("main_*.py"):
        (main,) = [line for line in py.read_text().splitlines() if line.startswith("def main(")]
        sources[main] = json.loads(py.with_suffix(".meta.json").read_text())
    rng, plain = "def main(__ormik_rng_key, main__arg__0):", "def main(main__arg__0):"
    assert sorted(sources) == [rng, plain]
    assert sources[rng]["returns_rng_pair"] is True
    assert sources[plain]["returns_rng_pair"] is False
    # Runs differ in the key's value, not in its description: the three runs
    # of the random program compile one executable, so one IR dump.
    metas = [json.loads(p.read_text()) for p in dump.glob("main_*.meta.json")]
    ir = [m for m in metas if "arg_signature" in m and m["source_hash"] == sources[rng]["source_hash"]]
    assert len(ir) == 1 and ir[0]["returns_rng_pair"] is True


def test_names_like_the_key_names_read_inside_a_random_comprehension(load_module):
    # The comprehension's function reads the parameter or let from its
    # enclosing scope; the keys it is given must not take that name.
    m = load_module(
        """\
        from ormik import Tensor, op, rand


        @op
        def param(__ormik_rng_key: Tensor[float][[3]], x: Tensor[float][[4]]) -> Tensor[float][[4, 3]]:
            return [r + __ormik_rng_key + rand([3], 0.0, 0.001) for r in x]


        @op
        def let(x: Tensor[float][[4]], y: Tensor[float][[3]]) -> Tensor[float][[4, 3]]:
            __ormik_rng_next_key = y * 2.0
            __ormik_rng_subkey = y * 3.0
            return [rand([3], 0.0, 0.001) + __ormik_rng_next_key + __ormik_rng_subkey + r for r in x]
        """
    )
    x, y = np.arange(4.0), np.array([1.0, 2.0, 3.0])
    for got, want in ((m.param(y, x), x[:, None] + y), (m.let(x, y), x[:, None] + 5.0 * y)):
        got = np.asarray(got)
        assert got.shape == (4, 3)
        assert np.all((got >= want) & (got < want + 0.001))


# JAX cannot differentiate through the key a drawing function takes and
# hands back: a gradient through a draw, written out or made by `learn`, is
# refused when the call compiles, not run with one fixed draw.
def test_a_gradient_through_a_draw_is_refused(load_module):
    m = load_module(
        """\
        import ormik
        from ormik import Tensor, op, rand


        @op
        def noisy(x: Tensor[float][[3]]) -> float:
            return (x * rand([3], 0.0, 1.0)).sum()


        @op
        def pullback(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
            return __ormik_vjp__(noisy, x, 1.0)


        class Dropout(ormik.Model):
            def predict(x: Tensor[float][[3]], w: Tensor[float][[3]]) -> float:
                return (x * w * rand([3], 0.0, 2.0)).sum()

            def loss[n](yhat: Tensor[float][[n]], y: Tensor[float][[n]]) -> float:
                d = yhat - y
                return (d * d).sum()

            def update(w: float, g: float) -> float:
                return w - 0.01 * g
        """
    )
    xs, ys = np.arange(12.0).reshape(4, 3), np.arange(4.0)
    for call in (lambda: m.pullback(X3), lambda: m.Dropout.learn(xs, ys, np.ones(3), 1)):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value).startswith(
            "unsupported core expression for jax: JAX SPS does not support VJP over random helpers yet"
        )
    # Drawing without a gradient still works.
    assert np.asarray(m.Dropout.predict(xs[1], np.ones(3))).shape == ()
