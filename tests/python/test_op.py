import gc
import re
import sys
import threading
import weakref

import numpy as np
import pytest

import ormik

FIXTURE = """\
from ormik import Tensor


def good(x: Tensor[float][[3]], y: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return x * y + 1.0


def wrong_shape(x: Tensor[float][[3]]) -> Tensor[float][[4]]:
    return x


def wrong_count(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return exp(x, x)


def unresolved(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return x + nowhere


def loop(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
    for i in range(3):
        x = x + 1.0
    return x


deep_source = "def deep(x: float) -> float:\\n    return " + "-" * 1500 + "x\\n"
exec(compile(deep_source, "<generated>", "exec"))
lam = lambda x: x
"""


@pytest.fixture
def m(load_module):
    return load_module(FIXTURE)


def test_a_good_function_becomes_an_op(m):
    f = ormik.op(m.good)
    assert type(f) is ormik.OP
    assert ormik.op(obj=m.good) is not f
    with pytest.raises(AttributeError):
        f.__name__


@pytest.mark.parametrize(
    "name, error, start",
    [
        ("wrong_shape", TypeError, "`x` cannot have the type `Tensor[f64][[4]]`:\n`4` != `3`\n  --> "),
        ("wrong_count", TypeError, "`x.exp(x)` cannot have the type `Tensor[f64][[3]]`:\n`[T: U] (x: T) -> T` expects 1 arguments, but got 2\n  --> "),
        ("unresolved", TypeError, "could not resolve free variable `nowhere`"),
        ("loop", TypeError, "unsupported Python syntax in `loop`: a `for` loop\n  --> "),
        ("lam", TypeError, "failed to locate a function definition for `<lambda>` in source"),
        ("deep", OSError, ""),
    ],
)
def test_bodies_that_do_not_check_fail_at_decoration(m, name, error, start):
    with pytest.raises(error) as info:
        ormik.op(getattr(m, name))
    assert str(info.value).startswith(start)


BUILTIN_NAMED = """\
from ormik import Tensor


def sum(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return x * 2.0


def unsqueeze(x: Tensor[float][[3]], k: int) -> Tensor[float][[3]]:
    return x * 2.0


def exp(x: float, y: float) -> float:
    return exp(x) * y


def __concat_dim__(x: Tensor[float][[3]], k: float) -> Tensor[float][[3]]:
    return x * k
"""


@pytest.mark.parametrize("name", ["sum", "unsqueeze", "exp", "__concat_dim__"])
def test_a_function_named_like_a_builtin_is_refused(load_module, name):
    # Called, such an op would run the built-in (sum of x, an unsqueezed x)
    # or type its own body's built-in as itself; `__concat_dim__`, which
    # only the later passes know, made every call fail inside the compiler.
    m = load_module(BUILTIN_NAMED)
    with pytest.raises(TypeError) as info:
        ormik.op(getattr(m, name))
    assert str(info.value) == f"`{name}` is the name of a built-in; give the decorated function another name"


@pytest.mark.parametrize("obj, error", [(3, AttributeError), (len, TypeError)])
def test_objects_without_source_keep_their_errors(obj, error):
    with pytest.raises(error):
        ormik.op(obj)


def test_a_wrong_return_shape_points_at_the_source(m):
    with pytest.raises(TypeError) as info:
        ormik.op(m.wrong_shape)
    assert str(info.value) == (
        "`x` cannot have the type `Tensor[f64][[4]]`:\n"
        "`4` != `3`\n"
        f"  --> {m.__file__}:9:12-13\n"
        "  9 |     return x\n"
        "    |            ^"
    )


