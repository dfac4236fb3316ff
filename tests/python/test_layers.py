"""The C++ under src/ stands in layers, each of which uses only itself and
the layers below it. A file's layer is its top folder under src/:

    python    (top) python/: everything that talks to the interpreter (the
              module entry, the binding helpers, decoration, the OP, Tensor
              and Model objects, setting JAX up, converting arguments and
              running programs) and the C++ those objects need
    backends  backends/
    frontend  frontend/
    passes    passes/
    core      core/ and solver/
    platform  (ground) platform/

A file named *_py (before the extension and any _test), the mark of code
that includes Python.h, anywhere but under python/ is a fault, and so is a
source file directly in src/.

Two checks hold the order:
- every `#include "..."` names a file of the includer's layer or one below
  (tests and test support headers included: a test belongs to the layer of
  what it tests; an include names a path under src/ or one beside the
  including file);
- no layer library of the build uses a symbol that only a layer above it
  defines (a call through a declaration in a lower layer's header, which
  links whenever the module links every layer). It reads the libraries with
  `nm` in the build folder (ORMIK_BUILD_DIR, else build/module) and is
  skipped when there are none.

Run as a script, it prints the house: each folder with its lines and layer,
each layer's size, and the includes between top folders and layers:

    python3 tests/python/test_layers.py
"""

import collections
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SRC = ROOT / "src"
BUILD = pathlib.Path(os.environ.get("ORMIK_BUILD_DIR", ROOT / "build" / "module"))

LAYERS = ["platform", "core", "passes", "frontend", "backends", "python"]
RANK = {name: i for i, name in enumerate(LAYERS)}
FOLDER_LAYER = {
    "platform": "platform",
    "core": "core",
    "solver": "core",
    "passes": "passes",
    "frontend": "frontend",
    "backends": "backends",
    "python": "python",
}

SOURCE_SUFFIXES = {".h", ".cpp", ".inc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
TEST_FILE = re.compile(r"(_test\.cpp|test_support\.h|_testing\.h|test_thread\.h)$")

# Includes allowed to run upward, each with its reason: (including file,
# included file) -> why. None today.
ALLOWED = {}


def layer_of(rel):
    """The layer of a path relative to src/ (forward slashes), or None."""
    parts = rel.split("/")
    return FOLDER_LAYER.get(parts[0]) if len(parts) > 1 else None


def talks_to_python(rel):
    stem = rel.split("/")[-1].split(".")[0]
    return stem.removesuffix("_test").endswith("_py")


def sources(root):
    return sorted(p for p in root.rglob("*") if p.is_file() and p.suffix in SOURCE_SUFFIXES)


def includes(root):
    """(file, included file, found) for every quoted include, both relative
    to root; the included file is the text written when neither place holds
    it."""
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
        elif talks_to_python(rel) and layer_of(rel) != "python":
            out.append(f"{rel}: a *_py file outside python/ (the interpreter is the top layer's alone)")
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
        "passes/d_test.cpp": '#include "python/api/e.h"\n#include "nowhere.h"\n',
        "python/api/e.h": '#include "python/f_py.h"\n#include "backends/g.h"\n',
        "python/f_py.h": "",
        "python/f_py_test.cpp": "",
        "backends/g.h": "",
        "backends/jax/run_py.cpp": "",
        "frontend/h_py_test.cpp": "",
        "platform/p.h": '  #  include "python/f_py.h"\n',
        "module.cpp": "",
        "tools/t.cpp": "",
    }
    for rel, text in files.items():
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_text(text)
    allowed = {("platform/p.h", "python/f_py.h"): "why", ("core/a.h", "platform/p.h"): "why"}
    assert sorted(faults(tmp_path, allowed)) == sorted([
        "tools/t.cpp: no layer for this path",
        "module.cpp: no layer for this path",
        "backends/jax/run_py.cpp: a *_py file outside python/ (the interpreter is the top layer's alone)",
        "frontend/h_py_test.cpp: a *_py file outside python/ (the interpreter is the top layer's alone)",
        "passes/d_test.cpp: includes nowhere.h, which is no file under src/ nor beside it",
        "core/b.cpp (core) includes passes/c.h (passes), a layer above it",
        "passes/d_test.cpp (passes) includes python/api/e.h (python), a layer above it",
        "layers core and passes include each other",
        "allowed include core/a.h -> platform/p.h no longer runs upward: strike it from ALLOWED",
    ])


# ---------------------------------------------------------------------------
# Symbols: what each layer library uses and defines.

# The build's objects of each layer: its static library, and for the top
# layer the objects that only the module links.
LIBRARIES = {
    "platform": ["libormik_platform.a"],
    "core": ["libormik_core.a"],
    "passes": ["libormik_passes.a"],
    "frontend": ["libormik_frontend.a"],
    "backends": ["libormik_backends.a"],
    "python": ["libormik_api.a", "CMakeFiles/ormik_binding.dir/**/*.o", "CMakeFiles/ormik.dir/**/*.o"],
}
UNDEFINED_TYPES = {"U", "w", "v"}


