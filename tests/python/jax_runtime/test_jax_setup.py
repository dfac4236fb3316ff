"""JAX set-up from the environment, one fresh interpreter per setting."""

import os
import stat

RUN = """
import jax, jax.numpy as jnp
import _ormik_jax_driver as d
from jax_runtime_support import HEADER
SRC = HEADER + "def main(a):\\n    return a + 1.0\\n"
"""


def test_first_run_sets_up_x64_and_a_private_cache_folder(child, tmp_path):
    out = child(
        RUN
        + """
assert not jax.config.jax_enable_x64
print(d.run("main", SRC, [1.0]).dtype)
print(jax.config.jax_compilation_cache_dir)
print(jax.config.jax_persistent_cache_min_compile_time_secs)
""",
        env={"ORMIK_JAX_CACHE_DIR": None},
    )
    dtype, folder, secs = out.stdout.split()
    assert dtype == "float64"
    assert folder == str(tmp_path / "__pycache__" / "ormik-jax")
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700
    assert secs == "0.0"


def test_cache_options_reach_jax_as_written(child, tmp_path):
    out = child(
        RUN
        + """
d.ensure_setup()
c = jax.config
print(repr(c.jax_persistent_cache_min_compile_time_secs), c.jax_persistent_cache_min_entry_size_bytes,
      c.jax_persistent_cache_enable_xla_caches)
""",
        env={
            "ORMIK_JAX_CACHE_DIR": str(tmp_path / "a" / "b"),
            "ORMIK_JAX_CACHE_MIN_COMPILE_TIME_SECS": "-0",
            "ORMIK_JAX_CACHE_MIN_ENTRY_SIZE_BYTES": "+0",
            "ORMIK_JAX_CACHE_ENABLE_XLA_CACHES": "unchecked-text",
        },
    )
    assert out.stdout.split() == ["-0.0", "0", "unchecked-text"]
    for p in [tmp_path / "a", tmp_path / "a" / "b"]:
        assert stat.S_IMODE(os.stat(p).st_mode) == 0o700


def test_a_failed_setup_is_retried_with_the_corrected_environment(child):
    out = child(
        RUN
        + """
import os
for bad in ["abc", "inf"]:
    os.environ["ORMIK_JAX_CACHE_MIN_COMPILE_TIME_SECS"] = bad
    try:
        d.run("main", SRC, [1.0])
    except TypeError as e:
        print(str(e).split("\\n")[0])
        assert str(e).endswith("Generated JAX source:\\n" + SRC)
os.environ["ORMIK_JAX_CACHE_MIN_COMPILE_TIME_SECS"] = "1e3"
print(d.run("main", SRC, [1.0]), jax.config.jax_persistent_cache_min_compile_time_secs)
""",
    )
    assert out.stdout.splitlines() == [
        "ORMIK_JAX_CACHE_MIN_COMPILE_TIME_SECS must be a floating-point number of seconds, found `abc`: "
        "invalid float literal",
        "ORMIK_JAX_CACHE_MIN_COMPILE_TIME_SECS must be a non-negative finite number of seconds, found `inf`",
        "2.0 1000.0",
    ]


def test_unsafe_cache_folders_are_refused(child, tmp_path):
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o777)
    mine = tmp_path / "mine"
    mine.mkdir(mode=0o700)
    link = tmp_path / "link"
    link.symlink_to(mine)
    script = RUN + """
try:
    d.ensure_setup()
    print("accepted")
except TypeError as e:
    print(e)
"""
    out = child(script, env={"ORMIK_JAX_CACHE_DIR": str(shared)})
    assert out.stdout.strip() == f"failed to create JAX persistent cache dir `{shared}`: is writable by other users"
    # A link the user owns, named by the user, is followed.
    assert child(script, env={"ORMIK_JAX_CACHE_DIR": str(link)}).stdout.strip() == "accepted"
    if os.geteuid() == 0:
        os.lchown(link, 65534, 65534)
        out = child(script, env={"ORMIK_JAX_CACHE_DIR": str(link)})
        assert out.stdout.strip() == f"failed to create JAX persistent cache dir `{link}`: is a symbolic link"


def test_a_current_directory_that_is_not_utf8_still_gets_a_cache_folder(child, tmp_path):
    # XLA takes the cache folder only as valid Unicode: the folder made, and
    # handed to JAX, shows the undecodable bytes as U+FFFD.
    out = child(
        RUN
        + """
import os
os.mkdir(b"bad-\\xff")
os.chdir(b"bad-\\xff")
print(d.run("main", SRC, [1.0]))
print(ascii(jax.config.jax_compilation_cache_dir))
""",
        env={"ORMIK_JAX_CACHE_DIR": None},
    )
    value, folder = out.stdout.split()
    assert value == "2.0"
    expected = tmp_path / "bad-\ufffd" / "__pycache__" / "ormik-jax"
    assert folder == ascii(str(expected))
    assert stat.S_IMODE(os.stat(expected).st_mode) == 0o700


def test_an_op_called_while_the_setup_runs_on_the_same_thread_fails_instead_of_waiting(child):
    # A finalizer or an import hook can run an op while the first call sets
    # up JAX; waiting for the set-up lock this thread holds would never end.
    out = child(
        """
import sys
from ormik import op, Tensor

@op
def f(x: float) -> float:
    return x + 1.0

class Hook:
    def find_spec(self, name, path=None, target=None):
        if name == "jax":
            sys.meta_path.remove(self)
            try:
                f(2.0)
            except TypeError as e:
                print(repr(str(e)))
        return None

sys.meta_path.insert(0, Hook())
print(f(1.0))
print(f(2.0))
""",
    )
    assert out.stdout.splitlines() == [
        repr("JAX setup lock is already held by this thread\n\n[Ormik Internal Bug]"),
        "2.0",
        "3.0",
    ]
