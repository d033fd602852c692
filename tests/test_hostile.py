"""Hostile specs through the real create slot, re-entrant and concurrent imports, many refused interpreters."""
import concurrent.futures
import os
import textwrap

import pytest

from helpers import COMPLETE, INTERP_CHANGE, LOAD, RACING, REINIT, STILL_BOUND
from suite import FREE_THREADED

# Runs on every platform lane: the import behaviour users meet everywhere.
pytestmark = pytest.mark.portable

# The interpreter's create call reads "name" and "origin" itself before the
# module's create slot runs; Spec logs every read after that and answers from
# a table where an exception is raised and a callable is called.
HOSTILE = LOAD + """
reads = []
class Spec:
    def __init__(self, **attrs):
        defaults = dict(name=NAME, origin=PATH, loader=None, parent='quarn',
                        submodule_search_locations=None)
        object.__setattr__(self, 'attrs', {**defaults, **attrs})
    def __getattr__(self, attr):
        reads.append(attr)
        value = self.attrs[attr] if attr in self.attrs else AttributeError(attr)
        if callable(value) and not isinstance(value, type):
            value = value(self, len([r for r in reads if r == attr]))
        if isinstance(value, BaseException):
            raise value
        return value

class Missing(AttributeError):
    pass

def create(spec):
    reads.clear()
    try:
        return _imp.create_dynamic(spec), None
    except BaseException as e:
        return None, e

# How often the interpreter itself reads an attribute before the create slot
# runs: a probe create, where the slot's first read is the "name" just
# before "loader".
create(Spec())
THEIRS = reads[:reads.index('loader') - 1]
def theirs(attr):
    return THEIRS.count(attr)

def still_imports():
    import quarn.vostrimel as m
    return sorted(vars(m)) == %r and m.__test__ == {}
""" % COMPLETE


@pytest.mark.parametrize("attrs, expected", [
    ("loader=AttributeError('x')", {"__loader__": "None"}),
    ("loader=Missing('x'), origin=lambda s, n: PATH if n <= theirs('origin') else Missing('x')",
     {"__loader__": "None", "__file__": "<absent>"}),
    ("submodule_search_locations=Missing('x')", {"__path__": "<absent>"}),
    # Descriptors with side effects: each read changes what the next one sees.
    ("loader=lambda s, n: s.attrs.pop('parent') and 'L'", {"__loader__": "'L'", "__package__": "None"}),
    ("parent=lambda s, n: s.attrs.update(submodule_search_locations=['/p']) or 'P'",
     {"__package__": "'P'", "__path__": "['/p']"}),
    # The interpreter reads a str name; the create slot then gets another object.
    ("name=lambda s, n: NAME if n <= theirs('name') else 42", {"__name__": "42"}),
    ("name=lambda s, n: NAME if n <= theirs('name') else ('x' * 10**6)", {"__name__": "'x' * 10**6"}),
])
def test_hostile_spec_gets_a_sound_module(run_py, attrs, expected):
    got = run_py(HOSTILE + f"""
module, exc = create(Spec({attrs}))
ns = vars(module)
want = {{k: (v if v == '<absent>' else eval(v)) for k, v in {expected!r}.items()}}
got = {{k: ns.get(k, '<absent>') for k in want}}
print(json.dumps([exc is None, got == want, reads[len(THEIRS):], still_imports()]))
""").ok()
    assert got == [True, True, ["name", "loader", "origin", "parent", "submodule_search_locations"], True]


@pytest.mark.parametrize("attrs, raised", [
    ("parent=LookupError('x')", "LookupError"),
    ("origin=lambda s, n: PATH if n <= theirs('origin') else KeyboardInterrupt()", "KeyboardInterrupt"),
    ("name=lambda s, n: NAME if n <= theirs('name') else Missing('name')", "Missing"),
    ("loader=lambda s, n: 1 / 0", "ZeroDivisionError"),
])
def test_hostile_spec_gets_its_own_exception(run_py, attrs, raised):
    got = run_py(HOSTILE + f"""
module, exc = create(Spec({attrs}))
print(json.dumps([module, type(exc).__name__, still_imports()]))
""").ok()
    assert got == [None, raised, True]


