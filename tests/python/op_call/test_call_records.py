"""Record results: made as the argument's class, a plain annotated class
without calling it, with private fields named as Python stores them."""

import numpy as np
import pytest

import ormik


def test_a_record_result_comes_back_as_the_argument_class(m):
    swap = ormik.op(m.swap)
    a, b = np.arange(3.0), np.arange(3.0, 6.0)
    p = swap(m.Point(a, b))
    assert type(p) is m.Point
    np.testing.assert_array_equal(np.asarray(p.x), b)
    np.testing.assert_array_equal(np.asarray(p.y), a)
    d = swap({"x": a, "y": b})
    assert type(d) is dict and list(d) == ["x", "y"]
    np.testing.assert_array_equal(np.asarray(d["x"]), b)


def test_a_plain_annotated_record_class_is_made_without_calling_it(load_module):
    """A plain annotated class has no `__init__` of its own and takes no
    arguments: its result is made without calling it, each field set as an
    attribute (it failed with "P() takes no arguments"). A class with an
    `__init__` of its own, a dataclass's included, is still called with the
    fields as keyword arguments."""
    m = load_module(
        """
        import dataclasses
        from ormik import Tensor


        class P:
            w: Tensor[float][[3]]
            s: float


        calls = []


        @dataclasses.dataclass
        class D:
            w: Tensor[float][[3]]
            s: float

            def __post_init__(self):
                calls.append(float(self.s))


        class K:
            w: Tensor[float][[3]]
            s: float

            def __init__(self, *, w, s):
                calls.append(("K", float(s)))
                self.w, self.s = w, s


        def same(p: P) -> P:
            return p


        def scaled(p: D) -> D:
            return D(p.w * 2.0, p.s + 1.0)


        def keyed(p: K) -> K:
            return p
        """
    )
    p = m.P()
    p.w, p.s = np.arange(3.0), 2.5
    got = ormik.op(m.same)(p)
    assert type(got) is m.P and got is not p
    np.testing.assert_array_equal(np.asarray(got.w), [0.0, 1.0, 2.0])
    assert float(got.s) == 2.5
    got = ormik.op(m.scaled)(m.D(np.arange(3.0), 2.5))
    assert type(got) is m.D and m.calls == [2.5, 3.5]
    np.testing.assert_array_equal(np.asarray(got.w), [0.0, 2.0, 4.0])
    got = ormik.op(m.keyed)(m.K(w=np.ones(3), s=1.0))
    assert type(got) is m.K and m.calls[2:] == [("K", 1.0), ("K", 1.0)]


def test_a_private_record_field_is_named_as_python_stores_it(load_module):
    # A class body stores `__w` as `_P__w` (the class name without its
    # leading underscores in front); only dunders and classes named by
    # underscores alone keep the name as written.
    m = load_module(
        """
        import dataclasses
        from ormik import Tensor


        @dataclasses.dataclass
        class _P:
            __w: float
            __b__: float
            # The name Python gave `__w`: one field, of this type, where
            # `__w` stood.
            _P__w: Tensor[float][[3]]


        class __:
            __k: float

            def __init__(self, k):
                self.__k = k


        def scale(p: _P, q: __) -> _P:
            return _P(p._P__w * q.__k, p.__b__)


        def private(p: _P) -> float:
            return p.__w.sum()
        """
    )
    p = ormik.op(m.scale)(m._P(np.arange(3.0), 2.0), getattr(m, "__")(3.0))
    assert type(p) is m._P
    np.testing.assert_array_equal(np.asarray(p._P__w), [0.0, 3.0, 6.0])
    assert float(p.__b__) == 2.0
    # Outside the class, Python reads no field `__w` either.
    with pytest.raises(TypeError, match="__w"):
        ormik.op(m.private)
