"""The exec slot: the namespace an import leaves, one module per process, registration, the version check, failures."""
import pytest

from helpers import COMPLETE, ENTRY, ENTRY_LINE, LOAD, MISMATCH_312, REINIT, TWO_MODULES

# Runs on every platform lane: the import behaviour users meet everywhere.
pytestmark = pytest.mark.portable


def test_namespace_after_import(run_py):
    got = run_py(LOAD + """
import builtins, quarn.vostrimel as m
ns = vars(m)
key = [k for k in ns if k == '__test__'][0]
print(json.dumps([sorted(ns), m.__doc__, m.__builtins__ is builtins, ns['__test__'],
                  type(ns['__test__']).__name__, key is sys.intern('__test__'),
                  [k for k, v in ns.items() if callable(v) and k != '__loader__'],
                  m.__spec__.name, '_quarn_vostrimel_support' in sys.modules]))
""").ok()
    assert got == [COMPLETE, None, True, {}, "dict", True, [], "quarn.vostrimel", True]


def test_objects_it_keeps_are_sound_for_gc_readers(run_py):
    # What the module keeps for the process (a failed exec's namespace, then the module, its namespace, the
    # support module, builtins) is listed by gc and whole when read through it: a tool that walks
    # gc.get_objects() and gc.get_referents() finds each container with what it holds.
    got = run_py(LOAD + """
import builtins
def sound(kept, held):
    gc.collect()
    objects = gc.get_objects()
    # Every listed container can be read (what a gc reader does to all of them).
    sum(len(gc.get_referents(o)) for o in objects)
    return {name: [any(x is o for x in objects), gc.is_tracked(o),
                   all(any(r is h for r in gc.get_referents(o)) for h in held.get(name, []))]
            for name, o in kept.items()}
try:
    load(plant=lambda m: vars(m).__setitem__(Collide('__test__'), 1))
except Planted:
    pass
# Held by the process state alone, until the next exec replaces it.
failed = namespaces()
after_failure = sound({'failed namespace': failed[0]}, {'failed namespace': list(failed[0].values())})
del failed
import quarn.vostrimel as m
after_import = sound({'module': m, 'namespace': vars(m), 'builtins': builtins,
                      'support': sys.modules['_quarn_vostrimel_support']},
                     {'module': [vars(m)], 'namespace': list(vars(m).values())})
print(json.dumps([after_failure, after_import, len(namespaces())]))
""").ok()
    after_failure, after_import, alive = got
    assert after_failure == {"failed namespace": [True, True, True]}
    assert after_import == {k: [True, True, True] for k in ["module", "namespace", "builtins", "support"]}
    assert alive == 1


def test_string_table_entries(run_py):
    # The test-only copy runs the same exec and shows its table.
    got = run_py(LOAD + """
import _quarn_testing as T
module = T.module_create(spec_for())
T.module_exec(module)
table = T.string_table()
key = [k for k in vars(module) if k == '__test__'][0]
state = T.state()
empties = [repr(state[k]) for k in ('empty_tuple', 'empty_bytes', 'empty_str')]
print(json.dumps([list(table), [t is sys.intern(t) for t in table[1:]], key is table[7],
                  state['support_module'] is sys.modules['_quarn_vostrimel_support'], empties]))
""").ok()
    assert got == [["?", "cline_in_traceback", "__main__", "__module__", "__name__", "__qualname__",
                    "setdefault", "__test__"], [True] * 7, True, True, ["()", "b''", "''"]]


def test_string_table_rebuild_after_failure(run_py):
    got = run_py(LOAD + """
import _quarn_testing as T
T.build_string_table()
first = T.string_table()
T.alloc_arm(-1); T.build_string_table(); total = T.alloc_disarm()[0]
results = []
for n in range(total):
    T.alloc_arm(n)
    try:
        T.build_string_table()
        results.append('ok')
    except MemoryError:
        results.append('MemoryError')
    T.alloc_disarm()
T.build_string_table()
again = T.string_table()
print(json.dumps([results, list(again) == list(first), all(a is b for a, b in zip(first[1:], again[1:]))]))
""").ok()
    results, same_text, same_interned = got
    assert "MemoryError" in results and set(results) <= {"ok", "MemoryError"}
    assert same_text and same_interned


def test_reimport_hands_back_the_same_module(run_py):
    got = run_py(LOAD + """
import quarn.vostrimel as first
first.extra = 1
first.__test__['kept'] = True
del sys.modules[NAME]
import quarn.vostrimel as second
print(json.dumps([second is first, second.extra, second.__test__, sys.modules[NAME] is first]))
""").ok()
    assert got == [True, 1, {"kept": True}, True]


def test_second_module_object_is_refused(run_py):
    got = run_py(TWO_MODULES).ok()
    assert got[2:] == [[REINIT, []], True, False]


@pytest.mark.parametrize("present", ["nothing", "object()", "sys"])
def test_manual_load_registers_under_the_qualified_name(run_py, present):
    got = run_py(LOAD + f"""
occupant = {present if present != "nothing" else "None"}
if occupant is not None:
    sys.modules[NAME] = occupant
module = load('elsewhere.vostrimel')
entry = sys.modules[NAME]
print(json.dumps([module.__name__, entry is module, entry is occupant]))
""").ok()
    assert got == ["elsewhere.vostrimel", present == "nothing", present != "nothing"]


