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


# An exec that failed in one thread leaves nothing that refuses another thread: its import starts over.
def test_failed_exec_in_another_thread_refuses_nothing(run_py):
    got = run_py(LOAD + """
import threading
failed = []
def failing_load():
    try:
        load('elsewhere.vostrimel', plant=lambda m: vars(m).__setitem__(Collide('__test__'), 1))
    except Planted:
        failed.append(True)
t = threading.Thread(target=failing_load)
t.start()
t.join()
import quarn.vostrimel as m
print(json.dumps([failed, sorted(vars(m)) == %r and m.__test__ == {}]))
""" % COMPLETE).ok()
    assert got == [[True], True]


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
# makes in odd ways before the exec fails, and code that runs while the
# clean-up removes them. A key of a str subclass is the same key to the import
# system; an Own key has the text but a hash and __eq__ of its own, so it is
# another key; a Raising key has the binding's hash and, once armed, raises
# when compared, which it is, as it sits ahead of the binding's key in the
# dict's probe order. Armed, an Acting key runs its action once when the
# clean-up compares it, or when its own hash is taken or it is released.
HOSTILE_BINDINGS = {
    # case: (set-up, bindings made in the hook, what the hook's caller restores, whether a binding stays, the
    # raised exception's context chain)
    "str subclass keys": ("", "table[S(NAME)] = self\nns[S('vostrimel')] = self", "", False, []),
    "two keys of the same text": ("", "table[Own(NAME)] = other\ntable[NAME] = self\n"
                                      "ns[Own('vostrimel')] = other\nns['vostrimel'] = self", "", False, []),
    "package of a module subclass": ("quarn.__class__ = Pkg", "ns['vostrimel'] = self", "", False, []),
    "raising key in sys.modules": ("", "table[Raising(NAME)] = 1\ntable[NAME] = self", "", True,
                                   [["LookupError", "compared"]]),
    "raising key in the package": ("", "ns[Raising('vostrimel')] = 1\nns['vostrimel'] = self", "", True,
                                   [["LookupError", "compared"]]),
    # The import's own exception raised again adds nothing to it; the binding left is reported all the same.
    "raising key raises the import's own exception": (
        "Raising.error = planted", "table[Raising(NAME)] = 1\ntable[NAME] = self", "", True,
        [["RuntimeError", STILL_BOUND]]),
    # Each binding that resists is reported, in the order met, after what the exception carried already.
    "two raising keys": ("", "table[Raising(NAME)] = 1\ntable[NAME] = self\n"
                             "ns[Raising('vostrimel', 'second')] = 1\nns['vostrimel'] = self", "", True,
                         [["LookupError", "compared"], ["LookupError", "second"]]),
    "raising key, then a removable binding": (
        "", "table[Raising(NAME)] = 1\ntable[NAME] = self\ntable[Own(NAME)] = self\nns['vostrimel'] = self", "",
        True, [["LookupError", "compared"]]),
    "raised with a context of its own": ("", "table[NAME] = self\ntry:\n    raise KeyError('earlier')\n"
                                             "except KeyError:\n    raise planted", "", False,
                                         [["KeyError", "'earlier'"]]),
    "raised with a context of its own, and a raising key": (
        "", "table[Raising(NAME)] = 1\ntable[NAME] = self\nRaising.armed = True\n"
            "try:\n    raise KeyError('earlier')\nexcept KeyError:\n    raise planted", "", True,
        [["KeyError", "'earlier'"], ["LookupError", "compared"]]),
    # The failures are raised while the importer handles an exception, which the import's carries already.
    "imported while another is handled, two raising keys": (
        "HANDLED = True", "table[Raising(NAME)] = 1\ntable[NAME] = self\n"
                          "ns[Raising('vostrimel', 'second')] = 1\nns['vostrimel'] = self", "", True,
        [["KeyError", "'outer'"], ["LookupError", "compared"], ["LookupError", "second"]]),
    # A failed removal whose own chain leads to the import's exception is reported, cut where it meets it.
    "raising key raises while the import's exception is handled": (
        "", "table[RaisingAfter(NAME)] = 1\ntable[NAME] = self", "", True, [["LookupError", "compared"]]),
    # Nothing to report: the import's own chain, circling back to it, is left as it is.
    "raised with circling contexts, everything removed": (
        "circling = ValueError('circling')\nplanted.__context__ = circling\ncircling.__context__ = planted",
        "table[NAME] = self", "", False, [["ValueError", "circling"], ["Planted", "bound"]] * 4 + [["ValueError", "circling"]]),
    "raised with contexts in a loop, and a raising key": (
        "loop = ValueError('looped')\nplanted.__context__ = loop\nloop.__context__ = planted",
        "table[Raising(NAME)] = 1\ntable[NAME] = self", "", True,
        [["ValueError", "looped"], ["LookupError", "compared"]]),
    # Not an Exception: it ends the clean-up and propagates, with the import's exception as its context.
    "interrupt raised in the clean-up": ("Raising.error = KeyboardInterrupt('cleanup')",
                                         "table[Raising(NAME)] = 1\ntable[NAME] = self", "Raising.error = None", True,
                                         [["Planted", "bound"]]),
    # The interrupt ends the passes: a removal that failed before it is still reported.
    "interrupt raised in the clean-up after a failed removal": (
        "interrupting = Raising('vostrimel', error=KeyboardInterrupt('cleanup'))",
        "table[Raising(NAME)] = 1\ntable[NAME] = self\nns[interrupting] = 1\nns['vostrimel'] = self",
        "interrupting.error = None", True, [["Planted", "bound"], ["LookupError", "compared"]]),
    # Told from the import's exception by identity, never by address: the interrupt lies above it, or below.
    "interrupt raised in the clean-up, lying above the import's exception": (
        "made = [(Planted('bound'), KeyboardInterrupt('cleanup')) for _ in range(300)]\n"
        "planted = min((p for p, _ in made), key=id)\nRaising.error = max((k for _, k in made), key=id)\ndel made",
        "table[Raising(NAME)] = 1\ntable[NAME] = self", "Raising.error = None", True, [["Planted", "bound"]]),
    "interrupt raised in the clean-up, lying below the import's exception": (
        "made = [(Planted('bound'), KeyboardInterrupt('cleanup')) for _ in range(300)]\n"
        "planted = max((p for p, _ in made), key=id)\nRaising.error = min((k for _, k in made), key=id)\ndel made",
        "table[Raising(NAME)] = 1\ntable[NAME] = self", "Raising.error = None", True, [["Planted", "bound"]]),
    "interrupt that is the import's own exception, raised again": (
        "planted = KeyboardInterrupt('bound')\nRaising.error = planted", "table[Raising(NAME)] = 1\ntable[NAME] = self",
        "", True, []),
    # Code that runs in the clean-up imports the module: it starts over and gets a whole one, which stays.
    "key released in the clean-up imports": (
        "", "ns[Acting('vostrimel', on='del', act=reimport)] = self", "", False, []),
    "colliding key's __eq__ imports": (
        "", "ns[Acting('vostrimel', act=reimport)] = 1\nns['vostrimel'] = self", "", False, []),
    "key's own __hash__ imports": ("", "ns[Acting('vostrimel', on='hash', act=reimport)] = self", "", False, []),
    # Code that changes a dict under the clean-up's walk; what the walk skipped is found on its next pass.
    "sys.modules grown and shrunk in the clean-up": (
        "", "table[Acting(NAME, on='del', act=churn)] = self\ntable[Own(NAME)] = self", "", False, []),
    "package namespace refilled, another binding first": (
        "", "ns[Acting('vostrimel', act=refill)] = 1\nns['vostrimel'] = self", "", False, []),
    # Each removal binds the module anew, behind the walk: the walks and passes are bounded, and it is reported.
    "binding made again at each removal": (
        "", "table[Acting(NAME, on='del', act=respawn)] = self", "", True, [["RuntimeError", STILL_BOUND]]),
    # Each removal adds a package that holds the module: a pass's walks meet 16 bindings at most, in all.
    "package holding the module added at each removal": (
        "", "ns[Acting('vostrimel', on='hash', act=spawn_package)] = self", "", True,
        [["RuntimeError", STILL_BOUND]]),
    "another sys module in the module table, sys.modules rebound": (
        "sys.modules = dict(sys.modules)\nsaved.append(REAL['sys'])\nREAL['sys'] = types.ModuleType('sys')",
        "table[NAME] = self", "REAL['sys'] = saved[0]", False, []),
    "sys.modules rebound": ("sys.modules = dict(sys.modules)", "table[NAME] = self\nns['vostrimel'] = self", "",
                            False, []),
    "sys.modules rebound to a dict subclass": ("sys.modules = DictSub(sys.modules)",
                                               "table[NAME] = self\nns['vostrimel'] = self", "", False, []),
    "sys of a module subclass, sys.modules rebound": (
        "sys.__class__ = Pkg\nsys.modules = dict(sys.modules)", "table[NAME] = self\nns['vostrimel'] = self",
        "", False, []),
    "package imported after rebinding": (
        "del sys.modules['quarn']\nsys.modules = dict(sys.modules)\nimport quarn",
        "table[NAME] = self\nns['vostrimel'] = self", "", False, []),
    "package first in a rebound sys.modules, under a key made at run time": (
        "del sys.modules['quarn']\nsys.modules = dict(sys.modules)\nimport quarn\n"
        "sys.modules = {''.join(['qua', 'rn']): sys.modules.pop('quarn'), **sys.modules}",
        "table[NAME] = self\nns['vostrimel'] = self", "", False, []),
    "second package entry under a str subclass key": (
        "second = types.ModuleType('quarn')\nsys.modules[Own('quarn')] = second",
        "table[NAME] = self\nvars(second)['vostrimel'] = self", "", False, []),
    # What the clean-up reads to find the table sys.modules names, missing or odd: the interpreter's is cleaned.
    "sys missing from the module table": ("", "table[NAME] = self\nsaved.append(table.pop('sys'))",
                                          "sys.modules['sys'] = saved[0]", False, []),
    "sys missing from the module table, sys.modules rebound": (
        "sys.modules = dict(sys.modules)", "table[NAME] = self\nsaved.append(REAL.pop('sys'))",
        "REAL['sys'] = saved[0]", False, []),
    "sys missing from the module table, sys.modules rebound to a dict subclass": (
        "sys.modules = DictSub(sys.modules)", "table[NAME] = self\nsaved.append(REAL.pop('sys'))",
        "REAL['sys'] = saved[0]", False, []),
    "sys missing from the module table, sys.modules deleted": (
        "", "table[NAME] = self\nsaved.extend([table.pop('sys'), sys.modules])\ndel sys.modules",
        "sys.modules = saved[1]\nsys.modules['sys'] = saved[0]", False, []),
    "sys missing from the module table, sys.modules not a dict": (
        "", "table[NAME] = self\nsaved.extend([table.pop('sys'), sys.modules])\nsys.modules = []",
        "sys.modules = saved[1]\nsys.modules['sys'] = saved[0]", False, []),
    "sys only under str subclass keys, the first the real one, sys.modules rebound": (
        "sys.modules = dict(sys.modules)\nREAL[Own('sys')] = REAL.pop('sys')\nREAL[Own('sys')] = types.ModuleType('sys')",
        "table[NAME] = self", "", False, []),
    # Without an exact key, a stand-in under a key of a str subclass is the sys module, a module subclass too,
    # and the table it holds is cleaned, a dict subclass too.
    "sys only under an Own key, a stand-in with a table of its own": (
        "stand_in = Pkg('sys')\nstand_in.modules = DictSub()\nstand_in_tables.append(stand_in.modules)",
        "table[NAME] = self\nstand_in.modules[NAME] = self\nsaved.append(table.pop('sys'))\n"
        "table[Own('sys')] = stand_in", "REAL['sys'] = saved[0]", False, []),
    # A module whose namespace the collector cleared holds nothing, and is passed over: as a package under a key
    # of its own, as the only sys (the import system's own is used), as the sys that the bootstrap module holds
    # (with none in the table, nothing names the rebound table then: only the interpreter's is cleaned).
    "cleared package module under a key of its own": (
        "cleared_key = Own('quarn')\nREAL[cleared_key] = cleared_module('quarn')",
        "table[NAME] = self\nns['vostrimel'] = self", "del REAL[cleared_key]", False, []),
    "cleared module as the only sys": (
        "cleared = cleared_module('sys')", "table[NAME] = self\nsaved.append(table['sys'])\ntable['sys'] = cleared",
        "REAL['sys'] = saved[0]", False, []),
    "cleared module as sys, sys.modules rebound": (
        "cleared = cleared_module('sys')\nsys.modules = dict(sys.modules)",
        "table[NAME] = self\nsaved.append(REAL['sys'])\nREAL['sys'] = cleared", "REAL['sys'] = saved[0]", False, []),
    "cleared module as the bootstrap's sys, sys missing, sys.modules rebound": (
        "cleared = cleared_module('sys')\nsys.modules = dict(sys.modules)\nbootstrap = vars(REAL['_frozen_importlib'])",
        "table[NAME] = self\nsaved.extend([REAL.pop('sys'), bootstrap['sys']])\nbootstrap['sys'] = cleared",
        "bootstrap['sys'] = saved[1]\nREAL['sys'] = saved[0]", True, []),
    "sys and the bootstrap module missing from the module table, sys.modules rebound": (
        "sys.modules = dict(sys.modules)",
        "table[NAME] = self\nsaved.extend([REAL.pop('sys'), REAL.pop('_frozen_importlib')])",
        "REAL['sys'], REAL['_frozen_importlib'] = saved[:2]", True, []),
    # The walks start at the table's first entry, which is sys: with no bootstrap module to fall back on, only
    # that entry names the rebound table.
    "bootstrap module missing from the module table, sys.modules rebound": (
        "sys.modules = dict(sys.modules)", "table[NAME] = self\nsaved.append(REAL.pop('_frozen_importlib'))",
        "REAL['_frozen_importlib'] = saved[0]", False, []),
    # Of two sys modules under str subclass keys, the first names the table; the other's own table is not it.
    "sys only under str subclass keys, the second with a table of its own, bootstrap module missing": (
        "sys.modules = dict(sys.modules)\nREAL[Own('sys')] = REAL.pop('sys')\nlater = types.ModuleType('sys')\n"
        "later.modules = {}\nREAL[Own('sys')] = later",
        "table[NAME] = self\nsaved.append(REAL.pop('_frozen_importlib'))", "REAL['_frozen_importlib'] = saved[0]",
        False, []),
    "sys entry not a module": ("", "table[NAME] = self\nsaved.append(table['sys'])\ntable['sys'] = 0",
                               "sys.modules['sys'] = saved[0]", False, []),
    # An exact key whose value is no module counts for nothing: the stand-in under a str subclass key is sys.
    "sys entry not a module, a stand-in under an Own key with a table of its own": (
        "stand_in = Pkg('sys')\nstand_in.modules = DictSub()\nstand_in_tables.append(stand_in.modules)",
        "table[NAME] = self\nstand_in.modules[NAME] = self\nsaved.append(table['sys'])\ntable['sys'] = 0\n"
        "table[Own('sys')] = stand_in", "REAL['sys'] = saved[0]", False, []),
    "sys under a key made at run time, a float key first": (
        "sys.modules = {1.5: 0, **sys.modules}\nsys.modules[''.join(['s', 'ys'])] = sys.modules.pop('sys')\n"
        "REAL[2.5] = 0\nREAL[''.join(['s', 'ys'])] = REAL.pop('sys')", "table[NAME] = self", "", False, []),
    "another sys ahead under an Own key, sys.modules rebound": (
        "sys.modules = dict(sys.modules)\nfirst_ahead(REAL, Own('sys'), types.ModuleType('sys'))",
        "table[NAME] = self", "", False, []),
    "another modules entry ahead under an Own key, sys.modules rebound": (
        "sys.modules = dict(sys.modules)\nfirst_ahead(vars(sys), Own('modules'), {})", "table[NAME] = self",
        "", False, []),
    "sys.modules deleted": ("", "table[NAME] = self\nsaved.append(sys.modules)\ndel sys.modules",
                            "sys.modules = saved[0]", False, []),
    # A mapping that is not a dict cannot be walked without running its code: only the interpreter's table is.
    "sys.modules not a dict": ("", "table[NAME] = self\nsaved.append(sys.modules)\nsys.modules = []",
                               "sys.modules = saved[0]", False, []),
}


