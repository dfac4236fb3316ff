"""Arguments into JAX values by their core types, and record results back."""

import dataclasses

import jax
import jax.numpy as jnp
import numpy as np
import pytest


def test_scalars_and_tensors_become_arrays_of_the_types_dtype(driver):
    f = driver.marshal(2.5, "f32")
    assert isinstance(f, jax.Array) and f.shape == () and f.dtype == jnp.float32
    assert driver.marshal(True, "bool").dtype == jnp.bool_
    assert driver.marshal(7, "i16").dtype == jnp.int16
    assert driver.marshal(1.5, "bf16").dtype == jnp.bfloat16
    nested = driver.marshal([[1, 2], [3, 4]], ("tensor", "f64"))
    np.testing.assert_array_equal(nested, [[1.0, 2.0], [3.0, 4.0]])
    assert nested.dtype == jnp.float64

    # A JAX array of the right dtype is passed through as it is; another
    # dtype is cast.
    x = jnp.arange(3.0)
    assert driver.marshal(x, ("tensor", "f64")) is x
    assert driver.marshal(x, ("tensor", "f32")).dtype == jnp.float32
    # Arrays of other dtypes in turn: each is judged by its own.
    y = jnp.arange(3.0, dtype=jnp.float32)
    assert driver.marshal(y, ("tensor", "f32")) is y
    assert driver.marshal(x, ("tensor", "f32")).dtype == jnp.float32
    assert driver.marshal(y, ("tensor", "f64")).dtype == jnp.float64


def test_arrays_go_to_the_first_device_unless_it_is_a_cpu(child):
    # The device list is read once, by the set-up: the wrapper is installed
    # before it, in a fresh interpreter.
    out = child(
        """
import jax, numpy as np
import _ormik_jax_driver as d

class Device:
    platform = "gpu"

gpu = Device()
asked, placed = [], []
jax.devices = lambda *a: asked.append(a) or [gpu]
jax.device_put = lambda a, dev: placed.append(dev) or a
for value in [1.0, [2.0, 3.0], np.arange(3.0)]:
    out = d.marshal(value, ("tensor", "f64"))
    assert isinstance(out, jax.Array) and out.dtype == np.float64, out
gpu.platform = "cpu"
d.marshal(4.0, "f64")
print(len(asked), len(placed), all(p is gpu for p in placed))
"""
    )
    assert out.stdout.split() == ["1", "4", "True"]


def test_numpy_arrays_stay_numpy_arrays_of_their_own_in_the_parameters_dtype(driver, monkeypatch):
    # JAX imports them on the executable's call; no road through DLPack.
    seen = []
    real = jax.dlpack.from_dlpack
    monkeypatch.setattr(jax.dlpack, "from_dlpack", lambda v, **kw: seen.append(type(v)) or real(v, **kw))
    base = np.arange(24.0).reshape(4, 6)
    cases = [
        (base, "f64"),
        (base[:, ::2], "f64"),
        (np.asfortranarray(base), "f64"),
        (base.astype(">f8"), "f64"),
        (base.astype(">f8"), "f32"),
        (base.astype(np.int32), "i16"),
        (np.array(2.5), "f64"),
    ]
    for value, elem in cases:
        out = driver.marshal(value, ("tensor", elem))
        # In memory of its own, aligned as JAX takes it without copying.
        assert type(out) is np.ndarray and out.flags.c_contiguous and out.ctypes.data % 64 == 0
        assert out.dtype == jnp.dtype(getattr(jnp, {"f64": "float64", "f32": "float32", "i16": "int16"}[elem]))
        assert out.dtype.isnative
        np.testing.assert_array_equal(out, value.astype(out.dtype))
        assert not np.shares_memory(out, value)
    assert seen == []

    # Other producers keep the DLPack road.
    class Producer:
        def __init__(self, a):
            self.a = a

        def __dlpack__(self, **kwargs):
            return self.a.__dlpack__(**kwargs)

        def __dlpack_device__(self):
            return self.a.__dlpack_device__()

    out = driver.marshal(Producer(base), ("tensor", "f64"))
    assert isinstance(out, jax.Array) and seen == [Producer]
    np.testing.assert_array_equal(out, base)


