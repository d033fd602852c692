"""The library as a file: its one export, what it needs at load time, and warning-free builds.

Each check reads the library under test: the lane's own build, or the one --product gives (the packager's and
the abi lane's). Only the checks of the build's object files read the lane's own build, and only when it is
the library under test."""
import os
import platform
import re
import sys

import pytest

from suite import BUILD, FREE_THREADED, PLAIN_SETUP, obtain
from tools import ROOT
from tools.release import elf
from tools.lanes.build import cmake_build

# Runs on the plain build and on the other platforms' builds whose libraries are ELF files (aarch64, musl);
# the sanitizer and coverage builds link runtimes of their own, and Windows' library is a PE file.
ELF_PLATFORM = BUILD.cross is not None and BUILD.suffix().endswith(".so")
pytestmark = [pytest.mark.portable,
              pytest.mark.skipif(not PLAIN_SETUP and not ELF_PLATFORM,
                                 reason="inspects the plain build and the other platforms' ELF builds")]


@pytest.fixture
def own_objects(build, pytestconfig):
    """The object files the library under test was linked from: the lane's own build's."""
    if pytestconfig.getoption("product"):
        pytest.skip("the library given (--product) comes without its object files; "
                    "its .init_array is checked by test_runs_no_code_at_load_time")
    objects = sorted((build.dir / "CMakeFiles" / "vostrimel.dir").rglob("*.o"))
    assert objects
    return objects


def test_exports_only_the_init_function(build):
    assert elf.read(build.product).exports == ["PyInit_vostrimel"]


def test_needs_no_cxx_runtime_and_no_libpython(build):
    library = elf.read(build.product)
    assert not [n for n in library.needed if not n.startswith("libc.so")], library.needed
    # __cxa_finalize is glibc's, called by the C runtime's own start-up code.
    cxx_runtime = [s for s in library.undefined
                   if s.startswith(("_Z", "__gxx", "_Unwind")) or re.search(r"@(GLIBCXX|CXXABI|GCC)_", s)]
    assert cxx_runtime == []


# The names a library asks of glibc carry their versions as readelf spells them, which the C++ runtime check
# above reads; read here of the interpreter's own executable, which asks glibc for its start-up.
@pytest.mark.skipif(not PLAIN_SETUP or not sys.platform.startswith("linux") or platform.libc_ver()[0] != "glibc",
                    reason="checked once, on a glibc host")
def test_undefined_names_carry_their_versions():
    undefined = elf.read(os.path.realpath(sys.executable)).undefined
    assert [n for n in undefined if re.fullmatch(r"__libc_start_main@GLIBC_[\d.]+", n)], undefined


def test_runs_no_code_at_load_time(build):
    # The C baseline module has only the C runtime's own entry.
    assert elf.read(build.product).init_array == elf.read(build.baseline).init_array


def test_objects_have_no_static_initialisers(own_objects):
    for obj in own_objects:
        facts = elf.read(obj)
        assert not [s for s in facts.symbols if "_GLOBAL__sub_I" in s.name], obj
        assert facts.init_array == 0, obj


@pytest.mark.skipif(not PLAIN_SETUP, reason="the host's compilers are checked once")
@pytest.mark.parametrize("cc, cxx", [("gcc", "g++"), ("clang", "clang++")])
def test_warning_free_build(tmp_path, cc, cxx):
    # -Werror is on; clang also rejects any global constructor or exit-time destructor.
    out = obtain(cmake_build, ROOT, tmp_path / cc, cc=cc, cxx=cxx)
    assert any(out.glob("vostrimel*.so"))


# Slot ids of CPython 3.13's moduleobject.h.
Py_mod_create, Py_mod_exec, Py_mod_gil = 1, 2, 4
# create, exec, on the free-threaded build the GIL slot, then the terminator: [slot id, value set].
SLOTS = [[Py_mod_create, True], [Py_mod_exec, True], *([[Py_mod_gil, True]] if FREE_THREADED else []), [0, False]]
# A slot is {int, pointer}: 16 bytes on the 64-bit targets built here.
SLOT_SIZE = 16


def test_init_function_hands_back_the_same_definition(run_py):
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
                          d.name.decode(), d.doc, d.size, list(d.methods.contents), slots, ctypes.sizeof(Slot)]))
    """).ok()
    *definition, slots, slot_size = result
    assert definition == [True, "moduledef", False, "vostrimel", None, 0, [None] * 4]
    assert slots == SLOTS and slot_size == SLOT_SIZE


def test_slot_table_ends_with_its_terminator(build):
    # The table's own extent ends with the terminator: the interpreter never reads past it to find one.
    library = elf.read(build.product)
    if not library.symbols:
        pytest.skip("the library given (--product) is stripped: the slot table's extent went with its symbol "
                    "table (the definition it hands out is checked all the same)")
    assert library.symbol_sizes("module_slots") == [len(SLOTS) * SLOT_SIZE]
