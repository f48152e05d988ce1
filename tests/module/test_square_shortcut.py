"""The accelerometer squares take d * d in place of pow(d, 2.0) only where
the two provably agree: the native check program compares the shortcut with
the C library's pow bit for bit, midpoint squares included."""

import pathlib
import shutil
import subprocess

import pytest

NATIVE = pathlib.Path(__file__).resolve().parent / "native"
SOURCES = pathlib.Path(__file__).resolve().parents[2] / "src"
COMPILER = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")


@pytest.mark.skipif(COMPILER is None, reason="needs a C++ compiler to build the check program")
def test_square_shortcut_agrees_with_pow(tmp_path):
    program = tmp_path / "square_check"
    # the module's own floating-point options: pow stays a library call
    subprocess.run([COMPILER, "-std=c++17", "-O2", "-ffp-contract=off", "-fno-fast-math",
                    "-fno-builtin-pow", f"-I{SOURCES}", str(NATIVE / "square_check.cpp"),
                    "-o", str(program)], check=True)
    run = subprocess.run([str(program), "3000000", "20261222"], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout
    # the draw reached squares where pow and the product disagree
    differs = int(run.stdout.split("pow differs from the product ")[1].split(",")[0])
    assert differs > 1000, run.stdout
    assert run.stdout.endswith("mismatches 0\n")
