"""Dumps of generated source and compiler IR, written by child interpreters."""

import json
import os

import _ormik_jax_driver
from jax_runtime_support import HEADER, fnv1a_64

# The source generator's one-function module: its prelude, then `main`.
SRC = _ormik_jax_driver.prelude() + (
    "def main(main__arg__0):\n    main__tmp0 = (main__arg__0 + 1.0)\n    return main__tmp0\n"
)
assert fnv1a_64(SRC.encode()) == "42d6902bd2065b4d"
RUN = f"""
import os, jax.numpy as jnp
import _ormik_jax_driver as d
SRC = {SRC!r}
d.ensure_setup()
x = jnp.arange(3.0)
for _ in range(2):
    print(d.run("main", SRC, [x]).tolist())
"""


def test_source_dump_and_its_metadata(child, tmp_path):
    out = child(RUN, env={"ORMIK_JAX_DUMP_DIR": str(tmp_path / "dumps")})
    assert out.stderr == ""
    dumps = tmp_path / "dumps"
    assert sorted(os.listdir(dumps)) == ["main_42d6902bd2065b4d.meta.json", "main_42d6902bd2065b4d.py"]
    assert (dumps / "main_42d6902bd2065b4d.py").read_text() == SRC
    assert (dumps / "main_42d6902bd2065b4d.meta.json").read_bytes() == (
        b'{\n  "entry": "main",\n  "returns_rng_pair": false,\n  "source_hash": "42d6902bd2065b4d"\n}'
    )
    assert oct(os.stat(dumps).st_mode & 0o777) == "0o700"


def test_ir_dump_is_lowered_through_jit_even_with_jit_off(child, tmp_path):
    for jit_off in [None, "1"]:
        dumps = tmp_path / f"dumps-{jit_off}"
        child(
            RUN,
            env={"ORMIK_JAX_DUMP_DIR": str(dumps), "ORMIK_JAX_DUMP_IR": "1", "ORMIK_JAX_DISABLE_JIT": jit_off},
        )
        h = fnv1a_64(SRC.encode())
        signature = "0:ArrayImpl[shape=(3,),dtype=float64]"
        stem = f"main_{h}_{fnv1a_64(signature.encode())}"
        assert sorted(os.listdir(dumps)) == sorted(
            [f"main_{h}.py", f"main_{h}.meta.json", f"{stem}.stablehlo.mlir", f"{stem}.meta.json"]
        )
        assert "stablehlo.add" in (dumps / f"{stem}.stablehlo.mlir").read_text()
        meta = (dumps / f"{stem}.meta.json").read_text()
        assert list(json.loads(meta)) == [
            "arg_signature",
            "arg_signature_hash",
            "dialect",
            "entry",
            "returns_rng_pair",
            "source_hash",
        ]
        assert json.loads(meta) == {
            "arg_signature": signature,
            "arg_signature_hash": fnv1a_64(signature.encode()),
            "dialect": "stablehlo",
            "entry": "main",
            "returns_rng_pair": False,
            "source_hash": h,
        }


