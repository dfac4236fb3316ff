"""What a body may not contain, refused at decoration by name, at its line,
with what to write instead; names that do not resolve, at their first use;
and built-ins called through a local name."""

import re
import textwrap

import numpy as np
import pytest

import ormik

HEADER = """\
import math
import types

import jax.numpy as jnp
import numpy as np
from ormik import Tensor, op


@op
def g(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return x


helpers = types.ModuleType("helpers")
helpers.g = g


def plain(x):
    return x


class P:
    w: Tensor[float][[3]]
    b: Tensor[float][[3]]


"""

SIGNATURE = (
    "def f(x: Tensor[float][[3]], i: Tensor[int][[3]], p: P, c: float, xs: list[int]) -> Tensor[float][[3]]:\n"
)

# (body, the first line's construct, the part marked, what to write instead).
# The marked part is the first occurrence of its text on the last body line
# that holds it.
SYNTAX = [
    ("if c > 0.0:\n    y = x\nelse:\n    y = -x\nreturn y", "an `if` statement", "if c > 0.0:",
     "write a conditional expression instead: `a if c else b`"),
    ("for r in x:\n    x = x + r\nreturn x", "a `for` loop", "for r in x:",
     "write a comprehension instead: `[f(r) for r in x]`"),
    ("while c > 0.0:\n    c = c - 1.0\nreturn x", "a `while` loop", "while c > 0.0:",
     "write a comprehension over `iota(n)` or `seq(start, end, step)` instead"),
    ("with open('f') as h:\n    y = x\nreturn y", "a `with` statement", "with open('f') as h:",
     "write the statements inside it without it"),
    ("try:\n    y = x\nexcept Exception:\n    y = x\nreturn y", "a `try` statement", "try:",
     "an op cannot catch exceptions: write the statements inside it without it"),
    ("assert c > 0.0\nreturn x", "an `assert` statement", "assert c > 0.0",
     "an op cannot raise: check its arguments before the call"),
    ("def h(y):\n    return y\nreturn h(x)", "a nested `def`", "def h(y):",
     "define an op of its own at module level with `@op`, and call it by name"),
    ("h = lambda y: y\nreturn h(x)", "a `lambda`", "lambda y: y",
     "define an op of its own with `@op`, and call it by name"),
    ("return x if not c > 0.0 else -x", "`not`", "not c > 0.0",
     "write the opposite comparison instead: `a <= b` for `not a > b`"),
    ("return x if c > 0.0 and c < 1.0 else -x", "`and`", "c > 0.0 and c < 1.0",
     "write a conditional expression instead: `d if c else c` for `c and d`"),
    ("return x if c > 0.0 or c < -1.0 else -x", "`or`", "c > 0.0 or c < -1.0",
     "write a conditional expression instead: `c if c else d` for `c or d`"),
    ("return x if 0.0 < c < 1.0 else -x", "a chained comparison", "0.0 < c < 1.0",
     "compare two values at a time: `a < b`, and choose with a conditional expression"),
    ("return x + cast(~i, float)", "the operator `~`", "~i",
     "write `-x - 1` for an integer, the opposite comparison for a boolean"),
    ("return x % 2.0", "the operator `%`", "x % 2.0", "write `x - (x / y) * y` instead (`/` floors on integers)"),
    ("return x // 2.0", "the operator `//`", "x // 2.0", "write `/` instead, which floors on integers"),
    ("return sum(x, axis=0) * x", "keyword arguments", "sum(x, axis=0)",
     "pass every argument by position, in the order of the parameters"),
    ("return g(*[x])", "a starred expression (`*x`)", "*[x]", "pass each value on its own"),
    ("return x if True else -x", "`True`", "True", "write a comparison, or `cast(1, bool)`"),
    ("return x if False else -x", "`False`", "False", "write a comparison, or `cast(1, bool)`"),
    ("y = None\nreturn x", "`None`", "None", "return a value"),
    ("x += 1.0\nreturn x", "an augmented assignment (`x += y`)", "x += 1.0", "write `x = x + y` instead"),
    ("x[0] = 1.0\nreturn x", "an assignment to an element (`x[i] = ...`)", "x[0]", "build a new value instead"),
    ("p.w = x\nreturn x", "an assignment to a field (`p.w = ...`)", "p.w", "build a new record instead: `P(w, b)`"),
    ("return [e for e in x if e > 0.0]", "a comprehension with an `if`", "for e in x if e > 0.0",
     "choose inside it with a conditional expression: `[e if e > 0.0 else 0.0 for e in x]`"),
    ("return [e for r in [x, x] for e in r]", "a comprehension with more than one `for`",
     "[e for r in [x, x] for e in r]", "nest comprehensions instead: `[[f(e) for e in r] for r in x]`"),
    ("return x[::2]", "a slice with a step", "::2",
     "take every k-th element with a comprehension: `[x[i] for i in seq(0, n, k)]`"),
    ("return x[[0, 2]]", "indexing with a list (`x[[0, 2]]`)", "x[[0, 2]]",
     "index with an integer tensor, or in a comprehension: `[x[i] for i in idx]`"),
    ("y = x", "a body that does not end in a `return`", "y = x", "end the body with `return ...`"),
    ("y = x\nreturn", "a `return` without a value", "return", "return a value: `return ...`"),
    ("return x\nreturn -x", "a `return` before the end of the body", "return x",
     "return once, at the end; choose between values with a conditional expression"),
    ("pass\nreturn x", "a `pass` statement", "pass", "an op computes a value and nothing else: leave it out"),
    ("return float(c) * x", "a call of Python's `float`", "float(c)", "convert with `cast(c, float)` instead"),
    # An expression statement is dropped, but not one that binds a name.
    ("s = 1.0\nexp(s := 3.0)\nreturn x * s", "an assignment expression (`:=`)", "s := 3.0",
     "assign with `=` in a statement of its own"),
    ("s = 1.0\nexp([{0: (s := 3.0)}])\nreturn x * s", "an assignment expression (`:=`)", "s := 3.0",
     "assign with `=` in a statement of its own"),
    ("return P(x)", "`P(...)` with 1 argument", "P(x)", "build a `P` from all its 2 fields, in order"),
]