@pytest.mark.parametrize("case", sorted(HOSTILE_BINDINGS))
def test_failed_exec_removes_hostile_bindings_or_reports_why_not(run_py, case):
    setup, bind, restore, stays, chain = HOSTILE_BINDINGS[case]
    got = run_py(LOAD + f"""
import types
REAL = sys.modules
class S(str):
    pass
class Own(str):
    def __hash__(self):
        return 7
    def __eq__(self, other):
        return self is other
class Raising(str):
    armed = False
    error = None
    def __new__(cls, text, message='compared', error=None):
        key = super().__new__(cls, text)
        key.message, key.error = message, error
        return key
    def __hash__(self):
        return hash(str(self))
    def __eq__(self, other):
        if Raising.armed:
            raise self.error or Raising.error or LookupError(self.message)
        return False
# Raises while the import's own exception is handled, so that what it raises carries that one as its context.
class RaisingAfter(Raising):
    __hash__ = Raising.__hash__
    def __eq__(self, other):
        if Raising.armed:
            try:
                raise planted
            except Planted:
                raise LookupError(self.message)
        return False
# Runs act(key) when the armed clean-up compares the key (on='eq', which then never matches), hashes it or
# releases it; once, unless told otherwise.
class Acting(str):
    armed = False
    def __new__(cls, text, act, on='eq', once=True):
        key = super().__new__(cls, text)
        key.act, key.on, key.once, key.done, key.busy = act, on, once, False, False
        return key
    def fire(self, on):
        if Acting.armed and self.on == on and not (self.once and self.done) and not self.busy:
            self.done = self.busy = True
            self.act(self)
            self.busy = False
    def __hash__(self):
        self.fire('hash')
        return hash(str(self))
    def __eq__(self, other):
        self.fire('eq')
        return self.on != 'eq' and str(self) == other
    def __del__(self):
        self.fire('del')
class Pkg(types.ModuleType):
    pass
class DictSub(dict):
    pass
# A live module whose namespace the collector cleared: a Holder in the namespace keeps the module, and takes a
# __del__ in the collector's finalizer phase, which stashes the module when the namespace dies.
stash = []
class Holder(tuple):
    pass
class Trigger:
    def __del__(self):
        Holder.__del__ = lambda self: stash.append(self[0])
def cleared_module(name):
    m = types.ModuleType(name)
    vars(m)['holder'] = Holder((m,))
    vars(m)['trigger'] = Trigger()
    del m
    gc.collect()
    del Holder.__del__
    return stash.pop()
def first_ahead(d, key, value):
    items = list(d.items())
    d.clear()
    d[key] = value
    d.update(items)
reimported = []
def reimport(key):
    import quarn.vostrimel
    reimported.append(sys.modules[NAME])
def churn(key):
    for i in range(3000):
        REAL[f'churn{{i}}'] = i
    for i in range(3000):
        del REAL[f'churn{{i}}']
def refill(key):
    ns = vars(package)
    items = [(k, v) for k, v in ns.items() if k != 'vostrimel']
    ns.clear()
    ns[Own('vostrimel')] = failing
    ns.update(items)
class Unique(str):
    def __new__(cls, text, h):
        key = super().__new__(cls, text)
        key.h = h
        return key
    def __hash__(self):
        return self.h
    def __eq__(self, other):
        return self is other
spawned = []
def spawn_package(key):
    p = types.ModuleType('quarn')
    spawned.append(p)
    armed_key = Acting('vostrimel', on='hash', act=spawn_package)
    armed_key.done = True
    vars(p)[armed_key] = failing
    armed_key.done = False
    REAL[Unique('quarn', 10**9 + len(spawned))] = p
def respawn(key):
    REAL[Acting(NAME, on='del', act=respawn)] = failing
other = object()
planted = Planted('bound')
saved = []
# The tables of stand-in sys modules that the clean-up takes for the one sys.modules names.
stand_in_tables = []
HANDLED = False
{setup}
package = sys.modules['quarn']
class Binding(types.ModuleType):
    def __setattr__(self, key, value):
        if key == '__builtins__':
            table, ns = sys.modules, vars(package)
            {textwrap.indent(bind, ' ' * 12).strip()}
            Raising.armed = Acting.armed = True
            raise planted
        super().__setattr__(key, value)
def chain(e):
    out = []
    while e is not None and len(out) < 10:
        out.append([type(e).__name__, str(e)])
        e = e.__context__
    return out
failing = importlib.util.module_from_spec(spec_for('elsewhere.vostrimel'))
failing.__class__ = Binding
load_failing = spec_for('elsewhere.vostrimel').loader.exec_module
refs = sys.getrefcount(other)
# What the clean-up looks at on its way, the stand-ins it passes over under keys of str subclasses too: it
# must hold none of them afterwards.
watched = [sys, REAL, sys.modules, package, planted,
           *[k for t in (REAL, sys.modules) for k in t if k == 'quarn' or k == 'sys'],
           *[v for t in (REAL, vars(sys)) for k, v in t.items()
             if isinstance(k, str) and type(k) is not str and str.__str__(k) in ('sys', 'modules')]]
watched_refs = [sys.getrefcount(watched[i]) for i in range(len(watched))]
try:
    if HANDLED:
        try:
            raise KeyError('outer')
        except KeyError:
            load_failing(failing)
    else:
        load_failing(failing)
except BaseException as e:
    raised = chain(e)
    del e
Raising.armed = Acting.armed = False
{restore}
# The exceptions' tracebacks hold the hook's frame and what it refers to; saved holds what was set aside.
seen = set()
for held_exception in [planted, Raising.error]:
    while held_exception is not None and id(held_exception) not in seen:
        seen.add(id(held_exception))
        held_exception.__traceback__ = None
        held_exception = held_exception.__context__
del held_exception
del saved[:]
gc.collect()
held = [sys.getrefcount(watched[i]) - watched_refs[i] for i in range(len(watched))]
del watched
tables = list({{id(t): t for t in [REAL, sys.modules, vars(package), vars(quarn), *map(vars, spawned),
                                   *stand_in_tables]}}.values())
del spawned[:]
left = any(v is failing for t in tables for v in t.values())
kept = [sum(v is other for t in tables for v in t.values()), sys.getrefcount(other) - refs]
for t in tables:
    for k in [k for k, v in t.items() if v is failing or v is other]:
        del t[k]
import quarn.vostrimel as m
whole = sorted(vars(m)) == {COMPLETE!r} and m.__test__ == {{}} and m is not failing
# Nothing else keeps the failed module: the clean-up released every key and value it took.
failed = weakref.ref(failing)
del failing, Binding.__setattr__
gc.collect()
print(json.dumps([raised, left, kept, held, whole, all(r is m for r in reimported), failed() is None]))
""").ok()
    other_bound = 2 if case == "two keys of the same text" else 0
    head = [["Planted", "bound"]]
    if case.startswith("interrupt"):
        head = [["KeyboardInterrupt", "cleanup" if "clean-up" in case else "bound"]]
    # Each binding to the other object holds one reference of it.
    assert got[:3] == [head + chain, stays, [other_bound, other_bound]], got
    assert got[4:6] == [True, True], "the next import must get a whole module"
    assert got[6], "the failed module stays alive"
    # The one reference the clean-up gives up: the link that closed a loop back to the import's exception.
    released = [-1 if i == 4 and "loop" in case else 0 for i in range(len(got[3]))]
    assert got[3] == released, f"references held or released by the clean-up: {got[3]}"


