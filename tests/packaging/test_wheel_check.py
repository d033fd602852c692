"""The wheel check (tests/wheel_check.py) passes on the installed wheel, and fails, naming the check, on the
installed wheel of a tree with one promise broken."""
import re
import sys

import pytest

from helpers import run_checked
from suite import FREE_THREADED, LANE, PLAIN_SETUP, mutated_sources
from tools import ROOT, outside_env, run_bounded
from tools import BUILD_TIMEOUT
from tools.release.backend import wheel as build_wheel
from wheel_check import CHECKS

pytestmark = pytest.mark.skipif(not PLAIN_SETUP, reason="packaging is checked on the plain build")

WHEEL_CHECK = ROOT / "tests" / "wheel_check.py"


def installed(source, folder):
    """A fresh venv, seeing nothing of the suite's, with the wheel of the project at source installed; its
    interpreter."""
    built = build_wheel(source, folder / "wheel")
    run_checked(sys.executable, "-m", "venv", "--without-pip", folder / "venv")
    python = folder / "venv" / "bin" / "python"
    run_checked(sys.executable, "-m", "pip", "--python", python, "install", "--no-deps", "--no-index", built,
                timeout=BUILD_TIMEOUT)
    return python


def wheel_check(python, cwd):
    """(exit status, {check: pass|skip|FAIL}, what it printed) of the wheel check run as a release job runs it."""
    done = run_bounded([python, WHEEL_CHECK], cwd=cwd, env=outside_env(), timeout=BUILD_TIMEOUT)
    results = dict((name, result) for result, name in re.findall(r"^(pass|skip|FAIL)  ([\w-]+):", done.stdout, re.M))
    return done.returncode, results, done.stdout + done.stderr


def test_the_installed_wheel_passes_every_check(tmp_path):
    status, results, printed = wheel_check(installed(ROOT, tmp_path), tmp_path)
    # On a build with the GIL the free-threading check has nothing to check, and says so.
    assert results == {name: "skip" if name == "gil" and not FREE_THREADED else "pass" for name in CHECKS}, printed
    assert status == 0 and printed.splitlines()[-1] == "wheel check passed", printed


# One promise broken in a copy of the tree: (file, the exact text, what replaces it, the check that must fail).
PLANTED = {
    "a second module object accepted": (
        "module/module_exec.cpp", "        PyErr_SetString(PyExc_RuntimeError, REINIT_MESSAGE);\n        return -1;\n",
        "        return 0;\n", "second-module"),
    "builtins not bound": (
        "module/module_exec.cpp", 'PyObject_SetAttrString(module, "__builtins__", module_state.builtins_module)',
        'PyObject_SetAttrString(module, "__builtins__", Py_None)', "namespace"),
    "a re-import given a new module": (
        "module/module_create.cpp", "    if (module != nullptr) {\n        return module;\n    }\n",
        "    Py_XDECREF(module);\n", "reimport"),
    "another interpreter accepted": (
        "module/module_create.cpp", "    if (guard_single_interpreter() < 0) {\n        return nullptr;\n    }\n",
        "    (void)guard_single_interpreter();\n", "subinterpreter"),
    "a load by hand not registered": (
        "module/module_exec.cpp", "if (found == 0 && PyDict_SetItemString(modules, QUALIFIED_NAME, module) < 0)",
        "if (found < 0 && PyDict_SetItemString(modules, QUALIFIED_NAME, module) < 0)", "load-by-hand"),
    "a failed exec not cleaned up": (
        "module/module_exec.cpp", "    unregister_module(module);\n", "", "failed-exec"),
    "the GIL slot dropped": (
        "module/module_def.cpp", "    {Py_mod_gil, Py_MOD_GIL_NOT_USED},\n", "", "gil"),
}


@pytest.mark.parametrize("plant", sorted(PLANTED))
def test_a_broken_promise_fails_its_check(plant, tmp_path):
    source_file, old, new, check = PLANTED[plant]
    # What a plant shows is that the check can fail, which one lane shows for each: the GIL slot's on the
    # freethreaded lane, where alone it is built, every other one's on the packaging lane.
    if check == "gil" and not FREE_THREADED:
        pytest.skip("the GIL slot is built on a free-threaded CPython alone (the freethreaded lane runs this)")
    if check != "gil" and LANE.name != "packaging":
        pytest.skip("the check's failing on this plant is shown on the packaging lane")
    python = installed(mutated_sources(tmp_path, source_file, old, new), tmp_path)
    status, results, printed = wheel_check(python, tmp_path)
    assert status == 1 and results.get(check) == "FAIL", printed
    failed = printed.splitlines()[-1]
    assert failed.startswith("wheel check failed: ") and check in failed.removeprefix("wheel check failed: ").split(
        ", "), printed