def test_reentrant_import_from_a_spec_attribute(run_py):
    got = run_py(HOSTILE + """
inner = []
def loader(spec, n):
    import quarn.vostrimel
    inner.append(sys.modules[NAME])
    return None
outer, exc = create(Spec(loader=loader))
try:
    _imp.exec_dynamic(outer)
    refused = None
except RuntimeError as e:
    refused = str(e)
import quarn.vostrimel as final
print(json.dumps([exc is None, outer is not inner[0], refused, final is inner[0], still_imports()]))
""").ok()
    assert got == [True, True, REINIT, True, True]


def test_threads_importing_at_once_share_one_module(run_py):
    got = run_py(LOAD + """
import threading
barrier = threading.Barrier(16)
seen = []
def worker():
    barrier.wait()
    import quarn.vostrimel
    seen.append(sys.modules[NAME])
threads = [threading.Thread(target=worker) for _ in range(16)]
for t in threads: t.start()
for t in threads: t.join()
import quarn.vostrimel as m
print(json.dumps([len(seen), all(s is m for s in seen), len(namespaces())]))
""").ok()
    assert got == [16, True, 1]


def test_many_legacy_subinterpreters_refused(run_py):
    got = run_py(LOAD + """
import _interpreters
import quarn.vostrimel as m
messages = set()
for _ in range(25):
    iid = _interpreters.create('legacy')
    exc = _interpreters.exec(iid, 'import quarn.vostrimel')
    _interpreters.destroy(iid)
    messages.add((exc.type.__name__, exc.msg))
print(json.dumps([sorted(messages), sys.modules[NAME] is m, m.__test__]))
""").ok()
    assert got == [[["ImportError", INTERP_CHANGE]], True, {}]


# Code that runs inside the exec imports the module while it is unfinished, as
# a circular import would, and then makes the exec fail. The import system
# binds what that inner import got; the failure must unbind it.
REENTERING = {
    # A warning hook that imports what it reports on, on a 3.12 runtime.
    "showwarning": ("version312", """
import warnings
def showwarning(*args, **kwargs):
    import quarn.vostrimel
    inner.append(sys.modules[NAME])
    raise Planted('hook')
warnings.showwarning = showwarning
warnings.simplefilter('always')
def make():
    return importlib.util.module_from_spec(spec_for('elsewhere.vostrimel'))
"""),
    # A module subclass that imports when __builtins__ is set, then refuses.
    "setattr": (None, """
import types
class Refusing(types.ModuleType):
    def __setattr__(self, key, value):
        if key == '__builtins__' and not inner:
            import quarn.vostrimel
            inner.append(sys.modules[NAME])
            raise Planted('setattr')
        super().__setattr__(key, value)
def make():
    m = importlib.util.module_from_spec(spec_for('elsewhere.vostrimel'))
    m.__class__ = Refusing
    return m
"""),
}


@pytest.mark.parametrize("form", sorted(REENTERING))
def test_failed_exec_leaves_no_reentrant_binding(run_py, build, form):
    preload, setup = REENTERING[form]
    got = run_py(LOAD + "inner = []\n" + setup + """
failing = make()
try:
    spec_for('elsewhere.vostrimel').loader.exec_module(failing)
    raised = None
except Planted as e:
    raised = str(e)
    del e
# The inner import was handed the unfinished module, as circular imports are.
handed_unfinished = inner[0] is failing
del inner[:]
bound = [sys.modules.get(NAME) is failing, getattr(quarn, 'vostrimel', None) is failing]
failed = weakref.ref(failing)
del failing
if hasattr(warnings_module := sys.modules.get('warnings'), 'showwarning'):
    warnings_module.simplefilter('ignore')
gc.collect()
import quarn.vostrimel as m
retried = load('another.vostrimel')
print(json.dumps([raised, handed_unfinished, bound, failed() is None, m is sys.modules[NAME] is quarn.vostrimel,
                  sorted(vars(m)) == %r and m.__test__ == {}, retried is m, len(namespaces())]))
""" % COMPLETE, env=build.preload(build.version312) if preload else None).ok()
    assert got == [form if form == "setattr" else "hook", True, [False, False], True, True, True, True, 1]


