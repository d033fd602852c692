"""The macOS bundles, arm64 and x86_64, GIL and free-threaded, as the release's wheels hold them (built from the
sdist), inspected: one export, the interpreter's names bound flat, libSystem alone, nothing run at load time, the
minos of the wheel's tag, a valid ad-hoc signature on arm64; planted faults caught in builds of the project's
CMake."""
import os
import re
import zipfile
from pathlib import Path

import pytest

from helpers import linux_imports, run_checked
from suite import mutated_sources, obtain, require
from tools import ROOT, Unavailable, interpreters
from tools.release import elf, macho
from tools.release import macos as wheel_macos
from tools.release import macos_tools as macos
from tools.lanes.build import cmake_build
from tools.lanes.family_wheels import targets

# Sections that would run code or keep per-thread data at load time.
LOAD_TIME_SECTIONS = re.compile(r"^(__mod_init_func|__init_offsets|__thread_\w+)$")


TARGETS = macos.deployment_targets()
WHEEL_TARGETS = targets(wheel_macos)


def macos_build(source, build_dir, arch, werror=True):
    """The bundle of arch as the wheel builds it (MinSizeRel); returns (its path, the build's output)."""
    minos = TARGETS[arch]
    tools = obtain(macos.macos_tools, arch, minos)
    # The toolchain file reads these, and so does every try_compile it runs.
    os.environ.update(VOSTRIMEL_MACOS_TOOLS=str(tools), VOSTRIMEL_MACOS_ARCH=arch, VOSTRIMEL_MACOS_MINOS=minos)
    out = cmake_build(source, build_dir, cc=str(tools / "cc"), cxx=str(tools / "c++"), testing=False,
                      werror=werror, build_type="MinSizeRel", defines=(
                          f"-DCMAKE_TOOLCHAIN_FILE={ROOT / 'cmake' / 'macos.cmake'}",
                          f"-DPython_INCLUDE_DIR={tools / 'include'}", "-DPython_SOABI=cpython-313-darwin"))
    return out / "vostrimel.cpython-313-darwin.so"


def bundle_facts(bundle):
    """What a bundle holds, as llvm's tools read it."""
    nm, objdump = require("llvm-nm", "llvm"), require("llvm-objdump", "llvm")
    headers = run_checked(objdump, "--macho", "--private-headers", bundle)
    binds = run_checked(objdump, "--macho", "--bind", "--lazy-bind", bundle)
    return {
        "exports": run_checked(nm, "-gU", bundle).split()[2::3],
        "undefined": set(run_checked(nm, "-u", bundle).split()),
        "flat": {line.split()[-1] for line in binds.splitlines() if " flat-namespace " in line},
        "dylibs": re.findall(r"cmd LC_LOAD_DYLIB\n.*\n\s+name (\S+)", headers),
        # Below macOS 10.14 the oldest version is a load command of its own.
        "minos": re.findall(r"cmd LC_BUILD_VERSION\n(?:.*\n)*?\s+minos (\S+)", headers)
        + re.findall(r"cmd LC_VERSION_MIN_MACOSX\n(?:.*\n)*?\s+version (\S+)", headers),
        "load-time sections": [s for s in re.findall(r"^\s*\d+\s+(\S+)", run_checked(objdump, "--macho", "--section-headers",
                                                                             bundle), re.M)
                               if LOAD_TIME_SECTIONS.match(s)],
    }


def python_names(build):
    """The interpreter's names the Linux build binds, as Mach-O spells them."""
    return {"_" + name for name in linux_imports(build.product)}


def libpython_names(flavour):
    """What the Linux libpython of that interpreter flavour exports, as Mach-O spells it: the C API of that build."""
    python = obtain(interpreters.find, flavour)
    library, = Path(python).resolve().parent.parent.glob("lib/libpython3.13*.so")
    return {"_" + name for name in elf.read(library).exports}


def wheel_bundle(wheels, target, folder):
    """The bundle inside the release's wheel of target, unpacked into folder."""
    with zipfile.ZipFile(wheels.wheels[target.identifier]) as archive:
        return Path(archive.extract(wheel_macos.library(target.abi), folder))


@pytest.mark.parametrize("target", WHEEL_TARGETS, ids=lambda t: t.identifier)
def test_wheel_bundle_holds_what_the_wheel_promises(build, release_wheels, tmp_path, report, target):
    bundle = wheel_bundle(release_wheels, target, tmp_path)
    facts = bundle_facts(bundle)
    report(f"macOS {target.identifier} ({target.platform_tag}): {bundle.name}, {bundle.stat().st_size} bytes, "
           f"exports {facts['exports']}, {len(facts['flat'])} names bound flat, dylibs {facts['dylibs']}, "
           f"minos {facts['minos']}, load-time sections {facts['load-time sections'] or 'none'}")
    assert facts["exports"] == ["_PyInit_vostrimel"]
    assert facts["undefined"] == facts["flat"] | {"dyld_stub_binder"}
    if target.abi == "cp313":
        assert facts["flat"] == python_names(build)
    else:
        # What the free-threaded build binds is its own C API (biased reference counts and the like), every name
        # of it one that the free-threaded libpython exports, and not all of them in the GIL build's.
        assert facts["flat"] <= libpython_names("freethreaded")
        assert facts["flat"] - libpython_names("release")
    assert facts["dylibs"] == ["/usr/lib/libSystem.B.dylib"]
    assert facts["minos"] == [wheel_macos.deployment_target(target)]
    assert facts["load-time sections"] == []


