import pathlib
import shutil
import subprocess

import pytest

import ormik


def test_import_and_all():
    assert isinstance(ormik.__all__, list)
    for name in ormik.__all__:
        assert hasattr(ormik, name)


def test_only_pyinit_is_exported():
    path = pathlib.Path(ormik.__file__)
    assert path.name.endswith(".abi3.so")
    if shutil.which("nm") is None:
        pytest.skip("nm is not available")
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit_ormik"]