def test_failed_exec_removes_its_bindings_wherever_they_stand(run_py):
    # A hook binds the unfinished module under keys made at run time (so not
    # immortal), first in a package namespace it emptied; the failure removes
    # exactly those bindings and keeps no reference to their keys.
    got = run_py(LOAD + """
import types
ns = vars(quarn)
saved = dict(ns)
attr_key, table_key = ''.join(['vostr', 'imel']), '.'.join(['quarn', 'vostrimel'])
class Binding(types.ModuleType):
    def __setattr__(self, key, value):
        if key == '__builtins__':
            ns.clear()
            ns[attr_key] = self
            sys.modules[table_key] = self
            raise Planted('bound')
        super().__setattr__(key, value)
failing = importlib.util.module_from_spec(spec_for('elsewhere.vostrimel'))
failing.__class__ = Binding
refs = [sys.getrefcount(attr_key), sys.getrefcount(table_key)]
try:
    spec_for('elsewhere.vostrimel').loader.exec_module(failing)
except Planted as e:
    raised = str(e)
    del e
left = [attr_key in ns, table_key in sys.modules,
        [sys.getrefcount(attr_key), sys.getrefcount(table_key)] == refs]
ns.update(saved)
import quarn.vostrimel as m
print(json.dumps([raised, left, m is not failing and sorted(vars(m)) == %r]))
""" % COMPLETE).ok()
    assert got == ["bound", [False, False, True], True]


# A failing load removes only its own module: what else the module table and
# the package hold under its names stays, and nothing is reported.
KEPT_BINDINGS = {
    "package attribute holds another object": ("quarn.vostrimel = 0", "getattr(quarn, 'vostrimel', None) == 0"),
    "module table holds None": ("sys.modules[NAME] = None", "sys.modules.get(NAME, 'gone') is None"),
    "package missing from the module table": ("sys.modules.pop('quarn')", "NAME not in sys.modules"),
    "package entry is not a module": ("sys.modules['quarn'] = types.SimpleNamespace(vostrimel=1)",
                                      "vars(sys.modules['quarn']) == {'vostrimel': 1}"),
}


@pytest.mark.parametrize("case", sorted(KEPT_BINDINGS))
def test_failed_exec_leaves_other_bindings_alone(run_py, case):
    setup, kept = KEPT_BINDINGS[case]
    got = run_py(LOAD + f"""
import types
reported = []
sys.unraisablehook = lambda u: reported.append(str(u.err_msg))
package = sys.modules['quarn']
{setup}
failing = importlib.util.module_from_spec(spec_for('elsewhere.vostrimel'))
vars(failing)[Collide('__test__')] = 1
try:
    spec_for('elsewhere.vostrimel').loader.exec_module(failing)
except Planted as e:
    raised = ours(e)
    del e
result = [raised, {kept}, sys.modules.get(NAME) is not failing, getattr(package, 'vostrimel', None) is not failing]
failed = weakref.ref(failing)
del failing
gc.collect()
sys.modules['quarn'] = package
sys.modules.pop(NAME, None)
if getattr(quarn, 'vostrimel', None) == 0:
    del quarn.vostrimel
import quarn.vostrimel as m
print(json.dumps(result + [reported, failed() is None, sorted(vars(m)) == {COMPLETE!r}, len(namespaces())]))
""").ok()
    assert got == [[["init quarn.vostrimel", 1]], True, True, True, [], True, True, 1]


