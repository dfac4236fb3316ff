"""Arguments of a call: binding them to parameters, converting them
(nested values, the parts of tuples and records, DLPack producers) and
NumPy arrays of every dtype and layout, copied as they are handed to JAX."""

import textwrap

import jax
import jax.numpy as jnp
import numpy as np
import pytest

import ormik

from op_call_support import B, FIXTURE, Producer, W, reference


@pytest.mark.parametrize(
    "op, args, kwargs, message",
    [
        ("pair", (1.0, 2.0, 3.0), {"b": 0.0}, "{} expected at most 2 arguments, but got 3"),
        ("pair", (1.0,), {"a": 2.0}, "{} got multiple values for argument `a`"),
        ("pair", (1.0,), {"c": 2.0}, "{} got unexpected keyword argument `c`"),
        ("pair", (1.0,), {"c": True}, "boolean values are not supported yet"),
        # The type check names the op by its type.
        ("triple", (1.0,), {"c": 3.0}, "`{}` expects 3 arguments, but got 1"),
        ("pair", (1.0, 2.0, 3.0), {}, "`{}` expects 2 arguments, but got 3"),
    ],
)
def test_binding(m, op, args, kwargs, message):
    f = ormik.op(getattr(m, op))
    pi = {"pair": "(a: f64, b: f64) -> f64", "triple": "(a: f64, b: f64, c: f64) -> f64"}[op]
    with pytest.raises(TypeError) as info:
        f(*args, **kwargs)
    assert str(info.value).startswith(message.format(pi))
    assert "[Ormik Internal Bug]" not in str(info.value)


def test_keywords_bind_by_name(m):
    f = ormik.op(m.pair)
    assert float(f(b=1.0, a=3.0)) == 2.0
    assert float(f(3.0, b=1.0)) == 2.0


@pytest.mark.parametrize(
    "value, error, message",
    [
        (True, TypeError, "boolean values are not supported yet"),
        (object(), TypeError, None),
        (2**63, None, None),
    ],
)
def test_unconvertible_arguments_keep_the_conversion_error(m, value, error, message):
    f = ormik.op(m.pair)
    with pytest.raises(Exception) as info:
        f(value, 1.0)
    if error:
        assert type(info.value) is error
    if message:
        assert str(info.value) == message
    assert "[Ormik Internal Bug]" not in str(info.value)


@pytest.mark.parametrize("depth", ["self", 10_000])
def test_nested_lists_fail_cleanly(m, depth):
    if depth == "self":
        value = []
        value.append(value)
    else:
        value = 1.0
        for _ in range(depth):
            value = [value]
    f = ormik.op(m.pair)
    with pytest.raises((TypeError, RecursionError)) as info:
        f(value, 1.0)
    assert "[Ormik Internal Bug]" not in str(info.value)


def test_nested_lists_on_a_small_thread_stack_fail_cleanly(tmp_path, on_small_stack):
    # 900 levels are within the nesting cap, but not within a 1 MiB thread
    # stack.
    (tmp_path / "nested_arg.py").write_text(
        "from ormik import Tensor\n\n"
        "def f(x: Tensor[float][[3]], y: float) -> Tensor[float][[3]]:\n    return x\n", encoding="utf-8")
    out = on_small_stack(
        "import numpy as np\nimport ormik, nested_arg\n",
        """
        value = 1.0
        for _ in range(900):
            value = [value]
        try:
            ormik.op(nested_arg.f)(np.ones(3), value)
        except RecursionError as e:
            print(e)
        """,
        1 << 20,
    )
    assert out == "maximum recursion depth exceeded while converting a Python value\n"


def test_a_tuple_argument_converts_the_items_it_holds(m):
    # Conversion reads a tuple's own items; the run read them through the
    # subclass's `__getitem__` and `__len__`, which could say otherwise.
    class Odd(tuple):
        def __getitem__(self, i):
            return np.zeros(7)

        def __len__(self):
            return 5

    first_plus = ormik.op(m.first_plus)
    w = np.arange(3.0)
    np.testing.assert_array_equal(np.asarray(first_plus(Odd((w, np.ones(3))))), w + 1.0)


def test_an_int_beside_a_tensor_takes_the_type_the_call_gives_it(load_module):
    # The int is no constant on its own: the record or tuple holding it is
    # passed at run time, typed as the call's check typed it.
    m = load_module(
        """
        from ormik import Tensor


        class Affine:
            w: Tensor[float][[3]]
            b: float

            def __init__(self, w, b):
                self.w = w
                self.b = b


        def shift(p: Affine) -> Affine:
            return Affine(p.w + p.b, p.b * 2.0)


        def first_plus(t: tuple[Tensor[float][[3]], float]) -> Tensor[float][[3]]:
            return t[0] + t[1]
        """
    )
    shift, first_plus = ormik.op(m.shift), ormik.op(m.first_plus)
    w = np.arange(3.0)
    for p in (m.Affine(w, 2), {"w": w, "b": 2}):
        out = shift(p)
        got = (out.w, out.b) if isinstance(out, m.Affine) else (out["w"], out["b"])
        np.testing.assert_array_equal(np.asarray(got[0]), w + 2.0)
        assert np.asarray(got[1]).dtype == np.float64 and float(got[1]) == 4.0
    np.testing.assert_array_equal(np.asarray(first_plus((w, 2))), w + 2.0)


