"""The promises of an installed quarn.vostrimel that need no test-only module, each checked in a fresh interpreter.

    python tests/wheel_check.py

Run it with the interpreter that has the wheel installed. It uses the
standard library alone, so that it runs on any platform's CPython 3.13 (or
3.13t) a wheel installs into. Each check runs in a child of this
interpreter started with -P in an empty folder, so that the library found
is the installed one, never a source tree's. It prints one line per check
and exits 1 naming the checks that failed.
"""
import json
import os
import subprocess
import sys
import sysconfig
import tempfile
import textwrap

NAME = "quarn.vostrimel"
COMPLETE = ["__builtins__", "__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__",
            "__test__"]
REINIT = "Module 'vostrimel' has already been imported. Re-initialisation is not supported."
INTERP_CHANGE = ("Interpreter change detected - this module can only be loaded into one interpreter per "
                 "process.")
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
# Under emulation (qemu, wine) a child can take far longer than natively.
TIMEOUT = 600

# Every check's prelude: where the installed library is, without importing it.
PRELUDE = """
import gc, importlib.util, json, sys, weakref
NAME = 'quarn.vostrimel'
PATH = importlib.util.find_spec(NAME).origin

def load(name):
    spec = importlib.util.spec_from_file_location(name, PATH)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
"""

# name: (what it shows, the child's code, what the child must print last). The code prints one JSON value.
CHECKS = {
    "namespace": ("the namespace holds what the import system sets, builtins and an empty __test__", """
import builtins
import quarn.vostrimel as m
print(json.dumps([sorted(vars(m)), m.__test__, m.__doc__, m.__builtins__ is builtins, m.__file__ == PATH]))
""", [COMPLETE, {}, None, True, True]),

    "reimport": ("a re-import after del sys.modules[...] hands back the same module", """
import quarn.vostrimel as first
first.kept = 1
del sys.modules[NAME]
import quarn.vostrimel as second
print(json.dumps([second is first, second.kept, sys.modules[NAME] is first]))
""", [True, 1, True]),

    "second-module": ("a second module object, made before the first was executed, is refused", """
spec = importlib.util.spec_from_file_location(NAME, PATH)
first, second = importlib.util.module_from_spec(spec), importlib.util.module_from_spec(spec)
spec.loader.exec_module(first)
try:
    spec.loader.exec_module(second)
    refused = None
except RuntimeError as e:
    refused = str(e)
print(json.dumps([refused, sys.modules[NAME] is first, '__test__' in vars(second)]))
""", [REINIT, True, False]),

    "subinterpreter": ("a legacy subinterpreter is refused once the main interpreter has the module", """
try:
    import _interpreters
except ImportError:
    print(json.dumps('skip: this CPython has no _interpreters module'))
    raise SystemExit
import quarn.vostrimel as m
exc = _interpreters.exec(_interpreters.create('legacy'), 'import quarn.vostrimel')
print(json.dumps([None if exc is None else [exc.type.__name__, exc.msg], sys.modules[NAME] is m]))
""", [["ImportError", INTERP_CHANGE], True]),

    "load-by-hand": ("a load by hand under another name registers the module as quarn.vostrimel", """
module = load('elsewhere.vostrimel')
print(json.dumps([module.__name__, sys.modules.get(NAME) is module, sorted(vars(module)), module.__test__]))
""", ["elsewhere.vostrimel", True, COMPLETE, {}]),

    # The subclass's __setattr__ imports the unfinished module, as a circular import would, which binds it in
    # sys.modules and in the package; then it refuses. The failed import must undo both, free the module, and
    # let the next import start over; what the failed exec kept goes at the next exec.
    "failed-exec": ("an exec that fails in a module subclass's __setattr__ leaves nothing behind", """
import types
import quarn
inner = []
class Probe:
    pass
class Refusing(types.ModuleType):
    def __setattr__(self, key, value):
        if key == '__builtins__':
            import quarn.vostrimel
            inner.append(sys.modules.get(NAME))
            raise LookupError('refused')
        super().__setattr__(key, value)
spec = importlib.util.spec_from_file_location(NAME, PATH)
failing = importlib.util.module_from_spec(spec)
failing.__class__ = Refusing
probe = Probe()
vars(failing)['probe'] = probe
probe = weakref.ref(probe)
try:
    spec.loader.exec_module(failing)
    raised = None
except LookupError as e:
    raised = str(e)
    del e
handed = inner.pop() is failing
left = [NAME in sys.modules, getattr(quarn, 'vostrimel', None) is failing]
failed = weakref.ref(failing)
del failing
gc.collect()
import quarn.vostrimel as m
gc.collect()
print(json.dumps([raised, handed, left, failed() is None, m is sys.modules[NAME] is quarn.vostrimel,
                  sorted(vars(m)), m.__test__, probe() is None]))
""", ["refused", True, [False, False], True, True, COMPLETE, {}, True]),

    # Run under -W error: a module that had not declared it runs without the GIL would warn, and fail.
    "gil": ("on a free-threaded CPython the import keeps the GIL off, and says nothing", """
if not sysconfig.get_config_var('Py_GIL_DISABLED'):
    print(json.dumps('skip: this CPython has the GIL (the check is for 3.13t)'))
    raise SystemExit
import quarn.vostrimel
print(json.dumps(sys._is_gil_enabled()))
""", False),
}
FLAGS = {"gil": ("-W", "error")}


