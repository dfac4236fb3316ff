"""Quick start: an op with a symbolic dimension, checked when it is decorated,
compiled once per call shape and run through JAX."""
import jax.numpy as jnp
import numpy as np

import ormik
from ormik import Tensor, op


@op
def affine[n](
    x: Tensor[float][[n, 3]], w: Tensor[float][[3, 2]], b: Tensor[float][[2]]
) -> Tensor[float][[n, 2]]:
    return x @ w + b


rng = np.random.default_rng(0)
w = rng.standard_normal((3, 2))
b = rng.standard_normal(2)

# NumPy inputs, n = 4: the first call of this shape compiles.
x4 = rng.standard_normal((4, 3))
y4 = affine(x4, w, b)
np.testing.assert_allclose(np.asarray(y4), x4 @ w + b, rtol=1e-12)
print("affine on NumPy inputs (n = 4):", type(y4).__name__, y4.dtype, y4.shape)

# JAX inputs, n = 5: a new shape, a second program.
x5 = jnp.asarray(rng.standard_normal((5, 3)))
y5 = affine(x5, jnp.asarray(w), jnp.asarray(b))
np.testing.assert_allclose(np.asarray(y5), np.asarray(x5) @ w + b, rtol=1e-12)
print("affine on JAX inputs (n = 5):", type(y5).__name__, y5.dtype, y5.shape)

# A shape error in the body is found when the function is decorated.
try:

    @op
    def wrong(x: Tensor[float][[4, 3]], w: Tensor[float][[2, 3]]) -> Tensor[float][[4, 3]]:
        return x @ w

except TypeError as e:
    print("\ndecoration-time error:\n" + str(e))

# A call whose arguments do not fit the signature fails before anything runs.
try:
    affine(x4, np.ones((4, 2)), b)
except TypeError as e:
    print("\ncall-time error:\n" + str(e))

print("\nbuilt-in ops:", ", ".join(name for name in ormik.__all__ if isinstance(getattr(ormik, name), ormik.OP)))
