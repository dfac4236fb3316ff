"""Reading decorated functions: source lookup, locations, signatures,
annotations, bodies and the whole decoration, through the test build's
`ormik._lower_function`."""

import functools
import sys

import numpy as np
import pytest

import ormik

lower = ormik._lower_function

needs_type_params = pytest.mark.skipif(sys.version_info < (3, 12), reason="type parameters need Python 3.12")

HEADER = "from __future__ import annotations\n"
# Globals for the free names of annotations: a signature keeps them as
# variables.
# The signature takes in the values its free names have: n and m print as
# 5 and 7, T as i64, S as [2, 3].
GLOBALS = "n = 5\nm = 7\nT: type = int\nS = [2, 3]\n"


def located(d, text):
    """The (line, column, lines, columns) of the first located node printed as `text`."""
    for printed, line, column, lines, columns in d["locations"]:
        if printed == text:
            return line, column, lines, columns
    raise AssertionError(f"no located node {text!r} in {[x[0] for x in d['locations']]}")


# ---------------------------------------------------------------------------
# Locations


def test_method_locations_are_file_positions(load_module):
    # Decorator at line 10, the method indented by four blanks: x + 1 sits at
    # line 12, column 16 of the file.
    m = load_module(HEADER + "\n" * 5 + """\
def deco(f):
    return f
class C:
    @deco
    def m(x: int) -> int:
        return x + 1
""")
    d = lower(m.C.m, check=False)
    assert located(d, "x + 1") == (12, 16, (12, 12), (16, 21))
    # The definition's range starts at the decorator's `@`.
    assert d["locations"][0][1:] == (10, 5, (10, 12), (5, 21))
    assert d["file"] == m.__file__


def test_non_ascii_text_shifts_columns_by_its_utf8_length(load_module):
    m = load_module(HEADER + """\
def f(x: int) -> int:
    return exp("é€", x)
""")
    d = lower(m.f, check=False)
    # "é€" is 5 bytes for 2 characters: x starts at byte column 25.
    assert located(d, "x") == (3, 25, (3, 3), (25, 26))


def test_mixed_tab_indentation_uses_what_dedent_removed(load_module):
    # The class body is indented by a tab, the method body by a tab and four
    # blanks; columns stay those of the file.
    m = load_module(HEADER + "class C:\n\tdef m(x: int) -> int:\n\t    return x + 1\n")
    d = lower(m.C.m, check=False)
    assert located(d, "x + 1") == (4, 13, (4, 4), (13, 18))


# ---------------------------------------------------------------------------
# Finding the definition


def test_a_lambda_or_a_renamed_function_is_not_found(load_module):
    m = load_module(HEADER + """\
g = lambda x: x
def f(x: int) -> int:
    return x
f.__name__ = "h"
""")
    with pytest.raises(TypeError, match=r"^failed to locate a function definition for `<lambda>` in source$"):
        lower(m.g)
    with pytest.raises(TypeError, match=r"^failed to locate a function definition for `h` in source$"):
        lower(m.f)


def test_the_top_level_definition_wins_over_a_nested_one(load_module):
    m = load_module(HEADER + """\
def f(x: int) -> int:
    def f(y: float) -> float:
        return y
    return x
""")
    d = lower(m.f, check=False)
    assert d["signature"] == "(x: i64) -> i64"


def test_a_syntax_error_names_its_byte_range(load_module):
    # The file was edited after import: its source no longer parses.
    m = load_module(HEADER + "class C:\n    def m(x: int) -> int:\n        return x\n")
    with open(m.__file__, "w", encoding="utf-8") as f:
        f.write(HEADER + "class C:\n    def m(x: int) -> int:\n        return x x\n")
    with pytest.raises(TypeError) as e:
        lower(m.C.m)
    assert str(e.value) == "failed to parse Python function source for `m`: invalid syntax at byte range 35..36"


def test_lines_left_of_a_method_keep_its_locations(load_module):
    # A string's inside starts at column 0, so dedent removes nothing; the
    # method is read with its own indentation removed instead.
    m = load_module(HEADER + '''\
class C:
    def m(x: int) -> int:
        s = """a
b"""
        return x + 1
''')
    d = lower(m.C.m, check=False)
    assert located(d, "x + 1") == (6, 16, (6, 6), (16, 21))


