"""Per-argument conversion cost: `ormik._convert_value` (test builds only)
of a JAX array, a NumPy array and a float, beside a warm `jax.jit` call of
a one-argument identity function in the same run. Every op call converts
each argument this way.

    ./dev test            # builds the test entries into .venv
    .venv/bin/python bench/convert_bench.py
"""

import sys
import timeit

import jax
import jax.numpy as jnp
import numpy as np

import ormik

NUMBER = 20000
REPEAT = 7


def per_call(fn):
    fn()
    return min(timeit.repeat(fn, number=NUMBER, repeat=REPEAT)) / NUMBER


def main():
    if not hasattr(ormik, "_convert_value"):
        sys.exit("needs the test build: run ./dev test first")
    convert = ormik._convert_value
    jax_array = jnp.ones((8, 3), jnp.float32)
    numpy_array = np.ones((8, 3), np.float32)
    identity = jax.jit(lambda x: x)
    identity(jax_array).block_until_ready()

    jit_call = per_call(lambda: identity(jax_array))
    print(f"warm jax.jit identity call         {jit_call * 1e6:8.3f} us")
    print("                                   per call    per conversion (in a C loop)")
    for label, value in [("JAX array", jax_array), ("NumPy array", numpy_array), ("float", 2.5)]:
        call = per_call(lambda: convert(value, False))
        # The entry's own call overhead left out: many conversions per call.
        loop = min(timeit.repeat(lambda: convert(value, False, 1000), number=NUMBER // 1000, repeat=REPEAT))
        loop /= NUMBER
        print(f"_convert_value({label:<11})        {call * 1e6:8.3f} us {loop * 1e6:8.3f} us"
              f"   {loop / jit_call * 100:6.2f}% of the jit call")


if __name__ == "__main__":
    main()
