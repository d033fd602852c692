"""The Windows x64 library cross-built here with mingw-w64, and inspected: its name, its one export, and that it
imports from python313.dll alone, in a build of the tree and in the release's wheel; planted faults caught; the
wheel taken by the Windows CPython's pip under wine, which refuses it retagged, and the library it installs the one
the lane tests."""
import re
import shutil
import zipfile
from pathlib import Path

import pytest

from helpers import linux_imports, run_checked
from suite import laid_out_build, mutated_sources, obtain, require, version
from tools import ROOT, interpreters, lanes, outside_env, run_bounded
from tools.interpreters import downloads, runners
from tools.release import windows as wheel_windows
from tools import build_root
from tools.lanes.build import build_tool, clean_copy


WINDOWS_NAME = "vostrimel.cp313-win_amd64.pyd"
MINGW = "x86_64-w64-mingw32"
DEF_FILE = ROOT / "module" / "python313.def"


@pytest.fixture(scope="module")
def linux_build():
    """The plain build, whatever the lane's (the Windows lane's is the Windows one)."""
    return laid_out_build(lanes.PLAIN)


@pytest.fixture(scope="module")
def windows_headers():
    return obtain(downloads.windows_headers, build_root() / "windows-headers")


def windows_build(source, build_dir, headers):
    """The product as the wheel builds it (MinSizeRel, -Werror), for Windows x64; returns the build's output."""
    require(f"{MINGW}-g++", "g++-mingw-w64-x86-64")
    shutil.rmtree(build_dir, ignore_errors=True)
    configure = run_checked(build_tool("cmake"), "-S", source, "-B", build_dir, "-G", "Ninja",
                            f"-DCMAKE_MAKE_PROGRAM={build_tool('ninja')}",
                            f"-DCMAKE_TOOLCHAIN_FILE={ROOT / 'cmake' / 'mingw-w64-x86_64.cmake'}",
                            f"-DPython_INCLUDE_DIR={headers}", "-DPython_SOABI=cp313-win_amd64",
                            "-DCMAKE_BUILD_TYPE=MinSizeRel", "-DVOSTRIMEL_WERROR=ON", "-DVOSTRIMEL_TESTING=OFF")
    return configure + run_checked(build_tool("cmake"), "--build", build_dir)


def pe_tables(library):
    """(exported names, {DLL: imported names}) of a PE file, as objdump reads them."""
    dump = run_checked(f"{MINGW}-objdump", "-p", library)
    exports = re.findall(r"^\s+\[\s*\d+\] (\S+)$", dump.split("[Ordinal/Name Pointer] Table", 1)[-1], re.M) \
        if "[Ordinal/Name Pointer] Table" in dump else []
    imports = {}
    for block in re.split(r"\n\s*DLL Name: ", dump)[1:]:
        dll, *rest = block.split("\n")
        names = []
        # rest[0] is the column heading; the names follow it.
        for line in rest[1:]:
            if not line.strip():
                break
            names.append(line.split()[-1])
        imports[dll.strip()] = set(names)
    return exports, imports


def def_names():
    return {line.split()[0] for line in DEF_FILE.read_text().splitlines()
            if line.startswith(" ") and line.strip()}


def windows_faults(build_dir, output):
    """What is wrong with a Windows build, as readable lines; none for a sound one."""
    faults = []
    built = sorted(p.name for p in build_dir.glob("*.pyd"))
    if built != [WINDOWS_NAME]:
        return [f"built {built}, not {WINDOWS_NAME}"]
    exports, imports = pe_tables(build_dir / WINDOWS_NAME)
    if exports != ["PyInit_vostrimel"]:
        faults.append(f"exports {exports}")
    if set(imports) != {"python313.dll"}:
        faults.append(f"imports from {sorted(imports)}")
    if imports.get("python313.dll", set()) - def_names():
        faults.append(f"imports beyond the .def: {sorted(imports['python313.dll'] - def_names())}")
    if re.search(r"\bwarning\b", output):
        faults.append("compiler warnings")
    return faults


def test_windows_library(linux_build, windows_headers, report):
    out = build_root() / "windows"
    output = windows_build(ROOT, out, windows_headers)
    assert windows_faults(out, output) == []
    # The .def lists exactly what the Linux build binds, and the .pyd imports all of it: none can grow alone.
    assert def_names() == linux_imports(linux_build.product)
    exports, imports = pe_tables(out / WINDOWS_NAME)
    assert imports["python313.dll"] == def_names()
    report(f"Windows x64 (mingw-w64, MinSizeRel): {WINDOWS_NAME}, {(out / WINDOWS_NAME).stat().st_size} bytes, "
           f"exports {', '.join(exports)}, imports {len(imports['python313.dll'])} names from python313.dll alone")


def test_rebuilds_in_other_folders_are_byte_identical(tmp_path, windows_headers):
    # As the Linux wheels: the same sources in two places, built in two folders, give the same .pyd.
    built = []
    for place in ("one", "two with spaces/and deeper"):
        source = clean_copy(tmp_path / place / "quarn")
        windows_build(source, tmp_path / place / "build", windows_headers)
        built.append((tmp_path / place / "build" / WINDOWS_NAME).read_bytes())
    assert built[0] == built[1]
    assert b"build" not in built[0] and str(tmp_path).encode() not in built[0]