def refused(load_module, body):
    m = load_module(HEADER + SIGNATURE + textwrap.indent(body, "    ") + "\n")
    with pytest.raises(TypeError) as info:
        ormik.op(m.f)
    return m, str(info.value)


def marked_line(m, body, part):
    """The file line (from 1) of the last body line holding `part`, its text, and the columns of `part` there."""
    source = open(m.__file__, encoding="utf-8").read().split("\n")
    first = source.index(SIGNATURE.rstrip("\n")) + 2
    lines = body.split("\n")
    at = max(i for i, line in enumerate(lines) if part in line)
    text = source[first - 1 + at]
    start = text.index(part) + 1
    return first + at, text, start, start + len(part.encode())


@pytest.mark.parametrize("body, what, part, hint", SYNTAX)
def test_every_refused_construct_is_named_at_its_line_with_what_to_write(load_module, body, what, part, hint):
    m, message = refused(load_module, body)
    lines = message.split("\n")
    assert lines[0] == f"unsupported Python syntax in `f`: {what}"
    line, text, start, end = marked_line(m, body, part)
    assert re.match(rf"  --> {re.escape(m.__file__)}:{line}:{start}-", lines[1]), lines[1]
    assert lines[2] == f"  {line} | {text}"
    assert lines[-1] == hint


def test_a_refused_statement_comes_before_the_names_it_leaves_unbound(load_module):
    # The `if` binds y; resolving names first reported y as unknown.
    _, message = refused(load_module, "if c > 0.0:\n    y = x\nelse:\n    y = -x\nreturn y")
    assert "could not resolve" not in message


