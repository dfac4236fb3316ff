"""The steps of one first call of an op, for the benchmarks that split it."""

import time


class JaxSteps:
    """Times the steps of a call by wrapping the jitted functions' `lower`
    and `Lowered.compile`: ormik's own part ends where lowering begins (a new
    shape of an op whose module is loaded reuses its `jax.jit` object, so
    lowering, not `jax.jit`, ends it), and the run begins where the compile
    ends. Every `jax.jit` sets its class's `lower` anew from `jax._src.pjit`,
    so that is wrapped too."""

    def __init__(self, jax):
        self.jax = jax
        self.lower_at = None
        self.lower = 0.0
        self.compile = 0.0
        self.compiled_at = None

    def install(self):
        """Puts the wrappers in place; returns the function that takes them out."""
        from jax._src import pjit

        jitted_class = type(self.jax.jit(lambda x: x))
        real_lower = pjit.jit_lower
        real_compile = self.jax.stages.Lowered.compile
        steps = self

        def lower(self, *args, **kwargs):
            start = time.perf_counter()
            if steps.lower_at is None:
                steps.lower_at = start
            try:
                return real_lower(self, *args, **kwargs)
            finally:
                steps.lower += time.perf_counter() - start

        def compile(self, *args, **kwargs):
            start = time.perf_counter()
            try:
                return real_compile(self, *args, **kwargs)
            finally:
                steps.compile += time.perf_counter() - start
                steps.compiled_at = time.perf_counter()

        jitted_class.lower = pjit.jit_lower = lower
        self.jax.stages.Lowered.compile = compile

        def restore():
            jitted_class.lower = pjit.jit_lower = real_lower
            self.jax.stages.Lowered.compile = real_compile

        return restore