def test_a_string_beside_a_tensor_stays_in_the_program(load_module):
    # JAX takes arrays only: the texts are constants of the program, the
    # tensors and the numbers beside them its arguments.
    m = load_module(
        """
        from ormik import Tensor


        class Layer:
            w: Tensor[float][[3]]
            name: str
            meta: tuple[str, float]

            def __init__(self, w, name, meta):
                self.w = w
                self.name = name
                self.meta = meta


        def scaled(layer: Layer) -> Tensor[float][[3]]:
            return layer.w * layer.meta[1]


        def first(t: tuple[str, Tensor[float][[3]]]) -> Tensor[float][[3]]:
            return t[1] + 1.0
        """
    )
    scaled, first = ormik.op(m.scaled), ormik.op(m.first)
    w = np.arange(3.0)
    for layer in (m.Layer(w, "a", ("b", 2.0)), {"w": w, "name": "c", "meta": ("d", np.array(3.0))}):
        k = 2.0 if isinstance(layer, m.Layer) else 3.0
        np.testing.assert_array_equal(np.asarray(scaled(layer)), w * k)
    for t in (("x", w), ("y", jnp.asarray(w))):
        np.testing.assert_array_equal(np.asarray(first(t)), w + 1.0)


def test_a_number_beside_a_tensor_fills_a_declared_tensor(load_module):
    # A number where a tensor is declared fills its shape, as it does given
    # alone: inside a tuple, list or record it reached the program as a 0-d
    # array, and the call failed as an internal bug or returned a scalar.
    m = load_module(
        """
        from ormik import Tensor


        class Pair:
            a: Tensor[float][[3]]
            b: Tensor[float][[3]]


        def diff(t: tuple[Tensor[float][[3]], Tensor[float][[3]]]) -> Tensor[float][[3]]:
            return t[0] - t[1]


        def fields(p: Pair) -> Tensor[float][[3]]:
            return p.a - p.b


        def same[n](xs: list[Tensor[float][[n]]]) -> list[Tensor[float][[n]]]:
            return xs
        """
    )
    diff, fields, same = ormik.op(m.diff), ormik.op(m.fields), ormik.op(m.same)
    w = np.arange(3.0)
    np.testing.assert_array_equal(np.asarray(diff((w, 2.0))), w - 2.0)
    np.testing.assert_array_equal(np.asarray(diff((2, jnp.asarray(w)))), 2.0 - w)
    np.testing.assert_array_equal(np.asarray(fields({"a": w, "b": 0.5})), w - 0.5)
    got = same([w, 2.0])
    assert [np.asarray(g).shape for g in got] == [(3,), (3,)]
    np.testing.assert_array_equal(np.asarray(got[1]), np.full(3, 2.0))


class WithoutDevice:
    """Speaks DLPack through `__dlpack__` alone, as JAX's reader will not take."""

    def __init__(self, a):
        self.a = a

    def __dlpack__(self, **kwargs):
        return self.a.__dlpack__(**kwargs)


class Numeric(Producer):
    """Also a number, as far as `float()` is concerned."""

    def __float__(self):
        return 7.0


@pytest.mark.parametrize(
    "value",
    [
        pytest.param(Producer(np.arange(12.0).reshape(4, 3)[::-1]), id="negative-strides"),
        pytest.param(Producer(np.arange(24.0).reshape(4, 6)[:, ::2]), id="every-other-column"),
        pytest.param(WithoutDevice(np.arange(12.0).reshape(4, 3)), id="no-dlpack-device"),
        pytest.param(Numeric(np.arange(12.0).reshape(4, 3)[::-1]), id="with-float"),
    ],
)
def test_a_dlpack_producer_jax_cannot_read_is_copied_through_numpy(affine, value):
    # JAX reads compact host buffers only, and only from producers that tell
    # their device; such calls failed as an internal bug.
    np.testing.assert_allclose(np.asarray(affine(value, W, B)), reference(value.a, W, B), rtol=1e-12)


def test_a_strided_bool_producer_keeps_its_elements():
    # Read as a Python object, any producer is a true boolean scalar.
    b = np.array([True, False, False, True, False, True])[::-2]
    t = ormik.Tensor(Producer(b))
    np.testing.assert_array_equal(np.asarray(t.sum(0)), True)
    np.testing.assert_array_equal(np.asarray(t + ormik.Tensor(np.zeros(3, dtype=bool))), b)


NUMPY_DTYPES = ["bool_", "int8", "int16", "int32", "int64", "float16", "float32", "float64", "bfloat16"]