# Each body's fault is on the line marked `# fault`.
ASSIGNED = """\
from ormik import Tensor, op, permute


@op
def lin(s: Tensor[float][[2, 4]], w: Tensor[float][[4, 3]]) -> Tensor[float][[2, 3]]:
    return s @ w


def add_then_sum(x: Tensor[float][[2, 4]], b: Tensor[float][[3]]) -> float:
    z = x + b  # fault
    return z.sum()


def mul_returned(x: Tensor[float][[2, 4]], b: Tensor[float][[3]]) -> Tensor[float][[2, 4]]:
    z = x * b  # fault
    return z


def permute_out_of_bounds(x: Tensor[float][[2, 4]]) -> Tensor[float][[4, 2]]:
    y = permute(x, 0, 5)  # fault
    return permute(y, 1, 0)


def sum_out_of_bounds(x: Tensor[float][[2, 4]]) -> float:
    s = x.sum(2)  # fault
    return s.sum()


def second_of_two(x: Tensor[float][[2, 4]], b: Tensor[float][[4]], c: Tensor[float][[3]]) -> float:
    y = x + b
    z = y + c  # fault
    return z.sum()


def matmul_assigned(h: Tensor[float][[2, 8]], w2: Tensor[float][[6, 3]]) -> Tensor[float][[2, 3]]:
    out = h @ w2  # fault
    return out


def matmul_returned(x: Tensor[float][[2, 8]], w: Tensor[float][[6, 3]]) -> Tensor[float][[2, 3]]:
    return x @ w  # fault


def op_with_a_wrong_shape(s: Tensor[float][[2, 4]], w: Tensor[float][[3, 3]]) -> Tensor[float][[2, 3]]:
    r = lin(s, w)  # fault
    return r


def attribute_of_a_tensor(x: Tensor[float][[2, 4]]) -> float:
    y = x.w  # fault
    return y


def inside_a_reduction(x: Tensor[float][[2, 4]], b: Tensor[float][[3]]) -> float:
    z = (x + b).sum()  # fault
    return z


def inside_an_op_argument(x: Tensor[float][[2, 4]], b: Tensor[float][[3]], w: Tensor[float][[4, 3]]) -> Tensor[float][[2, 3]]:
    r = lin(x + b, w)  # fault
    return r


def index_assigned(x: Tensor[float][[2, 4]]) -> Tensor[float][[4]]:
    y = x[3]  # fault
    return y


def index_returned(x: Tensor[float][[2, 4]]) -> Tensor[float][[4]]:
    return x[3]  # fault


def three_into_two(x: Tensor[float][[2, 4]]) -> float:
    a, b = x, x, x  # fault
    return a.sum()


@op
def inc(x: float) -> float:
    return x + 1.0


def sum_first_of_two(x: Tensor[float][[2, 4]]) -> float:
    y = sum(x, 5, 0)  # fault
    return sum(y)


def permute_first_of_two(x: Tensor[float][[2, 4]]) -> float:
    y = permute(x, 5, 0)  # fault
    return sum(y)


def permute_negative(x: Tensor[float][[2, 4]]) -> float:
    y = permute(x, -1, 0)  # fault
    return sum(y)


def avg_first_of_two(x: Tensor[float][[2, 4]]) -> float:
    y = avg(x, 3, 0)  # fault
    return sum(y)


def sum_of_a_tuple(x: Tensor[float][[2, 4]]) -> float:
    y = sum((x, x), 0)  # fault
    return sum(y)


def reshape_a_number(x: Tensor[float][[2, 4]]) -> float:
    y = reshape(3.0, [1])  # fault
    return sum(y)


def jaxlib_target(x: Tensor[float][[2, 4]]) -> float:
    y = jaxlib(3, x)  # fault
    return sum(y)


def map_of_an_op(x: Tensor[float][[2, 4]]) -> float:
    y = map(inc, x)  # fault
    return sum(y)


def branches_differ(x: Tensor[float][[2, 4]]) -> float:
    y = x if sum(x) > 0.0 else x[0]  # fault
    z = y * 2.0
    return sum(z)


def condition_not_boolean(x: Tensor[float][[2, 4]]) -> float:
    y = x if sum(x) else -x  # fault
    return sum(y)


def elements_differ(x: Tensor[float][[2, 4]]) -> float:
    y = [x, x[0]]  # fault
    return 1.0
"""


