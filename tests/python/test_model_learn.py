"""Training with a model's generated `learn`: parameters against plain JAX
loops, mini-batches, optimizer state, record parameters, the arguments that
train nothing or are refused, and the generated source."""
import json
import os
import subprocess
import sys
import textwrap

import jax
import jax.numpy as jnp
import numpy as np
import pytest

jax.config.update("jax_enable_x64", True)

MODELS = """\
from ormik import Model, Tensor


class Linear(Model):
    def predict(x: Tensor[float][[3]], w: Tensor[float][[3]]) -> float:
        return (x * w).sum()

    def loss[n](yhat: Tensor[float][[n]], y: Tensor[float][[n]]) -> float:
        d = yhat - y
        return (d * d).sum()

    def update(w: float, g: float) -> float:
        return w - 0.01 * g


class Momentum(Model):
    def predict(x: Tensor[float][[3]], w: Tensor[float][[3]]) -> float:
        return (x * w).sum()

    def loss[n](yhat: Tensor[float][[n]], y: Tensor[float][[n]]) -> float:
        d = yhat - y
        return (d * d).sum()

    def inflate(w: float) -> tuple[float, float]:
        return (w, 0.0)

    def update(s: tuple[float, float], g: float) -> tuple[float, float]:
        v = 0.9 * s[1] + g
        return (s[0] - 0.01 * v, v)

    def deflate(s: tuple[float, float]) -> float:
        return s[0]


class Params:
    w: Tensor[float][[3]]
    b: float

    def __init__(self, w, b):
        self.w = w
        self.b = b


class Affine(Model):
    def predict(x: Tensor[float][[3]], p: Params) -> float:
        return (x * p.w).sum() + p.b

    def loss[m](yhat: Tensor[float][[m]], y: Tensor[float][[m]]) -> float:
        d = yhat - y
        return (d * d).sum()

    def update(w: float, g: float) -> float:
        return w - 0.01 * g


# No `__init__` of its own: the learned parameters are filled in field by
# field.
class PlainParams:
    w: Tensor[float][[3]]
    b: float


class PlainAffine(Model):
    def predict(x: Tensor[float][[3]], p: PlainParams) -> float:
        return (x * p.w).sum() + p.b

    def loss[m](yhat: Tensor[float][[m]], y: Tensor[float][[m]]) -> float:
        d = yhat - y
        return (d * d).sum()

    def update(w: float, g: float) -> float:
        return w - 0.01 * g


class Softmax(Model):
    def predict(x: Tensor[float][[3]], w: Tensor[float][[2, 3]]) -> Tensor[float][[2]]:
        return [(w[i] * x).sum() for i in iota(2)]

    def loss[n](yhat: Tensor[float][[n, 2]], y: Tensor[int][[n]]) -> float:
        return [yhat[i].exp().sum().log() - yhat[i][y[i]] for i in iota(n)].avg()

    def update(w: float, g: float) -> float:
        return w - 0.5 * g
"""

RNG = np.random.default_rng(0)
XS = RNG.standard_normal((8, 3))
W_TRUE = np.array([1.5, -2.0, 0.5])
YS = XS @ W_TRUE
P0 = np.zeros(3)


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    folder = tmp_path_factory.mktemp("models")
    (folder / "learn_models.py").write_text(MODELS)
    sys.path.insert(0, str(folder))
    try:
        import learn_models
    finally:
        sys.path.remove(str(folder))
    yield learn_models
    sys.modules.pop("learn_models", None)


def sq_loss(p, b=0.0):
    return float(np.sum((XS @ np.asarray(p) + b - YS) ** 2))


def reference_sgd(revs):
    grad = jax.grad(lambda p: jnp.sum((XS @ p - YS) ** 2))
    p = jnp.asarray(P0)
    for _ in range(revs):
        p = p - 0.01 * grad(p)
    return np.asarray(p)


def test_full_batch_equals_plain_gradient_descent(models):
    w = models.Linear.learn(XS, YS, P0, 200)
    assert sq_loss(w) < 1e-3 * sq_loss(P0)
    np.testing.assert_allclose(np.asarray(w), reference_sgd(200), rtol=1e-9)


def test_mini_batches_reach_the_true_weights(models):
    # 8 rows in batches of 3: two full batches and a remainder of 2.
    w = models.Linear.learn(XS, YS, P0, 2000, batch_size=3)
    np.testing.assert_allclose(np.asarray(w), W_TRUE, atol=1e-6)


def test_momentum_through_optimizer_state(models):
    grad = jax.grad(lambda p: jnp.sum((XS @ p - YS) ** 2))
    w, v = jnp.asarray(P0), jnp.zeros(3)
    for _ in range(50):
        v = 0.9 * v + grad(w)
        w = w - 0.01 * v
    got = models.Momentum.learn(XS, YS, P0, 50)
    np.testing.assert_allclose(np.asarray(got), np.asarray(w), rtol=1e-9)


