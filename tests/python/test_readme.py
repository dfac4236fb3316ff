"""The README's programs run and print what the README shows after them;
its fused forms fuse and its unfused ones do not; its table of built-ins
names every built-in op; the examples run.

How the README is read:
- a ```python block is a complete program, saved and run in a fresh
  interpreter from a folder of its own, as a reader would run it. A first
  line `# name.py` names its file, which is the name its messages show.
- a ```python block right after the line `<!-- fragment -->` is part of a
  program and is not run.
- a ```text block after a program (before the next ```python block) is what
  the program prints. A line `...` in it stands for any number of lines.
  Paths in messages are shown as the bare file name.
- a comment `# jax.lax.NAME` in a program says that the op it belongs to
  fuses into that primitive, and `# runs unfused` that it does not. Such a
  program runs with the generated sources dumped: every call compiles one
  module, and as many modules as there are claims must call each claimed
  primitive; with `# runs unfused`, none calls any.
"""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import ormik

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"

# What a generated module calls for each fused primitive.
FUSED_CALLS = {
    "jax.lax.dot_general": "jax.lax.dot_general(",
    "jax.lax.conv_general_dilated": "jax.lax.conv_general_dilated(",
    # Its window average is a prelude function of every module.
    "jax.lax.reduce_window": "__ormik_reduce_window_avg(",
}


def readme_blocks():
    """(line of the fence, info string, text, preceded by the fragment mark)
    of every fenced block, in order."""
    lines = README.read_text(encoding="utf-8").splitlines()
    blocks, i = [], 0
    while i < len(lines):
        fence = re.match(r"^```(\w*)\s*$", lines[i])
        if not fence:
            i += 1
            continue
        start = i
        i += 1
        while not lines[i].startswith("```"):
            i += 1
        before = [line for line in lines[:start] if line.strip()]
        fragment = bool(before) and before[-1].strip() == "<!-- fragment -->"
        blocks.append((start + 1, fence.group(1), "\n".join(lines[start + 1 : i]) + "\n", fragment))
        i += 1
    return blocks


def readme_programs():
    """Each program with what the README says it prints (None when it shows
    nothing), keyed by the line of its fence."""
    programs, current = {}, None
    for line, info, text, fragment in readme_blocks():
        if info == "python":
            current = None if fragment else line
            if current:
                programs[current] = (text, None)
        elif info == "text" and current:
            programs[current] = (programs[current][0], text)
            current = None
    return programs


PROGRAMS = readme_programs()


def file_name(line, source):
    named = re.match(r"#\s*(\w+\.py)\s*$", source.splitlines()[0])
    return named.group(1) if named else f"readme_{line}.py"


def fusion_claims(source):
    claims = re.findall(r"#\s*(jax\.lax\.\w+)\s*$", source, re.M)
    return claims, bool(re.search(r"#\s*runs unfused", source))


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Runs every README program and both examples, a few at a time, each in
    its own interpreter, and hands out their outcomes (folder, exit code,
    output, errors) as they are asked for. No thread of this process waits
    for them: the garbage collector would drop other tests' ops there."""
    base = tmp_path_factory.mktemp("readme")
    queue = []
    for line, (source, _) in PROGRAMS.items():
        folder = base / f"block_{line}"
        folder.mkdir()
        name = file_name(line, source)
        (folder / name).write_text(source, encoding="utf-8")
        env = {k: v for k, v in os.environ.items() if not k.startswith("ORMIK_JAX_DUMP")}
        if any(fusion_claims(source)):
            env["ORMIK_JAX_DUMP_DIR"] = str(folder / "dump")
        queue.append((line, [sys.executable, name], folder, env))
    for example in ("quickstart", "train_linear"):
        folder = base / example
        folder.mkdir()
        queue.append((example, [sys.executable, str(ROOT / "examples" / f"{example}.py")], folder, None))
    running, done = {}, {}

    def start():
        key, command, folder, env = queue.pop(0)
        with open(folder / "stdout", "w") as out, open(folder / "stderr", "w") as err:
            running[key] = (folder, subprocess.Popen(command, cwd=folder, env=env, stdout=out, stderr=err))

    def finish(key):
        folder, proc = running.pop(key)
        proc.wait(timeout=600)
        done[key] = (folder, proc.returncode, (folder / "stdout").read_text(), (folder / "stderr").read_text())

    def outcome(key):
        while key not in done:
            while queue and len(running) < min(4, os.cpu_count() or 1):
                start()
            finish(key if key in running else next(iter(running)))
        return done[key]

    yield outcome
    for _, proc in running.values():
        proc.kill()
        proc.wait()