@pytest.mark.parametrize("comment", ["", "# a comment left of the margin\n"])
@pytest.mark.parametrize(
    "head",
    [
        "@(\n    deco\n)\n",
        "@(\n  # the expression stands below\n  deco)\n@deco\n",
        "@(deco\n)\n",
    ],
)
def test_a_decorator_expression_below_its_at_sign(load_module, head, comment):
    # Python 3.13's inspect starts such a definition at the expression's
    # line, which alone does not parse (or, in a class, ends the block there).
    def indented(text):
        return "".join(line if line.startswith("#") else "    " + line for line in text.splitlines(True))

    function = head + "def f(x: int) -> int:\n" + comment + "    return x + 1\n"
    source = HEADER + "def deco(f):\n    return f\n" + function + "class C:\n" + indented(function)
    m = load_module(source)
    lines = source.splitlines()
    returns = [i + 1 for i, line in enumerate(lines) if line.strip() == "return x + 1"]
    assert located(lower(m.f, check=False), "x + 1")[:2] == (returns[0], 12)
    assert located(lower(m.C.f, check=False), "x + 1")[:2] == (returns[1], 16)


@pytest.mark.parametrize(
    "obj, error",
    [
        (3, AttributeError),
        (functools.partial(print, 1), AttributeError),
        (len, TypeError),
    ],
)
def test_objects_without_source_raise_their_own_errors(obj, error):
    with pytest.raises(error):
        lower(obj)


def test_a_function_made_by_exec_raises_inspects_error():
    scope = {}
    exec("def f(x: int) -> int:\n    return x\n", scope)
    with pytest.raises(OSError):
        lower(scope["f"])


# ---------------------------------------------------------------------------
# Signatures and annotations

SIGNATURE_ORDER = [
    # Variadic parameters are refused before the missing return annotation.
    ("def f(*args, x): return 0", "variadic function parameters are not supported"),
    ("def f(x, **kw) -> int: return 0", "variadic function parameters are not supported"),
    # A default is refused before a missing annotation.
    ("def f(x=1) -> int: return 0", "parameter `x` cannot have a default value"),
    ("def f(x: int, *, y: int = 2) -> int: return 0", "parameter `y` cannot have a default value"),
    ("def f(x) -> int: return 0", "parameter `x` must be annotated"),
    ("def f(x: int): return 0", "function return type annotation is required"),
]

TYPE_PARAM_REFUSALS = [
    ("def f[*Ts](x: int) -> int: return 0", "type variable tuple `Ts` is not supported"),
    ("def f[**P](x: int) -> int: return 0", "param spec `P` is not supported"),
]


@pytest.mark.parametrize("source, message", SIGNATURE_ORDER)
def test_signature_refusals_in_order(load_module, source, message):
    m = load_module(HEADER + source + "\n")
    with pytest.raises(TypeError) as e:
        lower(m.f, check=False)
    assert str(e.value) == message


@needs_type_params
@pytest.mark.parametrize("source, message", TYPE_PARAM_REFUSALS)
def test_type_parameter_refusals(load_module, source, message):
    m = load_module(HEADER + source + "\n")
    with pytest.raises(TypeError) as e:
        lower(m.f, check=False)
    assert str(e.value) == message


@pytest.mark.skipif(sys.version_info < (3, 13), reason="type parameter defaults need Python 3.13")
def test_a_type_parameter_default_is_refused(load_module):
    m = load_module(HEADER + "def f[T = int](x: T) -> T: return x\n")
    with pytest.raises(TypeError, match=r"^implicit parameter `T` cannot have a default$"):
        lower(m.f, check=False)