def test_an_operator_an_op_of_the_scope_implements_is_the_users_own(load_module):
    m = load_module(HEADER + """\
@op
def __mod__(a: Tensor[float][[3]], b: float) -> Tensor[float][[3]]:
    return a - b


@op
def f(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
    return x % 1.0
""")
    np.testing.assert_array_equal(np.asarray(m.f(np.array([1.0, 2.0, 3.0]))), [0.0, 1.0, 2.0])


# Names that resolve to what an op cannot call: (body, first line, the name
# marked, what to write instead). The first two lines are resolution's own.
NAMES = [
    ("return cast(iota(3), float) + cast(sum([i for i in range(3)]), float)", "Unrecognized Python object of type `type`.",
     "range", "write `iota(n)` or `seq(start, end, step)` instead"),
    ("return np.tanh(x)", "Unrecognized Python object of type `module`.", "np",
     'call JAX functions through `jaxlib`: `jaxlib("jax.numpy.tanh", x)`'),
    ("return jnp.tanh(x)", "Unrecognized Python object of type `module`.", "jnp",
     'call JAX functions through `jaxlib`: `jaxlib("jax.numpy.tanh", x)`'),
    # The method sorts before the module: the module is still the one refused.
    ("return np.abs(x)", "Unrecognized Python object of type `module`.", "np",
     'call JAX functions through `jaxlib`: `jaxlib("jax.numpy.abs", x)`'),
    ("return x * math.sqrt(c)", "Unrecognized Python object of type `module`.", "math",
     'call JAX functions through `jaxlib`: `jaxlib("jax.numpy.sqrt", c)`'),
    ("return x * len(x)", "Unrecognized Python object of type `builtin_function_or_method`.", "len",
     "take sizes from type parameters: `def f[n](x: Tensor[float][[n]])`"),
    ("return abs(x)", "Unrecognized Python object of type `builtin_function_or_method`.", "abs",
     'call ormik\'s built-ins, or JAX through `jaxlib`: `jaxlib("jax.numpy.abs", ...)`'),
    ("y = print(x)\nreturn x", "Unrecognized Python object of type `builtin_function_or_method`.", "print",
     "an op computes a value and nothing else: leave it out"),
    ("return plain(x)", "Unrecognized Python object of type `function`.", "plain",
     "decorate `plain` with `@op` to call it from an op"),
    ("return helpers.g(x)", "Unrecognized Python object of type `module`.", "helpers",
     "call an op by its own name: `from helpers import g`, then `g(x)`"),
]


@pytest.mark.parametrize("body, first, name, hint", NAMES)
def test_a_name_an_op_cannot_call_is_refused_with_what_to_write(load_module, body, first, name, hint):
    m, message = refused(load_module, body)
    lines = message.split("\n")
    line, text, start, _ = marked_line(m, body, name)
    assert lines[:4] == [first, f"when resolving `{name}` at {m.__file__}:{line}:{start}", text,
                         " " * (start - 1) + "^" * len(name)]
    assert lines[-1] == hint


@pytest.mark.parametrize("body, name", [("return x @ ww", "ww"), ("return summ(x)", "summ")])
def test_a_name_that_resolves_nowhere_is_shown_at_its_first_use(load_module, body, name):
    m, message = refused(load_module, body)
    line, text, start, end = marked_line(m, body, name)
    assert message.split("\n") == [
        f"could not resolve free variable `{name}`", f"  --> {m.__file__}:{line}:{start}-{end}",
        f"  {line} | {text}", " " * (3 + len(str(line))) + "| " + " " * (start - 1) + "^" * len(name)]


def test_an_unknown_method_is_shown_at_its_call(load_module):
    # A method's name has no place of its own in the source.
    m, message = refused(load_module, "return x - x.mean(0)")
    line, text, start, end = marked_line(m, "return x - x.mean(0)", "x.mean(0)")
    assert message.split("\n") == [
        "could not resolve free variable `mean`", f"  --> {m.__file__}:{line}:{start}-{end}", f"  {line} | {text}",
        " " * (3 + len(str(line))) + "| " + " " * (start - 1) + "^" * len("x.mean(0)"),
        "a method call `x.mean(0)` is the call `mean(x, 0)`: `mean` is neither a built-in nor an op in scope"]