def test_tensors_and_to_tensor_give_the_array_to_convert(driver):
    a = np.arange(3.0)
    np.testing.assert_array_equal(driver.marshal(driver.make_tensor(a), ("tensor", "f64")), a)

    class Wrapper:
        def to_tensor(self):
            return a

    np.testing.assert_array_equal(driver.marshal(Wrapper(), ("tensor", "f64")), a)

    class Broken:
        def to_tensor(self):
            raise ValueError("boom")

    with pytest.raises(ValueError, match="^boom$"):
        driver.marshal(Broken(), ("tensor", "f64"))


@dataclasses.dataclass
class Point:
    x: float
    y: float


def test_containers_are_rebuilt_item_by_item(driver):
    out = driver.marshal((1.0, 2), ("list", "f32"))
    assert type(out) is list and [v.dtype for v in out] == [jnp.float32, jnp.float32]
    out = driver.marshal([1.0, 2], ("tuple", ["f64", "i32"]))
    assert type(out) is tuple and [v.dtype for v in out] == [jnp.float64, jnp.int32]

    rec = ("record", [("x", "f64"), ("y", ("list", "i32"))])
    out = driver.marshal(Point(1.0, [2, 3]), rec)
    assert set(out) == {"x", "y"} and out["y"][1] == 3
    out = driver.marshal({"y": [], "x": 0.5, "extra": object()}, rec)
    assert list(out) == ["x", "y"]

    # Types the conversion does not know pass the value through.
    for desc in ["str", "something"]:
        v = object()
        assert driver.marshal(v, desc) is v


@pytest.mark.parametrize(
    "value, desc, error, message",
    [
        (3, ("list", "f64"), TypeError, "JAX expected list argument, found `int`"),
        ({}, ("tuple", ["f64"]), TypeError, "JAX expected tuple argument, found `dict`"),
        ([1, 2, 3], ("tuple", ["f64", "f64"]), TypeError, "JAX expected tuple argument with 2 elements, found 3"),
        (1.0, "bf32", TypeError, "JAX backend only supports bfloat16, found bf32"),
        ({"x": 1.0}, ("record", [("x", "f64"), ("y", "f64")]), TypeError, "JAX record result is missing field `y`"),
        (Point(1, 2), ("record", [("z", "f64")]), AttributeError, "'Point' object has no attribute 'z'"),
        (1.0, "f8", AttributeError, "float8"),
    ],
)
def test_conversion_errors(driver, value, desc, error, message):
    with pytest.raises(error) as info:
        driver.marshal(value, desc)
    assert message in str(info.value)
    if error is TypeError:
        assert str(info.value) == message


def test_runtime_arguments_by_position(driver):
    out = driver.convert_runtime_args([("f64", 1), ("str", 0)], [("s",), (2.0,)])
    assert out[0].dtype == jnp.float64 and out[1] == "s"
    with pytest.raises(TypeError, match="^JAX runtime argument index 2 is out of bounds$"):
        driver.convert_runtime_args([("f64", 2)], [(1.0,), (2.0,)])
    with pytest.raises(TypeError, match="^non-constant default arguments are not supported at runtime$"):
        driver.convert_runtime_args([("f64", 0)], [()])


@dataclasses.dataclass
class Inner:
    a: int


@dataclasses.dataclass
class Outer:
    p: Inner
    q: int
    r: dict


def test_record_results_come_back_as_dicts_or_the_example_class(driver):
    rec = ("record", [("p", ("record", [("a", "i64")])), ("q", "i64"), ("r", ("record", [("b", "i64")]))])
    result = {"p": {"a": 1}, "q": 2, "r": {"b": 3}}
    assert driver.unmarshal(result, rec) == result
    example = Outer(Inner(0), 0, {"b": 0})
    back = driver.unmarshal(result, rec, example)
    # Nested records follow the example's attributes; a plain dict stays one.
    assert back == Outer(Inner(1), 2, {"b": 3})
    # Anything that is not a record is returned as it is.
    x = jnp.arange(2.0)
    assert driver.unmarshal(x, ("tensor", "f64"), example) is x
    with pytest.raises(TypeError, match="^JAX record result is missing field `q`$"):
        driver.unmarshal({"p": {"a": 1}}, rec)
