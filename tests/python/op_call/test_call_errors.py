"""Failures after the call's type check: they get the internal-bug suffix
once, data of another layout than was checked is refused, a stored
executable is compiled again only after an ordinary failure, an op that
decorates but cannot compile is refused at its first call, and an
interrupt or a lack of memory is raised, never dropped."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest

import ormik

from op_call_support import B, Producer, W


class InterruptedCopy(Producer):
    """JAX's reader refuses its strides; the copy it falls back on is
    interrupted."""

    def __init__(self, a, error):
        super().__init__(a)
        self.error = error
        self.shape, self.dtype = a.shape, a.dtype

    def __array__(self, dtype=None, copy=None):
        raise self.error


@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError])
def test_an_interrupt_during_the_dlpack_fallback_is_raised(affine, error):
    # It was dropped for the reader's complaint about strides.
    with pytest.raises(error):
        affine(InterruptedCopy(np.arange(24.0).reshape(4, 6)[:, ::2], error()), W, B)
    assert affine(np.ones((2, 3)), W, B).shape == (2, 2)


class FailingCall(Producer):
    def to_tensor(self):
        raise ValueError("boom")


class FailingRead(Producer):
    @property
    def to_tensor(self):
        raise RuntimeError("unreadable")


class Coded(Exception):
    """Renders its own field rather than `args`, as JAX's runtime errors do."""

    def __init__(self, text):
        super().__init__(text)
        self.text = text

    def __str__(self):
        return self.text


class FailingRuntime(Producer):
    def to_tensor(self):
        raise jax.errors.JaxRuntimeError("INTERNAL: lost")


class FailingCoded(Producer):
    def to_tensor(self):
        raise Coded("coded")


@pytest.mark.parametrize(
    "producer, error, message",
    [
        (FailingCall, ValueError, "boom"),
        (FailingRead, RuntimeError, "unreadable"),
        (FailingRuntime, jax.errors.JaxRuntimeError, "INTERNAL: lost"),
        (FailingCoded, Coded, "coded"),
    ],
)
def test_a_failure_after_the_check_gets_the_suffix(affine, producer, error, message):
    with pytest.raises(error) as info:
        affine(producer(np.ones((2, 3))), W, B)
    assert type(info.value) is error
    assert info.value.args == (message + "\n\n[Ormik Internal Bug]",)
    assert str(info.value) == message + "\n\n[Ormik Internal Bug]"


# A record class whose constructor runs a hook: the result of `double` is
# built through it, so an op called there fails inside the outer call.
HOOKED = """\
from ormik import Tensor

hook = None


class Box:
    v: Tensor[float][[3]]

    def __init__(self, v):
        self.v = v
        if hook:
            hook()


def double(b: Box) -> Box:
    return Box(b.v * 2.0)
"""


@pytest.mark.parametrize("runs", [1, 2])
def test_a_nested_call_failure_gets_the_suffix_once(load_module, affine, runs):
    mod = load_module(HOOKED)
    double = ormik.op(mod.double)
    box = mod.Box(np.ones(3))
    if runs == 2:
        double(box)  # warm: the failure comes on the cached program's path
    mod.hook = lambda: affine(FailingCall(np.ones((2, 3))), W, B)
    with pytest.raises(ValueError) as info:
        double(box)
    assert info.value.args == ("boom\n\n[Ormik Internal Bug]",)


class ShapeLiar(Producer):
    """Shows one shape through its attributes and hands over data of another."""

    shape = (2, 3)
    dtype = np.dtype("float64")


class DtypeLiar(Producer):
    shape = (2,)
    dtype = np.dtype("int64")


class OtherTensor(Producer):
    def to_tensor(self):
        return np.ones((4, 3))


class OtherDtypeTensor(Producer):
    def to_tensor(self):
        return np.ones((2, 3), dtype=np.int64)


class Drifting:
    """A record whose field reads give an array of another shape after the first."""

    x: ormik.Tensor[float][[3]]
    y: ormik.Tensor[float][[3]]

    def __init__(self, **fields):
        self.reads = 0
        self.y = np.zeros(3)

    @property
    def x(self):
        self.reads += 1
        return np.arange(3.0) if self.reads == 1 else np.arange(5.0)