# (annotation, printed parameter type, rank); rank -1 is any rank.
ANNOTATIONS = [
    ("int", "i64", -1),
    ("float", "f64", -1),
    ("list[int]", "List(i64)", -1),
    ("Tuple[int, float]", "Tuple(i64, f64)", -1),
    ("(int, bool)", "Tuple(i64, Bool)", -1),
    ("tuple[()]", "Tuple()", -1),
    ("Tensor[float]", "Tensor[f64][Todo]", 1),
    ("Tensor[float][[n, 3]]", "Tensor[f64][[5, 3]]", 2),
    ("Tensor[float][n, m]", "Tensor[f64][(5, 7)]", 1),
    ("Tensor[T][n + 1]", "Tensor[i64][5 + 1]", 1),
    ("Tensor[float][3][4]", "Tensor[f64][4]", 1),
    # A shape that is a captured list consumes each of its dimensions.
    ("Tensor[float][S]", "Tensor[f64][[2, 3]]", 2),
    ("Tensor[float][[9223372036854775807, -1]]", "Tensor[f64][[9223372036854775807, __neg__(1)]]", 2),
    ("Tensor[float][[n.sum(1), m]]", "Tensor[f64][[sum(5, 1), 7]]", 2),
    ("T", "i64", 0),
    # A quoted annotation is the same text unquoted, leading blanks and a
    # trailing comment included.
    ('"Tensor[float][[n, 3]]"', "Tensor[f64][[5, 3]]", 2),
    ('"  Tensor[float][[n, 3]]  # a comment"', "Tensor[f64][[5, 3]]", 2),
]


@pytest.mark.parametrize("annotation, printed, rank", ANNOTATIONS)
def test_annotations(load_module, annotation, printed, rank):
    m = load_module(HEADER + GLOBALS + f"def f(x: {annotation}) -> int:\n    return 0\n")
    d = lower(m.f, check=False)
    assert d["signature"] == f"(x: {printed}) -> i64"
    assert d["ranks"] == [rank]


ANNOTATION_REFUSALS = [
    ("int[3]", "unsupported annotation form `i64`"),
    ("Optional[int]", "unsupported annotation form `Optional`"),
    ("Dict[str, int]", "unsupported annotation form `Dict`"),
    ("m.Tensor[float]", "unsupported annotation form `m.Tensor`"),
    # Byte ranges count from the start of the dedented source.
    ("int | float", "unsupported annotation syntax at 9..20"),
    ("[int]", "unsupported annotation syntax at 9..14"),
    ("Tensor[float][['a']]", "unsupported type-level value syntax at 24..27"),
    ("Tensor[float][[9223372036854775808]]", "integer literal does not fit in i64"),
    ("Tensor[float][[1j]]", "complex literals are not supported"),
    ("Tensor[float][[f(n, k=1)]]", "keyword arguments are not supported in type-level expressions"),
    ('"Tensor[float"', "invalid string annotation: '[' was never closed at byte range 6..6"),
    # Parsed alone, `int)(` is no call.
    ('"int)("', "invalid string annotation: unmatched ')' at byte range 3..3"),
]


@pytest.mark.parametrize("annotation, message", ANNOTATION_REFUSALS)
def test_annotation_refusals(load_module, annotation, message):
    m = load_module(HEADER + f"def f(x: {annotation}) -> int:\n    return 0\n")
    with pytest.raises(TypeError) as e:
        lower(m.f, check=False)
    assert str(e.value) == message


def test_a_none_return_annotation_is_refused(load_module):
    m = load_module(HEADER + "def f(x: int) -> None:\n    return 0\n")
    with pytest.raises(TypeError, match=r"^unsupported annotation syntax at 17\.\.21$"):
        lower(m.f, check=False)


def test_quoted_annotation_nodes_are_located_in_the_file(load_module):
    m = load_module(HEADER + GLOBALS + 'def f(x: "Tensor[float][[n]]") -> int:\n    return 0\n')
    d = lower(m.f, check=False)
    # n's value keeps n's place.
    assert located(d, "5") == (6, 26, (6, 6), (26, 27))


# ---------------------------------------------------------------------------
# Bodies and expressions


# Every name the bodies use is a parameter or a built-in, so none is looked
# up in the fixture's scope.
PARAMS = "x: int, y: int, a: int, b: int, c: int, xs: int, ys: int, xss: int"
LAMBDA = "\\(x, y, a, b, c, xs, ys, xss) =>"


