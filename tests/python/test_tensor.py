import sys
import textwrap

import numpy as np
import pytest

import ormik


@pytest.fixture
def a():
    return np.arange(6.0).reshape(2, 3)


def test_tensor_wraps_a_dlpack_producer_as_it_is(a):
    t = ormik.Tensor(a)
    assert t.to_tensor() is a
    assert t.to_torch() is a
    assert len(t) == 2
    assert str(t) == str(a)
    assert repr(t) == repr(a)
    assert t.tolist() == a.tolist()


def test_array_protocol_follows_the_dtype(a):
    t = ormik.Tensor(a)
    as_f32 = np.asarray(t, dtype=np.float32)
    assert as_f32.dtype == np.float32
    np.testing.assert_array_equal(as_f32, a)
    np.testing.assert_array_equal(np.asarray(t), a)


def test_array_protocol_takes_numpy_copy_keyword(a):
    import warnings

    t = ormik.Tensor(a)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        copied = np.array(t)
        same = np.asarray(t)
    assert copied is not a and same is a
    np.testing.assert_array_equal(copied, a)


def test_iteration_yields_tensors_of_the_rows(a):
    rows = list(ormik.Tensor(a))
    assert len(rows) == 2
    for row, expected in zip(rows, a):
        assert isinstance(row, ormik.Tensor)
        np.testing.assert_array_equal(row.to_tensor(), expected)


def test_iteration_moves_past_a_failing_item():
    class Flaky:
        shape = (3,)
        dtype = "float32"

        def __dlpack__(self):
            raise AssertionError("not called")

        def __getitem__(self, i):
            if i == 1:
                raise IndexError("bad row")
            return np.float32(i)

    it = iter(ormik.Tensor(Flaky()))
    assert next(it).to_tensor() == 0
    with pytest.raises(IndexError, match="bad row"):
        next(it)
    assert next(it).to_tensor() == 2
    with pytest.raises(StopIteration):
        next(it)


def test_a_producer_claiming_a_negative_length():
    class Negative:
        shape = (-1,)
        dtype = "float32"

        def __dlpack__(self):
            raise AssertionError("not called")

    t = ormik.Tensor(Negative())
    with pytest.raises(ValueError):
        len(t)
    assert list(iter(t)) == []


@pytest.mark.parametrize("value", [1.5, np.float64(2.0), np.array(3)])
def test_zero_d_tensors_have_no_length(value):
    t = ormik.Tensor(value)
    with pytest.raises(TypeError, match="^len\\(\\) of a 0-d tensor$"):
        len(t)
    with pytest.raises(TypeError, match="^iteration over a 0-d tensor$"):
        iter(t)


@pytest.mark.parametrize(
    "value, shape, kind",
    [
        (1.5, (), "f"),
        ([[1, 2], [3, 4], [5, 6]], (3, 2), "i"),
        ("text", (), "U"),
        # A tuple is one value, never spread into `numpy.array`'s parameters.
        ((1.0, 2.0, 3.0), (3,), "f"),
        (((1, 2),), (1, 2), "i"),
        ((), (0,), "f"),
    ],
)
def test_values_without_dlpack_become_numpy_arrays(value, shape, kind):
    wrapped = ormik.Tensor(value).to_tensor()
    assert isinstance(wrapped, np.ndarray)
    assert wrapped.shape == shape
    assert wrapped.dtype.kind == kind


def test_a_value_numpy_cannot_convert():
    with pytest.raises(TypeError) as info:
        ormik.Tensor([[1, 2], [3]])
    assert str(info.value).startswith(
        "`Tensor` value does not implement DLPack and `numpy.array(value)` failed: ValueError: "
    )


def test_exchange_through_dlpack(a):
    t = ormik.Tensor(a)
    np.testing.assert_array_equal(np.from_dlpack(t), a)
    assert t.__dlpack_device__() == a.__dlpack_device__()