@pytest.mark.parametrize("word, warned", [
    (0x030D00F0, None),            # 3.13.0 final
    (0x030D05A1, None),            # micro, level and serial never count
    (0x030DFFFF, None),
    (0x030C05F0, MISMATCH_312),
    (0x030E0000, "compile time Python version 3.13 of module 'quarn.vostrimel' does not match runtime version 3.14"),
    (0x040D0000, "compile time Python version 3.13 of module 'quarn.vostrimel' does not match runtime version 4.13"),
])
def test_version_word(run_py, word, warned):
    got = run_py(f"""
import _quarn_testing as T, json, warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter('always')
    T.warn_version_word({word})
print(json.dumps([[w.category.__name__, str(w.message)] for w in caught]))
""").ok()
    assert got == ([] if warned is None else [["RuntimeWarning", warned]])


def version_312(build):
    return build.preload(build.version312)


def test_import_on_a_312_runtime_warns(run_py, build):
    got = run_py(LOAD + """
import warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter('always')
    import quarn.vostrimel as m
print(json.dumps([[[w.category.__name__, str(w.message), w.filename] for w in caught], sorted(vars(m))[-1]]))
""", env=version_312(build)).ok()
    # Stack level 1: the warning is the frame's that runs exec, as a Python module body's would be.
    assert got == [[["RuntimeWarning", MISMATCH_312, "<frozen importlib._bootstrap>"]], "__test__"]


def test_version_warning_as_error_fails_the_import_cleanly(run_py, build):
    got = run_py(LOAD + """
import warnings
warnings.simplefilter('error', RuntimeWarning)
try:
    import quarn.vostrimel
    failed = None
except RuntimeWarning as e:
    failed = [str(e), ours(e), NAME in sys.modules]
warnings.simplefilter('ignore', RuntimeWarning)
import quarn.vostrimel as m
print(json.dumps([failed, '__test__' in vars(m)]))
""", env=version_312(build)).ok()
    assert got == [[MISMATCH_312, [], False], True]


# Steps made to fail from Python: a key that hashes like the one the step
# stores and raises when compared, planted before exec runs.
@pytest.mark.parametrize("plant, spec_name, entry", [
    ("vars(m)[Collide('__builtins__')] = 1", "quarn.vostrimel", []),
    ("sys.modules[Collide(NAME)] = 1", "elsewhere.vostrimel", ENTRY),
    ("vars(m)[Collide('__test__')] = 1", "quarn.vostrimel", ENTRY),
])
def test_failing_step_reaches_the_importer(run_py, plant, spec_name, entry):
    got = run_py(LOAD + f"""
failed = []
def plant(m):
    failed.append(weakref.ref(m))
    {plant}
try:
    load({spec_name!r}, plant)
    outcome = None
except Planted as e:
    text = ''.join(traceback.format_exception(e))
    outcome = [ours(e), text.index(SOURCE_PATH) < text.index('in __eq__') if ours(e) else None]
    del e
for k in [k for k in sys.modules if isinstance(k, Collide)]:
    del sys.modules[k]
# The failed module was given up, and is not left registered. (The
# free-threaded build frees it through the cycle collector.)
gc.collect()
gone = failed[0]() is None and NAME not in sys.modules
import quarn.vostrimel as m
print(json.dumps([outcome, gone, failed[0]() is None and '__test__' in vars(m), len(namespaces())]))
""").ok()
    assert got == [[entry, True if entry else None], True, True, 1]


def test_failed_then_retried_imports_keep_one_namespace(run_py):
    got = run_py(LOAD + """
failures = 0
for i in range(25):
    try:
        load(plant=lambda m: vars(m).__setitem__(Collide('__test__'), i))
    except Planted:
        failures += 1
module = load()
print(json.dumps([failures, len(namespaces()), namespaces()[0] is vars(module)]))
""").ok()
    assert got == [25, 1, True]


def test_printed_traceback_of_a_late_failure(run_py):
    # Through the import statement: a loader that plants the failure after create.
    got = run_py(LOAD + """
import importlib.machinery
class Finder:
    def find_spec(self, name, path=None, target=None):
        if name != NAME:
            return None
        spec = importlib.util.spec_from_file_location(name, PATH)
        create = spec.loader.create_module
        def create_planted(s):
            m = create(s)
            vars(m)[Collide('__test__')] = 1
            return m
        spec.loader.create_module = create_planted
        return spec
sys.meta_path.insert(0, Finder())
try:
    import quarn.vostrimel
except Planted as e:
    lines = traceback.format_exception(e)
ours_at = [i for i, l in enumerate(lines) if SOURCE_PATH in l]
# The import system trims its own frames: the import statement comes just before.
print(json.dumps([lines[ours_at[0]].strip(), lines[ours_at[0] - 1].splitlines()[1].strip(),
                  lines[ours_at[0] + 1].splitlines()[0].endswith('in __eq__'), lines[-1].strip()]))
""").ok()
    assert got == [ENTRY_LINE,
                   "import quarn.vostrimel", True, "Planted: __test__"]


@pytest.mark.parametrize("flags", [["-W", "error"], ["-X", "dev"], ["-X", "dev", "-W", "error"]])
def test_import_under_strict_flags(run_py, flags):
    got = run_py("import json, quarn.vostrimel as m; print(json.dumps(m.__test__))", flags=flags)
    assert got.ok() == {} and got.stderr == ""
