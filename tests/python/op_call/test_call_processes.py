"""What a process shows of calls and sets up once: dumps of the generated
source, checkpoint lines, a failed set-up, JAX devices read once. Where
process-wide state matters, a fresh interpreter runs the calls."""

import re
import sys
import threading

import jax
import numpy as np
import pytest

import ormik

from op_call_support import FIXTURE


DUMP_MODULE = """\
import ormik
from ormik import Tensor


def mix(a: float, x: Tensor[float][[3]], c: list[int]) -> Tensor[float][[3]]:
    return x * a


def lit(a: float, b: float) -> float:
    return a * b


def tag(x: Tensor[float][[3]], s: str) -> Tensor[float][[3]]:
    return x


@ormik.op
def B(x: float) -> float:
    return x * 2.0


@ormik.op
def A(x: float) -> float:
    return B(x) + 1.0


@ormik.op
def C(x: float) -> float:
    return x - 1.0


def f(x: float) -> float:
    return A(x) * C(x)
"""


@pytest.mark.parametrize(
    "call, main_line, names",
    [
        ("ormik.op(d.mix)(2.0, x, [1, 2])", "def main(main__arg__1):", None),
        ("ormik.op(d.lit)(2.0, 3.0)", "def main():", None),
        ("ormik.op(d.tag)(x, 'mean')", "def main(main__arg__0):", None),
        ("ormik.cast(x, float)", "def main(main__arg__0):", None),
        (
            "ormik.op(d.f)(2.0)",
            "def main():",
            ["main__f__0__A__1__B__3", "main__f__0__A__1", "main__f__0__C__2", "main__f__0", "main"],
        ),
    ],
)
def test_generated_source(child, tmp_path, call, main_line, names):
    (tmp_path / "d.py").write_text(DUMP_MODULE)
    dump = tmp_path / "dump"
    child(
        f"""
        import sys; sys.path.insert(0, {str(tmp_path)!r})
        import numpy as np
        import ormik
        import d
        x = np.arange(3.0)
        {call}
        """,
        env={"ORMIK_JAX_DUMP_DIR": str(dump)},
    )
    (source,) = [p.read_text() for p in dump.glob("*.py")]
    assert main_line in source.splitlines()
    if names:
        defs = re.findall(r"^def (\w+)\(", source, re.M)
        assert [d for d in defs if not d.startswith("__ormik")] == names


def test_checkpoints(child, tmp_path):
    (tmp_path / "d.py").write_text(FIXTURE)
    script = f"""
        import sys; sys.path.insert(0, {str(tmp_path)!r})
        import numpy as np
        import ormik
        import d
        heavy = ormik.op(d.heavy)
        x = np.ones((2500, 2500)) / 2500
        for _ in range(3):
            heavy(x)
        """
    shown = child(script, env={"SHOW_CHECKPOINTS": "true"}).stderr.splitlines()
    assert shown
    pattern = r"\[ormik checkpoints\] `heavy` (Ormik compilation|JAX compilation|runtime): \d+\.\d{3} ms"
    assert all(re.fullmatch(pattern, line) for line in shown), shown
    assert any("runtime" in line for line in shown)
    assert child(script, env={"SHOW_CHECKPOINTS": "True"}).stderr == ""


@pytest.mark.parametrize("error", [ValueError, KeyboardInterrupt])
def test_a_failing_checkpoint_line_fails_no_call_but_an_interrupt_is_raised(m, monkeypatch, error):
    # Writing the line failed nothing, and a Ctrl-C while writing it was lost.
    class Stderr:
        def write(self, text):
            if text.startswith("[ormik checkpoints] `scale` runtime: "):
                raise error("injected")
            return len(text)

    wait = jax.block_until_ready

    def slow_wait(value):  # a runtime stage long enough to be shown
        threading.Event().wait(0.15)
        return wait(value)

    monkeypatch.setenv("SHOW_CHECKPOINTS", "1")
    monkeypatch.setattr(jax, "block_until_ready", slow_wait)
    monkeypatch.setattr(sys, "stderr", Stderr())
    scale = ormik.op(m.scale)
    x = np.arange(3.0)
    if error is ValueError:
        np.testing.assert_array_equal(np.asarray(scale(x, 1.5)), x * 1.5)
    else:
        with pytest.raises(error, match="^injected"):
            scale(x, 1.5)


def test_a_failed_set_up_gets_the_suffix(child, tmp_path):
    (tmp_path / "d.py").write_text(FIXTURE)
    proc = child(
        f"""
        import sys; sys.path.insert(0, {str(tmp_path)!r})
        import numpy as np
        import ormik
        import d
        try:
            ormik.op(d.pair)(1.0, 2.0)
        except TypeError as e:
            print(repr(str(e)))
        """,
        env={"ORMIK_JAX_CACHE_MIN_COMPILE_TIME_SECS": "abc"},
    )
    assert proc.stdout.strip().endswith("invalid float literal\\n\\n[Ormik Internal Bug]'")


def test_jax_devices_are_read_once_per_process(child, tmp_path):
    (tmp_path / "d.py").write_text(FIXTURE)
    script = f"""
        import sys; sys.path.insert(0, {str(tmp_path)!r})
        import jax, numpy as np
        asked = []
        devices = jax.devices
        jax.devices = lambda *a, **k: asked.append(a) or devices(*a, **k)
        import ormik
        import d
        affine = ormik.op(d.affine)
        w, b = np.ones((3, 2)), np.ones(2)
        for n in (4, 5, 4):
            affine(np.ones((n, 3)), w, b)
            affine(jax.numpy.ones((n, 3)), jax.numpy.asarray(w), b)
        t = ormik.Tensor(np.ones(3))
        t + t
        t[1]
        print(len(asked))
        """
    assert child(script).stdout.strip() == "1"
