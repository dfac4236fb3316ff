"""Decorated functions in their Python scope: values converted to terms,
free names, module attributes and module-level types."""

import ctypes
import enum
import importlib
import linecache
import math
import sys

import numpy as np
import pytest

import ormik

lower = ormik._lower_function
convert = ormik._convert_value

needs_type_params = pytest.mark.skipif(sys.version_info < (3, 12), reason="type parameters need Python 3.12")

HEADER = "from __future__ import annotations\n"


# ---------------------------------------------------------------------------
# Values


class Color(enum.IntEnum):
    RED = 3


class Meters(float):
    pass


class Point:
    x: float
    y: int

    def __init__(self, x, y):
        self.x = x
        self.y = y


class Unset:
    x: float


class Plain:
    pass


class Empty:
    __annotations__ = {}


class FakeDtype:
    """A stand-in recognised by its type's name, as PyTorch's dtypes are."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


FakeDtype.__name__ = "dtype"


class DlpackOnly:
    """A producer without `shape`: its capsule is read."""

    def __init__(self, array):
        self.array = array

    def __dlpack__(self, stream=None):
        return self.array.__dlpack__()


class WrongCapsule:
    NAME = b"not_a_tensor"

    def __dlpack__(self, stream=None):
        new = ctypes.pythonapi.PyCapsule_New
        new.restype = ctypes.py_object
        new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        return new(id(self), self.NAME, None)


class NoDlpackCall(np.ndarray):
    def __dlpack__(self, *args, **kwargs):
        raise AssertionError("the attribute road does not call __dlpack__")


CONVERSIONS = [
    (1, "1"),
    (-(2**63), "-9223372036854775808"),
    (Color.RED, "3"),
    (Meters(2.5), "2.5"),
    ("abc", '"abc"'),
    (int, "i64"),
    (float, "f64"),
    (bool, "Bool"),
    (str, "String"),
    ([1, 2.5], "[1, 2.5]"),
    ((1, "a"), '(1, "a")'),
    ({"a": 1, "b": 2.0}, "{a = 1, b = 2.0}"),
    (slice(None, None), "0:"),
    (slice(1, None, 2), "__slice__(1, Todo, 2)"),
    (Point(1.5, 2), "{x = 1.5, y = 2}"),
    (np.dtype("float32"), "f32"),
    (np.dtype("bool"), "Bool"),
    (FakeDtype("torch.float32"), "f32"),
    (np.zeros((2, 3), np.float32), "InMemoryTensor[Tensor[f32][[2, 3]]]"),
    (np.array(1.0), "InMemoryTensor[Tensor[f64][[]]]"),
    (np.zeros(4).view(NoDlpackCall), "InMemoryTensor[Tensor[f64][[4]]]"),
    (DlpackOnly(np.zeros((5,), np.int16)), "InMemoryTensor[Tensor[i16][[5]]]"),
    (ormik.Tensor(np.zeros((2,), np.int32)), "InMemoryTensor[Tensor[i32][[2]]]"),
]


@pytest.mark.parametrize("value, printed", CONVERSIONS, ids=lambda v: repr(v)[:30])
def test_conversions(value, printed):
    assert convert(value) == printed


def test_jax_arrays_convert_with_their_element_type():
    jnp = pytest.importorskip("jax.numpy")
    assert convert(jnp.zeros((2,), jnp.bfloat16)) == "InMemoryTensor[Tensor[bf16][[2]]]"
    assert convert(jnp.ones((3, 1), jnp.float32)) == "InMemoryTensor[Tensor[f32][[3, 1]]]"


REFUSED = [
    (True, TypeError, "boolean values are not supported yet"),
    ([1, (2, False)], TypeError, "boolean values are not supported yet"),
    ({"a": True}, TypeError, "boolean values are not supported yet"),
    (2**63, OverflowError, None),
    ({1: 2}, TypeError, "record field names must be strings, not `int`"),
    ("\ud800", UnicodeEncodeError, None),
    (None, TypeError, "Unrecognized Python object of type `NoneType`."),
    (1j, TypeError, "Unrecognized Python object of type `complex`."),
    (b"x", TypeError, "Unrecognized Python object of type `bytes`."),
    ({1}, TypeError, "Unrecognized Python object of type `set`."),
    (Point, TypeError, "Unrecognized Python object of type `type`."),
    (np.ndarray, TypeError, "Unrecognized Python object of type `type`."),
    (ormik.Tensor, TypeError, "Unrecognized Python object of type `type`."),
    (math, TypeError, "Unrecognized Python object of type `module`."),
    (print, TypeError, "Unrecognized Python object of type `builtin_function_or_method`."),
    (Plain(), TypeError, "Unrecognized Python object of type `Plain`."),
    (Empty(), TypeError, "Unrecognized Python object of type `Empty`."),
    (FakeDtype("uint8"), TypeError, "unsupported tensor dtype `uint8`"),
    (np.zeros(2, np.uint8), TypeError, "unsupported tensor dtype `uint8`"),
]


@pytest.mark.parametrize("value, error, message", REFUSED, ids=lambda v: repr(v)[:30])
def test_refused_values(value, error, message):
    with pytest.raises(error) as e:
        convert(value)
    if message is not None:
        assert str(e.value) == message


def test_a_missing_record_field_names_the_attribute_error():
    with pytest.raises(TypeError) as e:
        convert(Unset())
    assert str(e.value).startswith("record value is missing field `x`: AttributeError: ")


def test_a_wrongly_named_capsule_is_refused():
    with pytest.raises(TypeError, match="dltensor"):
        convert(WrongCapsule())


def test_self_containing_and_absurdly_deep_values_are_recursion_errors():
    x = []
    x.append(x)
    with pytest.raises(RecursionError):
        convert(x)
    deep = 0
    deep_slice = slice(None)
    for _ in range(5000):
        deep = [deep]
        deep_slice = slice(deep_slice, None)
    with pytest.raises(RecursionError):
        convert(deep_slice)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(1_000_000)
    try:
        for value in (deep, deep_slice):
            with pytest.raises(RecursionError):
                convert(value)
    finally:
        sys.setrecursionlimit(limit)


class Mutating:
    x: float

    def __init__(self, d):
        self.d = d

    @property
    def x(self):
        self.d["z"] = 1
        return 1.0


def test_a_dict_changed_while_it_is_converted_is_the_interpreters_error():
    d = {}
    d["a"] = Mutating(d)
    d["b"] = 2
    with pytest.raises(RuntimeError, match="changed"):
        convert(d)


# ---------------------------------------------------------------------------
# Free names


def test_closure_cells_win_and_misses_fall_through_to_globals_then_builtins(load_module):
    m = load_module(HEADER + """\
