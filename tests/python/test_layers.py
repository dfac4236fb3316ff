"""The C++ under src/ stands in layers, each of which includes only itself and
the layers below it. A file's layer is read from its path under src/, the
first rule that matches deciding:

    python    (top) binding/, frontend/api/, the files directly in src/, and
              every file whose name ends in _py (before the extension and
              any _test): the code that talks to the interpreter, and the
              Python API (OP, Tensor, Model) that it serves
    backends  backends/
    frontend  frontend/
    passes    passes/
    core      core/ and solver/
    platform  (ground) platform/

Every `#include "..."` counts, tests and test support headers included: a
test belongs to the layer of what it tests. An include names a path under
src/ or one beside the including file.

Run as a script, it prints the house: each layer's size and the includes
between layers:

    python3 tests/python/test_layers.py
"""

import collections
import pathlib
import re
import sys

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"

LAYERS = ["platform", "core", "passes", "frontend", "backends", "python"]
RANK = {name: i for i, name in enumerate(LAYERS)}

SOURCE_SUFFIXES = {".h", ".cpp", ".inc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)

# Includes allowed to run upward, each with its reason: (including file,
# included file) -> why. None today.
ALLOWED = {}


def layer_of(rel):
    """The layer of a path relative to src/ (forward slashes), or None."""
    parts = rel.split("/")
    stem = parts[-1].split(".")[0]
    if stem.endswith("_test"):
        stem = stem[: -len("_test")]
    if len(parts) == 1 or parts[0] == "binding" or rel.startswith("frontend/api/") or stem.endswith("_py"):
        return "python"
    return {
        "platform": "platform",
        "core": "core",
        "solver": "core",
        "passes": "passes",
        "frontend": "frontend",
        "backends": "backends",
    }.get(parts[0])


def sources(root):
    return sorted(p for p in root.rglob("*") if p.is_file() and p.suffix in SOURCE_SUFFIXES)


def includes(root):
    """(file, included file) for every quoted include, both relative to root;
    the included file is None when neither place holds it."""
    for path in sources(root):
        rel = path.relative_to(root).as_posix()
        for written in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            target = None
            for base in (root, path.parent):
                candidate = (base / written).resolve()
                if candidate.is_file() and candidate.is_relative_to(root.resolve()):
                    target = candidate.relative_to(root.resolve()).as_posix()
                    break
            yield rel, target if target else written, target is not None


def faults(root, allowed):
    """The layering faults of the tree at root, one line each."""
    out = []
    upward = []
    between = collections.defaultdict(set)
    used = set()
    for path in sources(root):
        rel = path.relative_to(root).as_posix()
        if layer_of(rel) is None:
            out.append(f"{rel}: no layer for this path")
    for rel, target, found in includes(root):
        if not found:
            out.append(f"{rel}: includes {target}, which is no file under src/ nor beside it")
            continue
        a, b = layer_of(rel), layer_of(target)
        if a is None or b is None or a == b:
            continue
        if RANK[b] > RANK[a]:
            if (rel, target) in allowed:
                used.add((rel, target))
                continue
            upward.append(f"{rel} ({a}) includes {target} ({b}), a layer above it")
        between[a].add(b)
    out += upward
    for a in LAYERS:
        for b in LAYERS:
            if RANK[a] < RANK[b] and b in between[a] and a in between[b]:
                out.append(f"layers {a} and {b} include each other")
    for entry in sorted(set(allowed) - used):
        out.append(f"allowed include {entry[0]} -> {entry[1]} no longer runs upward: strike it from ALLOWED")
    return out


def test_no_include_runs_upward():
    found = faults(SRC, ALLOWED)
    assert not found, "\n".join(["", *found])


def test_every_allowance_says_why():
    assert all(reason.strip() for reason in ALLOWED.values())


def test_the_check_finds_what_runs_against_the_order(tmp_path):
    files = {
        "core/a.h": '#include "platform/p.h"\n',
        "core/b.cpp": '#include "a.h"\n#include "passes/c.h"\n',
        "passes/c.h": '#include "core/a.h"\n',
        "passes/d_test.cpp": '#include "frontend/api/e.h"\n#include "nowhere.h"\n',
        "frontend/api/e.h": '#include "frontend/f_py.h"\n#include "backends/g.h"\n',
        "frontend/f_py.h": "",
        "backends/g.h": "",
        "platform/p.h": '  #  include "module_py.h"\n',
        "module_py.h": "",
        "tools/t.cpp": "",
    }
    for rel, text in files.items():
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_text(text)
    allowed = {("platform/p.h", "module_py.h"): "why", ("core/a.h", "platform/p.h"): "why"}
    assert sorted(faults(tmp_path, allowed)) == sorted([
        "tools/t.cpp: no layer for this path",
        "passes/d_test.cpp: includes nowhere.h, which is no file under src/ nor beside it",
        "core/b.cpp (core) includes passes/c.h (passes), a layer above it",
        "passes/d_test.cpp (passes) includes frontend/api/e.h (python), a layer above it",
        "layers core and passes include each other",
        "allowed include core/a.h -> platform/p.h no longer runs upward: strike it from ALLOWED",
    ])


def describe(root):
    """Each layer's lines (code and tests) and the includes between layers."""
    lines = collections.Counter()
    for path in sources(root):
        rel = path.relative_to(root).as_posix()
        kind = "tests" if re.search(r"(_test\.cpp|test_support\.h|_testing\.h|test_thread\.h)$", rel) else "code"
        lines[layer_of(rel), kind] += path.read_text(encoding="utf-8", errors="replace").count("\n")
    arrows = collections.Counter()
    for rel, target, found in includes(root):
        if found and layer_of(rel) != layer_of(target):
            arrows[layer_of(rel), layer_of(target)] += 1
    out = ["layer      code lines  test lines"]
    for name in reversed(LAYERS):
        out.append(f"{name:9} {lines[name, 'code']:11} {lines[name, 'tests']:11}")
    out.append("")
    out.append("includes between layers (from -> to: count)")
    for (a, b), n in sorted(arrows.items(), key=lambda kv: (-RANK[kv[0][0]], -RANK[kv[0][1]])):
        out.append(f"{a:9} -> {b:9} {n:5}{'   UPWARD' if RANK[b] > RANK[a] else ''}")
    return "\n".join(out)


if __name__ == "__main__":
    print(describe(SRC))
    problems = faults(SRC, ALLOWED)
    print("\n".join(["", *problems]) if problems else "\nno include runs upward")
    sys.exit(1 if problems else 0)