def test_record_parameters_come_back_as_their_class(models):
    def loss(p):
        return jnp.sum((XS @ p["w"] + p["b"] - YS) ** 2)

    grad = jax.grad(loss)
    p = {"w": jnp.asarray(P0), "b": jnp.asarray(0.0)}
    for _ in range(100):
        g = grad(p)
        p = {k: p[k] - 0.01 * g[k] for k in p}

    def plain(w, b):
        params = models.PlainParams()
        params.w, params.b = w, b
        return params

    # A bias of int 0 starts like 0.0.
    cases = [(models.Affine, models.Params, models.Params), (models.PlainAffine, models.PlainParams, plain)]
    for model, cls, make in cases:
        for b in (0.0, 0):
            got = model.learn(XS, YS, make(P0, b), 100)
            assert type(got) is cls
            np.testing.assert_allclose(np.asarray(got.w), np.asarray(p["w"]), rtol=1e-9)
            np.testing.assert_allclose(float(got.b), float(p["b"]), rtol=1e-9, atol=1e-12)


def test_arguments_that_train_nothing_or_are_refused(models):
    learn = models.Linear.learn
    np.testing.assert_array_equal(np.asarray(learn(XS, YS, P0 + 1.0, 0)), P0 + 1.0)
    np.testing.assert_array_equal(np.asarray(learn(XS, YS, P0 + 1.0, -3)), P0 + 1.0)
    with pytest.raises(TypeError) as info:
        learn(XS, YS, P0, 100, batch_size=0)
    assert str(info.value) == "`learn` batch_size must be at least 1, found `0`"
    w = learn(XS, YS, P0, 30, batch_size=1)
    assert sq_loss(w) < 0.1 * sq_loss(P0)
    # No samples: no step runs.
    np.testing.assert_array_equal(np.asarray(learn(XS[:0], YS[:0], P0 + 1.0, 5)), P0 + 1.0)


def test_a_loss_indexing_each_sample_trains_when_the_batches_divide_the_data(models):
    # Batches that divide the data leave an empty remainder batch, whose
    # step never runs but used to be traced, and JAX refuses to index an
    # empty axis.
    labels = (XS[:, 0] > 0).astype(np.int64)

    def loss(w):
        yhat = XS @ w.T
        return jnp.mean(jax.nn.logsumexp(yhat, axis=1) - yhat[np.arange(8), labels])

    w0 = np.zeros((2, 3))
    want = jnp.asarray(w0)
    for _ in range(20):
        want = want - 0.5 * jax.grad(loss)(want)
    for kw in ({}, {"batch_size": 8}, {"batch_size": 100}):
        got = models.Softmax.learn(XS, labels, w0, 20, **kw)
        np.testing.assert_allclose(np.asarray(got), np.asarray(want), rtol=1e-9, err_msg=str(kw))
    got = models.Softmax.learn(XS, labels, w0, 20, batch_size=4)
    assert float(loss(jnp.asarray(got))) < 0.5 * float(loss(jnp.asarray(w0)))


# A size named like a name of the generated program: a parameter of
# `learn` (revs was read as the batch size), a loop variable, a primitive
# (`map`, which mapping predict over the batch writes) or a helper.
CAPTURE_NAMES = ("revs", "batch_size", "xs", "remainder_batches", "state", "iota", "predict", "map")


def test_sizes_named_like_the_programs_own_names_train_as_any_other(load_module):
    source = "from ormik import Model, Tensor\n"
    for name in CAPTURE_NAMES:
        source += f"""
class M_{name}(Model):
    def predict(x: Tensor[float][[3]], w: Tensor[float][[3]]) -> float:
        return (x * w).sum()

    def loss[{name}](yhat: Tensor[float][[{name}]], y: Tensor[float][[{name}]]) -> float:
        d = yhat - y
        return (d * d).sum()

    def update(w: float, g: float) -> float:
        return w - 0.01 * g
"""
    module = load_module(source)
    want = reference_sgd(20)
    for name in CAPTURE_NAMES:
        w = getattr(module, f"M_{name}").learn(XS, YS, P0, 20)
        np.testing.assert_allclose(np.asarray(w), want, rtol=1e-9, err_msg=name)


def test_a_sample_typed_as_a_tensor_of_tensors_trains(load_module):
    module = load_module("""
from ormik import Model, Tensor


class Nested(Model):
    def predict(x: Tensor[Tensor[float][[3]]][[1]], w: Tensor[float][[3]]) -> float:
        return (x[0] * w).sum()

    def loss[n](yhat: Tensor[float][[n]], y: Tensor[float][[n]]) -> float:
        d = yhat - y
        return (d * d).sum()

    def update(w: float, g: float) -> float:
        return w - 0.01 * g
""")
    w = module.Nested.learn(XS[:, None, :], YS, P0, 20)
    np.testing.assert_allclose(np.asarray(w), reference_sgd(20), rtol=1e-9)


