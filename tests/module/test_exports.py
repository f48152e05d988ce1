"""The built shared libraries export their entry points and nothing else."""

import importlib
import shutil
import subprocess
import sys

import pytest


@pytest.mark.skipif(not sys.platform.startswith("linux") or shutil.which("nm") is None,
                    reason="reads the dynamic symbol table of an ELF build with nm")
@pytest.mark.parametrize("module_name, entry", [
    ("pulsaro", "PyInit_pulsaro"),
    ("pulsaro_tools._tracker_core", "PyInit__tracker_core"),
])
def test_only_the_entry_point_is_exported(module_name, entry):
    module = importlib.import_module(module_name)
    listing = subprocess.run(["nm", "-D", "--defined-only", module.__file__],
                             capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == [entry]