def environment():
    """This process's environment, without what would change the default the checks must see."""
    return {k: v for k, v in os.environ.items() if k not in ("PYTHON_GIL", "PYTHONWARNINGS", "PYTHONSAFEPATH")}


def run_child(code, flags=(), cwd=None):
    """(exit status, the last line it printed parsed as JSON or None, what it wrote to stderr)."""
    done = subprocess.run([sys.executable, "-P", *flags, "-c", textwrap.dedent(PRELUDE + "import sysconfig\n" + code)],
                          cwd=cwd, env=environment(), capture_output=True, text=True, timeout=TIMEOUT)
    lines = done.stdout.strip().splitlines()
    try:
        value = json.loads(lines[-1]) if lines else None
    except ValueError:
        value = None
    return done.returncode, value, done.stderr


def check(name, cwd):
    """('pass' | 'skip' | 'FAIL', what to say after it)."""
    what, code, expected = CHECKS[name]
    try:
        status, got, stderr = run_child(code, FLAGS.get(name, ()), cwd)
    except subprocess.TimeoutExpired:
        return "FAIL", f"{what}: no answer within {TIMEOUT} s"
    if status == 0 and isinstance(got, str) and got.startswith("skip: "):
        return "skip", f"{what}: {got.removeprefix('skip: ')}"
    if status != 0 or got != expected:
        detail = stderr.strip().splitlines()[-1] if status != 0 and stderr.strip() else f"got {got!r}"
        return "FAIL", f"{what}: expected {expected!r}, {detail} (exit {status})"
    if name == "gil" and stderr:
        return "FAIL", f"{what}: the import wrote to stderr: {stderr.strip()}"
    return "pass", what


def main():
    with tempfile.TemporaryDirectory() as empty:
        status, where, stderr = run_child("import quarn.vostrimel as m\nprint(json.dumps(m.__file__))", cwd=empty)
        if status != 0:
            print(f"quarn.vostrimel does not import on {sys.executable}:\n{stderr}", file=sys.stderr)
            return 1
        print(f"checking {where} on {sys.executable} ({sys.version.split()[0]}"
              f"{', free-threaded' if FREE_THREADED else ''})")
        failed = []
        for name in CHECKS:
            result, said = check(name, empty)
            print(f"{result:4}  {name}: {said}", flush=True)
            if result == "FAIL":
                failed.append(name)
    if failed:
        print(f"wheel check failed: {', '.join(failed)}")
        return 1
    print("wheel check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
