"""Loading, jitting, compiling and running generated JAX modules."""

import sys
import types

import jax
import jax.numpy as jnp
import numpy as np
import pytest

from jax_runtime_support import HEADER, module_source

WRAP = "\n\nwhile compiling/executing JAX for `{}`\nGenerated JAX source:\n{}"


@pytest.fixture
def probe(monkeypatch):
    """A module that generated code can import to report that it ran."""
    m = types.ModuleType("ormik_trace_probe")
    m.calls = []
    monkeypatch.setitem(sys.modules, "ormik_trace_probe", m)
    return m


def sizes_after(driver, before):
    now = driver.cache_sizes()
    return tuple(b - a for a, b in zip(before, now))


def test_a_module_is_loaded_jitted_and_compiled_once(driver, probe, monkeypatch):
    src = module_source(
        """
        import ormik_trace_probe
        def main(x):
            ormik_trace_probe.calls.append("traced")
            return x * 2.0
        """
    )
    x = jnp.arange(3.0)
    before = driver.cache_sizes()
    for _ in range(3):
        np.testing.assert_array_equal(driver.run("main", src, [x]), np.arange(3.0) * 2)
    assert probe.calls == ["traced"]
    assert sizes_after(driver, before) == (1, 1, 1)

    # Without JIT the plain function runs every time; neither the JIT nor the
    # executable cache is read or written.
    monkeypatch.setenv("ORMIK_JAX_DISABLE_JIT", "1")
    mid = driver.cache_sizes()
    for _ in range(2):
        np.testing.assert_array_equal(driver.run("main", src, [x]), np.arange(3.0) * 2)
    assert probe.calls == ["traced"] * 3
    assert driver.cache_sizes() == mid

    # Back on, the cached function, jitted wrapper and executable serve again.
    monkeypatch.delenv("ORMIK_JAX_DISABLE_JIT")
    driver.run("main", src, [x])
    assert probe.calls == ["traced"] * 3
    assert driver.cache_sizes() == mid

    # Arguments of another kind compile a new executable for the same function.
    driver.run("main", src, [jnp.arange(4.0)])
    assert sizes_after(driver, before) == (1, 1, 2)


def test_the_import_lines_are_provided_not_compiled(driver):
    x = jnp.arange(2.0)
    body = "def main(a):\n    raise ValueError('where')\n"

    def failing_line(src):
        with pytest.raises(ValueError) as info:
            driver.run("main", src, [x])
        tb = info.value.__traceback__
        while tb.tb_next:
            tb = tb.tb_next
        assert tb.tb_frame.f_code.co_filename == "<ormik-jax>"
        return tb.tb_lineno

    # The exact 35 bytes are removed; anything else compiles whole.
    assert failing_line(HEADER + body) == 2
    assert failing_line("import jax\nimport jax.numpy as jnp;\n" + body) == 4
    assert failing_line("import jax\nimport  jax.numpy as jnp\n" + body) == 4

    for src in [HEADER, "import jax\nimport jax.numpy as jnp"]:
        with pytest.raises(AttributeError) as info:
            driver.run("main", src, [x])
        assert str(info.value).endswith(WRAP.format("f", src))


def test_a_module_first_run_under_other_builtins_keeps_the_interpreters(driver):
    # The loaded function is kept for the process: the builtins of whatever
    # code happened to run it first must not go with it.
    src = module_source(
        """
        def main(a):
            return a * float(len("abc"))
        """
    )
    x = jnp.arange(2.0)
    # JAX itself imports through the caller's `__import__`.
    scope = {"__builtins__": {"__import__": __import__}, "run": driver.run, "src": src, "x": x}
    exec("out = run('main', src, [x])", scope)
    for out in (scope["out"], driver.run("main", src, [x])):
        np.testing.assert_array_equal(out, np.arange(2.0) * 3)