# Bindings of the unfinished module that a module subclass's __setattr__
# makes in odd ways before the exec fails: (set-up before the load, the
# bindings, whether one must stay because no call can remove it). A key of a
# str subclass is the same key to the import system; a key of the same text
# with a hash and __eq__ of its own is another one, bound to another object;
# a Raising key has the binding's hash and, once armed, raises when compared,
# which it is, as it sits ahead of the binding's key in the dict's probe order.
HOSTILE_BINDINGS = {
    # case: (set-up, bindings made in the hook, what the hook's caller restores, whether a binding stays, the
    # raised exception's context)
    "str subclass keys": ("", "table[S(NAME)] = self\nns[S('vostrimel')] = self", "", False, None),
    "two keys of the same text": ("", "table[Own(NAME)] = other\ntable[NAME] = self\n"
                                      "ns[Own('vostrimel')] = other\nns['vostrimel'] = self", "", False, None),
    "package of a module subclass": ("quarn.__class__ = Pkg", "ns['vostrimel'] = self", "", False, None),
    "raising key in sys.modules": ("", "table[Raising(NAME)] = 1\ntable[NAME] = self", "", True,
                                   ["LookupError", "compared"]),
    "raising key in the package": ("", "ns[Raising('vostrimel')] = 1\nns['vostrimel'] = self", "", True,
                                   ["LookupError", "compared"]),
    "raising key raises the import's own exception": (
        "Raising.error = planted", "table[Raising(NAME)] = 1\ntable[NAME] = self", "", True,
        ["RuntimeError", STILL_BOUND]),
    "sys.modules rebound": ("sys.modules = dict(sys.modules)", "table[NAME] = self\nns['vostrimel'] = self", "",
                            False, None),
    "package imported after rebinding": (
        "del sys.modules['quarn']\nsys.modules = dict(sys.modules)\nimport quarn",
        "table[NAME] = self\nns['vostrimel'] = self", "", False, None),
    "package first in a rebound sys.modules, under a key made at run time": (
        "del sys.modules['quarn']\nsys.modules = dict(sys.modules)\nimport quarn\n"
        "sys.modules = {''.join(['qua', 'rn']): sys.modules.pop('quarn'), **sys.modules}",
        "table[NAME] = self\nns['vostrimel'] = self", "", False, None),
    # The import's exception was raised while another was handled: that context stays.
    "raised with a context of its own": ("", "table[NAME] = self\ntry:\n    raise KeyError('earlier')\n"
                                             "except KeyError:\n    raise planted", "", False, ["KeyError", "'earlier'"]),
    # What the clean-up reads to find the table sys.modules names, missing or odd: the interpreter's is cleaned.
    "sys missing from the module table": ("", "table[NAME] = self\nsaved.append(table.pop('sys'))",
                                          "sys.modules['sys'] = saved[0]", False, None),
    "sys entry not a module": ("", "table[NAME] = self\nsaved.append(table['sys'])\ntable['sys'] = 0",
                               "sys.modules['sys'] = saved[0]", False, None),
    "sys.modules deleted": ("", "table[NAME] = self\nsaved.append(sys.modules)\ndel sys.modules",
                            "sys.modules = saved[0]", False, None),
    "sys.modules not a dict": ("", "table[NAME] = self\nsaved.append(sys.modules)\nsys.modules = []",
                               "sys.modules = saved[0]", False, None),
}


