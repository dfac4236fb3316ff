"""Generated JAX modules run on the project's JAX and agree with NumPy.

The C++ tests pin the generator's output byte for byte to the files under
tests/golden/jax; here each file is loaded the way the runtime loads a
generated module (the two import lines stripped, `jax` and `jnp` provided)
and run, jitted, against NumPy. Everything runs in one child process, so
that JAX's 64-bit mode stays out of this interpreter.
"""

import json
import pathlib
import subprocess
import sys

import pytest

GOLDEN = pathlib.Path(__file__).resolve().parents[1] / "golden" / "jax"

CHILD = r'''
import json, math, pathlib, sys, traceback
import numpy as np
import jax
import jax.numpy as jnp

jax.config.update("jax_enable_x64", True)
GOLDEN = pathlib.Path(sys.argv[1])
PRELUDE_IMPORTS = "import jax\nimport jax.numpy as jnp\n"
checks = {}


def check(fn):
    checks[fn.__name__] = fn
    return fn


def load(name, entry="main"):
    source = (GOLDEN / (name + ".py")).read_text(encoding="utf-8")
    assert source.startswith(PRELUDE_IMPORTS)
    namespace = {"jax": jax, "jnp": jnp}
    exec(compile(source[len(PRELUDE_IMPORTS):], "<ormik-jax>", "exec"), namespace)
    return namespace[entry], namespace


def close(got, want, **kw):
    np.testing.assert_allclose(np.asarray(got), np.asarray(want), **kw)


@check
def add_one():
    main, _ = load("add_one")
    close(jax.jit(main)(jnp.asarray([1.0, 2.0, 3.0], dtype=jnp.float32)), [2.0, 3.0, 4.0])


@check
def iota():
    main, _ = load("iota")
    out = jax.jit(main)()
    assert out.dtype == jnp.int64
    close(out, [0, 1, 2])


@check
def floor_div():
    main, _ = load("floor_div")
    a = np.array([7, -7, 7, -7, 0, -8], dtype=np.int64)
    b = np.array([2, 2, -2, -2, -3, 2], dtype=np.int64)
    out = jax.jit(main)(a, b)
    assert out.dtype == jnp.int64
    np.testing.assert_array_equal(np.asarray(out), np.floor_divide(a, b))


@check
def static_shape_division():
    path = GOLDEN / "static_shape_division.py"
    namespace = {}
    exec(path.read_text(encoding="utf-8"), namespace)
    for text, folded in namespace["CASES"]:
        assert eval(text) == folded, (text, folded)


@check
def nonfinite():
    main, _ = load("nonfinite")
    out = np.asarray(jax.jit(main)(2.0))
    assert out[0] == 2.0 and math.isnan(out[1]) and out[2] == -math.inf


@check
def broadcast_map():
    main, _ = load("broadcast_map")
    a = np.arange(3.0).reshape(1, 3)
    b = np.arange(12.0).reshape(4, 3)
    close(jax.jit(main)(a, b), a * b)


@check
def fori_loop():
    main, _ = load("fori_loop")
    limit, carry = jax.jit(main)(1.5, 10)
    assert int(limit) == 10
    close(carry, 1.5 * 2.0 ** 10)


@check
def take_index():
    main, _ = load("take_index")
    x = np.arange(20.0, dtype=np.float32).reshape(4, 5)
    idx = np.array([0, 2, 4])
    for i in range(4):
        close(jax.jit(main)(x, i, idx), x[i, idx])


@check
def window_avg():
    main, _ = load("window_avg")
    x = np.arange(30.0).reshape(5, 6) / 7.0
    padded = np.pad(x, ((0, 1), (1, 0)))
    want = np.array([[padded[i:i + 2, j:j + 3].mean() for j in range(0, 5, 2)] for i in range(5)])
    close(jax.jit(main)(x), want)
    loss = lambda x: jnp.sum(main(x) ** 2)
    grad = np.asarray(jax.jit(jax.grad(loss))(x))
    eps = 1e-6
    numeric = np.zeros_like(x)
    for i in range(x.shape[0]):
        for j in range(x.shape[1]):
            d = np.zeros_like(x)
            d[i, j] = eps
            numeric[i, j] = (float(loss(x + d)) - float(loss(x - d))) / (2 * eps)
    close(grad, numeric, atol=1e-5)


@check
def name_collisions():
    main, _ = load("name_collisions")
    x = np.arange(6.0)
    got = jax.jit(main)(5.0, 2.0, x, 1)
    for g, w in zip(got, (3.0, 6.0, 7.0, -7.0, x[1:3])):
        close(g, w)


@check
def random_draws():
    main, _ = load("random_draws")
    key, (r, g, p) = jax.jit(main)(jax.random.key(0), np.arange(5))
    assert jax.dtypes.issubdtype(key.dtype, jax.dtypes.prng_key)
    assert r.shape == (3,) and r.dtype == jnp.float32 and bool(jnp.all((r >= 0) & (r < 1)))
    assert g.shape == (3,) and g.dtype == jnp.float32
    assert sorted(np.asarray(p).tolist()) == [0, 1, 2, 3, 4]


@check
def random_map():
    main, _ = load("random_map")
    xs = np.arange(12.0, dtype=np.float32).reshape(4, 3)
    key, y = jax.jit(main)(jax.random.key(1), xs)
    noise = np.asarray(y) - xs
    assert noise.shape == (4, 3) and (noise >= 0).all() and (noise < 1).all()
    assert len({tuple(row) for row in noise.round(6).tolist()}) == 4, "each element draws from its own key"


@check
def random_tree():
    main, _ = load("random_tree")
    p = {"a": np.float32(1.0), "b": (np.float32(2.0), np.float32(3.0))}
    key, q = jax.jit(main)(jax.random.key(2), p)
    leaves = [float(v) for v in jax.tree_util.tree_leaves(q)]
    base = [1.0, 2.0, 3.0]
    assert all(0 <= v - b < 1 for v, b in zip(leaves, base))
    assert len({round(v - b, 6) for v, b in zip(leaves, base)}) == 3, "each leaf draws from its own key"


@check
def random_loop():
    main, _ = load("random_loop")
    counter, (key, acc) = jax.jit(main)(jax.random.key(3), np.zeros(3, dtype=np.float32))
    assert int(counter) == 5
    assert jax.dtypes.issubdtype(key.dtype, jax.dtypes.prng_key)
    acc = np.asarray(acc)
    assert acc.shape == (3,) and (acc >= 0).all() and (acc < 5).all() and (acc > 0).any()


@check
def fused_and_vjp():
    main, _ = load("fused_and_vjp")
    rng = np.random.default_rng(0)
    img = rng.standard_normal((2, 5, 6))
    w = rng.standard_normal((3, 2, 3, 3))
    bias = rng.standard_normal(3)
    l, r = rng.standard_normal((2, 3)), rng.standard_normal((3, 4))
    bl, br = rng.standard_normal((5, 2, 3)), rng.standard_normal((5, 3, 4))
    x, ct, a, b = rng.standard_normal(4), rng.standard_normal(4), 1.5, 0.5
    conv, mm, bmm, g1, g2 = jax.jit(main)(img, w, bias, l, r, bl, br, x, ct, a, b)
    # Strides (1, 2); padding 1 on the first spatial axis, 0 on the second.
    padded = np.pad(img, ((0, 0), (1, 1), (0, 0)))
    rows, cols = padded.shape[1] - 2, (padded.shape[2] - 3) // 2 + 1
    want = np.array([[[np.sum(padded[:, i:i + 3, 2 * j:2 * j + 3] * w[o]) + bias[o] for j in range(cols)]
                      for i in range(rows)] for o in range(3)])
    close(conv, want, rtol=1e-10)
    close(mm, l @ r, rtol=1e-10)
    close(bmm, bl @ br, rtol=1e-10)
    close(g1, 2 * x * ct, rtol=1e-10)
    close(g2, a * ct, rtol=1e-10)


# Modules threaded with random keys, run against the key chain JAX itself
# gives: every draw splits the key in hand, a map splits one key per row, an
# adapt one per leaf, a loop carries its key through the iterations.
def uniform(key, shape):
    return jax.random.uniform(jax.random.split(key)[1], shape, minval=0.0, maxval=1.0, dtype=jnp.float64)


def same_key(a, b):
    np.testing.assert_array_equal(np.asarray(jax.random.key_data(a)), np.asarray(jax.random.key_data(b)))


@check
def sps_entry():
    main, _ = load("sps_entry")
    for seed in (0, 7):
        key = jax.random.key(seed)
        next_key, r = jax.jit(main)(key, 2.0, 5.0)
        want = jax.random.uniform(jax.random.split(key)[1], (3,), minval=2.0, maxval=5.0, dtype=jnp.float64)
        assert r.dtype == jnp.float64
        np.testing.assert_array_equal(np.asarray(r), np.asarray(want))
        same_key(next_key, jax.random.split(key)[0])


def map_oracle(key, rows):
    keys = jax.random.split(key, rows + 1)
    return keys[0], np.stack([np.asarray(uniform(keys[1 + i], (3,))) for i in range(rows)])


@check
def sps_map_broadcast():
    main, _ = load("sps_map_broadcast")
    key = jax.random.key(3)
    a = np.array([[100.0, 200.0, 300.0]])
    xs = np.arange(12.0).reshape(4, 3)
    next_key, y = jax.jit(main)(key, a, xs)
    want_key, draws = map_oracle(key, 4)
    close(y, a + xs + draws, rtol=0, atol=1e-12)
    assert len({tuple(row) for row in draws.round(9).tolist()}) == 4
    same_key(next_key, want_key)


@check
def sps_map_sized():
    main, _ = load("sps_map_sized")
    key = jax.random.key(4)
    xs = np.arange(12.0).reshape(4, 3)
    next_key, y = jax.jit(main)(key, xs)
    want_key, draws = map_oracle(key, 4)
    close(y, 2 * xs + draws, rtol=0, atol=1e-12)
    same_key(next_key, want_key)


@check
def sps_adapt():
    main, _ = load("sps_adapt")
    key = jax.random.key(5)
    p = {"a": 1.0, "b": 2.0}
    next_key, q = jax.jit(main)(key, p)
    keys = jax.random.split(key, 3)
    want = {"a": 1.0 + float(uniform(keys[1], ())), "b": 2.0 + float(uniform(keys[2], ()))}
    assert set(q) == {"a", "b"}
    for leaf in "ab":
        close(q[leaf], want[leaf], rtol=0, atol=1e-12)
    assert q["a"] - 1.0 != q["b"] - 2.0, "each leaf draws from its own key"
    same_key(next_key, keys[0])


@check
def sps_loop():
    main, _ = load("sps_loop")
    key = jax.random.key(6)
    acc = np.zeros(3)
    next_key, got = jax.jit(main)(key, acc)
    draws = []
    k = key
    for _ in range(3):
        k, sub = jax.random.split(k)
        draws.append(np.asarray(jax.random.uniform(sub, (3,), minval=0.0, maxval=1.0, dtype=jnp.float64)))
        acc = acc * 10.0 + draws[-1]
    close(got, acc, rtol=1e-12)
    assert len({tuple(d.round(9).tolist()) for d in draws}) == 3, "each iteration draws anew"
    same_key(next_key, k)


results = {}
for name, fn in checks.items():
    try:
        fn()
        results[name] = "ok"
    except Exception:
        results[name] = traceback.format_exc()
print(json.dumps(results))
'''

CASES = [
    "add_one", "iota", "floor_div", "static_shape_division", "nonfinite", "broadcast_map", "fori_loop",
    "take_index", "window_avg", "name_collisions", "random_draws", "random_map", "random_tree", "random_loop",
    "fused_and_vjp", "sps_entry", "sps_map_broadcast", "sps_map_sized", "sps_adapt", "sps_loop",
]


@pytest.fixture(scope="module")
def results():
    done = subprocess.run([sys.executable, "-c", CHILD, str(GOLDEN)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("name", CASES)
def test_golden_module_runs_on_jax(results, name):
    assert results.get(name) == "ok", results.get(name, "not run")


def test_every_golden_module_is_exercised():
    on_disk = {p.stem for p in GOLDEN.glob("*.py")}
    assert on_disk == set(CASES)
