"""A call runs through JAX on one compiled program per call shape, and
recent arguments are remembered: only the very same objects, or arrays
showing the same shape and dtype, skip binding, and each runs on its own data."""

import gc
import re
import warnings

import jax
import jax.numpy as jnp
import numpy as np
import pytest

import ormik

from op_call_support import B, RNG, W, profile_lines, reference


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda n: (RNG.standard_normal((n, 3)), W, B), id="numpy"),
        pytest.param(lambda n: tuple(jnp.asarray(a) for a in (RNG.standard_normal((n, 3)), W, B)), id="jax"),
        pytest.param(lambda n: (jnp.asarray(RNG.standard_normal((n, 3))), W, jnp.asarray(B)), id="mixed"),
        pytest.param(lambda n: (ormik.Tensor(RNG.standard_normal((n, 3))), W, B), id="tensor"),
    ],
)
def test_a_call_runs_through_jax(affine, make):
    for n in (4, 5, 4):
        args = make(n)
        y = affine(*args)
        assert isinstance(y, jax.Array)
        assert y.dtype == jnp.float64 and y.shape == (n, 2)
        xs = [np.asarray(a) for a in args]
        np.testing.assert_allclose(np.asarray(y), reference(*xs), rtol=1e-12)


def test_each_call_shape_compiles_once(affine, m, monkeypatch, capsys):
    monkeypatch.setenv("ORMIK_JAX_PROFILE_REWRITER", "1")
    x = RNG.standard_normal((6, 3))
    affine(x, W, B)
    assert len(profile_lines(capsys.readouterr().err)) == 1
    affine(x + 1.0, W, B)  # other data, same shape
    assert profile_lines(capsys.readouterr().err) == []
    affine(RNG.standard_normal((7, 3)), W, B)
    assert len(profile_lines(capsys.readouterr().err)) == 1
    # Each constant is a program of its own.
    scale = ormik.op(m.scale)
    v = np.arange(3.0)
    np.testing.assert_allclose(np.asarray(scale(v, 2.0)), v * 2.0)
    np.testing.assert_allclose(np.asarray(scale(v, 3.0)), v * 3.0)
    np.testing.assert_allclose(np.asarray(scale(v, 3.0)), v * 3.0)
    err = capsys.readouterr().err
    assert len(profile_lines(err)) == 2
    # Helpers print their lines after their parent's.
    names = [line.split("\t")[1] for line in err.splitlines() if line.startswith("[ORMIK_REWRITER_PROFILE]")]
    assert names[0] == "main" and names[1].startswith("main__scale__")
    assert all(re.fullmatch(r"\[ORMIK_REWRITER_PROFILE\]\t\S+\t\d+", line) for line in err.splitlines() if line)


def test_an_ill_typed_call_fails_the_same_way_after_a_good_one(affine):
    good = affine(RNG.standard_normal((2, 3)), W, B)
    assert good.shape == (2, 2)
    for _ in range(2):
        with pytest.raises(TypeError) as info:
            affine(RNG.standard_normal((2, 4)), W, B)
        assert "[Ormik Internal Bug]" not in str(info.value)
        assert "`3` != `4`" in str(info.value) or "`4` != `3`" in str(info.value)


def test_a_new_array_at_a_freed_address_is_bound_afresh(affine):
    """A call repeated with the very same objects skips binding: a new array
    that the allocator put where a remembered one was must not pass for it."""
    w, b = jnp.asarray(W), jnp.asarray(B)
    reused = 0
    for k in range(100):
        x = jax.device_put(np.full((k % 3 + 2, 3), float(k)))
        for _ in range(2):
            np.testing.assert_allclose(np.asarray(affine(x, w, b)), reference(x, W, B), rtol=1e-12)
        address = id(x)
        del x
        gc.collect()
        candidates = [jax.device_put(np.ones((2, 4))) for _ in range(4)]
        reused += any(id(c) == address for c in candidates)
        for bad in candidates:
            with pytest.raises(TypeError) as info:
                affine(bad, w, b)
            assert "[Ormik Internal Bug]" not in str(info.value)
        del candidates, bad
        if reused >= 3:
            return
    if not reused:
        pytest.skip("the allocator never handed a freed array's address to a new one")