def test_jax_reads_a_tensor_through_dlpack(a):
    jax = pytest.importorskip("jax")
    import jax.dlpack

    np.testing.assert_array_equal(np.asarray(jax.dlpack.from_dlpack(ormik.Tensor(a))), a)


def test_dlpack_forwards_stream_as_a_keyword():
    seen = []

    class KeywordOnly:
        shape = (1,)
        dtype = "float32"

        def __dlpack__(self, *, stream=None):
            seen.append(stream)
            return "capsule"

    t = ormik.Tensor(KeywordOnly())
    assert t.__dlpack__(stream=1) == "capsule"
    assert t.__dlpack__() == "capsule"
    assert t.__dlpack__(None) == "capsule"
    assert seen == [1, None, None]


def test_from_torch_always_makes_a_tensor(a):
    t = ormik.Tensor.from_torch(a)
    assert type(t) is ormik.Tensor
    assert t.to_tensor() is a


def test_from_torch_round_trips_a_torch_tensor():
    torch = pytest.importorskip("torch")
    x = torch.arange(6.0).reshape(2, 3)
    assert ormik.Tensor.from_torch(x).to_torch() is x


def test_annotation_values_print_their_fields():
    assert str(ormik.Tensor[float]) == "Tensor[<class 'float'>]"
    assert repr(ormik.Tensor[float]) == "Tensor[<class 'float'>]"
    assert str(ormik.Tensor[float][3, 4]) == "Tensor[<class 'float'>][(3, 4)]"
    assert repr(ormik.Tensor[float][[3]]) == "Tensor[<class 'float'>][[3]]"


def test_a_failing_str_of_a_field_is_raised():
    class Unprintable:
        def __str__(self):
            raise ValueError("no text")

    with pytest.raises(ValueError, match="no text"):
        str(ormik.Tensor[Unprintable()])
    with pytest.raises(ValueError, match="no text"):
        str(ormik.Tensor[float][Unprintable()])


@pytest.mark.skipif(sys.version_info < (3, 12), reason="type parameters need 3.12")
def test_module_level_annotations_evaluate(tmp_path, monkeypatch):
    (tmp_path / "annotated_fixture.py").write_text(textwrap.dedent("""\
        from ormik import Tensor

        def f[n](x: Tensor[float][[n, 3]]) -> Tensor[float][[n]]:
            return x.sum(1)
    """))
    monkeypatch.syspath_prepend(str(tmp_path))
    import annotated_fixture

    hints = annotated_fixture.f.__annotations__
    assert type(hints["x"]).__name__ == "TensorTS"
    assert str(hints["x"]) == "Tensor[<class 'float'>][[n, 3]]"
    assert str(hints["return"]) == "Tensor[<class 'float'>][[n]]"


def test_tensors_wrapping_tensors_convert_to_numpy(a):
    # A `Tensor` of a `Tensor` holds it as its value, and NumPy reads every
    # level through `__array__` again.
    t = ormik.Tensor(ormik.Tensor(ormik.Tensor(a)))
    np.testing.assert_array_equal(np.asarray(t), a)
    np.testing.assert_array_equal(np.asarray(t, dtype=np.float32), a.astype(np.float32))


def test_a_deep_chain_of_tensors_is_a_recursion_error_not_a_crash(on_small_stack):
    # Each level costs NumPy far more C stack than the interpreter's own
    # recursion limit allows for; a thread with a smaller stack shows it at a
    # depth that is quick to build. Building the chain itself recurses once
    # per level: before 3.13 the interpreter's limits (raised here on 3.11,
    # fixed near 1500 on 3.12) stop that first unless the chain stays short.
    out = on_small_stack(
        "import sys\nimport numpy as np\nimport ormik\nsys.setrecursionlimit(5000)\n",
        """
        t = ormik.Tensor(np.arange(3.0))
        for _ in range(1200):
            t = ormik.Tensor(t)
        try:
            np.asarray(t)
        except RecursionError as e:
            print("RecursionError:", e)
        """,
        3 << 20,
    )
    assert out.startswith("RecursionError: maximum recursion depth exceeded"), out
