"""What ships: the wheel, the sdist, an editable install, rebuilds in other folders."""
import os
import re
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

from helpers import installed_check, run_checked, venv_seeing_the_suite
from suite import EXT_SUFFIX, FREE_THREADED, PLAIN_SETUP
from tools import ROOT, outside_env
from tools.release import backend, elf
from tools.release.backend import source_date_epoch
from tools import BUILD_TIMEOUT
from tools.lanes.build import clean_copy, cmake_build
from tools.release.backend import wheel as build_wheel

pytestmark = pytest.mark.skipif(not PLAIN_SETUP, reason="packaging is checked on the plain build")

LIBRARY = f"quarn/vostrimel{EXT_SUFFIX}"
ARCH = os.uname().machine
# The oldest manylinux policy of each architecture: aarch64 has none before manylinux2014.
OLDEST_POLICY = {"x86_64": "manylinux1_x86_64.manylinux_2_5_x86_64",
                 "aarch64": "manylinux2014_aarch64.manylinux_2_17_aarch64"}
PACKAGE_FILES = {"quarn/__init__.py", "quarn/py.typed", "quarn/vostrimel.pyi", LIBRARY}


def pip(*args, python=sys.executable, cwd=ROOT, env=None):
    return run_checked(python, "-m", "pip", *args, cwd=cwd, env=env, timeout=BUILD_TIMEOUT)


@pytest.fixture(scope="session")
def wheel(tmp_path_factory):
    # A build folder of its own: each worker of pytest -n builds this wheel, and the editable install
    # builds in the project's own.
    out = tmp_path_factory.mktemp("wheel")
    return build_wheel(ROOT, out, build_dir=out / "cmake")


def package_files(wheel):
    with zipfile.ZipFile(wheel) as archive:
        return {n for n in archive.namelist() if ".dist-info/" not in n and not n.endswith("/")}


def test_wheel_holds_the_package_and_nothing_else(wheel):
    # The ABI tag carries the interpreter's flags: cp313d for a debug, cp313t for a free-threaded build.
    abi = f"cp313{sys.abiflags}"
    assert re.fullmatch(rf"quarn-[\w.]+-cp313-{abi}-linux_{ARCH}\.whl", wheel.name), wheel.name
    assert package_files(wheel) == PACKAGE_FILES


def wheel_library(wheel, folder):
    with zipfile.ZipFile(wheel) as archive:
        return Path(archive.extract(LIBRARY, folder))


def test_wheel_library_exports_one_symbol_and_needs_nothing(wheel, tmp_path):
    library = elf.read(wheel_library(wheel, tmp_path))
    assert library.exports == ["PyInit_vostrimel"]
    assert not [n for n in library.needed if re.match(r"lib(stdc\+\+|gcc_s|python)", n)], library.needed


def auditwheel(*args, env=None):
    done = backend.auditwheel(*args, env=env)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    return done.stdout


def test_auditwheel_finds_a_manylinux_policy(wheel):
    text = " ".join(auditwheel("show", str(wheel)).split())
    assert re.search(rf'is consistent with the following platform tag: "manylinux_\d+_\d+_{ARCH}"', text), text
    assert "The wheel requires no external shared libraries!" in text, text


