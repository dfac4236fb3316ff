"""Argument signatures: the long form keys executables, the short form names IR dumps."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest

LEAF = "[shape=-,dtype=-,weak_type=-,device=-,sharding=-]"


def test_leaves_show_type_shape_dtype_weak_type_device_and_sharding(driver):
    assert driver.describe(7) == "int" + LEAF
    x = jnp.arange(3.0)
    d = x.device
    assert driver.describe(x) == (
        f"{type(x).__name__}[shape=(3,),dtype=float64,weak_type=False,"
        f"device=platform={d.platform},id={d.id},kind={d.device_kind},display={d},sharding={x.sharding}]"
    )
    assert driver.describe_short(x) == (True, f"{type(x).__name__}[shape=(3,),dtype=float64]")
    a = np.zeros((2, 1), np.int32)
    assert driver.describe(a) == "ndarray[shape=(2, 1),dtype=int32,weak_type=-,device=platform=-,id=-,kind=-,display=cpu,sharding=-]"


def full_read(a, device=None):
    """The long form as the attribute reads give it."""
    d = device or a.device
    dev = f"platform={d.platform},id={d.id},kind={d.device_kind},display={d}" if d != "-" else "-"
    return (
        f"{type(a).__name__}[shape={a.shape},dtype={a.dtype},weak_type={a.weak_type},"
        f"device={dev},sharding={a.sharding}]"
    )


def test_arrays_describe_as_their_attributes_read_whatever_they_share(driver):
    f = jax.jit(lambda a: a * 2)
    x = jnp.arange(3.0)
    first, second = f(x), f(x)  # one executable's outputs share abstract value and sharding
    cases = [x, first, second, jnp.arange(3), jnp.asarray(1.0), jnp.float32(1.5), jnp.zeros((2, 3), jnp.bfloat16)]
    for _ in range(2):
        for a in cases:
            assert driver.describe(a) == full_read(a)
    # A deleted array has no device to read, even after a live twin was described.
    third = f(x)
    third.delete()
    assert driver.describe(third) == full_read(third, device="-")
    assert driver.describe(first) == full_read(first)


def test_containers_in_both_forms(driver):
    value = (1, [2.0], {"b": 1, "a": 2})
    assert driver.describe(value) == f"tuple(0:int{LEAF},1:list[float{LEAF}],2:dict{{a:int{LEAF},b:int{LEAF}}})"
    assert driver.describe_tuple(value) == driver.describe(value)
    assert driver.describe_short(value) == (
        True,
        "tuple(int[shape=-,dtype=-],list[float[shape=-,dtype=-]],dict{a:int[shape=-,dtype=-],b:int[shape=-,dtype=-]})",
    )
    # Items sort by their whole text, keys shown with str().
    assert driver.describe({2: 0, 10: 0}) == f"dict{{10:int{LEAF},2:int{LEAF}}}"


class Odd:
    """Attributes that fail or print badly."""

    def __init__(self, shape_text_fails=False, repr_fails=False, device=None):
        self.shape_text_fails = shape_text_fails
        self.repr_fails = repr_fails
        if device is not None:
            self.device = device

    @property
    def shape(self):
        outer = self

        class Shape:
            def __str__(self):
                raise ValueError("no str")

            def __repr__(self):
                if outer.repr_fails:
                    raise KeyError("no repr")
                return "Shape()"

        return Shape()

    @property
    def dtype(self):
        raise RuntimeError("no dtype")


class Device:
    platform = "tpu"
    id = 3

    def __str__(self):
        return "TPU_3"


def test_text_rules_for_objects_that_do_not_print(driver):
    # Long form: str(), else repr(); a failing attribute reads as "-".
    assert driver.describe(Odd()) == "Odd[shape=Shape(),dtype=-,weak_type=-,device=-,sharding=-]"
    with pytest.raises(KeyError, match="no repr"):
        driver.describe(Odd(repr_fails=True))
    # Short form: str(), else the text of its exception; nothing fails.
    assert driver.describe_short(Odd(repr_fails=True)) == (True, "Odd[shape=no str,dtype=-]")
    # A device that is a method is called; missing device attributes read "-".
    assert driver.describe(Odd(device=lambda: Device())).endswith(
        "device=platform=tpu,id=3,kind=-,display=TPU_3,sharding=-]"
    )

    def broken():
        raise OSError("device gone")

    with pytest.raises(OSError, match="device gone"):
        driver.describe(Odd(device=broken))

    # A sequence whose length cannot be read fails the short form with its text.
    class NoLen(tuple):
        def __len__(self):
            raise ValueError("no len")

    assert driver.describe_short([NoLen((1,))]) == (False, "no len")


@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError])
@pytest.mark.parametrize("where", ["shape", "dtype", "weak_type", "device", "sharding", "str"])
def test_an_interrupt_while_describing_is_raised_not_read_as_a_missing_attribute(driver, where, error):
    # It was dropped, the argument described with "-", and the call ran on.
    class Interrupted:
        def __str__(self):
            raise error("injected")

        def __getattr__(self, name):
            if name == where:
                raise error("injected")
            if where == "str" and name == "shape":
                return self
            raise AttributeError(name)

    with pytest.raises(error, match="injected"):
        driver.describe(Interrupted())


def test_self_referential_and_absurdly_deep_values_raise_recursion_error(driver):
    loop = []
    loop.append(loop)
    d = {}
    d["d"] = d
    deep = 0
    for _ in range(200_000):
        deep = [deep]
    for value in [loop, d, deep]:
        with pytest.raises(RecursionError):
            driver.describe(value)
        ok, text = driver.describe_short(value)
        assert not ok and "recursion" in text