def test_numpy_arguments_of_every_dtype_and_layout_run_as_jax_arrays_do(load_module):
    source = "import jax.numpy as jnp\nimport numpy as np\nfrom ormik import Tensor\n"
    for name in NUMPY_DTYPES:
        source += textwrap.dedent(
            f"""
            t_{name} = np.dtype(jnp.{name})


            def row_{name}(x: Tensor[t_{name}][[2, 3]]) -> Tensor[t_{name}][[3]]:
                return x[1]


            def same_{name}(x: Tensor[t_{name}][[]]) -> Tensor[t_{name}][[]]:
                return x
            """
        )
    mod = load_module(source)
    rng = np.random.default_rng(5)
    for name in NUMPY_DTYPES:
        dtype = np.dtype(getattr(jnp, name))
        row, same = ormik.op(getattr(mod, f"row_{name}")), ormik.op(getattr(mod, f"same_{name}"))
        data = rng.integers(-3, 4, (2, 3)).astype(dtype)
        wide = np.zeros((2, 6), dtype)
        wide[:, ::2] = data
        layouts = {
            "contiguous": data,
            "strided": wide[:, ::2],
            "fortran": np.asfortranarray(data),
            "reversed": np.ascontiguousarray(data[::-1])[::-1],
        }
        for layout, x in layouts.items():
            got, want = row(x), row(jnp.asarray(x))
            assert isinstance(got, jax.Array) and got.dtype == want.dtype == dtype, (name, layout)
            np.testing.assert_array_equal(np.asarray(got), np.asarray(want))
            np.testing.assert_array_equal(np.asarray(got), data[1])
        scalar = np.array(data[0, 0])
        got = same(scalar)
        assert got.shape == () and got.dtype == dtype
        assert np.asarray(got) == scalar
        if dtype.itemsize > 1 and dtype.kind in "if":
            # Refused by their dtype's name, as they always were.
            turned = data.astype(dtype.newbyteorder(">"))
            with pytest.raises(TypeError, match=f"^unsupported tensor dtype `{turned.dtype}`$"):
                row(turned)


def test_a_numpy_array_in_the_other_byte_order_converts_to_its_values(load_module):
    # Reached through `to_tensor`: the object shows float64 when bound.
    mod = load_module(
        """
        from ormik import Tensor


        def double(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
            return x * 2.0
        """
    )

    class Turned:
        def __init__(self, a):
            self.a = a
            self.shape = a.shape
            self.dtype = a.dtype.newbyteorder("=")

        def __dlpack__(self, **kwargs):
            return self.a.astype(self.dtype).__dlpack__(**kwargs)

        def to_tensor(self):
            return self.a

    value = Turned(np.arange(3.0).astype(">f8"))
    got = ormik.op(mod.double)(value)
    assert got.dtype == jnp.float64
    np.testing.assert_array_equal(np.asarray(got), [0.0, 2.0, 4.0])


def test_without_jit_the_plain_function_gets_numpy_arguments_as_jax_arrays(load_module, monkeypatch):
    mod = load_module(
        """
        from ormik import Tensor


        def same(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
            return x
        """
    )
    monkeypatch.setenv("ORMIK_JAX_DISABLE_JIT", "1")
    x = np.arange(3.0)
    for _ in range(2):
        got = ormik.op(mod.same)(x)
        assert isinstance(got, jax.Array) and got.dtype == jnp.float64
        np.testing.assert_array_equal(np.asarray(got), x)


def test_writes_to_a_numpy_argument_reach_neither_a_result_nor_the_next_call(load_module):
    mod = load_module(
        """
        from ormik import Tensor


        def power(x: Tensor[float][[300, 300]]) -> Tensor[float][[300, 300]]:
            return x @ x @ x @ x @ x @ x @ x @ x
        """
    )
    power = ormik.op(mod.power)
    # JAX computes in place from host memory aligned to 64 bytes, and may
    # still be computing when the call returns.
    buf = np.empty(300 * 300 + 8)
    start = (-buf.ctypes.data % 64) // 8
    x = buf[start : start + 300 * 300].reshape(300, 300)
    assert x.ctypes.data % 64 == 0
    first, second = np.full((300, 300), 0.01), np.full((300, 300), 0.02)
    want_first, want_second = (np.linalg.matrix_power(a, 8) for a in (first, second))
    for _ in range(3):
        x[:] = first
        y = power(x)
        x[:] = second
        z = power(x)
        x[:] = 7.0
        np.testing.assert_allclose(np.asarray(y), want_first, rtol=1e-12)
        np.testing.assert_allclose(np.asarray(z), want_second, rtol=1e-12)


def test_numpy_inputs_are_copied(child, tmp_path):
    # An array aliasing NumPy memory is released on an XLA thread, which
    # crashed the process at exit; a copy also keeps later writes out.
    (tmp_path / "d.py").write_text(FIXTURE)
    script = f"""
        import sys; sys.path.insert(0, {str(tmp_path)!r})
        import numpy as np
        import ormik
        import d
        affine = ormik.op(d.affine)
        w, b = np.ones((3, 2)), np.ones(2)
        sums = []
        for n in range(4, 12):
            x = np.ones((n * 1000, 3))
            y = affine(x, w, b)
            x[:] = 5.0
            sums.append(int(y.sum()))
        print(sums)
        """
    expected = str([n * 8000 for n in range(4, 12)])
    for _ in range(3):
        assert child(script).stdout.strip() == expected