def test_repeated_arguments_are_told_apart_by_identity(affine, m):
    """Anything but the very same objects is bound afresh: new scalars, a host
    array reshaped in place, a JAX array deleted since."""
    w, b = jnp.asarray(W), jnp.asarray(B)
    pair = ormik.op(m.pair)
    p, q = 3.0, 1.25
    assert [float(pair(p, q)), float(pair(p, q)), float(pair(q, p))] == [1.75, 1.75, -1.75]

    host = np.zeros(12)
    host.resize((4, 3), refcheck=False)
    assert affine(host, w, b).shape == (4, 2)
    host.resize((2, 6), refcheck=False)
    with pytest.raises(TypeError) as info:
        affine(host, w, b)
    assert "[Ormik Internal Bug]" not in str(info.value)

    x = jnp.ones((3, 3))
    affine(x, w, b)
    affine(x, w, b)
    x.delete()
    with pytest.raises(RuntimeError) as info:
        affine(x, w, b)
    assert str(info.value).endswith("\n\n[Ormik Internal Bug]")


def outcome(call):
    try:
        return "value", np.asarray(call())
    except Exception as e:
        return type(e), str(e)


def test_arrays_of_the_remembered_shape_and_dtype_skip_binding_but_run_their_own_data(m):
    """A JAX array with the remembered one's abstract value (JAX shares one
    per shape and dtype) reuses the program without binding: it must run on
    its own data, and one of another dtype or shape, or deleted, must fare
    as it does on an op that never saw a call."""
    w, b = jnp.asarray(W), jnp.asarray(B)
    warm = ormik.op(m.affine)
    first = jnp.asarray(RNG.standard_normal((4, 3)))
    deleted = jnp.asarray(RNG.standard_normal((4, 3)))
    deleted.delete()
    cases = [
        jnp.asarray(RNG.standard_normal((4, 3))),
        jnp.asarray(RNG.standard_normal((4, 3)), dtype=jnp.float32),
        jnp.asarray(RNG.standard_normal((5, 3))),
        jnp.asarray(RNG.standard_normal((4, 2))),
        deleted,
    ]
    for x in cases:
        warm(first, w, b)
        got, want = outcome(lambda: warm(x, w, b)), outcome(lambda: ormik.op(m.affine)(x, w, b))
        assert got[0] == want[0]
        if got[0] == "value":
            np.testing.assert_array_equal(got[1], want[1])
            np.testing.assert_allclose(got[1], reference(np.asarray(x), W, B), rtol=1e-6)
        else:
            assert got[1] == want[1]


def change_in_place(array, **attributes):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # NumPy 2.5 and newer
        for name, value in attributes.items():
            setattr(array, name, value)


def test_numpy_arrays_of_the_remembered_shape_and_dtype_skip_binding_but_run_their_own_data(m):
    """A NumPy array may change its shape or dtype in place: it matches a
    remembered call by what it shows now, and any other must fare as on an
    op that never saw a call."""
    w, b = np.asarray(W), np.asarray(B)
    warm = ormik.op(m.affine)
    first = RNG.standard_normal((4, 3))
    reshaped = RNG.standard_normal((4, 3))
    change_in_place(reshaped, shape=(3, 4))
    retyped = RNG.standard_normal((4, 3))
    change_in_place(retyped, dtype=np.int64)
    cases = [
        RNG.standard_normal((4, 3)),
        RNG.standard_normal((4, 3)).astype(np.float32),
        RNG.standard_normal((5, 3)),
        reshaped,
        retyped,
        first,
    ]
    for x in cases:
        warm(first, w, b)
        got, want = outcome(lambda: warm(x, w, b)), outcome(lambda: ormik.op(m.affine)(x, w, b))
        assert got[0] == want[0]
        if got[0] == "value":
            np.testing.assert_array_equal(got[1], want[1])
            np.testing.assert_allclose(got[1], reference(x, W, B), rtol=1e-12)
        else:
            assert got[1] == want[1]
    # The remembered array itself, changed in place since.
    change_in_place(first, shape=(3, 4))
    assert outcome(lambda: warm(first, w, b)) == outcome(lambda: ormik.op(m.affine)(first, w, b))


def test_arrays_of_a_few_shapes_in_turn_each_find_their_own_program(affine):
    """Recent calls are remembered per shape: calls cycling through a few
    shapes, and through more than are remembered, each run the program of
    their own array's shape on its own data."""
    w, b = jnp.asarray(W), jnp.asarray(B)
    rows = [k % 3 + 2 for k in range(9)] + [k % 5 + 2 for k in range(15)]
    for n in rows:
        x = jnp.asarray(RNG.standard_normal((n, 3)))
        np.testing.assert_allclose(np.asarray(affine(x, w, b)), reference(np.asarray(x), W, B), rtol=1e-12)
