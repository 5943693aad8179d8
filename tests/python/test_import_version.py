"""The module refuses to initialise under any interpreter but CPython 3.12."""

from __future__ import annotations

import glob
import os
import subprocess
import sys

import pytest

import korvanel

MESSAGE = (
    "Python version mismatch: module was compiled for Python 3.12, "
    "but the interpreter version is incompatible: {version}."
)

# Loads the module file directly. Lazy binding lets initialisation run far
# enough to refuse the interpreter before any symbol missing from it is needed.
LOAD = """
import importlib.machinery, importlib.util, os, sys
sys.setdlopenflags(os.RTLD_LAZY)
path = sys.argv[1]
module_spec = importlib.util.spec_from_file_location(
    "korvanel", path, loader=importlib.machinery.ExtensionFileLoader("korvanel", path))
try:
    importlib.util.module_from_spec(module_spec)
except ImportError as error:
    print(type(error).__name__, error, sep=": ", end="")
    print("|" + sys.version, end="")
else:
    print("imported")
"""


def other_interpreters() -> list[str]:
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    found = []
    for minor in ("3.11", "3.13"):
        found += sorted(glob.glob(os.path.join(root, "versions", f"{minor}*", "bin", f"python{minor}")))[-1:]
    return found


def test_import_under_312_succeeds() -> None:
    assert sys.version.startswith("3.12") and not sys.version[4].isdigit()
    assert korvanel.do_sad([], 0) == [0]


@pytest.mark.parametrize("python", other_interpreters() or [pytest.param(None, marks=pytest.mark.skip(
    reason="no CPython 3.11 or 3.13 installed in pyenv's versions folder"))])
def test_import_under_another_version_is_refused(python: str) -> None:
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    run = subprocess.run([python, "-c", LOAD, korvanel.__file__], capture_output=True, text=True, env=env,
                         timeout=60, check=False)
    message, _, version = run.stdout.partition("|")
    assert message == "ImportError: " + MESSAGE.format(version=version)