@pytest.mark.parametrize(
    "call, expected",
    [
        pytest.param(lambda m, a: a(ShapeLiar(np.ones((4, 3))), W, B), "shape (2, 3), found shape (4, 3)", id="lying-shape"),
        pytest.param(
            lambda m, a: a(ormik.Tensor(ShapeLiar(np.ones((4, 3)))), W, B), "shape (2, 3), found shape (4, 3)", id="tensor"
        ),
        pytest.param(
            lambda m, a: ormik.Tensor(ShapeLiar(np.ones((4, 3)))) + 1.0, "shape (2, 3), found shape (4, 3)", id="operator"
        ),
        pytest.param(lambda m, a: a(OtherTensor(np.ones((2, 3))), W, B), "shape (2, 3), found shape (4, 3)", id="to-tensor"),
        pytest.param(
            lambda m, a: a(OtherDtypeTensor(np.ones((2, 3))), W, B),
            "dtype float64, found dtype int64",
            id="to-tensor-dtype",
        ),
        pytest.param(lambda m, a: ormik.op(m.swap)(Drifting()), "shape (3,), found shape (5,)", id="record-field"),
        pytest.param(
            lambda m, a: ormik.Tensor(DtypeLiar(np.full(2, 0.5))) + ormik.Tensor(np.ones(2, dtype=np.int64)),
            "dtype int64, found dtype float64",
            id="lying-dtype",
        ),
    ],
)
def test_data_of_another_layout_than_the_call_was_checked_for_is_refused(m, affine, call, expected):
    # The program was typed and compiled for the shape and dtype the value
    # showed: data of another shape ran through it, giving results of the
    # wrong shape, sums over the wrong elements or failures inside JAX;
    # data of another dtype was cast to the one shown (0.5 + 1 was 1).
    with pytest.raises(TypeError) as info:
        call(m, affine)
    assert str(info.value) == f"JAX expected array argument of {expected}\n\n[Ormik Internal Bug]"


def test_a_deleted_jax_array_fails_in_jax(affine):
    x = jnp.ones((3, 3))
    affine(x, W, B)
    x.delete()
    with pytest.raises(RuntimeError) as info:
        affine(x, W, B)
    text = str(info.value)
    assert "\n\nwhile compiling/executing JAX for `affine`\nGenerated JAX source:\nimport jax\n" in text
    assert text.endswith("\n\n[Ormik Internal Bug]")


# Each case its own constant, so its own program and executable.
@pytest.mark.parametrize(
    "error, retried, k", [(RuntimeError, True, 0.8125), (KeyboardInterrupt, False, 0.625), (MemoryError, False, 0.375)]
)
def test_a_stored_executable_is_compiled_again_only_after_an_ordinary_failure(m, monkeypatch, error, retried, k):
    # A failure through a stored executable recompiles and runs once more;
    # an interrupt or a lack of memory there was dropped by that retry.
    compiles, failures = [], []
    compile_lowered = jax.stages.Lowered.compile
    call_compiled = jax.stages.Compiled.__call__

    def counted_compile(self, *args, **kwargs):
        compiles.append(1)
        return compile_lowered(self, *args, **kwargs)

    def call_without_fast_path(self, *args):
        if failures:
            raise failures.pop()
        value = call_compiled(self, *args)
        self._call = None  # every run goes through this method
        return value

    monkeypatch.setattr(jax.stages.Lowered, "compile", counted_compile)
    monkeypatch.setattr(jax.stages.Compiled, "__call__", call_without_fast_path)
    scale = ormik.op(m.scale)
    x = np.arange(3.0)
    np.testing.assert_array_equal(np.asarray(scale(x, k)), x * k)
    failures.append(error("injected"))
    if retried:
        np.testing.assert_array_equal(np.asarray(scale(x, k)), x * k)
    else:
        with pytest.raises(error, match="^injected"):
            scale(x, k)
    assert len(compiles) == 1 + retried
    np.testing.assert_array_equal(np.asarray(scale(x + 1, k)), (x + 1) * k)
    assert len(compiles) == 1 + retried


def test_an_interrupt_while_reading_the_result_class_example_is_raised(m):
    # A field the example cannot give only leaves that field without an
    # example of its own; an interrupt there was dropped with it.
    class Late:
        x: ormik.Tensor[float][[3]]
        y: ormik.Tensor[float][[3]]

        def __init__(self, x, y):
            self._x, self.y, self.reads = x, y, 0

        @property
        def x(self):
            # Read to convert, to pass at run time, then as the example.
            self.reads += 1
            if self.reads > 2:
                raise KeyboardInterrupt
            return self._x

    with pytest.raises(KeyboardInterrupt):
        ormik.op(m.swap)(Late(np.arange(3.0), np.ones(3)))


def test_a_generic_named_function_given_to_map_fails_at_its_first_call(load_module):
    """A generic op or built-in given to `map` passes decoration, its type
    parameters instantiated for the slices (it was refused with "`f64` !=
    `T`"); compiling takes only a lambda, so the first call is refused."""
    mod = load_module(
        """
import ormik
from ormik import Tensor, exp


@ormik.op
def ident[T](x: T) -> T:
    return x


@ormik.op
def mapped_ident(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return map(ident, x)


@ormik.op
def mapped_exp(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return map(exp, x)
"""
    )
    for fn, name in [(mod.mapped_ident, "ident"), (mod.mapped_exp, "exp")]:
        with pytest.raises(TypeError) as info:
            fn(np.ones(3))
        assert str(info.value).startswith(f"invalid arguments: `map` expects a lambda function, found `{name}`")
