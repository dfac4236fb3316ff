"""Subscripts, comprehensions, fields and shape primitives refused at
decoration: each a TypeError with the rule's words and a snippet under the
offending subscript or call."""
import numpy as np
import pytest

from ormik import op

HEADER = """\
from ormik import Tensor, op, unsqueeze


class Point:
    x: float
    y: float


"""


def refused(load_module, body, signature):
    m = load_module(HEADER + f"def f{signature}:\n    return {body}\n")
    with pytest.raises(TypeError) as e:
        op(m.f)
    return m, str(e.value)


# (body, signature, the term and type the report names, the rule's message)
CASES = [
    ("x[3]", "(x: Tensor[float][[3]]) -> float", "`x[3]` cannot have the type `f64`",
     "invalid arguments: `tensor_index` index 3 is out of bounds for axis 0 with size 3"),
    ("x[-4]", "(x: Tensor[float][[3]]) -> float", "`x[__neg__(4)]` cannot have the type `f64`",
     "invalid arguments: `tensor_index` index -4 is out of bounds for axis 0 with size 3"),
    ("x[3:1]", "(x: Tensor[float][[5]]) -> Tensor[float][[2]]", "`x[3:1]` cannot have the type `Tensor[f64][[2]]`",
     "invalid arguments: `tensor_index` slice on axis 0 has negative static extent: start 3, stop 1"),
    ("[v for v in s]", "(s: float) -> Tensor[float][[3]]",
     "`map(\\(v,) => v, s)` cannot have the type `Tensor[f64][[3]]`",
     "unexpected expression in type checker map argument type: expected Tensor, got `f64`"),
    ("p.z", "(p: Point) -> float", "`p.z` cannot have the type `f64`", "invalid arguments: `__getattr__` record field `z` does not exist"),
    ("t[2]", "(t: tuple[float, float]) -> float", "`t[2]` cannot have the type `f64`",
     "invalid arguments: `tensor_index` tuple index `2` is out of bounds for tuple length `2`"),
    ("x.sum(2)", "(x: Tensor[float][[2, 3]]) -> float", "`sum(x, 2)` cannot have the type `f64`",
     "invalid arguments: dimension `2` is out of bounds for rank `2`"),
    ("x.permute(0, 0)", "(x: Tensor[float][[2, 3]]) -> Tensor[float][[2, 3]]",
     "`x.permute(0, 0)` cannot have the type `Tensor[f64][[2, 3]]`",
     "invalid arguments: `permute` axes must form a permutation, found duplicate `0`"),
    ("x.reshape([7])", "(x: Tensor[float][[2, 3]]) -> Tensor[float][[7]]",
     "`x.reshape([7])` cannot have the type `Tensor[f64][[7]]`", "unable to solve: `2 * 3` == `7`"),
    ("unsqueeze(x, 5)", "(x: Tensor[float][[2, 3]]) -> Tensor[float][[2, 3, 1]]",
     "`unsqueeze(x, 5)` cannot have the type `Tensor[f64][[2, 3, 1]]`",
     "invalid arguments: unsqueeze dimension `5` is out of bounds for rank `2`"),
]


@pytest.mark.parametrize("body, signature, header, message", CASES, ids=[c[0] for c in CASES])
def test_refused_with_a_snippet_under_the_expression(load_module, body, signature, header, message):
    m, text = refused(load_module, body, signature)
    line = HEADER.count("\n") + 2
    start = len("    return ") + 1
    assert text == (
        f"{header}:\n{message}\n"
        f"  --> {m.__file__}:{line}:{start}-{start + len(body)}\n"
        f"  {line} |     return {body}\n"
        f"  {' ' * len(str(line))} |            {'^' * len(body)}"
    )


# A negative number written in the source counts from the end of the axis.
def test_a_negative_slice_start_counts_from_the_end(load_module):
    m = load_module(HEADER + "def f(x: Tensor[float][[5]]) -> Tensor[float][[2]]:\n    return x[-2:]\n")
    x = np.arange(5.0)
    np.testing.assert_array_equal(np.asarray(op(m.f)(x)), x[-2:])