def body_of(load_module, body):
    m = load_module(HEADER + f"def f({PARAMS}) -> int:\n" + "".join(f"    {line}\n" for line in body.splitlines()))
    return lower(m.f, check=False, locations=False)["body"].replace(LAMBDA, "\\(x,) =>")


BODIES = [
    ("return x + 1", "\\(x,) => x + 1"),
    ("y = exp(x)", "\\(x,) =>\n  y = exp(x)\n  Todo"),
    # Placeholders count from the end of the body.
    ("for i in x: pass\nwhile x: pass\nreturn x",
     "\\(x,) =>\n  __todo_stmt__1 = Todo\n  __todo_stmt__0 = Todo\n  x"),
    # An expression statement the core can express leaves no trace; one it
    # cannot becomes a placeholder holding its Todo.
    ("print(x)\nf(x, k=1)\nreturn x", "\\(x,) =>\n  __todo_stmt__0 = Todo\n  x"),
    # Each chained target binds its own copy; the subscript target is a
    # placeholder inside y's binding.
    ("y = x[0] = x + 1\nreturn y", "\\(x,) =>\n  y = x + 1\n  __todo_stmt__0 = Todo\n  y"),
    ("a, (b, c) = x\nreturn a", "\\(x,) =>\n  (a, b, c) = x\n  a"),
    ("y: int = 3\nz: int\nreturn y", "\\(x,) =>\n  y = 3\n  __todo_stmt__0 = Todo\n  y"),
    ("return x\nreturn 1", "\\(x,) =>\n  __todo_stmt__0 = Todo\n  1"),
    # A later target whose copy of the value would read a name that an
    # earlier target rebinds takes the value from that target instead.
    ("x = y = x + 1\nreturn y", "\\(x,) =>\n  x = x + 1\n  y = x\n  y"),
    ("y = x = x + 1\nreturn y", "\\(x,) =>\n  y = x + 1\n  x = x + 1\n  y"),
    ("a, b = c = b, a\nreturn c", "\\(x,) =>\n  (a, b) = (b, a)\n  c = (a, b)\n  c"),
    ("x = x = y = x + 1\nreturn y", "\\(x,) =>\n  x = x + 1\n  x = x\n  y = x\n  y"),
    # A call may draw: it is made once, and later targets read its result.
    ("a = b = exp(x)\nreturn b", "\\(x,) =>\n  a = exp(x)\n  b = a\n  b"),
    ("x[0] = a = b = exp(x)\nreturn b", "\\(x,) =>\n  __todo_stmt__0 = Todo\n  a = exp(x)\n  b = a\n  b"),
    ("(a,) = b = exp(x)\nreturn b",
     "\\(x,) =>\n  __ormik_chain_value = exp(x)\n  a = __ormik_chain_value\n  b = __ormik_chain_value\n  b"),
]


@pytest.mark.parametrize("body, printed", BODIES)
def test_bodies(load_module, body, printed):
    assert body_of(load_module, body) == printed


def test_placeholders_restart_at_zero_for_each_function(load_module):
    m = load_module(HEADER + """\
def f(x: int) -> int:
    pass
    pass
    return x
def g(x: int) -> int:
    pass
    return x
""")
    assert "__todo_stmt__1" in lower(m.f, check=False)["body"]
    assert lower(m.g, check=False)["body"] == "\\(x,) =>\n  __todo_stmt__0 = Todo\n  x"


