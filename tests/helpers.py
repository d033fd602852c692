"""What the tests share: the module's fixed texts and complete namespace, snippets, and how to tell a
checker's report about the project's code from one about CPython's."""
import re
import sys
import sysconfig
import textwrap
from pathlib import Path

from tools import PRODUCT_HEADERS, PRODUCT_SOURCES, QUALIFIED_NAME, SOURCE_PATH, run_bounded

INIT_FUNC_NAME = f"init {QUALIFIED_NAME}"
# How the traceback entry of a late failure prints.
ENTRY_LINE = f'File "{SOURCE_PATH}", line 1, in {INIT_FUNC_NAME}'
# That entry as a snippet's ours(exc) lists it: [code name, line].
ENTRY = [[INIT_FUNC_NAME, 1]]
# The version warning on a runtime whose version word reads 3.12 (the preload library's).
MISMATCH_312 = (f"compile time Python version 3.13 of module '{QUALIFIED_NAME}' does not match "
                "runtime version 3.12")

INTERP_CHANGE = ("Interpreter change detected - this module can only be loaded into one "
                 "interpreter per process.")
REINIT = "Module 'vostrimel' has already been imported. Re-initialisation is not supported."
# Chained onto a failed import's exception when a binding of the failed module outlasts the clean-up.
STILL_BOUND = f"the failed module {QUALIFIED_NAME} is still bound after its clean-up"
COMPLETE = ["__builtins__", "__doc__", "__file__", "__loader__", "__name__", "__package__",
            "__spec__", "__test__"]

# Snippet prelude: manual loads, planted failures, traceback reading.
LOAD = f"SOURCE_PATH = {SOURCE_PATH!r}\n" + """
import _imp, gc, importlib.util, json, os, sys, sysconfig, traceback, weakref
import quarn
PATH = os.path.join(quarn.__path__[0], 'vostrimel' + sysconfig.get_config_var('EXT_SUFFIX'))
NAME = 'quarn.vostrimel'

def spec_for(name=NAME):
    return importlib.util.spec_from_file_location(name, PATH)

def load(name=NAME, plant=None):
    '''Create and exec by hand; plant(module) runs in between.'''
    spec = spec_for(name)
    module = importlib.util.module_from_spec(spec)
    if plant:
        plant(module)
    spec.loader.exec_module(module)
    return module

class Planted(Exception):
    pass

class Collide:
    '''Hashes like text and, while live, raises on comparison: the dict step storing text fails.
    Made dormant (live = False) it compares by identity, so it can be planted and taken out again.'''
    live = True
    def __init__(self, text):
        self.h = hash(text)
    def __hash__(self):
        return self.h
    def __eq__(self, other):
        if self.live:
            raise Planted(other)
        return self is other

def ours(exc):
    '''The entries of exc's traceback that point at the module's source.'''
    out, tb = [], exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == SOURCE_PATH:
            out.append([code.co_name, tb.tb_lineno])
        tb = tb.tb_next
    return out

def last_entry(exc):
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb.tb_frame.f_code.co_filename

def namespaces(threads=True):
    '''Namespaces of module objects made from the library and executed at least in part.

    The free-threaded build's gc.get_objects() leaves out objects that the GIL
    build lists (those a thread made that has since ended, among them), so
    the dicts and modules that listed objects refer to are searched too.
    threads=False, when no other thread has run, skips that search: the
    collector's list is then complete, and a scan of it takes a fraction of the time.'''
    gc.collect()
    objects = gc.get_objects()
    referents = [] if not threads else [r for o in objects for r in gc.get_referents(o)
                                        if type(r) is dict or isinstance(r, type(sys))]
    found = dict()
    for o in objects + referents:
        o = vars(o) if isinstance(o, type(sys)) else o
        if type(o) is dict and o.get('__file__') == PATH and '__builtins__' in o:
            found[id(o)] = o
    return list(found.values())
"""


# Two module objects made before either is executed, then both executed: the
# second is refused. Prints where the first came from, the platform, the
# refusal (None when the second exec is accepted) and its entries of the
# module's source, whether the first stays registered, and whether the
# second was completed.
TWO_MODULES = LOAD + """
spec = spec_for()
first, second = importlib.util.module_from_spec(spec), importlib.util.module_from_spec(spec)
spec.loader.exec_module(first)
try:
    spec.loader.exec_module(second)
    refused = None
except RuntimeError as e:
    refused = [str(e), ours(e)]
print(json.dumps([first.__file__, sys.platform, refused, sys.modules[NAME] is first, '__test__' in vars(second)]))
"""


# Half the threads make their module by hand before the barrier, so their
# execs race each other and the importers' for the one module the process
# may execute; later rounds only hand that module back. An import meets the
# re-initialisation refusal too when a load by hand executes its own module
# between the import's create and exec.
RACING = LOAD + f"COMPLETE = {COMPLETE!r}\n" + """
import collections, threading
THREADS, ROUNDS = 16, 4
# Lists, not a Counter: list.append is atomic without the GIL, a Counter's += is not.
refusals = []
handed = []
def refused(e):
    refusals.append(str(e) if type(e) is RuntimeError else f'{type(e).__name__}: {e}')
def round_(r):
    barrier = threading.Barrier(THREADS)
    def importer():
        barrier.wait()
        try:
            # What the import returns: sys.modules[NAME] read afterwards may already be gone, as another
            # importer whose module exec refused removes its entry there (the import system's own clean-up).
            handed.append(importlib.import_module(NAME))
        except BaseException as e:
            refused(e)
    def by_hand(i):
        spec = spec_for(f't{r}_{i}.vostrimel')
        module = importlib.util.module_from_spec(spec)
        barrier.wait()
        try:
            spec.loader.exec_module(module)
            handed.append(module)
        except BaseException as e:
            refused(e)
    threads = [threading.Thread(target=importer if i % 2 else by_hand, args=() if i % 2 else (i,))
               for i in range(THREADS)]
    for t in threads: t.start()
    for t in threads: t.join()
for r in range(ROUNDS):
    round_(r)
m = sys.modules[NAME]
print(json.dumps([len(handed), all(h is m for h in handed), dict(collections.Counter(refusals)), sorted(vars(m)) == COMPLETE,
                  m.__test__, len(namespaces()), getattr(sys, '_is_gil_enabled', lambda: True)()]))
"""