def matches(expected, actual):
    """Line by line, trailing blanks ignored; a line `...` of the expected
    text takes any number of actual lines."""
    want = [line.rstrip() for line in expected.rstrip("\n").splitlines()]
    got = [line.rstrip() for line in actual.rstrip("\n").splitlines()]

    def match(i, j):
        if i == len(want):
            return j == len(got)
        if want[i] == "...":
            return any(match(i + 1, k) for k in range(j, len(got) + 1))
        return j < len(got) and want[i] == got[j] and match(i + 1, j + 1)

    return match(0, 0)


@pytest.mark.parametrize("line", list(PROGRAMS), ids=[f"README.md:{line}" for line in PROGRAMS])
def test_readme_program_prints_what_the_readme_shows(runs, line):
    folder, code, out, err = runs(line)
    assert code == 0, f"README.md:{line} failed:\n{out}\n{err}"
    expected = PROGRAMS[line][1]
    if expected is not None:
        shown = out.replace(f"{folder}{os.sep}", "")
        assert matches(expected, shown), f"README.md:{line} printed:\n{shown}\nthe README shows:\n{expected}"


FUSION = [line for line, (source, _) in PROGRAMS.items() if any(fusion_claims(source))]


def generated_functions(source):
    """A dumped module's functions without the prelude's."""
    starts = [at.start() for at in re.finditer(r"^def ", source, re.M)]
    ends = starts[1:] + [len(source)]
    return "".join(source[a:b] for a, b in zip(starts, ends) if not source.startswith("def __ormik", a))


@pytest.mark.parametrize("line", FUSION, ids=[f"README.md:{line}" for line in FUSION])
def test_readme_fusion_claims_hold(runs, line):
    folder, code, out, err = runs(line)
    assert code == 0, err
    modules = [generated_functions(p.read_text()) for p in sorted((folder / "dump").glob("*.py"))]
    claims, unfused = fusion_claims(PROGRAMS[line][0])
    for primitive in set(claims):
        calling = [m for m in modules if FUSED_CALLS[primitive] in m]
        assert len(calling) >= claims.count(primitive), (primitive, modules)
    if unfused:
        assert not [m for m in modules if any(call in m for call in FUSED_CALLS.values())], modules


def test_the_readme_has_a_fusion_claim_for_each_fused_primitive():
    claimed = {claim for source, _ in PROGRAMS.values() for claim in fusion_claims(source)[0]}
    assert claimed == set(FUSED_CALLS)


def test_the_builtin_table_has_a_row_for_every_builtin():
    text = README.read_text(encoding="utf-8")
    table = text[text.index("## Built-ins") :]
    table = table[: table.index("\n## ")]
    rows = re.findall(r"^\| `([\w]+)` \|", table, re.M)
    builtins = [name for name in ormik.__all__ if isinstance(getattr(ormik, name), ormik.OP)]
    assert len(builtins) == 29
    assert rows == builtins + ["seq", "zip", "map", "append"]


def test_quickstart_example_runs(runs):
    _, code, out, err = runs("quickstart")
    assert code == 0, err
    assert re.search(r"affine on NumPy inputs \(n = 4\): \w+ float64 \(4, 2\)", out), out
    assert re.search(r"affine on JAX inputs \(n = 5\): \w+ float64 \(5, 2\)", out), out
    assert "decoration-time error:" in out and "call-time error:" in out


def test_train_linear_example_shows_the_loss_falling(runs):
    _, code, out, err = runs("train_linear")
    assert code == 0, err
    losses = [float(x) for x in re.findall(r"loss\s+([0-9.]+)", out)]
    assert len(losses) >= 5, out
    assert all(b < a for a, b in zip(losses, losses[1:])), out
    assert losses[-1] < 1e-3 * losses[0], out
