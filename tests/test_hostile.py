"""Hostile specs through the real create slot, re-entrant and concurrent imports, many refused interpreters."""
import pytest

from helpers import COMPLETE, INTERP_CHANGE, LOAD, REINIT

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