def test_modules_after_the_prelude_run_as_if_compiled_whole(driver):
    prelude = driver.prelude()
    x = jnp.arange(16.0).reshape(4, 4)
    pooled = np.arange(16.0).reshape(2, 2, 2, 2).mean(axis=(1, 3))
    calls = (
        "def main(a):\n"
        "    # {}\n"
        "    if __ormik_reduce_window_avg.__globals__ is not globals():\n"
        "        raise AssertionError('the prelude ran in another module')\n"
        "    return __ormik_reduce_window_avg(a, (2, 2), (2, 2), ((0, 0), (0, 0)))\n"
    )
    # Each module gets the prelude's functions of its own.
    for tag in ("first", "second"):
        np.testing.assert_allclose(driver.run("main", prelude + calls.format(tag), [x]), pooled)

    # Lines keep the numbers they have in the text without its imports.
    with pytest.raises(ValueError) as info:
        driver.run("main", prelude + "def main(a):\n    raise ValueError('where')\n", [x])
    tb = info.value.__traceback__
    while tb.tb_next:
        tb = tb.tb_next
    assert tb.tb_lineno == prelude.count("\n") - 2 + 2

    # A text that goes on inside the prelude's last function compiles whole.
    src = prelude + "    pass\ndef main(a):\n    return a + 1.0\n"
    np.testing.assert_array_equal(driver.run("main", src, [x]), np.asarray(x) + 1.0)


def test_a_nul_byte_is_refused_with_its_position(driver):
    src = HEADER + "def main(a):\n    return a\x00\n"
    with pytest.raises(TypeError) as info:
        driver.run("main", src, [jnp.zeros(1)])
    assert str(info.value) == (
        "JAX source contained a NUL byte: nul byte found in provided data at position: 25" + WRAP.format("f", src)
    )
    # Nothing was cached: a failed load is tried again.
    with pytest.raises(TypeError):
        driver.run("main", src, [jnp.zeros(1)])


def test_errors_keep_their_type_and_get_the_generated_source(driver):
    src = module_source(
        """
        def main(a):
            raise KeyError("boom")
        """
    )
    with pytest.raises(KeyError) as info:
        driver.run("main", src, [jnp.zeros(1)], False, False, "my_op")
    assert info.value.args == ("'boom'" + WRAP.format("my_op", src),)

    # An exception whose str() raises comes through as it was.
    src = module_source(
        """
        class Unprintable(Exception):
            def __str__(self):
                raise RuntimeError("no text")

        def main(a):
            raise Unprintable("kept", 1)
        """
    )
    with pytest.raises(Exception) as info:
        driver.run("main", src, [jnp.zeros(1)])
    assert type(info.value).__name__ == "Unprintable"
    assert info.value.args == ("kept", 1)


class FakeJit:
    """Stands for `jax.jit`: its executables fail on the calls listed in
    `fail_on` (counting every executable call)."""

    def __init__(self, fail_on):
        self.fail_on = set(fail_on)
        self.compiles = 0
        self.calls = 0

    def __call__(self, fn):
        fake = self

        class Lowered:
            def __init__(self, args):
                self.args = args

            def compile(self):
                fake.compiles += 1

                def executable(*args):
                    fake.calls += 1
                    if fake.calls in fake.fail_on:
                        raise RuntimeError(f"executable call {fake.calls} failed")
                    return fn(*args)

                return executable

        class Jitted:
            def __call__(self, *args):
                return fn(*args)

            def lower(self, *args):
                return Lowered(args)

        return Jitted()


def test_a_fresh_executable_that_fails_is_reported_at_once(driver, monkeypatch):
    fake = FakeJit(fail_on={1})
    monkeypatch.setattr(jax, "jit", fake)
    src = module_source("def main(a):\n    return a + 1\n")
    with pytest.raises(RuntimeError, match="executable call 1 failed"):
        driver.run("main", src, [1.0])
    assert (fake.compiles, fake.calls) == (1, 1)


def test_a_cached_executable_that_fails_is_recompiled_and_called_once_more(driver, monkeypatch):
    fake = FakeJit(fail_on={2})
    monkeypatch.setattr(jax, "jit", fake)
    src = module_source("def main(a):\n    return a + 1\n")
    assert driver.run("main", src, [1.0]) == 2.0
    before = driver.cache_sizes()
    assert driver.run("main", src, [1.0]) == 2.0
    assert (fake.compiles, fake.calls) == (2, 3)
    assert driver.cache_sizes() == before  # evicted, then stored again

    # The retry happens once: a second failure is the result.
    fake.fail_on = {4, 5}
    with pytest.raises(RuntimeError, match="executable call 5 failed"):
        driver.run("main", src, [1.0])
    assert (fake.compiles, fake.calls) == (3, 5)