def read_symbols(paths):
    """(defined, used) external symbols of the objects and archives at paths."""
    defined, used = set(), set()
    if not paths:
        return defined, used
    listing = subprocess.run(["nm", "-g", "-P", *map(str, paths)], capture_output=True, text=True, check=True)
    for line in listing.stdout.splitlines():
        fields = line.split()
        if len(fields) < 2 or len(fields[1]) != 1:
            continue  # an archive member's or object's heading
        (used if fields[1] in UNDEFINED_TYPES else defined).add(fields[0])
    return defined, used


def symbol_faults(tables):
    """Per layer (defined, used): each symbol a layer uses that it and the
    layers below it do not define and a layer above does, one line each."""
    out = []
    for layer, (_, used) in tables.items():
        below = set().union(*(tables[b][0] for b in tables if RANK[b] <= RANK[layer]))
        for symbol in sorted(used - below):
            above = [b for b in tables if RANK[b] > RANK[layer] and symbol in tables[b][0]]
            if above:
                out.append((layer, symbol, above))
    return out


def demangled(symbols):
    if not symbols or shutil.which("c++filt") is None:
        return list(symbols)
    return subprocess.run(["c++filt", *symbols], capture_output=True, text=True).stdout.splitlines()


def test_the_symbol_check_finds_a_use_of_a_layer_above():
    tables = {
        "core": ({"core_a", "shared_inline"}, {"platform_p", "passes_c", "libc_malloc", "frontend_f"}),
        "platform": ({"platform_p"}, {"core_a"}),
        "passes": ({"passes_c", "shared_inline"}, {"core_a", "shared_inline"}),
        "frontend": ({"frontend_f"}, {"passes_c", "backends_g"}),
        "backends": ({"backends_g"}, {"frontend_f"}),
    }
    assert symbol_faults(tables) == [
        ("core", "frontend_f", ["frontend"]),
        ("core", "passes_c", ["passes"]),
        ("platform", "core_a", ["core"]),
        ("frontend", "backends_g", ["backends"]),
    ]


def test_no_layer_library_uses_a_symbol_of_a_layer_above():
    if shutil.which("nm") is None:
        pytest.skip("nm is not available")
    found = {layer: sorted(p for pattern in patterns for p in BUILD.glob(pattern)) for layer, patterns in LIBRARIES.items()}
    missing = [layer for layer, paths in found.items() if not paths]
    if missing:
        pytest.skip(f"no library of the layers {', '.join(missing)} in {BUILD}")
    problems = symbol_faults({layer: read_symbols(paths) for layer, paths in found.items()})
    names = demangled([symbol for _, symbol, _ in problems])
    assert not problems, "\n".join(
        ["", *(f"{layer} uses {name}, defined only in {', '.join(above)}" for (layer, _, above), name in zip(problems, names))]
    )


# ---------------------------------------------------------------------------
# The house


def folder_of(rel):
    return rel.rsplit("/", 1)[0] if "/" in rel else "."


def describe(root):
    """Each folder's lines and layer, each layer's lines (code and tests),
    and the includes between top folders and between layers."""
    lines = collections.Counter()
    folder_lines = collections.Counter()
    folder_layers = collections.defaultdict(set)
    for path in sources(root):
        rel = path.relative_to(root).as_posix()
        n = path.read_text(encoding="utf-8", errors="replace").count("\n")
        lines[layer_of(rel), "tests" if TEST_FILE.search(rel) else "code"] += n
        folder_lines[folder_of(rel)] += n
        folder_layers[folder_of(rel)].add(layer_of(rel) or "NONE")
    top = collections.Counter()
    arrows = collections.Counter()
    for rel, target, found in includes(root):
        if not found:
            continue
        a, b = rel.split("/")[0] if "/" in rel else ".", target.split("/")[0] if "/" in target else "."
        if a != b:
            top[a, b] += 1
        if layer_of(rel) != layer_of(target):
            arrows[layer_of(rel), layer_of(target)] += 1

    def rank(layer):
        return RANK.get(layer, len(LAYERS))

    out = ["folder                                          lines  layer"]
    for folder in sorted(folder_lines):
        out.append(f"src/{folder:42} {folder_lines[folder]:7}  {' + '.join(sorted(folder_layers[folder]))}")
    out += ["", "layer      code lines  test lines"]
    for name in reversed(LAYERS):
        out.append(f"{name:9} {lines[name, 'code']:11} {lines[name, 'tests']:11}")

    def arrow_lines(counter, layer):
        for (a, b), n in sorted(counter.items(), key=lambda kv: (-rank(layer(kv[0][0])), -rank(layer(kv[0][1])), kv[0])):
            up = rank(layer(b)) > rank(layer(a)) or (layer(a) is None or layer(b) is None)
            yield f"{a:9} -> {b:9} {n:5}{'   UPWARD' if up else ''}"

    out += ["", "includes between top folders (from -> to: count)"]
    out += arrow_lines(top, lambda folder: FOLDER_LAYER.get(folder))
    out += ["", "includes between layers (from -> to: count)"]
    out += arrow_lines(arrows, lambda layer: layer)
    return "\n".join(out)


if __name__ == "__main__":
    print(describe(SRC))
    problems = faults(SRC, ALLOWED)
    print("\n".join(["", *problems]) if problems else "\nno include runs upward")
    sys.exit(1 if problems else 0)