K = 10
L = 20
def make():
    K = 1
    def f(x: int) -> int:
        return x + K + L + exp(x) + abs
    return f
""")
    with pytest.raises(TypeError) as e:
        lower(m.make(), check=False)
    # `abs` is found among the builtins, where it is a function.
    assert str(e.value).startswith("Unrecognized Python object of type `builtin_function_or_method`.\nwhen resolving `abs`")
    m = load_module(HEADER + """\
K = 10
L = 20
def make():
    K = 1
    def f(x: int) -> int:
        return x + K + L + exp(x)
    return f
""")
    d = lower(m.make(), check=False, locations=False)
    assert d["body"] == "\\(x,) => ((x + 1) + 20) + exp(x)"
    assert d["env"] == {"K": "1", "L": "20"}
    assert d["types"] == {"K": "i64", "L": "i64"}


def test_a_wrapped_function_is_read_in_the_scope_of_its_source(load_module):
    # The decorator lives in another module, with its own `K`: the source
    # read is the wrapped function's, so its names are resolved there too.
    load_module("""\
import functools
K = 1000
def logged(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)
    return wrapper
""", name="ormik_fixture_wrapping_decorator")
    m = load_module(HEADER + """\
from ormik_fixture_wrapping_decorator import logged
K = 1
@logged
def shifted(x: int) -> int:
    return x + K
def make(k):
    @logged
    def scaled(x: int) -> int:
        return x * k + missing
    return scaled