@pytest.mark.parametrize(
    "name, head, cause",
    [
        ("add_then_sum", "cannot apply `__add__` to `b`:", "`3` != `4`"),
        ("mul_returned", "cannot apply `__mul__` to `b`:", "`3` != `4`"),
        ("permute_out_of_bounds", "cannot apply `permute` to `5`:",
         "invalid arguments: `permute` axis `5` is out of bounds for rank `2`"),
        ("sum_out_of_bounds", "cannot apply `sum` to `2`:",
         "invalid arguments: dimension `2` is out of bounds for rank `2`"),
        ("second_of_two", "cannot apply `__add__` to `c`:", "`3` != `4`"),
        # Reports that pointed into the failing application already.
        ("matmul_assigned", "cannot apply `__matmul__` to `w2`:", "`8` != `6`"),
        ("matmul_returned", "cannot apply `__matmul__` to `w`:", "`8` != `6`"),
        ("op_with_a_wrong_shape", "cannot apply `lin` to `w`:", "`4` != `3`"),
        ("inside_an_op_argument", "cannot apply `lin` to `x + b`:", "`3` != `4`"),
        # A refusal that names no argument: the value as a whole.
        ("attribute_of_a_tensor", "`x.w` cannot be typed:",
         "invalid arguments: `__getattr__` expects a record receiver, found `Tensor[f64][[2, 4]]`"),
        # Under a built-in whose own handler elaborates the failing value.
        ("inside_a_reduction", "cannot apply `__add__` to `b`:", "`3` != `4`"),
        ("index_assigned", "cannot apply `x` to `3`:",
         "invalid arguments: `tensor_index` index 3 is out of bounds for axis 0 with size 2"),
        ("index_returned", "`x[3]` cannot have the type `Tensor[f64][[4]]`:",
         "invalid arguments: `tensor_index` index 3 is out of bounds for axis 0 with size 2"),
        ("three_into_two", "`(x, x, x)` cannot have the type `Tuple(?3, ?4)`:",
         "`Tuple(?3, ?4)` != `Tuple(Tensor[f64][[2, 4]], Tensor[f64][[2, 4]], Tensor[f64][[2, 4]])`"),
        # A built-in's refusal names the argument it concerns, first or last.
        ("sum_first_of_two", "cannot apply `sum` to `5`:",
         "invalid arguments: dimension `5` is out of bounds for rank `2`"),
        ("permute_first_of_two", "cannot apply `permute` to `5`:",
         "invalid arguments: `permute` axis `5` is out of bounds for rank `2`"),
        ("permute_negative", "cannot apply `permute` to `__neg__(1)`:",
         "invalid arguments: `permute` axes must be non-negative, found `-1`"),
        ("avg_first_of_two", "cannot apply `avg` to `3`:",
         "invalid arguments: dimension `3` is out of bounds for rank `2`"),
        ("sum_of_a_tuple", "cannot apply `sum` to `(x, x)`:",
         "`sum` input must be a tensor of rank 1 or above, got `Tuple(Tensor[f64][[2, 4]], Tensor[f64][[2, 4]])`"),
        ("reshape_a_number", "cannot apply `reshape` to `3.0`:",
         "invalid arguments: `reshape` expects a tensor input, got `?3`"),
        ("jaxlib_target", "cannot apply `jaxlib` to `3`:",
         "invalid arguments: `jaxlib` target must be a compile-time string, found `3`"),
        # A mismatch of the function and the mapped argument is neither's alone.
        ("map_of_an_op", "`map(inc, x)` cannot be typed:", "`Tensor[f64][[4]]` != `f64`"),
        # Parts of a conditional or a list that do not fit the others.
        ("branches_differ", "`x[0]` cannot have the type `Tensor[f64][[2, 4]]`:", "`[2, 4]` != `[4]`"),
        ("condition_not_boolean", "`sum(x)` cannot have the type `Bool`:", "`Bool` != `f64`"),
        ("elements_differ", "`x[0]` cannot have the type `Tensor[f64][[2, 4]]`:", "`[2, 4]` != `[4]`"),
    ],
)
def test_a_fault_in_an_assigned_value_points_at_its_line(load_module, name, head, cause):
    m = load_module(ASSIGNED)
    with pytest.raises(TypeError) as info:
        ormik.op(getattr(m, name))
    message = str(info.value)
    lines = message.split("\n")
    assert lines[0] == head
    assert lines[1] == cause
    source = open(m.__file__, encoding="utf-8").read().split("\n")
    start = next(i for i, line in enumerate(source) if line.startswith(f"def {name}("))
    fault = next(i for i in range(start, len(source)) if source[i].endswith("# fault")) + 1
    located = re.search(r"\n  --> (.*):(\d+):", message)
    assert located and located.group(1) == m.__file__
    assert int(located.group(2)) == fault
    assert f"\n  {fault} | {source[fault - 1]}\n" in message