# Whether the table sys.modules names is the interpreter's own is a question of identity: a rebound table is
# cleaned wherever it lies in memory. Each allocator puts fresh dicts on one side of the interpreter's table:
# malloc's heap and mimalloc's (the free-threaded build's only allocator) above it, pymalloc's later arenas
# below its first.
REBOUND_ALLOCATORS = {"above": "mimalloc" if FREE_THREADED else "malloc", "below": None if FREE_THREADED else "pymalloc"}


@pytest.mark.parametrize("side", sorted(REBOUND_ALLOCATORS))
def test_failed_exec_cleans_a_rebound_table_wherever_it_lies(run_py, side):
    allocator = REBOUND_ALLOCATORS[side]
    if allocator is None:
        pytest.skip(f"this build has no allocator that puts a fresh dict {side} the interpreter's module table")
    got = run_py(LOAD + f"""
import types
REAL = sys.modules
made = [{{}} for _ in range(10000)]
found = [d for d in made if (id(d) > id(REAL)) == {side == "above"}][:1]
del made
if found:
    found[0].update(REAL)
    sys.modules = found[0]
class Binding(types.ModuleType):
    def __setattr__(self, key, value):
        if key == '__builtins__':
            sys.modules[NAME] = self
            vars(quarn)['vostrimel'] = self
            raise Planted('bound')
        super().__setattr__(key, value)
failing = importlib.util.module_from_spec(spec_for('elsewhere.vostrimel'))
failing.__class__ = Binding
try:
    spec_for('elsewhere.vostrimel').loader.exec_module(failing)
except Planted as e:
    raised = str(e)
    del e
print(json.dumps([bool(found), raised, [sys.modules.get(NAME) is failing, REAL.get(NAME) is failing,
                                       getattr(quarn, 'vostrimel', None) is failing]]))
""", env={"PYTHONMALLOC": allocator}).ok()
    if not got[0]:
        pytest.skip(f"{allocator} made no dict {side} the interpreter's module table here")
    assert got[1:] == ["bound", [False, False, False]]