def test_free_threaded_headers_differ_from_configures_as_the_linux_pair_does():
    # The macOS free-threaded pyconfig.h is made from the GIL one, not configured: that holds only while
    # --disable-gil changes no other line, which the Linux flavours' own two configure runs show.
    def pyconfig(flavour):
        python = Path(obtain(interpreters.find, flavour)).resolve()
        return next(python.parent.parent.glob("include/python3.13*/pyconfig.h")).read_text()
    assert macos.free_threaded_pyconfig(pyconfig("release")) == pyconfig("freethreaded")
    with pytest.raises(Unavailable, match="has changed"):
        macos.free_threaded_pyconfig(pyconfig("freethreaded"))


@pytest.mark.parametrize("target", [t for t in WHEEL_TARGETS if t.platform == "macosx_arm64"],
                         ids=lambda t: t.identifier)
def test_arm64_bundle_carries_a_valid_ad_hoc_signature(release_wheels, tmp_path, report, target):
    # arm64 macOS maps no page of an unsigned Mach-O, nor of one whose page hash does not match.
    bundle = wheel_bundle(release_wheels, target, tmp_path)
    signature = macho.signature(bundle)
    assert signature.adhoc and signature.hash_type == "sha256"
    assert signature.identifier == bundle.name
    report(f"{target.identifier}: ad-hoc signature, {signature.pages} pages of {signature.page_size} bytes hashed "
           f"up to {signature.code_limit}, each matching")
    # One byte changed in the code, the signature left as it was: the page that holds it no longer matches.
    data = bytearray(bundle.read_bytes())
    offset, size = macho.section(data, "__TEXT", "__text")
    data[offset + size // 2] ^= 0xFF
    bundle.write_bytes(data)
    with pytest.raises(macho.InvalidSignature, match=f"page {(offset + size // 2) // signature.page_size} "):
        macho.signature(bundle)


# A second exported function, and a static initialiser: each must show in the facts.
MACOS_PLANTS = {
    "second export": ("// Multi-phase initialisation",
                      'extern "C" __attribute__((visibility("default"))) int vostrimel_extra(void)\n{\n    return 0;\n}\n\n'
                      "// Multi-phase initialisation", "exports", ["_PyInit_vostrimel", "_vostrimel_extra"]),
    "static initialiser": ("// Multi-phase initialisation",
                           "extern int vostrimel_planted;\n"
                           "int vostrimel_planted = Py_IsInitialized();\n\n"
                           "// Multi-phase initialisation", "load-time sections", ["__mod_init_func"]),
}


def test_tools_made_with_a_zig_since_gone_are_made_again(tmp_path, monkeypatch):
    # The wrappers name the zig they run (the ziglang of the interpreter that made them). Made with one that is
    # gone since, as when its venv is deleted, they are made again for whoever asks next; the headers in the
    # interpreter cache name nothing and are kept.
    folder = tmp_path / "tools"
    gone = tmp_path / "venv-since-deleted" / "zig"
    gone.parent.mkdir()
    gone.symlink_to(macos.zig_program())
    with monkeypatch.context() as patched:
        patched.setattr(macos, "zig_program", lambda: gone)
        assert obtain(macos.macos_tools, "arm64", TARGETS["arm64"], folder) == folder
    assert str(gone) in (folder / "zig-cc").read_text()
    gone.unlink()
    again = obtain(macos.macos_tools, "arm64", TARGETS["arm64"], folder)
    (tmp_path / "hello.c").write_text("int hello(void) { return 0; }\n")
    run_checked(again / "zig-cc", "-c", tmp_path / "hello.c", "-o", tmp_path / "hello.o")
    assert str(gone) not in (again / "zig-cc").read_text() + (again / "c++").read_text()


def test_tools_made_through_a_link_name_the_real_folder(tmp_path):
    # A copy of the tree that shares the clone's build folder by a link reaches the wrappers through it: they
    # must name the folder itself, which stays when the copy and its link go, as the next lane finds them.
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    tools = obtain(macos.macos_tools, "arm64", TARGETS["arm64"], tmp_path / "link" / "tools")
    assert tools == tmp_path / "real" / "tools"
    (tmp_path / "link").unlink()
    named = (tools / "cc").read_text()
    assert str(tmp_path / "link") not in named and str(tools / "ld64.lld") in named
    (tmp_path / "hello.c").write_text("int hello(void) { return 0; }\n")
    run_checked(tools / "cc", "-c", tmp_path / "hello.c", "-o", tmp_path / "hello.o")


@pytest.mark.parametrize("plant", sorted(MACOS_PLANTS))
def test_macos_checks_catch_a_planted_fault(tmp_path, plant):
    old, new, fact, found = MACOS_PLANTS[plant]
    source = mutated_sources(tmp_path, "module/module_def.cpp", old, new)
    # Without -Werror: the compiler's own warning against a global constructor is not what is tested here.
    facts = bundle_facts(macos_build(source, tmp_path / "build", "arm64", werror=False))
    assert facts[fact] == found