EXPRESSIONS = [
    ("-3", "__neg__(3)"),
    ("a < b", "a < b"),
    ("a < b < c", "Todo"),
    ("x in y", "Todo"),
    ("x is y", "Todo"),
    # bool is an int in Python, but True is no integer literal here.
    ("True", "Todo"),
    ("None", "Todo"),
    ("9223372036854775807", "9223372036854775807"),
    ("9223372036854775808", "Todo"),
    ("1j", "Todo"),
    ("b'x'", "Todo"),
    ("'\\ud800'", "Todo"),
    ("'s'", '"s"'),
    ("a if c else b", "(a if c else b)"),
    ("x.shape", "x.shape"),
    ("x.sum(0)", "sum(x, 0)"),
    ("exp(x, axis=0)", "Todo"),
    ("exp(*x)", "exp(Todo)"),
    ("x[:]", "x[:]"),
    ("x[::1]", "x[:]"),
    ("x[1:]", "x[1:]"),
    ("x[:2]", "x[:2]"),
    ("x[0, :]", "x[0, :]"),
    ("x[::2]", "x[__slice__(0, Todo, 2)]"),
    ("x[1:5:2]", "x[__slice__(1, 5, 2)]"),
    ("x[::True]", "x[__slice__(0, Todo, Todo)]"),
    ("[exp(x) for x in xs]", "map(\\(x,) => exp(x), xs)"),
    ("[a + b for a, b in zip(xs, ys)]", "map(\\(a, b) => a + b, xs, ys)"),
    ("[x for x in xs if x]", "Todo"),
    ("[x for xs in xss for x in xs]", "Todo"),
    ("[x for x in zip(xs)]", "Todo"),
    ("[x.y for x.y in xs]", "Todo"),
    ("(1, [2.5])", "(1, [2.5])"),
]


@pytest.mark.parametrize("expr, printed", EXPRESSIONS)
def test_expressions(load_module, expr, printed):
    assert body_of(load_module, f"return {expr}") == f"\\(x,) => {printed}"


def test_todo_locations_point_at_the_unsupported_part(load_module):
    m = load_module(HEADER + """\
def f(x: int) -> int:
    return [x for x in xs if x], [a for a, b in zip(xs)]
""")
    d = lower(m.f, check=False)
    todos = [loc for printed, *loc in d["locations"] if printed == "Todo"]
    # The filtered comprehension's clause, then the bad zip's iterable.
    assert todos == [[3, 15, (3, 3), (15, 31)], [3, 49, (3, 3), (49, 56)]]


# ---------------------------------------------------------------------------
# Whole decoration


def test_a_well_typed_op_decorates(load_module):
    m = load_module(HEADER + """\
def f(x: Tensor[float][[3]], y: Tensor[float][[3]]) -> Tensor[float][[3]]:
    z = x * y
    return z + 1.0
""")
    d = lower(m.f)
    assert d["name"] == "f"
    assert d["signature"] == "(x: Tensor[f64][[3]], y: Tensor[f64][[3]]) -> Tensor[f64][[3]]"


def test_a_chained_assignment_binds_the_value_computed_before_any_target(load_module):
    m = load_module("""\
from ormik import Tensor, op


@op
def rebind(x: Tensor[float][[3]], y: Tensor[float][[3]]) -> Tensor[float][[3]]:
    x = y = x + y
    return y


@op
def swap(a: Tensor[float][[3]], b: Tensor[float][[3]]) -> Tensor[float][[3]]:
    a, b = c = b, a * 2.0
    return c[0] - c[1]


@op
def repeat(a: Tensor[float][[3]], y: Tensor[float][[3]]) -> Tensor[float][[3]]:
    # a, a keeps only the last element: b must still see the first a.
    a, a = b = (a, y)
    return b[0] - a


@op
def single(x: Tensor[float][[3]], y: Tensor[float][[3]]) -> Tensor[float][[3]]:
    # (x,) binds x to the whole tuple: c cannot be rebuilt from it.
    (x,) = c = (x + y,)
    return c[0]
""")
    x, y = np.array([1.0, 2.0, 3.0]), np.array([10.0, 20.0, 30.0])
    np.testing.assert_allclose(np.asarray(m.rebind(x, y)), x + y)
    np.testing.assert_allclose(np.asarray(m.swap(x, y)), y - x * 2.0)
    np.testing.assert_allclose(np.asarray(m.repeat(x, y)), x - y)
    np.testing.assert_allclose(np.asarray(m.single(x, y)), x + y)


