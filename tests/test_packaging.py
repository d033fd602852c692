"""What ships: the wheel, the sdist, an editable install, and the tooling configurations the code passes."""
import json
import re
import shutil
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest

from conftest import EXT_SUFFIX, LANE, ROOT, SNIPPET_FLAGS, cmake_build, mutated_sources, python_env
from helpers import LOAD, REINIT

pytestmark = pytest.mark.skipif(LANE != "plain", reason="packaging is checked once")

LIBRARY = f"quarn/vostrimel{EXT_SUFFIX}"
PACKAGE_FILES = {"quarn/__init__.py", "quarn/py.typed", "quarn/vostrimel.pyi", LIBRARY}
SOURCES = sorted(str(p) for d in ("module", "traceback", "tests/ext") for p in (ROOT / d).glob("*.[ch]*")
                 if p.suffix in (".cpp", ".h"))


def pip(*args, cwd=ROOT):
    done = subprocess.run([sys.executable, "-m", "pip", *args], capture_output=True, text=True, cwd=cwd)
    assert done.returncode == 0, done.stdout[-5000:] + done.stderr[-5000:]
    return done.stdout


def build_wheel(source, out):
    # The suite's requirements carry the build backend, so no isolated
    # environment (and no download) is needed.
    pip("wheel", "--no-deps", "--no-build-isolation", "-w", str(out), str(source))
    wheels = list(Path(out).glob("*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


@pytest.fixture(scope="session")
def wheel(tmp_path_factory):
    return build_wheel(ROOT, tmp_path_factory.mktemp("wheel"))


def package_files(wheel):
    with zipfile.ZipFile(wheel) as archive:
        return {n for n in archive.namelist() if ".dist-info/" not in n}


def test_wheel_holds_the_package_and_nothing_else(wheel):
    # The ABI tag carries the interpreter's flags: cp313d for a debug, cp313t for a free-threaded build.
    abi = f"cp313{sys.abiflags}"
    assert re.fullmatch(rf"quarn-[\w.]+-cp313-{abi}-linux_x86_64\.whl", wheel.name), wheel.name
    assert package_files(wheel) == PACKAGE_FILES


def test_wheel_library_exports_one_symbol_and_needs_nothing(wheel, tmp_path):
    with zipfile.ZipFile(wheel) as archive:
        library = Path(archive.extract(LIBRARY, tmp_path))
    exported = subprocess.run(["nm", "-D", "--defined-only", library], capture_output=True, text=True,
                              check=True).stdout.split()
    assert exported[-1] == "PyInit_vostrimel" and len(exported) == 3   # address, type, name
    dynamic = subprocess.run(["readelf", "-d", library], capture_output=True, text=True, check=True).stdout
    needed = re.findall(r"Shared library: \[(.+?)\]", dynamic)
    assert not [n for n in needed if re.match(r"lib(stdc\+\+|gcc_s|python)", n)], needed


def test_auditwheel_finds_a_manylinux_policy(wheel):
    auditwheel = Path(sys.executable).parent / "auditwheel"
    if not auditwheel.exists():
        auditwheel = shutil.which("auditwheel")
    if auditwheel is None:
        pytest.skip("auditwheel is not installed")
    shown = subprocess.run([str(auditwheel), "show", str(wheel)], capture_output=True, text=True)
    assert shown.returncode == 0, shown.stderr
    text = " ".join(shown.stdout.split())
    assert re.search(r'is consistent with the following platform tag: "manylinux_\d+_\d+_x86_64"', text), text
    assert "The wheel requires no external shared libraries!" in text, text


def test_sdist_builds_the_same_wheel(wheel, tmp_path):
    done = subprocess.run([sys.executable, "-m", "build", "--sdist", "--no-isolation", "-o", str(tmp_path),
                           str(ROOT)], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout[-5000:] + done.stderr[-5000:]
    sdist = next(tmp_path.glob("*.tar.gz"))
    from_sdist = build_wheel(sdist, tmp_path / "from-sdist")
    assert from_sdist.name == wheel.name
    assert package_files(from_sdist) == package_files(wheel)


def venv_seeing_the_suite(env_dir):
    """A venv whose own site-packages also see this environment's, build backend included.

    (--system-site-packages would see the base interpreter's instead, when the
    suite itself runs in a venv.)
    """
    subprocess.run([sys.executable, "-m", "venv", str(env_dir)], check=True)
    python = env_dir / "bin" / "python"
    purelib = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                             capture_output=True, text=True, check=True).stdout.strip()
    Path(purelib, "suite.pth").write_text(sysconfig.get_path("purelib") + "\n")
    return python


def test_editable_install_imports(tmp_path):
    python = venv_seeing_the_suite(tmp_path / "venv")
    done = subprocess.run([python, "-m", "pip", "install", "--no-deps", "--no-build-isolation", "-e", str(ROOT)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout[-5000:] + done.stderr[-5000:]
    shown = subprocess.run([python, "-P", "-c", "import quarn.vostrimel as m; print(m.__file__, m.__test__)"],
                           capture_output=True, text=True, cwd=tmp_path)
    assert shown.returncode == 0, shown.stderr
    library, test_dict = shown.stdout.split()
    assert library.endswith(LIBRARY) and test_dict == "{}"


def test_sources_are_clang_formatted():
    clang_format = shutil.which("clang-format")
    if clang_format is None:
        pytest.skip("clang-format is not installed")
    done = subprocess.run([clang_format, "--dry-run", "--Werror", *SOURCES], capture_output=True, text=True,
                          cwd=ROOT)
    assert done.returncode == 0, done.stderr


def test_sources_pass_clang_tidy(tmp_path):
    clang_tidy = shutil.which("clang-tidy")
    if clang_tidy is None:
        pytest.skip("clang-tidy is not installed")
    build = cmake_build(ROOT, tmp_path / "tidy", cc="clang", cxx="clang++",
                        defines=["-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"])
    # clang-tidy's front end does not see the atomics builtins that CPython's
    # headers probe for; the compiler itself does.
    done = subprocess.run([clang_tidy, "-p", str(build), "--quiet", "--extra-arg=-D_Py_USE_GCC_BUILTIN_ATOMICS=1",
                           *[s for s in SOURCES if s.endswith(".cpp")]], capture_output=True, text=True, cwd=ROOT)
    assert done.returncode == 0, done.stdout[-10000:] + done.stderr[-3000:]


def test_snippets_see_only_the_build_not_an_editable_install(build, tmp_path):
    # A different copy installed in editable mode: its re-initialisation text is changed.
    source = mutated_sources(tmp_path, "module/module_exec.cpp", "Re-initialisation is not supported.",
                             "Installed copy.")
    python = venv_seeing_the_suite(tmp_path / "venv")
    done = subprocess.run([python, "-m", "pip", "install", "--no-deps", "--no-build-isolation", "-e", str(source)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout[-5000:] + done.stderr[-5000:]
    code = LOAD + """
spec = spec_for()
first, second = importlib.util.module_from_spec(spec), importlib.util.module_from_spec(spec)
spec.loader.exec_module(first)
try:
    spec.loader.exec_module(second)
except RuntimeError as e:
    print(json.dumps([first.__file__, str(e)]))
"""
    def snippet(flags):
        done = subprocess.run([python, *flags, "-c", code], capture_output=True, text=True, cwd=tmp_path,
                              env=python_env(build))
        assert done.returncode == 0, done.stderr[-3000:]
        return json.loads(done.stdout.splitlines()[-1])
    # Without the suite's flags, the editable install's import hook wins over PYTHONPATH.
    assert snippet(())[1].endswith("Installed copy.")
    assert snippet(SNIPPET_FLAGS) == [str(build.product), REINIT]


def test_preload_from_a_folder_with_spaces(run_py, build, tmp_path):
    folder = tmp_path / "a folder with spaces"
    folder.mkdir()
    library = shutil.copy(build.version312, folder)
    got = run_py("""
import json, warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter('always')
    import quarn.vostrimel
print(json.dumps([str(w.message) for w in caught]))
""", env=build.preload(library)).ok()
    assert got == ["compile time Python version 3.13 of module 'quarn.vostrimel' does not match runtime version 3.12"]
