import inspect
import pathlib
import shutil
import subprocess
import sys

import pytest

import ormik

BUILTINS = [
    "__pos__", "__neg__", "__add__", "__sub__", "__mul__", "__truediv__", "__pow__",
    "sum", "avg", "max", "min", "exp", "log", "sqrt", "larger", "smaller", "unsqueeze",
    "reshape", "permute", "concat", "jaxlib", "iota", "replicate", "rep", "cast",
    "broadcast", "rand", "randn", "shuffle",
]


def test_all_lists_the_public_names_in_order():
    assert ormik.__all__ == ["Model", "Tensor", "OP", "op"] + BUILTINS
    for name in ormik.__all__:
        assert hasattr(ormik, name)


def test_builtins_are_distinct_ops():
    ops = [getattr(ormik, name) for name in BUILTINS]
    assert all(type(o) is ormik.OP for o in ops)
    assert len({id(o) for o in ops}) == len(BUILTINS)


def test_import_runs_nothing_else():
    code = "import sys, ormik; assert 'jax' not in sys.modules, sorted(m for m in sys.modules if 'jax' in m)"
    subprocess.run([sys.executable, "-c", code], check=True)


def test_companion_classes_are_not_module_attributes():
    assert not hasattr(ormik, "TensorT")
    assert not hasattr(ormik, "TensorTS")
    assert not hasattr(ormik, "TensorIter")
    assert not hasattr(ormik, "__matmul__")


def test_only_model_is_a_base_type():
    base_type = 1 << 10
    assert ormik.Model.__flags__ & base_type
    for cls in (ormik.Tensor, ormik.OP):
        assert not cls.__flags__ & base_type

    class M(ormik.Model):
        def predict(x: float, w: float) -> float:
            return x * w

    assert isinstance(M(), ormik.Model)
    with pytest.raises(TypeError):
        class T(ormik.Tensor):
            pass


def test_classes_without_a_constructor_refuse_to_be_called():
    import numpy as np

    for make in (
        lambda: ormik.OP(),
        lambda: type(ormik.Tensor[float])(),
        lambda: type(ormik.Tensor[float][3])(),
        lambda: type(iter(ormik.Tensor(np.zeros(2))))(),
    ):
        with pytest.raises(TypeError):
            make()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: ormik.Model(1), "Model() takes 0 positional arguments but 1 was given"),
        (lambda: ormik.Model(a=1), "Model() got an unexpected keyword argument 'a'"),
        (lambda: ormik.op(), "op() missing 1 required positional argument: 'obj'"),
        (lambda: ormik.op(1, 2), "op() takes 1 positional argument but 2 were given"),
        (lambda: ormik.op(len, obj=len), "op() got multiple values for argument 'obj'"),
        (lambda: ormik.op(f=len), "op() got an unexpected keyword argument 'f'"),
        (lambda: ormik.Tensor(), "Tensor() missing 1 required positional argument: 'value'"),
        (lambda: ormik.Tensor(1, 2), "Tensor() takes 1 positional argument but 2 were given"),
        (lambda: ormik.Tensor.from_torch(), "from_torch() missing 1 required positional argument: 'value'"),
        (lambda: ormik.Tensor.__class_getitem__(int, 2), "__class_getitem__() takes 1 positional argument but 2 were given"),
        (lambda: ormik.Tensor(1.0).__array__(None, None, 1), "__array__() takes from 0 to 2 positional arguments but 3 were given"),
        (lambda: ormik.Tensor(1.0).__dlpack__(max_version=(1, 0)), "__dlpack__() got an unexpected keyword argument 'max_version'"),
    ],
)
def test_argument_errors_speak_like_python_functions(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_model_subclass_new_takes_no_arguments_either():
    class M(ormik.Model):
        def predict(x: float, w: float) -> float:
            return x * w

    with pytest.raises(TypeError):
        M(1)


def test_signatures_and_names():
    assert str(inspect.signature(ormik.Tensor)) == "(value)"
    assert str(inspect.signature(ormik.Model)) == "()"
    assert ormik.op.__name__ == "op"


def test_only_pyinit_is_exported():
    path = pathlib.Path(ormik.__file__)
    assert path.name.endswith(".abi3.so")
    if shutil.which("nm") is None:
        pytest.skip("nm is not available")
    if sys.platform == "darwin":
        # Mach-O has no dynamic symbol table of its own; C names take a "_".
        args, want = ["nm", "-g", "-U"], ["_PyInit_ormik"]
    else:
        args, want = ["nm", "-D", "--defined-only"], ["PyInit_ormik"]
    out = subprocess.run([*args, str(path)], capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert symbols == want


# Before 3.13 an optional attribute is read through the builtin `getattr`,
# kept for the process; it must be the interpreter's, not that of the code
# that happened to read first. Runs where an older interpreter is at hand.
OLDER_BUILTINS_PROBE = """
import builtins, dataclasses, ormik
calls = []
def spy(*a):
    calls.append(a)
    return builtins.getattr(*a)
@dataclasses.dataclass
class C:
    k: float
CFG = C(2.0)
def f(x: float) -> float:
    return x * CFG.k
exec("ormik.op(f)", {"__builtins__": dict(vars(builtins), getattr=spy), "ormik": ormik, "f": f})
def g(x: float) -> float:
    return x + CFG.k
ormik.op(g)
assert not calls, calls
"""


def run_on_older_interpreters(tmp_path, probe):
    # A version manager's shim may stand for an interpreter not installed.
    found = [shutil.which(name) for name in ("python3.11", "python3.12")]
    older = [p for p in found if p and subprocess.run([p, "-c", ""], capture_output=True).returncode == 0]
    if not older:
        pytest.skip("no Python 3.11 or 3.12 interpreter")
    folder = str(pathlib.Path(ormik.__file__).parent)
    script = tmp_path / "probe.py"
    script.write_text(f"import sys\nsys.path.insert(0, {folder!r})\n" + probe)
    for exe in older:
        done = subprocess.run([exe, "-I", str(script)], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr


def test_attribute_reads_on_older_interpreters_use_their_own_getattr(tmp_path):
    run_on_older_interpreters(tmp_path, OLDER_BUILTINS_PROBE)


# Older interpreters' `inspect` gives every definition of a class name the
# source of the first one.
REDEFINED_RECORD_PROBE = """
import ormik
class P:
    a: float
class P:
    b: int
@ormik.op
def twice(p: P) -> int:
    return p.b * 2
"""


def test_a_record_class_defined_again_decorates_below_it_on_older_interpreters(tmp_path):
    run_on_older_interpreters(tmp_path, REDEFINED_RECORD_PROBE)