def test_the_same_faults_in_a_call_from_python_keep_their_messages():
    # No source to point at: the cause alone, as before.
    for call, message in [
        (lambda: ormik.__add__(np.ones((2, 4)), np.ones(3)), "`3` != `4`"),
        (lambda: ormik.Tensor(np.ones((2, 4))) * ormik.Tensor(np.ones(3)), "`3` != `4`"),
        (lambda: ormik.permute(np.ones((2, 4)), 0, 5),
         "invalid arguments: `permute` axis `5` is out of bounds for rank `2`"),
        (lambda: ormik.sum(np.ones((2, 4)), 2), "invalid arguments: dimension `2` is out of bounds for rank `2`"),
        (lambda: ormik.Tensor(np.ones((2, 4)))[3],
         "invalid arguments: `tensor_index` index 3 is out of bounds for axis 0 with size 2"),
    ]:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message



def test_a_method_with_lines_left_of_its_indentation_decorates(load_module):
    # A comment or the inside of a string may start left of the method:
    # dedent then removes nothing, yet the method is valid Python.
    m = load_module("""\
import ormik
class C:
    @ormik.op
    def good(x: int) -> int:
# a comment at the first column
        s = '''
text at the first column'''
        return x + 1
    def bad(x: int) -> float:
# a comment at the first column
        return x
""")
    assert m.C.good(4) == 5
    with pytest.raises(TypeError) as info:
        ormik.op(m.C.bad)
    assert f"--> {m.__file__}:11:16-17\n" in str(info.value)


def test_a_continuation_line_left_of_a_method_is_located_where_it_is_written(load_module):
    # Only the lines that start with the method's indentation lose it, so
    # the others keep their own columns.
    m = load_module("""\
import ormik
B = True
class C:
    def bad(x: float) -> float:
        return (x *
  B)
""")
    with pytest.raises(TypeError) as info:
        ormik.op(m.C.bad)
    assert str(info.value).endswith(f"when resolving `B` at {m.__file__}:6:3\n  B)\n  ^")


def test_a_lone_carriage_return_ends_a_line_in_locations(load_module):
    # Python numbers lines so; the snippet and a record field's location
    # must agree with it.
    m = load_module("""\
import math
from ormik import Tensor
# a stray carriage return\r# ends this line
class P:
    w: Tensor[float][[math]]
def wrong_shape(x: Tensor[float][[3]]) -> Tensor[float][[4]]:
    return x
def uses_p(p: P) -> float:
    return 1.0
""")
    with pytest.raises(TypeError) as info:
        ormik.op(m.wrong_shape)
    assert str(info.value).endswith(f"--> {m.__file__}:8:12-13\n  8 |     return x\n    |            ^")
    with pytest.raises(TypeError) as info:
        ormik.op(m.uses_p)
    assert str(info.value).endswith(
        f"when resolving `math` at {m.__file__}:6:23\n    w: Tensor[float][[math]]\n                      ^^^^"
    )


