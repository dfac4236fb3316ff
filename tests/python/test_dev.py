"""./dev reads its switches (ORMIK_SKIP_SANITIZERS) by the rule the module
reads its own by, and the README states: on for exactly the texts that
src/platform/base/env_flag.cpp lists, off for every other text."""

import pathlib
import re
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[2]


def module_on_texts():
    source = (ROOT / "src" / "platform" / "base" / "env_flag.cpp").read_text(encoding="utf-8")
    return re.findall(r'"([^"]*)"', re.search(r"kOn = \{([^}]*)\}", source).group(1))


def test_dev_readme_and_module_agree_on_what_turns_a_switch_on():
    on = module_on_texts()
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    rule = re.search(r"A switch is on only for (.*?)\.\n", readme, re.S).group(1)
    assert re.findall(r"`([^`]*)`", rule) == on

    dev = (ROOT / "dev").read_text(encoding="utf-8")
    assert 'switch_on "${ORMIK_SKIP_SANITIZERS:-}"' in dev
    switch_on = re.search(r"^switch_on\(\) \{.*?^\}", dev, re.M | re.S).group(0)
    for text in on + ["", "0", "no", "off", "On", "True", "Yes", " 1", "1 ", "2", "yes please"]:
        ran = subprocess.run(["bash", "-c", switch_on + '\nswitch_on "$1"', "switch_on", text])
        assert (ran.returncode == 0) == (text in on), repr(text)