@pytest.fixture(scope="session")
def repaired(wheel, tmp_path_factory):
    out = tmp_path_factory.mktemp("repaired")
    auditwheel("repair", "-w", str(out), str(wheel))
    wheels = list(out.glob("*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


def fresh_venv(env_dir):
    """A venv that sees nothing of the suite's environment."""
    run_checked(sys.executable, "-m", "venv", "--without-pip", env_dir)
    return env_dir / "bin" / "python"


def test_repaired_wheel_is_the_oldest_manylinux_and_imports_in_a_fresh_venv(wheel, repaired, tmp_path):
    # The oldest policy there is: the library asks nothing newer of glibc, and repair grafts nothing in.
    abi = f"cp313{sys.abiflags}"
    assert re.fullmatch(rf"quarn-[\w.]+-cp313-{abi}-{re.escape(OLDEST_POLICY[ARCH])}\.whl",
                        repaired.name), repaired.name
    assert package_files(repaired) == PACKAGE_FILES
    with zipfile.ZipFile(wheel) as before, zipfile.ZipFile(repaired) as after:
        assert before.read(LIBRARY) == after.read(LIBRARY)
    python = fresh_venv(tmp_path / "venv")
    pip("--python", str(python), "install", "--no-deps", "--no-index", str(repaired))
    # The release's own check of an installed wheel; the GIL is left as the build sets it.
    env = outside_env()
    run_checked(*installed_check([python]), cwd=tmp_path, env=env)
    shown = run_checked(python, "-P", "-c", "import sys, quarn.vostrimel as m; print(m.__file__, "
                        "getattr(sys, '_is_gil_enabled', lambda: True)())", cwd=tmp_path, env=env)
    library, gil = shown.split()
    assert Path(library).is_relative_to(tmp_path / "venv") and library.endswith(LIBRARY)
    assert gil == str(not FREE_THREADED)


def test_rebuilds_in_other_directories_are_byte_identical(tmp_path):
    env = dict(os.environ, SOURCE_DATE_EPOCH=source_date_epoch())
    built = []
    for place in ("one", "two with spaces/and deeper"):
        source = clean_copy(tmp_path / place / "quarn")
        out = tmp_path / place / "out"
        for command in (["pip", "wheel", "--no-deps", "--no-build-isolation", "-w", out, "."],
                        ["build", "--sdist", "--no-isolation", "-o", out, "."]):
            run_checked(sys.executable, "-m", *command, cwd=source, env=env, timeout=BUILD_TIMEOUT)
        auditwheel("repair", "-w", str(out), *map(str, out.glob("*.whl")), env=env)
        built.append({p.name: p.read_bytes() for p in out.iterdir()})
    # sdist, wheel and repaired wheel
    assert sorted(built[0]) == sorted(built[1]) and len(built[0]) == 3, [sorted(b) for b in built]
    for name in built[0]:
        assert built[0][name] == built[1][name], f"{name} differs between the two directories"


def test_library_with_debug_info_names_no_build_path(tmp_path):
    # A user's RelWithDebInfo build keeps debug info; it must still not carry where it was built.
    source = clean_copy(tmp_path / "a-unique-place" / "quarn")
    library = cmake_build(source, tmp_path / "elsewhere-build", testing=False) / f"vostrimel{EXT_SUFFIX}"
    assert ".debug_info" in elf.read(library).sections
    data = library.read_bytes()
    # As folders: a sibling whose name only starts the same (an interpreter in /x/quarn-cache beside a clone
    # in /x/quarn, its headers named in the debug info) is another place.
    for path in (tmp_path, source, ROOT):
        assert f"{path}/".encode() not in data, path


def test_sdist_builds_the_same_wheel(wheel, tmp_path, monkeypatch):
    # Whatever cache pip would use, nothing lands in it: a wheel built from an sdist is what pip keeps.
    home_cache = tmp_path / "home-cache"
    monkeypatch.setenv("XDG_CACHE_HOME", str(home_cache))
    run_checked(sys.executable, "-m", "build", "--sdist", "--no-isolation", "-o", tmp_path, ROOT,
                timeout=BUILD_TIMEOUT)
    sdist = next(tmp_path.glob("*.tar.gz"))
    # What checks an installed wheel travels with the sources, for whoever builds from them.
    with tarfile.open(sdist) as archive:
        assert f"{sdist.name.removesuffix('.tar.gz')}/tests/wheel_check.py" in archive.getnames()
    from_sdist = build_wheel(sdist, tmp_path / "from-sdist")
    assert from_sdist.name == wheel.name
    assert package_files(from_sdist) == package_files(wheel)
    assert not home_cache.exists() or not any(home_cache.rglob("*.whl")), sorted(home_cache.rglob("*"))


# A flag that shows in the library: every function gets a stack canary, checked by libc's __stack_chk_fail.
PLANTED_FLAG = "-fstack-protector-all"


def canary(library):
    return any(s.startswith("__stack_chk_fail") for s in elf.read(library).undefined)


@pytest.mark.long
def test_a_build_never_keeps_an_earlier_builds_flags(tmp_path):
    # The README's recipe for a sanitizer or debug build of the installed library: flags in the environment of
    # an editable install. The wheel built next, and the editable install made again without them, must not
    # keep them (CMake keeps a folder's first flags in its cache for good).
    source = clean_copy(tmp_path / "quarn")
    python = venv_seeing_the_suite(tmp_path / "venv")
    flags = {"CFLAGS": PLANTED_FLAG, "CXXFLAGS": PLANTED_FLAG}

    def editable(env):
        pip("install", "--no-deps", "--no-build-isolation", "-e", source, python=python, env=env)
        shown = run_checked(python, "-P", "-c", "import quarn.vostrimel as m; print(m.__file__, m.__test__)",
                            cwd=tmp_path)
        library, test_dict = shown.split()
        assert library.endswith(LIBRARY) and test_dict == "{}"
        return Path(library)

    assert canary(editable({**os.environ, **flags})), "the planted flag did not reach the editable build"
    built = build_wheel(source, tmp_path / "wheel", python=python)
    assert not canary(wheel_library(built, tmp_path / "unpacked")), "the wheel kept the editable build's flags"
    assert not canary(editable(dict(os.environ))), "the editable install kept its earlier flags"