def test_an_array_deleted_since_its_last_run_fails_as_on_a_first_run_and_evicts_nothing(driver, probe):
    def source(tag):
        return module_source(
            f"""
            import ormik_trace_probe
            def main(x):
                ormik_trace_probe.calls.append({tag!r})
                return x * 3.0
            """
        )

    warm_src, cold_src = source("warm"), source("cold")
    x = jnp.arange(3.0)
    driver.run("main", warm_src, [x])
    x.delete()
    errors = []
    for src in [warm_src, cold_src]:
        with pytest.raises(RuntimeError) as info:
            driver.run("main", src, [x])
        errors.append(str(info.value).split("\n\nwhile compiling/executing JAX")[0])
    assert errors[0] == errors[1] and "deleted" in errors[0]
    # The executable of the live array's kind was kept.
    y = jnp.arange(3.0) + 1
    np.testing.assert_array_equal(driver.run("main", warm_src, [y]), y * 3.0)
    assert probe.calls.count("warm") == 1


def test_checkpoints_wait_for_the_result(driver, monkeypatch):
    waited = []
    real = jax.block_until_ready
    monkeypatch.setattr(jax, "block_until_ready", lambda v: waited.append(v) or real(v))
    src = module_source("def main(a):\n    return a + 1\n")
    x = jnp.arange(2.0)
    driver.run("main", src, [x])
    assert waited == []
    driver.run("main", src, [x], False, True)
    assert len(waited) == 1

    # Without `jax.block_until_ready`, the value's own method is used.
    monkeypatch.delattr(jax, "block_until_ready")
    driver.run("main", src, [x], False, True)
    assert len(waited) == 1


RNG_MODULE = """
def main(key):
    return (key, jax.random.key_data(key))
"""


def test_random_modules_get_keys_from_a_process_wide_counter(child):
    out = child(
        f"""
        import jax, numpy as np
        import _ormik_jax_driver as d
        from jax_runtime_support import module_source
        d.ensure_setup()
        src = module_source({RNG_MODULE!r})
        for seed in range(3):
            np.testing.assert_array_equal(d.run("main", src, [], True), jax.random.key_data(jax.random.key(seed)))

        # Without `jax.random.key`, `PRNGKey`; without both, the AttributeError.
        key = jax.random.key
        del jax.random.key
        np.testing.assert_array_equal(d.run("main", src, [], True), jax.random.PRNGKey(3))
        del jax.random.PRNGKey
        try:
            d.run("main", src, [], True)
        except AttributeError as e:
            assert "PRNGKey" in str(e) and "while compiling/executing JAX for `f`" in str(e), str(e)
        else:
            raise AssertionError("no error")
        print("ok")
        """
    )
    assert out.stdout.strip() == "ok"


def test_threads_running_one_new_module_share_every_cache_and_one_setup(child):
    out = child(
        """
        import threading
        import jax, jax.numpy as jnp, numpy as np
        import _ormik_jax_driver as d
        from jax_runtime_support import module_source

        updates = []
        real_update = jax.config.update
        jax.config.update = lambda k, v: (updates.append(k), real_update(k, v))[1]

        src = module_source("def main(a):\\n    return jnp.sin(a) * 3.0\\n")
        x = np.arange(5.0)
        barrier = threading.Barrier(8)
        results = [None] * 8
        errors = []

        def work(i):
            try:
                barrier.wait()
                results[i] = np.asarray(d.run("main", src, [x]))
            except BaseException as e:
                errors.append(e)

        threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        assert not errors, errors
        for r in results:
            np.testing.assert_allclose(r, np.sin(x) * 3.0)
        assert d.cache_sizes() == (1, 1, 1), d.cache_sizes()
        assert updates.count("jax_enable_x64") == 1, updates
        print("ok")
        """
    )
    assert out.stdout.strip() == "ok"


def test_the_driver_outlives_a_source_text_made_at_run_time(child):
    # The driver keeps the last source it was called with; the interpreter
    # frees that text at exit, before the driver's own statics go.
    out = child(
        """
        import jax.numpy as jnp
        import _ormik_jax_driver as d
        from jax_runtime_support import module_source
        d.ensure_setup()
        src = module_source("def main(a):\\n    return a + 1.0\\n")
        print(float(d.call("main", src, [("tensor", "f64")], [jnp.arange(3.0)])[2]))
        """
    )
    assert out.stdout.strip() == "3.0"
