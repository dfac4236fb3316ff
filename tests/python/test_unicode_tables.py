"""The committed display-width and character-class tables are what their
generator writes from this interpreter's character database."""

import importlib.util
import pathlib
import unicodedata

import pytest

PRETTY = pathlib.Path(__file__).resolve().parents[2] / "src" / "platform" / "pretty"


def load_generator():
    spec = importlib.util.spec_from_file_location("gen_unicode_tables", PRETTY / "gen_unicode_tables.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_committed_tables_match_the_generator():
    committed = (PRETTY / "unicode_tables.inc").read_text()
    version = committed.split()[2].rstrip(",")
    if version != unicodedata.unidata_version:
        pytest.skip(f"tables are Unicode {version}; this interpreter has {unicodedata.unidata_version}")
    assert load_generator().render() == committed
