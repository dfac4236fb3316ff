"""What several of the op-call test files share: the fixture module's
source, NumPy's answer for its `affine`, the rewriter's profile lines, a
seeded generator with `affine`'s weights, and a DLPack producer."""

import jax
import numpy as np

# What ormik sets when it first runs JAX; arrays made before then are 32-bit.
jax.config.update("jax_enable_x64", True)

FIXTURE = """\
import ormik
from ormik import Tensor


def affine[n](x: Tensor[float][[n, 3]], w: Tensor[float][[3, 2]], b: Tensor[float][[2]]) -> Tensor[float][[n, 2]]:
    return x @ w + b


def scale(x: Tensor[float][[3]], k: float) -> Tensor[float][[3]]:
    return x * k


def pair(a: float, b: float) -> float:
    return a - b


def triple(a: float, b: float, c: float) -> float:
    return a + b + c


class Point:
    x: Tensor[float][[3]]
    y: Tensor[float][[3]]

    def __init__(self, x, y):
        self.x = x
        self.y = y


def swap(p: Point) -> Point:
    return Point(p.y, p.x)


def first_plus(t: tuple[Tensor[float][[3]], Tensor[float][[3]]]) -> Tensor[float][[3]]:
    return t[0] + t[1]


def heavy(x: Tensor[float][[2500, 2500]]) -> Tensor[float][[2500, 2500]]:
    return x @ x @ x @ x
"""


def reference(x, w, b):
    return np.asarray(x) @ np.asarray(w) + np.asarray(b)


def profile_lines(text, name="main"):
    return [line for line in text.splitlines() if line.startswith(f"[ORMIK_REWRITER_PROFILE]\t{name}\t")]


RNG = np.random.default_rng(7)
W = RNG.standard_normal((3, 2))
B = RNG.standard_normal(2)


class Producer:
    """Has DLPack attributes, so conversion reads its metadata; the runtime
    then asks it for its tensor."""

    def __init__(self, a):
        self.a = a

    def __dlpack__(self, stream=None):
        return self.a.__dlpack__(stream=stream)

    def __dlpack_device__(self):
        return self.a.__dlpack_device__()