# Bindings of the failing module in the package namespace, under keys of a str subclass, made before the exec
# fails; Respawning ones bind the module anew behind the walk at each removal. The namespace has room for every
# new key, so no resize moves the entries under the walk. Every binding that stood when the clean-up began goes;
# a pass meets as many as stood and sixteen more, for eight passes, and what code keeps binding is reported.
BUDGET = {
    # case: (plain bindings, respawning bindings, removals that respawned, bindings left)
    "one respawning binding": (0, 1, 8 * (1 + 16), 1),
    "many bindings, no code runs": (200, 0, 0, 0),
    "many bindings, some respawning": (180, 20, 8 * (200 + 16) - 180, 20),
}


@pytest.mark.parametrize("case", sorted(BUDGET))
def test_failed_exec_clean_up_budget(run_py, case):
    plain, respawning, removals, left = BUDGET[case]
    got = run_py(LOAD + f"""
import types
ns = vars(quarn)
# Keys that are not exact strs make the dict one of any keys (a resize) at once, then room is made: 2,800
# keys put in and taken out leave room for 5,456 more before the next resize.
for i in range(2800):
    ns[i] = 0
for i in range(2800):
    del ns[i]
removed = []
armed = False
# Keys of one text and hash that only the same object equals, so each is an entry of its own.
class Distinct(str):
    __hash__ = str.__hash__
    __eq__ = object.__eq__
class Respawning(Distinct):
    def __del__(self):
        if armed:
            removed.append(1)
            ns[Respawning('vostrimel')] = failing
class Binding(types.ModuleType):
    def __setattr__(self, key, value):
        global armed
        if key == '__builtins__':
            for i in range({plain}):
                ns[Distinct('vostrimel')] = self
            for i in range({respawning}):
                ns[Respawning('vostrimel')] = self
            armed = True
            raise Planted('bound')
        super().__setattr__(key, value)
failing = importlib.util.module_from_spec(spec_for('elsewhere.vostrimel'))
failing.__class__ = Binding
try:
    spec_for('elsewhere.vostrimel').loader.exec_module(failing)
except Planted as e:
    reported = e.__context__ and [type(e.__context__).__name__, str(e.__context__)]
    del e
armed = False
left = [k for k, v in ns.items() if v is failing]
for k in left:
    del ns[k]
print(json.dumps([len(removed), reported, len(left)]))
""").ok()
    assert got == [removals, ["RuntimeError", STILL_BOUND] if left else None, left]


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