def test_an_unusable_folder_warns_once_and_the_result_stands(child, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    out = child(RUN, env={"ORMIK_JAX_DUMP_DIR": str(blocker / "dumps")})
    assert out.stdout.splitlines() == ["[1.0, 2.0, 3.0]"] * 2
    assert out.stderr == (
        f"[ORMIK JAX DUMP WARNING] failed to create JAX dump dir `{blocker / 'dumps'}`: Not a directory\n"
    )


def test_an_empty_dump_folder_variable_writes_into_the_current_directory(child, tmp_path):
    os.chmod(tmp_path, 0o700)
    before = sorted(os.listdir(tmp_path))
    out = child(RUN, env={"ORMIK_JAX_DUMP_DIR": "", "ORMIK_JAX_DUMP_IR": "1"})
    assert out.stderr == ""
    h = fnv1a_64(SRC.encode())
    stem = f"main_{h}_{fnv1a_64(b'0:ArrayImpl[shape=(3,),dtype=float64]')}"
    made = [f"main_{h}.py", f"main_{h}.meta.json", f"{stem}.stablehlo.mlir", f"{stem}.meta.json"]
    assert sorted(os.listdir(tmp_path)) == sorted(before + ["jax-cache"] + made)
    assert (tmp_path / f"main_{h}.py").read_text() == SRC


def test_a_planted_link_is_replaced_not_written_through(child, tmp_path):
    dumps = tmp_path / "dumps"
    dumps.mkdir(mode=0o700)
    victim = tmp_path / "victim"
    victim.write_text("keep me")
    h = fnv1a_64(SRC.encode())
    (dumps / f"main_{h}.py").symlink_to(victim)
    child(RUN, env={"ORMIK_JAX_DUMP_DIR": str(dumps)})
    assert victim.read_text() == "keep me"
    assert not (dumps / f"main_{h}.py").is_symlink()
    assert (dumps / f"main_{h}.py").read_text() == SRC


FAKE_LOWERING = """
import os, sys, jax, json
import _ormik_jax_driver as d
from jax_runtime_support import HEADER

class Lowered:
    def __init__(self, mode):
        self.mode = mode
    def compiler_ir(self, dialect=None):
        if self.mode == "no-dialects" and dialect is None:
            return "module text"
        raise TypeError(f"no {dialect} here")
    def compile(self):
        return lambda *a: 1.0

def fake_jit(mode):
    lowered = []
    class Jitted:
        def __call__(self, *a):
            return 1.0
        def lower(self, *a):
            # The run lowers first; the IR dump lowers again.
            lowered.append(1)
            if mode == "lower-fails" and len(lowered) == 2:
                raise ValueError("cannot lower")
            return Lowered(mode)
    return lambda fn: Jitted()

d.ensure_setup()
for mode in ["no-dialects", "all-fail", "lower-fails"]:
    jax.jit = fake_jit(mode)
    src = HEADER + f"# {mode}\\ndef main(a):\\n    return a\\n"
    print(d.run("main", src, [1.0]))
"""


INTERRUPTED_LOWERING = """
import jax
import _ormik_jax_driver as d
from jax_runtime_support import HEADER

interrupting = set()  # where the next dump is interrupted

class IR:
    def as_hlo_text(self):
        if "as_hlo_text" in interrupting:
            raise KeyboardInterrupt
        return "module text"

class Lowered:
    def compiler_ir(self, dialect=None):
        if "compiler_ir" in interrupting:
            raise KeyboardInterrupt
        return IR()
    def compile(self):
        return lambda *a: 1.0

class Jitted:
    lowered = 0
    def __call__(self, *a):
        return 1.0
    def lower(self, *a):
        self.lowered += 1  # the run lowers first, the IR dump again
        if "lower" in interrupting and self.lowered == 2:
            raise KeyboardInterrupt
        return Lowered()

d.ensure_setup()
jax.jit = lambda fn: Jitted()
for where in ["lower", "compiler_ir", "as_hlo_text"]:
    src = HEADER + f"# {where}\\ndef main(a):\\n    return a\\n"
    interrupting.add(where)
    try:
        d.run("main", src, [1.0])
        print(where, "ran on")
    except KeyboardInterrupt:
        print(where, "interrupted")
    # Nothing was dumped, so the next run dumps.
    interrupting.clear()
    d.run("main", src, [1.0])
"""


def test_an_interrupt_while_dumping_ir_is_raised_not_warned(child, tmp_path):
    # It was written as an empty warning line and the call ran on.
    dumps = tmp_path / "dumps"
    out = child(INTERRUPTED_LOWERING, env={"ORMIK_JAX_DUMP_DIR": str(dumps), "ORMIK_JAX_DUMP_IR": "1"})
    assert out.stdout.splitlines() == ["lower interrupted", "compiler_ir interrupted", "as_hlo_text interrupted"]
    assert out.stderr == ""
    assert len([f for f in os.listdir(dumps) if f.endswith(".stablehlo.mlir")]) == 3


def test_ir_dialect_fallbacks_and_failures(child, tmp_path):
    dumps = tmp_path / "dumps"
    out = child(FAKE_LOWERING, env={"ORMIK_JAX_DUMP_DIR": str(dumps), "ORMIK_JAX_DUMP_IR": "1"})
    assert out.stdout.split() == ["1.0"] * 3
    assert out.stderr == "[ORMIK JAX DUMP WARNING] cannot lower\n"
    signature = "0:float[shape=-,dtype=-]"
    files = sorted(os.listdir(dumps))
    by_mode = {}
    for mode in ["no-dialects", "all-fail", "lower-fails"]:
        src = HEADER + f"# {mode}\ndef main(a):\n    return a\n"
        stem = f"main_{fnv1a_64(src.encode())}_{fnv1a_64(signature.encode())}"
        by_mode[mode] = sorted(f[len(stem) :] for f in files if f.startswith(stem))
    assert by_mode["no-dialects"] == [".ir.txt", ".meta.json"]
    assert by_mode["all-fail"] == [".ir_error.txt", ".meta.json"]
    assert by_mode["lower-fails"] == []

    def read(mode, suffix):
        src = HEADER + f"# {mode}\ndef main(a):\n    return a\n"
        return (dumps / f"main_{fnv1a_64(src.encode())}_{fnv1a_64(signature.encode())}{suffix}").read_text()

    assert read("no-dialects", ".ir.txt") == "module text"
    assert json.loads(read("no-dialects", ".meta.json"))["dialect"] == "default"
    assert read("all-fail", ".ir_error.txt") == (
        "failed to dump JAX compiler IR:\nstablehlo: no stablehlo here\nhlo: no hlo here\ndefault: no None here"
    )
    assert json.loads(read("all-fail", ".meta.json"))["dialect"] == "error"