""")
    assert lower(m.shifted, locations=False)["env"] == {"K": "1"}
    with pytest.raises(TypeError) as e:
        lower(m.make(3), check=False)
    assert str(e.value).split("\n")[:2] == ["could not resolve free variable `missing`", f"  --> {m.__file__}:10:24-31"]
    m.missing = print
    with pytest.raises(TypeError) as e:
        lower(m.make(3), check=False)
    assert f"\nwhen resolving `missing` at {m.__file__}:10:" in str(e.value)
    m.missing = 2
    assert lower(m.make(3), locations=False)["env"] == {"k": "3", "missing": "2"}


def test_a_global_named_like_a_builtin_is_never_looked_up(load_module):
    m = load_module(HEADER + """\
exp = "not a function"
def f(x: float) -> float:
    return exp(x)
""")
    d = lower(m.f, locations=False)
    assert d["body"] == "\\(x,) => exp(x)"
    assert d["env"] == {}


def test_an_empty_closure_cell(load_module):
    m = load_module(HEADER + """\
def make():
    def f(x: int) -> int:
        return x + y
    return f
    y = 1
""")
    with pytest.raises(TypeError) as e:
        lower(m.make(), check=False)
    assert str(e.value).startswith("failed to read closure cell `y`: ValueError: ")


def test_a_captured_op_stays_a_reference_and_a_constant_is_inlined(load_module):
    m = load_module(HEADER + """\