def test_module_types_follow_edits_of_the_file(load_module):
    # The file is read anew at every decoration: types taken from an earlier
    # text must not stand in for the edited one, and going back to the
    # earlier text must find its types again.
    m = load_module("Scalar = float\ndef f(x: Scalar) -> Scalar:\n    return x + x\n")
    with open(m.__file__, encoding="utf-8") as source:
        original = source.read()

    def decorate(text):
        with open(m.__file__, "w", encoding="utf-8") as out:
            out.write(text)
        return ormik.op(m.f)

    assert decorate(original)(1.5) == 3.0
    as_int = decorate(original.replace("Scalar = float", "Scalar = int  "))
    assert as_int(2) == 4
    with pytest.raises(TypeError):
        as_int(1.5)
    assert decorate(original)(1.5) == 3.0

ILL_FORMED_RESULTS = """\
from __future__ import annotations

from ormik import Tensor

K = 3
HALF = 2.5


def float_size(x: float) -> Tensor[float][[x]]:
    return 1.0


def float_shape(x: float) -> Tensor[float][x]:
    return 1.0


def bare_size(x: float) -> Tensor[float][K]:
    return 1.0


def captured_float_size(x: float) -> Tensor[float][[HALF]]:
    return 1.0


def number_as_element(x: float) -> tuple[float, K]:
    return (x, x)
"""


@pytest.mark.parametrize(
    "name, message",
    [
        ("float_size", "`i64` != `f64`"),
        ("float_shape", "`List(i64)` != `f64`"),
        # A literal that fits no type shows its place.
        ("bare_size", "`3` cannot have the type`List(i64)`\n  --> "),
        ("captured_float_size", "`2.5` cannot have the type`i64`\n  --> "),
        ("number_as_element", "`3` cannot have the type`U`\n  --> "),
    ],
)
def test_a_result_annotation_that_is_no_type_fails_at_decoration(load_module, name, message):
    # The body would check against each of these; every call would fail.
    with pytest.raises(TypeError) as info:
        ormik.op(getattr(load_module(ILL_FORMED_RESULTS), name))
    assert str(info.value) == message if not message.endswith("  --> ") else str(info.value).startswith(message)


REBOUND = """\
from ormik import Tensor, op


@op
def same[m](a: Tensor[float][[m]], b: Tensor[float][[m]]) -> Tensor[float][[m]]:
    return a * b


def rebound[n](x: Tensor[float][[n]], y: Tensor[float][[3]]) -> Tensor[float][[n]]:
    n = 3
    z = same(x, y)
    return x


def rebound_in_tuple[n](x: Tensor[float][[n]], y: Tensor[float][[3]]) -> float:
    a, n = (x, 3)
    return same(a, y).sum()


def rebound_after_destructuring[n](x: Tensor[float][[n]], y: Tensor[float][[3]]) -> Tensor[float][[n]]:
    a, b = (x, 1.0)
    n = 3
    z = same(a, y)
    return x


def rebound_after_a_size[n](x: Tensor[float][[n]], y: Tensor[int][[6]]) -> int:
    k = n * 2
    n = 3
    return (iota(k) * y).sum()


def rebound_and_kept[n](x: Tensor[float][[n]], y: Tensor[float][[3]]) -> Tensor[float][[n]]:
    n = 3
    w = same(y, y)
    return same(x, x)


def rebound_then_n0[n](x: Tensor[float][[n]], y: Tensor[float][[3]]) -> Tensor[float][[n]]:
    n = 3
    n0 = 7
    return same(x, x)
"""


MISMATCH = "cannot apply `same` to `y`:\n`n0` != `3`\n  --> "