# A second export, and an import from another DLL: each must fail the checks.
WINDOWS_PLANTS = {
    "second export": ("module/module_def.cpp", "// Multi-phase initialisation",
                      'extern "C" __declspec(dllexport) int vostrimel_extra(void)\n{\n    return 0;\n}\n\n'
                      "// Multi-phase initialisation", "exports"),
    "another DLL": ("module/module_def.cpp", "    return PyModuleDef_Init(&module_def);",
                    "    (void)GetTickCount();\n    return PyModuleDef_Init(&module_def);", "imports from"),
}


@pytest.mark.parametrize("plant", sorted(WINDOWS_PLANTS))
def test_windows_checks_catch_a_planted_fault(tmp_path, windows_headers, plant):
    source_file, old, new, fault = WINDOWS_PLANTS[plant]
    source = mutated_sources(tmp_path, source_file, old, new)
    if plant == "another DLL":
        path = source / source_file
        path.write_text("#include <windows.h>\n" + path.read_text())
        cmake = source / "CMakeLists.txt"
        cmake.write_text(cmake.read_text() + "target_link_libraries(vostrimel PRIVATE kernel32)\n")
    output = windows_build(source, tmp_path / "build", windows_headers)
    faults = windows_faults(tmp_path / "build", output)
    assert [f for f in faults if f.startswith(fault)], faults


def wheel_library(wheels, folder):
    """The library inside the release's Windows wheel, unpacked into folder."""
    with zipfile.ZipFile(wheels.wheels["cp313-win_amd64"]) as archive:
        return Path(archive.extract(wheel_windows.library("cp313"), folder))


def test_wheel_library_exports_one_name_and_imports_python313_alone(release_wheels, tmp_path, report):
    library = wheel_library(release_wheels, tmp_path)
    exports, imports = pe_tables(library)
    assert library.name == WINDOWS_NAME
    assert exports == ["PyInit_vostrimel"]
    # Linked against the Windows CPython's own python313.lib, it imports exactly what the .def lists.
    assert imports == {"python313.dll": def_names()}
    report(f"the release's {release_wheels.wheels['cp313-win_amd64'].name}: {WINDOWS_NAME}, "
           f"{library.stat().st_size} bytes, exports {', '.join(exports)}, imports {len(imports['python313.dll'])} "
           "names from python313.dll alone")


def test_the_tested_library_is_the_one_pip_installed_from_the_wheel(pytestconfig, release_wheels, tmp_path):
    # What the portable tests load on this lane is the library pip put in place under wine, byte for byte the
    # wheel's, with pip's own record of the install beside it.
    product = pytestconfig.getoption("product")
    if product is None:
        pytest.skip("the lane's step installs the wheel and names its library (python3.13 -m nox -s windows)")
    assert product.read_bytes() == wheel_library(release_wheels, tmp_path).read_bytes()
    installed = product.parent.parent / f"quarn-{version()}.dist-info"
    assert (installed / "INSTALLER").read_text().strip() == "pip"
    assert f"quarn/{WINDOWS_NAME}," in (installed / "RECORD").read_text()


# The wheel as built, and renamed for what the Windows CPython is not: its pip takes the first alone.
TAGS = {"as built": ("-cp313-cp313-win_amd64.whl", True), "free-threaded": ("-cp313-cp313t-win_amd64.whl", False),
        "32-bit": ("-cp313-cp313-win32.whl", False), "another version": ("-cp312-cp312-win_amd64.whl", False)}


@pytest.mark.parametrize("tags", sorted(TAGS))
def test_pip_under_wine_takes_the_wheel_and_refuses_other_tags(release_wheels, tmp_path, tags):
    wheel = release_wheels.wheels["cp313-win_amd64"]
    ending, taken = TAGS[tags]
    renamed = tmp_path / wheel.name.replace("-cp313-cp313-win_amd64.whl", ending)
    shutil.copy(wheel, renamed)
    done = obtain(runners.windows_pip, obtain(interpreters.find, "windows"), "install", "--no-index", "--no-deps",
                  "--dry-run", "--target", runners.wine_path(tmp_path / "target"), runners.wine_path(renamed))
    said = done.stdout + done.stderr
    if taken:
        assert done.returncode == 0 and f"Would install quarn-{version()}" in said, said
    else:
        assert done.returncode != 0 and "is not a supported wheel on this platform" in said, said


def test_the_wheel_check_passes_on_the_wheel_pip_installed_under_wine(pytestconfig, tmp_path, report):
    # The release's own check of an installed wheel (stdlib only), run by the Windows CPython under wine with
    # the folder pip installed into on its path, from an empty folder.
    product = pytestconfig.getoption("product")
    if product is None:
        pytest.skip("the lane's step installs the wheel and names its library (python3.13 -m nox -s windows)")
    env = outside_env(**runners.wine_env(), PYTHONPATH=runners.wine_path(product.parent.parent))
    done = run_bounded([*obtain(lanes.launcher("windows")),
                        runners.wine_path(ROOT / "tests" / "wheel_check.py")], cwd=tmp_path, env=env, timeout=1800)
    assert done.returncode == 0, done.stdout + done.stderr
    report(f"wheel check under wine: {'; '.join(done.stdout.strip().splitlines())}")