# The racing tests below take up to tens of seconds each under qemu-user: started first, so that no lane ends on one.
@pytest.mark.long
@pytest.mark.parametrize("gil", ["default", "0"])
def test_racing_loads_execute_one_module(run_py, report, gil):
    if gil == "0" and not FREE_THREADED:
        pytest.skip("PYTHON_GIL=0 exists only on the free-threaded build")
    env = {"PYTHON_GIL": "0"} if gil == "0" else None
    processes = 12
    with concurrent.futures.ThreadPoolExecutor(min(6, os.process_cpu_count() or 1)) as pool:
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


# Every exec fails: on a 3.12 runtime a warning hook lets other threads run,
# then raises. One thread loads the module by hand while another imports it,
# round after round, both let go at once. Neither may be handed the unfinished
# module (any module handed back is one, as no exec can succeed), and none
# stays bound. The two threads live through every round: starting a thread
# takes milliseconds under qemu-user, and is not what races.
FAILING_RACE = LOAD + """
import collections, threading, time, warnings
ROUNDS = %d
def showwarning(*args, **kwargs):
    time.sleep(0.0001)
    raise Planted('hook')
warnings.showwarning = showwarning
warnings.simplefilter('always')
handed, left, raised = 0, 0, collections.Counter()
# The main thread passes both barriers too: between rounds it takes away what a round left bound.
go, done = threading.Barrier(3, timeout=120), threading.Barrier(3, timeout=120)
def attempts(what):
    global handed
    for r in range(ROUNDS):
        go.wait()
        try:
            what()
            handed += 1
        except Exception as e:
            raised[type(e).__name__] += 1
        done.wait()
threads = [threading.Thread(target=attempts, args=(lambda: load('elsewhere.vostrimel'),)),
           threading.Thread(target=attempts, args=(lambda: importlib.import_module(NAME),))]
for t in threads: t.start()
for r in range(ROUNDS):
    go.wait()
    done.wait()
    if sys.modules.pop(NAME, None) is not None or vars(quarn).pop('vostrimel', None) is not None:
        left += 1
for t in threads: t.join()
print(json.dumps([handed, left, sorted(raised)]))
"""


