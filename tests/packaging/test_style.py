"""The C++ sources as the project's style tools want them: clang-format and clang-tidy with the project's settings."""
import subprocess

from suite import require
from tools import ROOT
from tools.build import cmake_build

SOURCES = sorted(str(p) for d in ("module", "traceback", "tests/ext") for p in (ROOT / d).glob("*")
                 if p.suffix in (".cpp", ".h"))


def test_sources_are_clang_formatted():
    clang_format = require("clang-format", "clang-format")
    done = subprocess.run([clang_format, "--dry-run", "--Werror", *SOURCES], capture_output=True, text=True,
                          cwd=ROOT)
    assert done.returncode == 0, done.stderr


def test_sources_pass_clang_tidy(tmp_path):
    clang_tidy = require("clang-tidy", "clang-tidy")
    build = cmake_build(ROOT, tmp_path / "tidy", cc="clang", cxx="clang++",
                        defines=["-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"])
    # clang-tidy's front end does not see the atomics builtins that CPython's
    # headers probe for; the compiler itself does.
    done = subprocess.run([clang_tidy, "-p", str(build), "--quiet", "--extra-arg=-D_Py_USE_GCC_BUILTIN_ATOMICS=1",
                           *[s for s in SOURCES if s.endswith(".cpp")]], capture_output=True, text=True, cwd=ROOT)
    assert done.returncode == 0, done.stdout[-10000:] + done.stderr[-3000:]
