"""The library as a file: its one export, what it needs at load time, and warning-free builds."""
import re
import subprocess

import pytest

from suite import BUILD, FREE_THREADED, PLAIN_SETUP, obtain
from tools import ROOT
from tools.build import cmake_build

# Runs on the platform lanes whose libraries are ELF files.
pytestmark = [pytest.mark.portable,
              pytest.mark.skipif(not PLAIN_SETUP and BUILD.name != "aarch64",
                                 reason="inspects the plain and the aarch64 build")]


def elf(*args):
    return subprocess.run(list(args), capture_output=True, text=True, check=True).stdout


def test_exports_only_the_init_function(build):
    exported = elf("nm", "-D", "--defined-only", str(build.product)).split()
    assert [s for s in exported if re.fullmatch(r"[A-Za-z_]\w*", s) and len(s) > 1] == ["PyInit_vostrimel"]


def test_needs_no_cxx_runtime_and_no_libpython(build):
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", elf("readelf", "-d", str(build.product)))
    assert not [n for n in needed if not n.startswith("libc.so")], needed
    undefined = elf("nm", "-D", "--undefined-only", str(build.product)).split()
    # __cxa_finalize is glibc's, called by the C runtime's own start-up code.
    cxx_runtime = [s for s in undefined
                   if s.startswith(("_Z", "__gxx", "_Unwind")) or re.search(r"@(GLIBCXX|CXXABI|GCC)_", s)]
    assert cxx_runtime == []


def init_array_size(path):
    sections = elf("readelf", "-S", "-W", str(path))
    match = re.search(r"\.init_array\s+\S+\s+\S+\s+\S+\s+([0-9a-f]+)", sections)
    return int(match.group(1), 16) if match else 0


def test_runs_no_code_at_load_time(build):
    # The C baseline module has only the C runtime's own entry.
    assert init_array_size(build.product) == init_array_size(build.baseline)
    objects = sorted((build.dir / "CMakeFiles" / "vostrimel.dir").rglob("*.o"))
    assert objects
    for obj in objects:
        symbols = elf("nm", str(obj))
        assert "_GLOBAL__sub_I" not in symbols, obj
        assert init_array_size(obj) == 0, obj


@pytest.mark.skipif(not PLAIN_SETUP, reason="the host's compilers are checked once")
@pytest.mark.parametrize("cc, cxx", [("gcc", "g++"), ("clang", "clang++")])
def test_warning_free_build(tmp_path, cc, cxx):
    # -Werror is on; clang also rejects any global constructor or exit-time destructor.
    out = obtain(cmake_build, ROOT, tmp_path / cc, cc=cc, cxx=cxx)
    assert any(out.glob("vostrimel*.so"))


# Slot ids of CPython 3.13's moduleobject.h.
Py_mod_create, Py_mod_exec, Py_mod_gil = 1, 2, 4


def test_init_function_hands_back_the_same_definition(run_py, build):
    # The definition as the interpreter reads it: no docstring, no per-module
    # state to allocate on each exec, an empty method table.
    result = run_py("""
        import ctypes, json, quarn.vostrimel as m
        init = ctypes.PyDLL(m.__file__).PyInit_vostrimel
        init.restype = ctypes.py_object
        first, second = init(), init()
        class Definition(ctypes.Structure):
            # The head: an object header (larger on the free-threaded build), then m_init, m_index, m_copy.
            _fields_ = [('head', ctypes.c_char * (object().__sizeof__() + 3 * ctypes.sizeof(ctypes.c_void_p))),
                        ('name', ctypes.c_char_p), ('doc', ctypes.c_char_p), ('size', ctypes.c_ssize_t),
                        ('methods', ctypes.POINTER(ctypes.c_void_p * 4)), ('slots', ctypes.c_void_p)]
        class Slot(ctypes.Structure):
            _fields_ = [('slot', ctypes.c_int), ('value', ctypes.c_void_p)]
        d = Definition.from_address(id(first))
        # The slots as the interpreter reads them: up to the first zero slot id.
        slots = []
        while not slots or slots[-1][0] != 0:
            entry = Slot.from_address(d.slots + len(slots) * ctypes.sizeof(Slot))
            slots.append([entry.slot, entry.value is not None])
        print(json.dumps([first is second, type(first).__name__, first is m.__spec__.loader,
                          d.name.decode(), d.doc, d.size, list(d.methods.contents), slots, d.slots,
                          ctypes.sizeof(Slot)]))
    """).ok()
    *definition, slots, address, slot_size = result
    assert definition == [True, "moduledef", False, "vostrimel", None, 0, [None] * 4]
    # create, exec, on the free-threaded build the GIL slot, then the terminator.
    gil = [[Py_mod_gil, True]] if FREE_THREADED else []
    assert slots == [[Py_mod_create, True], [Py_mod_exec, True], *gil, [0, False]]
    # The table's own extent ends with that terminator: the interpreter never reads past it to find one.
    symbols = [line.split() for line in elf("readelf", "-sW", str(build.dir / build.product.name)).splitlines()]
    table = [int(words[2], 0) for words in symbols if len(words) == 8 and "module_slots" in words[7]]
    assert table == [len(slots) * slot_size]