def test_an_op_calling_itself_says_so(load_module):
    # Decorated where it is defined, its name is bound only afterwards.
    with pytest.raises(TypeError) as info:
        load_module(HEADER + "@op\n" + SIGNATURE + "    return f(x, i, p, c, xs)\n")
    lines = str(info.value).split("\n")
    assert lines[0] == "could not resolve free variable `f`"
    assert lines[1].startswith("  --> ")
    assert lines[-1] == "an op cannot call itself"
    # Applied by hand, the name holds the undecorated function.
    _, message = refused(load_module, "return f(x, i, p, c, xs)")
    assert message.split("\n")[0] == "Unrecognized Python object of type `function`."
    assert message.split("\n")[-1] == "an op cannot call itself"


def test_an_op_calling_itself_from_a_closure_says_so(load_module):
    m = load_module(HEADER + """\
def make():
    @op
    def f(x: Tensor[float][[3]]) -> Tensor[float][[3]]:
        return f(x)
    return f
""")
    with pytest.raises(TypeError) as info:
        m.make()
    lines = str(info.value).split("\n")
    assert lines[0] == "failed to read closure cell `f`: ValueError: Cell is empty"
    assert lines[1].startswith(f"  --> {m.__file__}:")
    assert lines[-1] == "an op cannot call itself"


@pytest.mark.parametrize("body, literal, type_", [
    ("y = i * 2.5\nreturn x", "2.5", "i64"),
    ("y = xs * 2.0\nreturn x", "2.0", "List(i64)"),
])
def test_a_literal_that_fits_no_type_is_shown_at_its_place(load_module, body, literal, type_):
    m, message = refused(load_module, body)
    line, text, start, end = marked_line(m, body, literal)
    assert message.split("\n") == [
        f"`{literal}` cannot have the type`{type_}`", f"  --> {m.__file__}:{line}:{start}-{end}",
        f"  {line} | {text}", " " * (3 + len(str(line))) + "| " + " " * (start - 1) + "^" * len(literal)]


@pytest.mark.parametrize("attr, hint", [
    ("x.T", "write `permute(x, 1, 0)` for `x.T`"),
    ("x.shape", "take sizes from type parameters, as in `def f[n](x: Tensor[float][[n]])`"),
    ("x.dtype", "the element type is the one the annotation names"),
])
def test_an_attribute_of_a_tensor_says_what_to_write(load_module, attr, hint):
    m, message = refused(load_module, f"y = {attr}\nreturn x")
    lines = message.split("\n")
    assert lines[0] == f"`{attr}` cannot be typed:"
    assert lines[-1] == f"a tensor has no attributes, only a record has fields: {hint}"


BUILTIN_ALIASES = """\
from ormik import Tensor, op


@op
def reduce(x: Tensor[float][[2, 4]]) -> Tensor[float][[4]]:
    f = sum
    g = max
    h = min
    a = avg
    return f(x, 0) + g(x, 0) - h(x, 0) + a(x, 0)


@op
def shapes(x: Tensor[float][[2, 4]]) -> Tensor[float][[4, 1, 2]]:
    r = reshape
    p = permute
    u = unsqueeze
    return u(p(r(x, [2, 4]), 1, 0), 1)


@op
def shadowed(x: Tensor[float][[2, 4]], sum: Tensor[float][[4]]) -> Tensor[float][[4]]:
    f = sum
    return f
"""


def test_built_ins_through_a_local_name_compute_what_numpy_does(load_module):
    m = load_module(BUILTIN_ALIASES)
    x = np.arange(8.0).reshape(2, 4) - 3.0
    np.testing.assert_allclose(np.asarray(m.reduce(x)), x.sum(0) + x.max(0) - x.min(0) + x.mean(0))
    np.testing.assert_array_equal(np.asarray(m.shapes(x)), x.T[:, None, :])
    # A parameter named like a built-in is that parameter.
    np.testing.assert_array_equal(np.asarray(m.shadowed(x, np.ones(4))), np.ones(4))