@pytest.mark.parametrize("case", sorted(HOSTILE_BINDINGS))
def test_failed_exec_removes_hostile_bindings_or_reports_why_not(run_py, case):
    setup, bind, restore, stays, context = HOSTILE_BINDINGS[case]
    got = run_py(LOAD + f"""
import types
class S(str):
    pass
class Own(str):
    def __hash__(self):
        return 7
    def __eq__(self, other):
        return self is other
class Raising(str):
    armed = False
    error = LookupError('compared')
    def __hash__(self):
        return hash(str(self))
    def __eq__(self, other):
        if Raising.armed:
            raise Raising.error
        return False
class Pkg(types.ModuleType):
    pass
other = object()
planted = Planted('bound')
saved = []
{setup}
package = sys.modules['quarn']
class Binding(types.ModuleType):
    def __setattr__(self, key, value):
        if key == '__builtins__':
            table, ns = sys.modules, vars(package)
            {textwrap.indent(bind, ' ' * 12).strip()}
            Raising.armed = True
            raise planted
        super().__setattr__(key, value)
failing = importlib.util.module_from_spec(spec_for('elsewhere.vostrimel'))
failing.__class__ = Binding
load_failing = spec_for('elsewhere.vostrimel').loader.exec_module
refs = sys.getrefcount(other)
# What the clean-up looks at on its way: it must hold none of them afterwards.
watched = [sys, sys.modules, package, planted, *[k for k in sys.modules if k == 'quarn']]
watched_refs = [sys.getrefcount(watched[i]) for i in range(len(watched))]
try:
    load_failing(failing)
except Planted as e:
    raised, context = str(e), e.__context__
    del e
Raising.armed = False
{restore}
# The exceptions' tracebacks hold the hook's frame and what it refers to; saved holds what was set aside.
planted.__traceback__ = None
if context is not None:
    context.__traceback__ = None
del saved[:]
gc.collect()
held = [sys.getrefcount(watched[i]) - watched_refs[i] for i in range(len(watched))]
del watched
tables = [sys.modules, vars(package)] + ([] if quarn is package else [vars(quarn)])
left = any(v is failing for t in tables for v in t.values())
kept = [sum(v is other for t in tables for v in t.values()), sys.getrefcount(other) - refs]
for t in tables:
    for k in [k for k, v in t.items() if v is failing or v is other]:
        del t[k]
import quarn.vostrimel as m
print(json.dumps([raised, context and [type(context).__name__, str(context)], left, kept, held,
                  sorted(vars(m)) == {COMPLETE!r} and m is not failing]))
""").ok()
    other_bound = 2 if case == "two keys of the same text" else 0
    # Each binding to the other object holds one reference of it.
    assert got[:4] == ["bound", context, stays, [other_bound, other_bound]] and got[5], got
    assert not any(got[4]), f"references held by the clean-up: {got[4]}"


# sys.modules["builtins"] is never replaced or invented; an entry the user put
# there is the user's choice and is kept.
@pytest.mark.parametrize("entry, outcome", [
    ("del", ["ImportError", "import of quarn.vostrimel halted; builtins is missing from sys.modules"]),
    ("None", ["ImportError", "import of builtins halted; None in sys.modules"]),
    ("types.ModuleType('mine')", "mine"),
])
def test_builtins_entry_is_never_invented(run_py, entry, outcome):
    plant = "del sys.modules['builtins']" if entry == "del" else f"sys.modules['builtins'] = {entry}"
    got = run_py(LOAD + f"""
import builtins, types
{plant}
before = sys.modules.get('builtins', 'missing')
try:
    import quarn.vostrimel as m
    result = m.__builtins__.__name__
except ImportError as e:
    result = [type(e).__name__, str(e)]
after = sys.modules.get('builtins', 'missing')
left_alone = after is before
sys.modules['builtins'] = builtins
import quarn.vostrimel as m
print(json.dumps([result, left_alone, NAME in sys.modules, m.__builtins__ is builtins or m.__builtins__.__name__,
                  m.__test__, len(namespaces())]))
""").ok()
    kept = outcome if isinstance(outcome, str) else True
    assert got == [outcome, True, True, kept, {}, 1]


@pytest.mark.parametrize("gil", ["default", "0"])
def test_racing_loads_execute_one_module(run_py, report, gil):
    if gil == "0" and not FREE_THREADED:
        pytest.skip("PYTHON_GIL=0 exists only on the free-threaded build")
    env = {"PYTHON_GIL": "0"} if gil == "0" else None
    processes = 12
    with concurrent.futures.ThreadPoolExecutor(min(6, os.cpu_count() or 1)) as pool:
        runs = list(pool.map(lambda _: run_py(RACING, env=env), range(processes)))
    crashes = [r.returncode for r in runs if r.returncode != 0]
    assert crashes == [], runs[0].stderr[-3000:]
    results = [r.json() for r in runs]
    handed = sum(r[0] for r in results)
    refused = sum(sum(r[2].values()) for r in results)
    report(f"threaded rounds (PYTHON_GIL={gil}): {processes} processes x 4 rounds x 16 threads: "
           f"{handed} loads handed the one module, {refused} refused, crashes {len(crashes)}")
    assert handed + refused == processes * 4 * 16
    for got in results:
        assert got[1:2] + [set(got[2]) <= {REINIT}] + got[3:6] == [True, True, True, {}, 1], got
        # The module declares that it runs without the GIL, so loading it never turns the GIL on.
        assert got[6] is (not FREE_THREADED), got