import ormik
def g(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return x * 2.0
G = ormik._lower_function(g)["op"]
N = 3
def f(x: Tensor[float][[N]]) -> Tensor[float][[N]]:
    return G(x) + N
""")
    d = lower(m.f, check=False, locations=False)
    assert d["body"] == "\\(x,) => G(x) + 3"
    assert d["signature"] == "(x: Tensor[f64][[3]]) -> Tensor[f64][[3]]"
    assert d["captured"] == {"G": "(x: Tensor[f64][[3]]) -> Tensor[f64][[3]]"}
    assert d["env"] == {"G": "G", "N": "3"}
    assert d["types"] == {"G": "(x: Tensor[f64][[3]]) -> Tensor[f64][[3]]", "N": "i64"}


def test_captured_values_in_a_signature_hold_at_every_call(load_module):
    # A call is typed and compiled under a scope that knows only the op, and
    # an op that captures `g` knows `g`'s signature without `g`'s globals.
    a = load_module("""\
import numpy as np
from ormik import Tensor, op
F32 = np.dtype("float32")
N = 3
@op
def g(x: Tensor[F32][[N]]) -> Tensor[F32][[N]]:
    return x + x
""")
    b = load_module(f"""\
import jax.numpy as jnp
from ormik import Tensor, op
from {a.__name__} import g
@op
def f(x: Tensor[jnp.float32.dtype][[3]]) -> Tensor[jnp.float32.dtype][[3]]:
    return g(x) * x
""")
    x = np.array([1.0, 2.0, 3.0], np.float32)
    for got, want in ((a.g(x), x + x), (b.f(x), (x + x) * x)):
        assert got.dtype == np.float32
        np.testing.assert_array_equal(np.asarray(got), want)
    with pytest.raises(TypeError, match="f32"):
        a.g(x.astype(np.float64))


def test_a_module_used_as_a_value_names_the_place(load_module):
    m = load_module(HEADER + """\
import math
def f(x: float) -> float:
    y = ("é", math)
    return x
""")
    with pytest.raises(TypeError) as e:
        lower(m.f, check=False)
    assert str(e.value) == (
        "Unrecognized Python object of type `module`.\n"
        f"when resolving `math` at {m.__file__}:4:16\n"
        '    y = ("é", math)\n'
        "              ^^^^"
    )


@pytest.mark.parametrize("value", ["np.zeros(3)", "{'w': np.zeros(3), 'k': 2.0}", "(2.0, [np.zeros(3)])"])
def test_a_captured_array_must_be_passed_explicitly(load_module, value):
    # Inside a list, tuple or record too: no compiled program can hold it.
    m = load_module(HEADER + f"""\
import numpy as np
W = {value}
def f(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return x + W
""")
    with pytest.raises(NotImplementedError) as e:
        lower(m.f, check=False)
    assert str(e.value) == "`op` may not capture a global tensor yet; please pass `W` explicitly as an input to `f`."


def test_unknown_and_unlocated_names(load_module):
    m = load_module(HEADER + """\
def f(x: int) -> int:
    return x + nowhere
def g(x: Tensor[float][[x]]) -> int:
    return 0
""")
    with pytest.raises(TypeError) as e:
        lower(m.f, check=False)
    assert str(e.value).split("\n")[:2] == ["could not resolve free variable `nowhere`", f"  --> {m.__file__}:3:16-23"]
    # A parameter used in its own type is free, and bound everywhere a
    # location is searched.
    m.x = math
    with pytest.raises(TypeError) as e:
        lower(m.g, check=False)
    assert str(e.value) == "Unrecognized Python object of type `module`.\nwhen resolving`x`"


def test_a_function_from_a_notebook_cell(load_module):
    # Compiled under a name that is no file, its lines in linecache: no module
    # types, and snippets come from the function's own source.
    source = "Scalar = float\ndef f(x: Scalar) -> Scalar:\n    return x + math\n"
    name = "<cell-ormik-1>"
    linecache.cache[name] = (len(source), None, source.splitlines(True), name)
    scope = {"math": math}
    exec(compile("from __future__ import annotations\n" + source, name, "exec"), scope)
    # The lines are off by one from the compiled code: only the function's
    # own lines matter.
    linecache.cache[name] = (len(source), None, ["\n"] + source.splitlines(True), name)
    try:
        with pytest.raises(TypeError) as e:
            lower(scope["f"], check=False)
        assert str(e.value) == (
            "Unrecognized Python object of type `module`.\n"
            f"when resolving `math` at {name}:4:16\n"
            "    return x + math\n"
            "               ^^^^"
        )
        scope["math"] = 1.0
        d = lower(scope["f"], check=False, locations=False)
        # Without module types, `Scalar` is a free name: the global float
        # class converts to its type, which the signature takes in.
        assert d["signature"] == "(x: f64) -> f64"
        assert d["env"]["Scalar"] == "f64"
    finally:
        del linecache.cache[name]


# ---------------------------------------------------------------------------
# Module attributes


def test_module_attributes_become_their_values(load_module):
    m = load_module(HEADER + """\
import math
def f(x: float) -> float:
    return x * math.pi
def g(math: float) -> float:
    return math.pi
""")
    d = lower(m.f)
    assert d["body"] == "\\(x,) => x * 3.141592653589793"
    assert ("3.141592653589793", 4, 16, (4, 4), (16, 23)) in d["locations"]
    # A parameter named like the module shadows it.
    assert lower(m.g, check=False)["body"] == "\\(math,) => math.pi"


def test_a_missing_module_attribute(load_module):
    m = load_module(HEADER + """\
import math
def f(x: float) -> float:
    return x * math.missing
def g(x: float) -> float:
    return x * math.missing.inner
def h(x: float) -> float:
    return math.sqrt(x) + math.sqrt
""")
    with pytest.raises(TypeError) as e:
        lower(m.f, check=False)
    assert str(e.value) == (
        "module 'math' has no attribute 'missing'\n"
        f"while resolving imported module attribute at {m.__file__}:4:16\n"
        "    return x * math.missing\n"
        "               ^^^^^^^^^^^^"
    )
    with pytest.raises(AttributeError, match="missing"):
        lower(m.g, check=False)
    with pytest.raises(TypeError) as e:
        lower(m.h, check=False)
    assert str(e.value).startswith(
        "Unrecognized Python object of type `builtin_function_or_method`.\n"
        "while resolving imported module attribute at "
    )


def test_a_module_dtype_in_an_annotation(load_module, tmp_path):
    (tmp_path / "fake_torch.py").write_text(
        "class dtype:\n"
        "    def __init__(self, text):\n"
        "        self.text = text\n"
        "    def __str__(self):\n"
        "        return self.text\n"
        "float32 = dtype('torch.float32')\n"
    )
    m = load_module(HEADER + """\
import fake_torch
def f(x: Tensor[fake_torch.float32][[3]]) -> Tensor[fake_torch.float32][[3]]:
    return x + x.shape
""")
    d = lower(m.f, check=False)
    assert d["signature"] == "(x: Tensor[f32][[3]]) -> Tensor[f32][[3]]"
    assert d["body"] == "\\(x,) => x + x.shape"


def test_numpy_and_jax_element_types(load_module):
    # Dtype objects name element types; NumPy's and JAX's scalar classes are
    # classes, not dtypes, and are refused at decoration.
    m = load_module(HEADER + """\
import numpy as np
import jax.numpy as jnp
BF16 = jnp.dtype(jnp.bfloat16)
def f(x: Tensor[jnp.float32.dtype][[2]], y: Tensor[BF16][[2]]) -> int:
    return 0
def g(x: Tensor[np.float32][[2]]) -> int:
    return 0
def h(x: Tensor[jnp.int32][[2]]) -> int:
    return 0
""")
    assert lower(m.f, check=False)["signature"] == "(x: Tensor[f32][[2]], y: Tensor[bf16][[2]]) -> i64"
    with pytest.raises(TypeError) as e:
        lower(m.g, check=False)
    assert str(e.value).startswith(
        "Unrecognized Python object of type `type`.\nwhile resolving imported module attribute at "
    )
    # JAX's scalar class converts as a record of its annotated `dtype`, which
    # is no element type.
    with pytest.raises(TypeError):
        lower(m.h)


def test_a_module_attribute_holding_an_array_is_refused(load_module, tmp_path):
    (tmp_path / "weights_mod.py").write_text("import numpy as np\nweights = np.ones(3)\nlayers = [np.ones(3)]\n")
    for attr in ["weights", "layers"]:
        m = load_module(HEADER + f"""\
import weights_mod
def f(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return x * weights_mod.{attr}
""")
        with pytest.raises(NotImplementedError) as e:
            lower(m.f, check=False)
        assert str(e.value) == (
            f"`op` may not capture a global tensor yet; please pass `weights_mod.{attr}` explicitly as an input to `f`."
        )


# ---------------------------------------------------------------------------
# Module types


def test_scalar_aliases(load_module):
    m = load_module(HEADER + """\
from typing import TypeAlias
Scalar = float
Vec = Scalar
Annotated: TypeAlias = float
Union = float | int
def f(x: Scalar, y: Vec) -> Vec:
    return x
def g(x: Annotated) -> int:
    return 0
def h(x: Union) -> int:
    return 0
""")
    assert lower(m.f, check=False)["signature"] == "(x: f64, y: f64) -> f64"
    # Neither is an alias: each is a free name whose value is converted.
    d = lower(m.g, check=False)
    assert d["signature"] == "(x: f64) -> i64"
    assert d["env"] == {"Annotated": "f64"}
    with pytest.raises(TypeError, match="^Unrecognized Python object of type `UnionType`.\nwhen resolving `Union` at "):
        lower(m.h, check=False)


def test_records_from_globals_and_from_the_file(load_module, tmp_path):
    (tmp_path / "shapes_mod.py").write_text("class Point:\n    x: float\n    y: float\n")
    m = load_module(HEADER + """\
from shapes_mod import Point as P
class Segment:
    a: Node
    b: Node
class Node:
    v: int
def f(s: Segment, p: P, q: Point, w: Later) -> int:
    return 0
class Later:
    z: float
""")
    d = lower(m.f, check=False)
    assert d["signature"] == (
        "(\n  s: {a: {v: i64}, b: {v: i64}},\n  p: {x: f64, y: f64},\n  q: {x: f64, y: f64},\n  w: {z: f64}\n)\n-> i64"
    )
    assert d["ranks"] == [0, 0, 0, 0]


def test_an_imported_record_class_whose_decorator_starts_below_its_at_sign(load_module, tmp_path):
    # Python 3.13's inspect reads such a class from the decorator's
    # expression, which does not parse: it was silently no record.
    (tmp_path / "split_decorator_mod.py").write_text(
        "import dataclasses\n@(\n    dataclasses.dataclass\n)\nclass Point:\n    x: float\n"
    )
    m = load_module(HEADER + "from split_decorator_mod import Point as P\ndef f(p: P) -> int:\n    return 0\n")
    assert lower(m.f, check=False)["signature"] == "(p: {x: f64}) -> i64"


def test_a_record_field_from_another_file_is_shown_from_that_file(load_module, tmp_path):
    # Field types keep locations in the record's own file: the line shown
    # under a message about them must be read from there, not from the file
    # of the decorated function.
    far = tmp_path / "far_record_mod.py"
    far.write_text(
        "from __future__ import annotations\n"
        "class R:\n"
        "    a: Tensor[float][[K]]\n"
        "class S:\n"
        "    b: Tensor[float][[mm.nope]]\n"
    )
    m = load_module(HEADER + """\
import math
from far_record_mod import R, S
K = math
mm = math
def f(r: R) -> int:
    return 0
def g(s: S) -> int:
    return 0
""")
    cases = [
        (m.f, "Unrecognized Python object of type `module`.\nwhen resolving `K`", 3, "    a: Tensor[float][[K]]", 1),
        (m.g, "module 'math' has no attribute 'nope'\nwhile resolving imported module attribute", 5,
         "    b: Tensor[float][[mm.nope]]", 7),
    ]
    for fn, message, line, text, carets in cases:
        with pytest.raises(TypeError) as e:
            lower(fn, check=False)
        assert str(e.value) == f"{message} at {far}:{line}:23\n{text}\n{' ' * 22}{'^' * carets}"


def test_a_generic_record_is_resolved_in_a_later_sweep(load_module, tmp_path):
    # Both classes come only through the globals: `Holder` uses `Box[int]`
    # before `Box` is known, and succeeds in the next sweep.
    (tmp_path / "generic_mod.py").write_text(
        "from __future__ import annotations\n"
        "class Holder:\n    b: Box[int]\n"
        "class Box[T]:\n    v: T\n"
        if sys.version_info >= (3, 12)
        else "class Holder:\n    pass\n"
    )
    if sys.version_info < (3, 12):
        pytest.skip("type parameters need Python 3.12")
    m = load_module(HEADER + """\
from generic_mod import Holder, Box
def f(h: Holder, b: Box[float]) -> int:
    return 0
""")
    assert lower(m.f, check=False)["signature"] == "(h: {b: {v: i64}}, b: {v: f64}) -> i64"


def test_records_from_globals_wait_for_the_records_they_name(load_module, tmp_path):
    # Imported in the order of their file, `Outer` is tried before `Inner`:
    # it waits for it instead of taking the name as a variable.
    (tmp_path / "nested_records_mod.py").write_text(
        "from __future__ import annotations\n"
        "class Outer:\n    inner: Inner\n    pairs: list[Inner]\n"
        "class Inner:\n    v: float\n"
        "class Self:\n    me: Self\n"
    )
    m = load_module(HEADER + """\
from nested_records_mod import Outer, Inner, Self
def f(o: Outer) -> float:
    return o.inner.v
def g(s: Self) -> int:
    return 0
""")
    assert lower(m.f, check=False)["signature"] == "(o: {inner: {v: f64}, pairs: List({v: f64})}) -> f64"
    np.testing.assert_allclose(np.asarray(ormik.op(m.f)({"inner": {"v": 2.5}, "pairs": []})), 2.5)
    # A class naming itself waits for nothing: its field keeps the name.
    with pytest.raises(TypeError, match="^Unrecognized Python object of type `type`.\nwhen resolving `Self` at "):
        lower(m.g, check=False)


def test_a_refused_field_fails_every_decoration_in_the_file(load_module):
    m = load_module(HEADER + """\
from typing import Optional
class Bad:
    x: Optional[int]
def f(x: int) -> int:
    return x
""")
    with pytest.raises(TypeError, match=r"^unsupported annotation form `Optional`$"):
        lower(m.f, check=False)


def test_a_class_without_source_is_not_a_record(load_module):
    m = load_module(HEADER + """\
Made = type("Made", (), {"__annotations__": {"x": "float"}})
def f(x: int) -> int:
    return x
""")
    assert lower(m.f, check=False)["signature"] == "(x: i64) -> i64"


@needs_type_params
def test_class_type_parameters_reach_methods(load_module):
    m = load_module(HEADER + """\
class M[T]:
    def f(self: int, x: T) -> T:
        return x
    def g[T](self: int, x: T) -> T:
        return x
def outer():
    class L[U]:
        def h(self: int, x: int) -> int:
            return x
    return L
""")
    assert lower(m.M.f, check=False)["signature"] == "[T: Todo] (self: i64, x: T) -> T"
    with pytest.raises(TypeError, match=r"^duplicate implicit parameter `T` from class and method type parameters$"):
        lower(m.M.g, check=False)
    assert lower(m.outer().h, check=False)["signature"] == "(self: i64, x: i64) -> i64"


@needs_type_params
def test_a_name_defined_again_below_means_what_it_meant_above(load_module, tmp_path):
    # A script that defines an alias, a record class or a class once more
    # further down (a cell run again): each function sees the definition
    # above it, and one defined only below; a record class is the one its
    # name holds when the function is decorated, imported over the file's
    # own or not.
    (tmp_path / "shadowing_mod.py").write_text("class Q:\n    imported: float\n")
    m = load_module(HEADER + """\
import ormik
Scalar = float
class P:
    a: float
class Q:
    local: float
from shadowing_mod import Q
@ormik.op
def q(q: Q) -> float:
    return q.imported
if True:
    class R:
        inner: float
@ormik.op
def r(r: R) -> float:
    return r.inner
class R:
    outer: float
class M[T]:
    def f(self: int, x: Scalar, later: Later) -> T:
        return x
First = M
@ormik.op
def f(p: P, x: Scalar) -> Scalar:
    return p.a * x
def make():
    @ormik.op
    def made(p: P) -> int:
        return p.b * 2
    return made
Scalar = int
class P:
    b: int
class M:
    def f(self: int, x: Scalar) -> int:
        return 0
@ormik.op
def g(p: P, x: Scalar) -> Scalar:
    return p.b * x
class Later:
    z: float
""")
    assert lower(m.First.f, check=False)["signature"] == "[T: Todo] (self: i64, x: f64, later: {z: f64}) -> T"
    assert lower(m.M.f, check=False)["signature"] == "(self: i64, x: i64) -> i64"
    assert m.f({"a": 1.5}, 2.0) == 3.0
    assert m.g({"b": 3}, 4) == 12
    # Older interpreters do not say which definition a class came from.
    if sys.version_info >= (3, 13):
        assert m.make()({"b": 3}) == 6
    assert m.q({"imported": 1.5}) == 1.5
    assert m.r({"inner": 2.5}) == 2.5


def test_a_file_edited_after_import_still_decorates(load_module):
    m = load_module(HEADER + """\
Scalar = float
def f(x: Scalar) -> float:
    return x
""")
    assert lower(m.f, check=False)["signature"] == "(x: f64) -> f64"
    with open(m.__file__, "a") as f:
        f.write("def broken(:\n")
    linecache.checkcache(m.__file__)
    # The file no longer parses: no module types, so `Scalar` is a free name.
    d = lower(m.f, check=False)
    assert d["signature"] == "(x: f64) -> f64"
    assert d["env"] == {"Scalar": "f64"}


def test_module_types_come_only_from_a_file_that_holds_the_function(tmp_path):
    # Compiled under the name of a real file that holds other text, its lines
    # registered by hand as an interactive shell does: that file's `Scalar`
    # and `Pt` are not the ones the function names, nor its lines the ones
    # to show.
    other = tmp_path / "other_text.py"
    other.write_text("Scalar = int\nclass Pt:\n    a: int\n# four\n# five\n")
    path = str(other)
    source = "Scalar = float\nclass Pt:\n    a: float\ndef f(x: Scalar) -> Scalar:\n    return x + math\n"
    scope = {"math": math}
    linecache.cache[path] = (len(source), None, source.splitlines(True), path)
    try:
        exec(compile(source, path, "exec"), scope)
        with pytest.raises(TypeError) as e:
            lower(scope["f"], check=False)
        assert str(e.value).endswith(f"`math` at {path}:5:16\n    return x + math\n               ^^^^")
        scope["math"] = 1.0
        d = lower(scope["f"], check=False)
        assert d["signature"] == "(x: f64) -> f64"
        assert d["env"] == {"Scalar": "f64", "math": "1.0"}
        # The same text on disk, with other line endings, is the function's.
        other.write_bytes(source.replace("\n", "\r\n").encode())
        d = lower(scope["f"], check=False)
        assert d["signature"] == "(x: f64) -> f64"
        assert d["env"] == {"math": "1.0"}
    finally:
        del linecache.cache[path]


@pytest.mark.parametrize("encoding, mark", [("latin-1", "\u00bd"), ("cp1252", "\u20ac")])
def test_a_file_in_a_declared_encoding_is_read_as_python_reads_it(tmp_path, monkeypatch, encoding, mark):
    # Its record classes (`Later` is known only from the file) and the lines
    # under messages come from the text Python decoded, not from raw bytes.
    name = "declared_" + encoding.replace("-", "_")
    source = (
        f"# -*- coding: {encoding} -*-\n"
        + HEADER
        + "def f(p: Later) -> float:\n"
        "    return p.z\n"
        "def g(\u00e9: float, s: str) -> float:\n"
        f"    return \u00e9 + s  # {mark}\n"
        "class Later:\n"
        "    z: float\n"
    )
    (tmp_path / f"{name}.py").write_bytes(source.encode(encoding))
    monkeypatch.syspath_prepend(str(tmp_path))
    try:
        m = importlib.import_module(name)
        assert lower(m.f, check=False)["signature"] == "(p: {z: f64}) -> f64"
        with pytest.raises(TypeError) as e:
            ormik.op(m.g)
        assert str(e.value).endswith(f":6:17-18\n  6 |     return \u00e9 + s  # {mark}\n    |                ^")
    finally:
        sys.modules.pop(name, None)


# ---------------------------------------------------------------------------
# Interrupts pass through


class Interrupting:
    @property
    def x(self):
        raise KeyboardInterrupt


class InterruptingMeta(type):
    @property
    def __annotations__(cls):
        raise KeyboardInterrupt


def test_an_interrupt_while_converting_a_capture_reaches_the_caller(load_module):
    m = load_module(HEADER + """\
class R:
    x: float
def f(y: float) -> float:
    return y + V
""")
    inst = Interrupting()
    type(inst).__annotations__ = {"x": float}
    m.V = inst
    with pytest.raises(KeyboardInterrupt):
        lower(m.f, check=False)


def test_an_interrupt_from_a_class_annotations_reaches_the_caller(load_module):
    m = load_module(HEADER + """\
def f(y: float) -> float:
    return y
""")
    m.C = InterruptingMeta("C", (), {})
    with pytest.raises(KeyboardInterrupt):
        lower(m.f, check=False)


def test_an_interrupt_from_a_module_getattr_reaches_the_caller(load_module, tmp_path):
    (tmp_path / "interrupting_mod.py").write_text("def __getattr__(name):\n    raise KeyboardInterrupt\n")
    m = load_module(HEADER + """\
import interrupting_mod
def f(y: float) -> float:
    return y + interrupting_mod.anything
""")
    with pytest.raises(KeyboardInterrupt):
        lower(m.f, check=False)


def test_a_self_containing_capture_is_reported_where_it_is_used(load_module):
    m = load_module(HEADER + """\
def f(y: float) -> float:
    return y + LOOP
""")
    m.LOOP = []
    m.LOOP.append(m.LOOP)
    with pytest.raises(TypeError) as e:
        lower(m.f, check=False)
    assert "maximum recursion depth exceeded while converting a Python value\nwhen resolving `LOOP` at " in str(e.value)


# ---------------------------------------------------------------------------
# End to end


def test_an_op_using_its_module_decorates(load_module):
    m = load_module(HEADER + """\
import math
import ormik

Scalar = float
N = 3

class Pair:
    a: Scalar
    b: Tensor[float][[N]]

def g(x: Tensor[float][[N]]) -> Tensor[float][[N]]:
    return x * 2.0

G = ormik._lower_function(g)["op"]

def f(x: Tensor[float][[N]], p: Pair) -> Tensor[float][[N]]:
    y = G(x) + p.b
    return y * math.pi
""")
    d = lower(m.f, locations=False)
    assert d["signature"] == "(x: Tensor[f64][[3]], p: {a: f64, b: Tensor[f64][[3]]}) -> Tensor[f64][[3]]"
    assert d["body"] == "\\(x, p) =>\n  y = G(x) + p.b\n  y * 3.141592653589793"
    # `g`'s signature holds its own captured values.
    assert d["captured"] == {"G": "(x: Tensor[f64][[3]]) -> Tensor[f64][[3]]"}
    assert d["env"] == {"G": "G", "N": "3"}
    assert type(d["op"]) is ormik.OP
