"""The musllinux wheels (nox -s musl and musl-aarch64 pass the installed cp313 library as --product): run on musl,
held to the oldest musllinux policy, the same bytes from any folder, tests/wheel_check.py passed, and the
cp313t wheel imported on a free-threaded musl CPython with the GIL left off."""
import os
import re
import subprocess
import zipfile
from pathlib import Path

import pytest

from suite import BUILD, obtain
from tools import ROOT, interpreters, lanes, release
from tools.release import musl as wheel_musl
from tools.lanes.build import clean_copy, cmake_build
from tools.release.backend import extracted_library, source_date_epoch

# Each musl lane's interpreter (tools.interpreters) and the wheel it installed, then their free-threaded twins.
LANES = {"musl": ("musl", "cp313-musllinux_x86_64", "musl-freethreaded", "cp313t-musllinux_x86_64"),
         "musl-aarch64": ("musl-aarch64", "cp313-musllinux_aarch64", "musl-aarch64-freethreaded",
                          "cp313t-musllinux_aarch64")}
pytestmark = pytest.mark.skipif(BUILD.name not in LANES, reason="the musl lanes' wheels")
FLAVOUR, IDENTIFIER, FREE_THREADED, FREE_THREADED_IDENTIFIER = LANES.get(BUILD.name, LANES["musl"])
TARGETS = {t.identifier: t for t in release.TARGETS}


def libpython():
    obtain(interpreters.find, FLAVOUR)
    return interpreters.libpython(FLAVOUR)


def test_snippets_run_on_musl_and_import_the_installed_library(run_py, build):
    # The loader and libc mapped into the snippet's process are musl's; no glibc is there at all.
    mapped = run_py("""
        import json, quarn.vostrimel as m
        with open('/proc/self/maps') as f:
            paths = sorted({line.split()[-1] for line in f if '/' in line})
        print(json.dumps([m.__file__, paths]))
    """).ok()
    assert mapped[0] == str(build.product)
    arch = interpreters.recipe(FLAVOUR).arch
    assert any(p.endswith(f"ld-musl-{arch}.so.1") or p.endswith(f"{arch}-linux-musl/libc.so") for p in mapped[1])
    assert not [p for p in mapped[1] if re.search(r"/libc\.so\.6$|/ld-linux", p)], mapped[1]


def test_installed_library_meets_the_oldest_musllinux_policy(build):
    assert wheel_musl.policy_faults(build.product, libpython()) == []


@pytest.mark.parametrize("flags, fault", [
    # A canary check is libc's: the library then needs libc, and a name musl's libpython does not offer.
    ("-fstack-protector-all", "asks for __stack_chk_fail"),
])
def test_a_library_that_needs_libc_is_refused(tmp_path, flags, fault):
    built = obtain(cmake_build, ROOT, tmp_path / "build", flags=flags, testing=False, **lanes.musl_cross(FLAVOUR))
    faults = wheel_musl.policy_faults(next(built.glob("vostrimel*.so")), libpython())
    assert any(f.startswith(fault) for f in faults) and any(f.startswith("needs libc.so") for f in faults), faults


def built_twice(tmp_path, identifier):
    """The target's wheel built by its release builder from two copies of the tree in folders of other
    lengths; the two wheels' paths and the folders the builds read and wrote."""
    made, sources = [], []
    for name in ("a", "a-much-longer-folder-name"):
        source = clean_copy(tmp_path / name / "source")
        made.append(obtain(wheel_musl.build_wheel, TARGETS[identifier], source, tmp_path / name / "dist",
                           tmp_path / name / "work"))
        sources += [source, tmp_path / name / "work"]
    return made, sources


def test_wheel_is_the_same_bytes_from_any_folder_and_holds_the_product_only(tmp_path, monkeypatch, build):
    # The builder's children take this process's environment, as in a release.
    monkeypatch.setenv("SOURCE_DATE_EPOCH", source_date_epoch())
    (first, second), folders = built_twice(tmp_path, IDENTIFIER)
    assert first.name == second.name == TARGETS[IDENTIFIER].filename("0.1.0")
    assert first.read_bytes() == second.read_bytes()
    # The library installed for the lane's tests is these bytes.
    assert extracted_library(first, tmp_path / "unpacked").read_bytes() == build.product.read_bytes()
    with zipfile.ZipFile(first) as archive:
        names = archive.namelist()
        assert f"quarn/vostrimel{interpreters.recipe(FLAVOUR).ext_suffix}" in names
        assert not [n for n in names if "_quarn" in n or "py_version" in n], names
        tag = f"Tag: cp313-cp313-{TARGETS[IDENTIFIER].platform_tag}\n"
        assert tag in archive.read("quarn-0.1.0.dist-info/WHEEL").decode()
        # No build path: neither the source's folder nor the build's appears in any file.
        for name in names:
            data = archive.read(name)
            assert not [f for f in folders if str(f).encode() in data], name


# Quiet under -W error, free threading still on, and the namespace the module promises.
FREE_THREADED_IMPORT = ("import sys, sysconfig, quarn.vostrimel as m; print(sys._is_gil_enabled(), sorted(vars(m)), "
                        "m.__test__, m.__file__.endswith(sysconfig.get_config_var('EXT_SUFFIX')))")


def test_free_threaded_wheel_keeps_its_promises_on_musl(tmp_path, monkeypatch):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", source_date_epoch())
    target = TARGETS[FREE_THREADED_IDENTIFIER]
    built = obtain(wheel_musl.build_wheel, target, clean_copy(tmp_path / "source"), tmp_path / "dist",
                   tmp_path / "work")
    assert built.name == target.filename("0.1.0")
    site = lanes.installed(target, built, tmp_path / "site")
    python = obtain(interpreters.find, FREE_THREADED)
    assert wheel_musl.policy_faults(next((site / "quarn").glob("vostrimel*.so")),
                                    interpreters.libpython(FREE_THREADED)) == []
    done = subprocess.run([*interpreters.command(FREE_THREADED, python), "-S", "-P", "-W", "error", "-c",
                           FREE_THREADED_IMPORT], capture_output=True, text=True, timeout=300,
                          env={"PATH": os.environ["PATH"], "PYTHONPATH": str(site)})
    assert done.returncode == 0 and done.stderr == "", done.stderr
    assert done.stdout == ("False ['__builtins__', '__doc__', '__file__', '__loader__', '__name__', '__package__', "
                           "'__spec__', '__test__'] {} True\n")
    # Its GIL check runs only on 3.13t: the import keeps free threading on, and says nothing.
    assert "pass  gil:" in wheel_check(python, site, FREE_THREADED).stdout


def wheel_check(python, site, flavour=FLAVOUR):
    """tests/wheel_check.py run by python (the flavour's) with the wheel installed at site; it must pass."""
    launcher = interpreters.command(flavour, python)
    emulated = ["--interpreter", *launcher] if interpreters.recipe(flavour).cross else []
    done = subprocess.run([*launcher, ROOT / "tests" / "wheel_check.py", *emulated], capture_output=True, text=True, timeout=1200,
                          env={"PATH": os.environ["PATH"], "PYTHONPATH": str(site)}, cwd=site)
    assert done.returncode == 0 and "wheel check passed" in done.stdout, done.stdout + done.stderr
    assert f"checking {site}" in done.stdout, done.stdout
    return done


def test_wheel_check_passes_on_the_installed_wheel(pytestconfig):
    # The lane installed the wheel into a site of its own, whose library it passes as --product.
    wheel_check(obtain(interpreters.find, FLAVOUR), Path(pytestconfig.getoption("product")).parents[1])