def test_calls_that_do_not_fit_get_the_call_errors(models):
    learn = models.Linear.learn
    with pytest.raises(TypeError):
        learn(XS[:, :2], YS, P0, 3)
    with pytest.raises(TypeError):
        learn(XS, YS[:5], P0, 3)
    with pytest.raises(TypeError):
        learn(XS, YS, P0)


def test_methods_are_called_with_exactly_their_parameters(models):
    x, w = np.array([1.0, 2.0, 3.0]), np.array([0.5, -1.0, 2.0])
    assert float(models.Linear.predict(x, w)) == pytest.approx(4.5)
    assert float(models.Linear().predict(x, w)) == pytest.approx(4.5)
    for args in ((x,), (x, w, w)):
        with pytest.raises(TypeError):
            models.Linear.predict(*args)


# ---------------------------------------------------------------------------
# Fresh processes


def run_child(tmp_path, script, env=None):
    (tmp_path / "learn_models.py").write_text(MODELS)
    full = {k: v for k, v in os.environ.items() if not k.startswith(("ORMIK_", "SHOW_CHECKPOINTS"))}
    full["ORMIK_JAX_CACHE_DIR"] = str(tmp_path / "jax-cache")
    full.update(env or {})
    prelude = f"""
        import sys; sys.path.insert(0, {str(tmp_path)!r})
        import jax, jax.numpy as jnp, numpy as np
        jax.config.update("jax_enable_x64", True)
        import learn_models
        rng = np.random.default_rng(0)
        xs = rng.standard_normal((8, 3))
        # JAX arrays: NumPy inputs borrowed through DLPack may still be
        # released by an XLA thread while the interpreter shuts down.
        xs, ys = jnp.asarray(xs), jnp.asarray(xs @ np.array([1.5, -2.0, 0.5]))
    """
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(prelude) + textwrap.dedent(script)],
        cwd=tmp_path,
        env=full,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, f"child failed:\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


def test_mini_batch_runs_repeat_in_fresh_processes(tmp_path):
    # Each process's first random run draws from seed 0.
    script = """
        w = learn_models.Linear.learn(xs, ys, jnp.zeros(3), 20, batch_size=3)
        print(np.asarray(w).tobytes().hex())
    """
    first, second = (run_child(tmp_path, script) for _ in range(2))
    assert first == second and first.strip()


def test_mini_batches_equal_a_plain_jax_loop_on_the_same_keys(tmp_path):
    # 8 rows in batches of 3: rows [0, 3) and [3, 6) of one permutation, then
    # rows [6, 8) of another, each step splitting the key it carries. The
    # process's first two random runs draw from seeds 0 and 1.
    script = """
        grad = jax.grad(lambda w, xb, yb: jnp.sum((xb @ w - yb) ** 2))

        def steps(seed, revs, step, state):
            key = jax.random.key(seed)
            for _ in range(revs):
                for start, count in ((0, 3), (3, 3), (6, 2)):
                    key, sub = jax.random.split(key)
                    rows = jax.random.permutation(sub, jnp.arange(8))[start : start + count]
                    state = step(state, rows)
            return state

        def sgd(w, rows):
            return w - 0.01 * grad(w, xs[rows], ys[rows])

        def momentum(s, rows):
            w, v = s
            v = 0.9 * v + grad(w, xs[rows], ys[rows])
            return w - 0.01 * v, v

        p0 = jnp.asarray([0.5, -0.25, 1.0])
        got = learn_models.Linear.learn(xs, ys, p0, 3, batch_size=3)
        np.testing.assert_allclose(np.asarray(got), np.asarray(steps(0, 3, sgd, p0)), rtol=1e-12)
        got = learn_models.Momentum.learn(xs, ys, p0, 2, batch_size=3)
        want = steps(1, 2, momentum, (p0, jnp.zeros(3)))[0]
        np.testing.assert_allclose(np.asarray(got), np.asarray(want), rtol=1e-12)
        print("ok")
    """
    assert run_child(tmp_path, script).strip() == "ok"


def test_the_generated_program_threads_a_key_through_three_loops(tmp_path):
    dump = tmp_path / "dump"
    run_child(tmp_path, "learn_models.Linear.learn(xs, ys, jnp.zeros(3), 3)", env={"ORMIK_JAX_DUMP_DIR": str(dump)})
    (source,) = [p.read_text() for p in dump.glob("*.py")]
    main = source[source.index("\ndef main(") + 1 :]
    assert main.startswith("def main(__ormik_rng_key")
    assert source.count("jax.lax.fori_loop(") == 3
    assert "jax.vjp(" in source and "jax.random.permutation(" in source
    (meta,) = [json.loads(p.read_text()) for p in dump.glob("*.meta.json")]
    assert meta["returns_rng_pair"] is True