# What an error report must mention to be the project's: its sources or libraries.
# The product's own sources; a race counts as ours only when it lies there.
PROJECT_SOURCE = re.compile(r"\b(?:" + "|".join(re.escape(Path(f).name) for f in PRODUCT_SOURCES + PRODUCT_HEADERS)
                            + r")\b")
PROJECT = re.compile(PROJECT_SOURCE.pattern + r"|\bquarn_testing\.cpp\b|vostrimel\.cpython|_quarn_testing\.cpython")

VALGRIND_ERRORS = re.compile(r"Invalid (read|write|free)|uninitialised|Conditional jump|"
                             r"(definitely|indirectly) lost|Mismatched free|Source and destination overlap")
# PyDict_SetItemString interns its key, and the interpreter never frees
# interned (immortal) strings at exit: the sys.modules key the module stores
# on a manual load shows up as lost, though the interpreter owns it.
INTERNED_KEY = re.compile(r"by 0x\w+: unicode_decode_utf8 \([^)]*\)\n==\d+==\s+by 0x\w+: PyDict_SetItemString \(")


def valgrind_blocks(stderr):
    """valgrind's error and definite-loss records that lie in the project's code."""
    # One record per blank-line-separated block of valgrind's output.
    blocks = re.split(r"\n==\d+== \n", stderr)
    return [b for b in blocks
            if VALGRIND_ERRORS.search(b) and PROJECT.search(b) and not INTERNED_KEY.search(b)]


# Import scenarios that touch every path of the module, for the memory
# checkers: success, re-import, late failures with their traceback entries,
# refusals, manual loads.
IMPORT_SCENARIOS = {
    "import-and-reimport": """
        import quarn.vostrimel as m
        del sys.modules[NAME]
        import quarn.vostrimel
    """,
    "failed-then-retried": """
        for i in range(5):
            try:
                load(plant=lambda m: vars(m).__setitem__(Collide('__test__'), i))
            except Planted:
                pass
        load('elsewhere.vostrimel')
    """,
    "refused-subinterpreters": """
        import _interpreters, quarn.vostrimel
        for _ in range(2):
            iid = _interpreters.create('legacy')
            assert _interpreters.exec(iid, 'import quarn.vostrimel').type.__name__ == 'ImportError'
            _interpreters.destroy(iid)
    """,
    "injected-failures": """
        import _quarn_testing as T
        for n in range(40):
            spec = spec_for()
            T.alloc_arm(n)
            try:
                m = _imp.create_dynamic(spec)
                T.alloc_disarm()
                _imp.exec_dynamic(m)
            except MemoryError:
                pass
            T.alloc_disarm()
            sys.modules.pop(NAME, None)
        import quarn.vostrimel
    """,
}


def scenario_code(name):
    return LOAD + textwrap.dedent(IMPORT_SCENARIOS[name])


# The code cache's first array made one entry short, and a snippet whose
# first insert then writes past it: what every memory checker must catch.
PLANTED_OVERFLOW = ("traceback/code_cache.cpp", "PyMem_Resize(entries, code_cache_entry, CODE_CACHE_STEP);",
                    "PyMem_Resize(entries, code_cache_entry, 0);")
OVERFLOWING = "import _quarn_testing as T\nT.code_cache_insert(1, compile('', 'f', 'exec'))\n"


def venv_seeing_the_suite(env_dir):
    """A venv whose own site-packages also see this environment's, build backend included.

    (--system-site-packages would see the base interpreter's instead, when the
    suite itself runs in a venv.)
    """
    run_checked(sys.executable, "-m", "venv", env_dir)
    python = env_dir / "bin" / "python"
    purelib = run_checked(python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))").strip()
    Path(purelib, "suite.pth").write_text(sysconfig.get_path("purelib") + "\n")
    return python


def run_checked(*cmd, timeout=600, **kwargs):
    """stdout and stderr of a tool that must succeed within timeout seconds; what it printed is the failure
    message otherwise."""
    done = run_bounded(cmd, timeout=timeout, **kwargs)
    assert done.returncode == 0, f"{' '.join(map(str, cmd))}:\n{done.stdout[-5000:]}\n{done.stderr[-5000:]}"
    return done.stdout + done.stderr


def linux_imports(library):
    """The interpreter functions and data a Linux build of the module binds: what other platforms' builds
    must import too."""
    return {s.split()[-1] for s in run_checked("nm", "-D", "--undefined-only", library).splitlines() if " U " in s}


# The release's check of an installed wheel (stdlib only: the workflows run it on every platform's CPython).
WHEEL_CHECK = Path(__file__).resolve().parent / "wheel_check.py"


def installed_check(launcher, path=str):
    """The command that checks an installed wheel's promises with the interpreter launcher starts. path names a
    file of this machine as that interpreter sees it."""
    return [*map(str, launcher), "-P", path(WHEEL_CHECK)]