@pytest.mark.parametrize(
    "name, start",
    [
        ("rebound", MISMATCH),
        ("rebound_in_tuple", MISMATCH),
        ("rebound_after_destructuring", MISMATCH),
        ("rebound_after_a_size", "`sum(iota(k) * y)` cannot have the type `i64`:\nunable to solve: `6` == `n0 * 2`\n  --> "),
    ],
)
def test_a_rebound_type_parameter_keeps_its_meaning_in_earlier_types(load_module, name, start):
    # After `n = 3`, x is still a tensor of the call's n elements, not of 3,
    # and k = n * 2 computed before is not 6.
    m = load_module(REBOUND)
    with pytest.raises(TypeError) as info:
        ormik.op(getattr(m, name))
    assert str(info.value).startswith(start)


@pytest.mark.parametrize("name", ["rebound_and_kept", "rebound_then_n0"])
def test_a_rebound_type_parameter_still_types_its_own_uses(load_module, name):
    # A later let named like the name the old n moved to (n0) must not
    # leave x typed by that name.
    f = ormik.op(getattr(load_module(REBOUND), name))
    x = np.arange(5.0)
    np.testing.assert_array_equal(np.asarray(f(x, np.ones(3))), x * x)


def test_a_deeply_nested_body_fails_cleanly(load_module):
    m = load_module("def deep(x: float) -> float:\n    return " + "-" * 1500 + "x\n")
    with pytest.raises((TypeError, RecursionError, MemoryError)) as info:
        ormik.op(m.deep)
    del info
    gc.collect()


def test_deep_nesting_on_a_small_thread_stack_is_refused_not_a_crash(tmp_path, on_small_stack):
    # 900 levels pass the level cap, but not a 512 KiB thread stack (the
    # default on some platforms).
    (tmp_path / "deep_source.py").write_text(
        "def f(x: int) -> int:\n    return " + "-" * 900 + "x\n", encoding="utf-8")
    out = on_small_stack(
        "import ormik, deep_source\n",
        """
        try:
            ormik.op(deep_source.f)
        except TypeError as e:
            print(str(e).splitlines()[0])
        """,
        512 << 10,
    )
    assert out == "Python source of `f` is nested too deeply for this thread's stack\n"


def test_module_types_read_on_a_large_stack_are_not_walked_on_a_small_one(tmp_path, on_small_stack):
    # The main thread reads the file's deep record annotation whole; a
    # 512 KiB thread decorating from the same file must not walk that tree.
    deep = " + ".join(["1"] * 900)
    (tmp_path / "deep_types.py").write_text(
        "from __future__ import annotations\nfrom ormik import Tensor\n\n"
        f"class R:\n    a: Tensor[float][[{deep}]]\n\n"
        "def g(x: float) -> float:\n    return x + 1.0\n",
        encoding="utf-8",
    )
    out = on_small_stack(
        "import ormik, deep_types\nprint(ormik.op(deep_types.g)(1.0))\n",
        "print(ormik.op(deep_types.g)(2.0))\n",
        512 << 10,
    )
    assert out == "2.0\n3.0\n"


def test_the_decorated_function_is_not_kept(load_module):
    m = load_module(FIXTURE)
    f = m.good
    alive = weakref.ref(f)
    o = ormik.op(f)
    del m.good, f, o
    sys.modules.pop(m.__name__, None)
    del m
    gc.collect()
    assert alive() is None


def test_an_op_refuses_calls_from_another_thread():
    caught = []

    def worker():
        try:
            ormik.exp(1.0)
        except BaseException as e:  # the internal-error class is no Exception
            caught.append(e)

    t = threading.Thread(target=worker)
    t.start()
    t.join()
    (e,) = caught
    assert not isinstance(e, Exception)
    assert type(e).__bases__ == (BaseException,)
    assert str(e) == "ormik::frontend::op::OP is unsendable, but sent to another thread"


def test_an_op_dropped_on_another_thread_reaches_the_unraisable_hook(m, monkeypatch):
    made = []
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    t = threading.Thread(target=lambda: made.append(ormik.op(m.good)))
    t.start()
    t.join()
    made.clear()
    (report,) = reports
    assert type(report.exc_value) is RuntimeError
    assert str(report.exc_value) == "ormik::frontend::op::OP is unsendable, but is being dropped on another thread"