@needs_type_params
def test_a_type_parameter_in_shapes_decorates(load_module):
    m = load_module(HEADER + """\
def f[n](x: Tensor[float][[n, 3]]) -> Tensor[float][[n, 3]]:
    return x + x
""")
    assert lower(m.f)["signature"] == "[n: Todo] (x: Tensor[f64][[n, 3]]) -> Tensor[f64][[n, 3]]"


def test_an_ill_typed_op_raises_the_core_error_with_a_caret(load_module):
    m = load_module(HEADER + """\
def f(x: Tensor[float][[3]], y: Tensor[float][[4]]) -> Tensor[float][[3]]:
    return x + y
""")
    with pytest.raises(TypeError) as e:
        lower(m.f)
    assert str(e.value) == (
        "`x + y` cannot have the type `Tensor[f64][[3]]`:\n`4` != `3`\n"
        f"  --> {m.__file__}:3:12-17\n"
        "  3 |     return x + y\n"
        "    |            ^^^^^"
    )


@pytest.mark.parametrize("body, printed", [
    ("(x + y)[0]", "(x + y)[0]"),
    ("(x * y)[0:2]", "(x * y)[0:2]"),
    ("(x * y).reshape([12])", "(x * y).reshape([12])"),
    ("C ** x", "(-3.0) ** x"),
])
def test_a_message_shows_what_an_operator_applies_to(load_module, body, printed):
    # Bare, (x + y)[0] would read as x + y[0], and -3.0 ** x as -(3.0 ** x).
    m = load_module(HEADER + "C = -3.0\n" + f"""\
def f(x: Tensor[float][[3, 4]], y: Tensor[float][[3, 4]]) -> Tensor[float][[5]]:
    return {body}
""")
    with pytest.raises(TypeError) as e:
        lower(m.f)
    assert str(e.value).startswith(f"`{printed}` cannot have the type `Tensor[f64][[5]]`:\n")


def test_a_name_reassigned_from_itself_twice_per_line_decorates(load_module):
    # Each line used to double what the checker kept for y: 64 lines ran
    # out of memory.
    m = load_module(HEADER + "def f(x: Tensor[float][[3]]) -> Tensor[float][[3]]:\n    y = x\n"
                    + "    y = y * x + y\n" * 64 + "    return y\n")
    assert lower(m.f)["name"] == "f"


def test_a_size_computed_through_a_chain_of_lets_reaches_the_result_type(load_module):
    # d7 = 21 * n + 13, written as the last of eight lets: its evaluated
    # value is a hundred nodes where `d6 + d5` has four, and must still reach
    # iota's type.
    lets = "".join(f"    d{k} = d{k - 1} + d{k - 2}\n" for k in range(2, 8))
    m = load_module(HEADER + "def f[n](x: Tensor[float][[n]]) -> Tensor[int][[21 * n + 13]]:\n"
                    + "    d0 = n\n    d1 = n + 1\n" + lets + "    return iota(d7)\n")
    assert lower(m.f)["name"] == "f"


# ---------------------------------------------------------------------------
# Limits


def test_deep_nesting_is_refused_with_a_snippet(load_module):
    m = load_module(HEADER + "def f(x: int) -> int:\n    return " + "-" * 1500 + "x\n")
    with pytest.raises(TypeError) as e:
        lower(m.f, check=False)
    message = str(e.value)
    assert message.startswith("Python source of `f` is nested too deeply (more than 1000 levels)\n  --> ")
    assert ":3:1012-" in message


@pytest.mark.parametrize("body", [
    "    y = x\n" * 6000,
    # Each target of a chain nests a let of its own: 20000 of them crashed
    # the interpreter.
    "    " + "y = " * 20000 + "x\n",
])
def test_too_many_statements_are_refused(load_module, body):
    m = load_module(HEADER + "def f(x: int) -> int:\n" + body + "    return x\n")
    with pytest.raises(TypeError, match=r"^function `f` has more than 5000 statements$"):
        lower(m.f, check=False)


def test_a_long_body_decorates(load_module):
    m = load_module(HEADER + "def f(x: int) -> int:\n" + "    x = x + 1\n" * 4000 + "    return x\n")
    d = lower(m.f, locations=False)
    assert d["name"] == "f"