@pytest.mark.long
@pytest.mark.parametrize("gil", ["default", "0"])
def test_failing_exec_racing_an_import_hands_out_nothing(run_py, build, report, gil):
    if gil == "0" and not FREE_THREADED:
        pytest.skip("PYTHON_GIL=0 exists only on the free-threaded build")
    rounds = 1500
    env = {**build.preload(build.version312), **({"PYTHON_GIL": "0"} if gil == "0" else {})}
    handed, left, raised = run_py(FAILING_RACE % rounds, env=env).ok()
    report(f"failing exec racing an import (PYTHON_GIL={gil}): {rounds} rounds, {handed} unfinished modules "
           f"handed out, {left} left bound, raised {raised}")
    assert [handed, left] == [0, 0]
    assert set(raised) <= {"Planted", "RuntimeError"}


# Every exec fails while sys is missing from the interpreter's table, and another thread rebinds sys.modules
# all along, dropping the table it replaces: the clean-up finds the table sys.modules names through the
# import system's own sys, and must hold it before that thread can free it.
REBINDING_RACE = LOAD + """
import threading, types
REAL = sys.modules
class Failing(types.ModuleType):
    def __setattr__(self, key, value):
        if key == '__builtins__':
            raise Planted('bound')
        super().__setattr__(key, value)
stop = threading.Event()
rebinds = 0
def rebind():
    global rebinds
    while not stop.is_set():
        sys.modules = dict(REAL)
        rebinds += 1
saved = REAL.pop('sys')
thread = threading.Thread(target=rebind)
thread.start()
failed = 0
try:
    for i in range(%d):
        try:
            load('elsewhere.vostrimel', plant=lambda m: setattr(m, '__class__', Failing))
        except Planted:
            failed += 1
finally:
    stop.set()
    thread.join()
    REAL['sys'] = saved
    sys.modules = REAL
print(json.dumps([failed, rebinds > 0, NAME in REAL]))
"""


@pytest.mark.long
@pytest.mark.parametrize("gil", ["default", "0"])
def test_failing_execs_racing_a_rebound_sys_modules(run_py, report, gil):
    if gil == "0" and not FREE_THREADED:
        pytest.skip("PYTHON_GIL=0 exists only on the free-threaded build")
    env = {"PYTHON_GIL": "0"} if gil == "0" else None
    loads, processes = 3000, 4
    with concurrent.futures.ThreadPoolExecutor(processes) as pool:
        runs = list(pool.map(lambda _: run_py(REBINDING_RACE % loads, env=env), range(processes)))
    crashes = [(r.returncode, r.stderr[-2000:]) for r in runs if r.returncode != 0]
    report(f"failing execs racing a rebound sys.modules (PYTHON_GIL={gil}): {processes} processes x {loads} "
           f"failed loads, crashes {len(crashes)}")
    assert crashes == []
    assert [r.json() for r in runs] == [[loads, True, False]] * processes
